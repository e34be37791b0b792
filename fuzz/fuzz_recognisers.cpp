// The three recognisers of replacement text on random text: each restores exactly the texts a
// plain reading of the six units accepts, moves the cursors by exactly one text and one byte,
// and fails with E2BIG, moving nothing, when there is no room. Layout: flags (2 bytes),
// byte order of UCS-2, then at least 24 bytes of text.
#include "fuzz_support.h"

using namespace icvfuzz;

namespace {

using Recogniser = ssize_t (*)(char **, size_t *, char **, size_t *, icv_state *);

int expected_byte(const uint32_t u[6], bool illegal, bool non_identical) {
    const bool il = u[0] == 'I' && u[1] == 'L' && u[2] == '-' && u[3] == '-';
    const bool ni = u[0] == 'N' && u[1] == 'I' && u[2] == '-' && u[3] == '-';
    if (!(il && illegal) && !(ni && non_identical))
        return -1;
    auto digit = [](uint32_t c) {
        return c >= '0' && c <= '9' ? int(c - '0') : c >= 'A' && c <= 'F' ? int(c - 'A' + 10) : -1;
    };
    const int h = digit(u[4]), l = digit(u[5]);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

void exercise(Recogniser r, icv_state *cd, GuardedInput &text, size_t unit, int want) {
    for (size_t room : {0, 1, 2}) {
        GuardedBuffer out(room);
        char *ip = text.chars() + unit, *op = out.chars();
        size_t il = text.size() - unit, ol = room;
        errno = 0;
        const ssize_t got = r(&ip, &il, &op, &ol, cd);
        if (want < 0 || room == 0) {
            check(got == (want < 0 ? 0 : -1));
            check(want < 0 || errno == E2BIG);
            check(ip == text.chars() + unit && op == out.chars() && ol == room);
        } else {
            check(got == 1 && ip == text.chars() + 6 * unit && il == text.size() - 6 * unit);
            check(op == out.chars() + 1 && ol == room - 1 && out.data()[0] == want);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 + 24)
        return 0;
    const int flags = data[0] | data[1] << 8;
    icv_state *cd = __icv_open_attr(flags);
    cd->little_endian = data[2] & 1 ? 1 : data[2];
    const uint8_t *t = data + 3;
    uint32_t wide[6], ucs[6], bytes[6];
    for (int i = 0; i < 6; ++i) {
        wide[i] = t[4 * i] | t[4 * i + 1] << 8 | t[4 * i + 2] << 16 | uint32_t(t[4 * i + 3]) << 24;
        ucs[i] = cd->little_endian == 1 ? t[2 * i] | t[2 * i + 1] << 8 : t[2 * i] << 8 | t[2 * i + 1];
        bytes[i] = t[i];
    }
    GuardedInput w(t, 24), u(t, 12), b(t, 6);
    exercise(__restore_hex_wchar, cd, w, 4, expected_byte(wide, true, true));
    exercise(__restore_hex_ucs, cd, u, 2, expected_byte(ucs, true, true));
    exercise(__restore_hex_ascii, cd, b, 1,
             expected_byte(bytes, flags & ICV_ILLEGAL_RESTORE_HEX,
                           flags & ICV_NON_IDENTICAL_RESTORE_HEX));
    _icv_close(cd);
    return 0;
}
