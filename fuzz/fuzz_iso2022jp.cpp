// The ISO-2022-JP converters: decoding in windows and small output rooms gives what one call
// gives (the set in force and the escape-sequence history carry across calls), and so does
// encoding; what the decoder reads without loss, the encoder writes back and the decoder
// reads again to the same text; and what the encoder writes decodes to its input.
// Layout: flags (2 bytes), room, number of window edges, the edges, then the bytes.
#include "sibling_fuzz.h"

using namespace icvfuzz;

namespace {
const Loaded &decoder() {
    static Loaded m(ICV_FUZZ_ISO2022JP_TO_UTF32);
    return m;
}
const Loaded &encoder() {
    static Loaded m(ICV_FUZZ_UTF32_TO_ISO2022JP);
    return m;
}
// Replacement text is restored only when one call has all of it, and a cut unit at a
// window's end is replaced under ICV_REPLACE_INVALID: those bits make windows differ.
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

    const Run one = whole(decoder(), flags, in);
    const Run steps = stepped(decoder(), flags & ~window_sensitive, in, edges, n_edges, room);
    if ((flags & window_sensitive) == 0 && (flags & ICV_NON_IDENTICAL_ANY) == 0) {
        // Retried non-identical characters are counted again, so counts are compared only
        // without the non-identical bits.
        check(same(one, steps));
    } else if ((flags & window_sensitive) == 0) {
        check(one.out == steps.out && (one.result == static_cast<size_t>(-1)) ==
                                          (steps.result == static_cast<size_t>(-1)));
    }

    // Text decoded without loss (no failure, nothing non-identical, no policy) goes back.
    const Run plain = whole(decoder(), 0, in);
    if (plain.result == 0) {
        const Run encoded = whole(encoder(), 0, plain.out);
        const Run again = whole(decoder(), 0, encoded.out);
        // Row 13 and the user rows read but are not written: those come back as GETA MARK.
        if (encoded.result == 0)
            check(again.out == plain.out);
        const Run encoded_steps = stepped(encoder(), 0, plain.out, edges, n_edges, room);
        check(encoded_steps.out == encoded.out);
    }
    // The input taken as UTF-32BE: whatever the encoder writes decodes to what it wrote for.
    const Run encoded = whole(encoder(), flags & ~ICV_RESTORE_HEX_ANY, in);
    if (encoded.result != static_cast<size_t>(-1)) {
        const Run back = whole(decoder(), 0, encoded.out);
        check(back.result != static_cast<size_t>(-1));
        if (encoded.result == 0 && (flags & ICV_ILLEGAL_ANY) == 0)
            check(back.out == Bytes(in.begin(), in.begin() + static_cast<long>(in.size() / 4 * 4)));
    }
    const Run encoded_steps =
        stepped(encoder(), flags & ~window_sensitive, in, edges, n_edges, room);
    if ((flags & window_sensitive) == 0) {
        const Run enc_one = whole(encoder(), flags & ~window_sensitive, in);
        check(enc_one.out == encoded_steps.out);
    }
    return 0;
}
