// The EUC wide-character converters: one call, one unit a call and small output rooms give
// the same; every value read comes back through UTF-32BE to a unit that reads as the same
// value; and a model of the unit forms says which units are characters.
// Layout: flags (2 bytes), room, number of window edges, the edges, then the units.
#include "sibling_fuzz.h"

using namespace icvfuzz;

namespace {
const Loaded &reader() {
    static Loaded m(ICV_FUZZ_EUC_TO_UTF32);
    return m;
}
const Loaded &writer() {
    static Loaded m(ICV_FUZZ_UTF32_TO_EUC);
    return m;
}

// The model: a unit is a character when it is in one of the code sets' forms.
bool is_character(uint32_t u) {
    const uint32_t high = (u >> 14) & 0x7F, mid = (u >> 7) & 0x7F, low = u & 0x7F;
    const bool graphic = mid >= 0x21 && mid <= 0x7E && low >= 0x21 && low <= 0x7E;
    switch (u & 0x30000000) {
    case 0:
        return (high == 0 && mid == 0) || (u >= 0x80 && u <= 0xFF);
    case 0x10000000:
        return high == 0 && mid == 0 && low >= 0x21 && low <= 0x7E;
    default:
        return high == 0 && graphic;
    }
}

constexpr int window_sensitive = ICV_RESTORE_HEX_ANY | ICV_REPLACE_INVALID;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    const int flags = (data[0] | data[1] << 8) & 0x7F03;
    const size_t room = data[2] % 64;
    const size_t n_edges = data[3] % 32;
    if (size < 4 + n_edges)
        return 0;
    const uint8_t *edges = data + 4;
    const Bytes in(data + 4 + n_edges, data + size);

    for (const Loaded *m : {&reader(), &writer()}) {
        const Run one = whole(*m, flags & ~window_sensitive, in);
        const Run steps = stepped(*m, flags & ~window_sensitive, in, edges, n_edges, room);
        check(one.out == steps.out);
        // A replacement that did not fit is counted again when it is retried, and the
        // writer replaces every character without a cell: counts are compared for the
        // reader without the non-identical bits only.
        if (m == &reader() && (flags & ICV_NON_IDENTICAL_ANY) == 0)
            check(same(one, steps));
    }

    // Default behaviour: the call fails exactly at the first unit that is no character.
    const Run plain = whole(reader(), 0, in);
    size_t first_bad = in.size() / 4 * 4;
    for (size_t i = 0; i + 4 <= in.size(); i += 4) {
        uint32_t u;
        memcpy(&u, in.data() + i, 4);
        if (!is_character(u)) {
            first_bad = i;
            break;
        }
    }
    check(plain.consumed == first_bad);
    check(plain.out.size() == first_bad);
    // Every value read comes back to a unit that reads as the same value.
    Bytes values(plain.out);
    const Run units = whole(writer(), 0, values);
    check(units.result != static_cast<size_t>(-1));
    const Run again = whole(reader(), 0, units.out);
    Bytes want;
    for (size_t i = 0; i + 4 <= values.size(); i += 4) {
        const bool fffd = values[i + 2] == 0xFF && values[i + 3] == 0xFD && values[i + 1] == 0;
        if (fffd)  // no cell: written as the GETA MARK
            want.insert(want.end(), {0, 0, 0x30, 0x13});
        else
            want.insert(want.end(), values.begin() + static_cast<long>(i),
                        values.begin() + static_cast<long>(i) + 4);
    }
    check(again.out == want);
    return 0;
}
