// The character-at-a-time Shift_JIS framing and the dispatching entry, which hands the work to
// the fastest kernel the processor supports (codec_kernels.cpp).
#include "sjis_framing.h"

#include "codec_kernels.h"

namespace icvhost {

namespace {

constexpr bool single_sjis(unsigned b) { return b <= 0x7F || (b >= 0xA1 && b <= 0xDF); }
constexpr bool lead_sjis(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
constexpr bool trail_sjis(unsigned b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

}  // namespace

FrameResult frame_sjis_plain(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    size_t i = 0, o = 0;
    while (i < len && o < room) {
        const unsigned b = in[i];
        if (single_sjis(b)) {
            out[o++] = b;
            ++i;
            continue;
        }
        if (!lead_sjis(b) || i + 1 == len || !trail_sjis(in[i + 1]))
            break;
        // The unit numbers the double-byte codes without a gap: lead bytes 0x81-0x9F from
        // 0x100, then 0xE0-0xFC straight after 0x9FFC's unit 0x1FBC.
        const uint32_t code = b << 8 | in[i + 1];
        out[o++] = code - (b <= 0x9F ? 0x8040 : 0xC083);
        i += 2;
    }
    return {i, o};
}

FrameResult frame_sjis(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    return frame_sjis_with(best_kernel(), in, len, out, room);
}

}  // namespace icvhost
