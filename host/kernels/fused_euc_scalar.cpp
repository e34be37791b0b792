// The fused EUC-JP stage's portable kernels: the character-at-a-time form, which the others
// are tested against, and the scalar kernel, which copies ASCII eight bytes at a time; and
// the dispatch, which runs the kernel the codecs' dispatch chose.
#include <string.h>

#include "fused_euc_kernels.h"

namespace icvhost {

namespace {

#include "fused_euc_step.inc"

constexpr uint64_t high_bits = 0x8080808080808080ull;
constexpr uint64_t low_bits = 0x0101010101010101ull;

// Eight bytes at a time when they are ASCII (and none is NUL when stopping at NUL), as the
// UTF-8 or UTF-16 units of the same values.
struct ScalarBlocks {
    static constexpr size_t ascii_in = 8;
    static constexpr size_t ascii_room = 16;

    static size_t ascii(const FusedEucTable &t, const unsigned char *in, unsigned char *out) {
        uint64_t v;
        memcpy(&v, in, 8);
        uint64_t stop = v & high_bits;
        if (t.stop_at_nul)
            stop |= (v - low_bits) & ~v & high_bits;
        const size_t k = stop == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(stop)) / 8;
        switch (t.form) {
        case UnicodeForm::utf8: memcpy(out, &v, 8); break;
        case UnicodeForm::utf16be:
            for (size_t j = 0; j < 8; ++j) {
                out[2 * j] = 0;
                out[2 * j + 1] = in[j];
            }
            break;
        default:
            for (size_t j = 0; j < 8; ++j) {
                out[2 * j] = in[j];
                out[2 * j + 1] = 0;
            }
            break;
        }
        return k;
    }
};

}  // namespace

FusedResult fused_euc_one_at_a_time(const FusedEucTable &t, const unsigned char *in,
                                    size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0, c = 0;
    while (i < len) {
        size_t n = 1;
        const uint32_t e = fused_euc_entry(t, in, len, i, n);
        const size_t l = e >> 24;
        if (e == 0 || room - o < l)
            break;
        for (size_t k = 0; k < l; ++k)
            out[o + k] = static_cast<unsigned char>(e >> (8 * k));
        o += l;
        i += n;
        ++c;
    }
    return {i, o, c};
}

FusedResult fused_euc_scalar(const FusedEucTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room) {
    return fused_euc_run<ScalarBlocks>(t, in, len, out, room);
}

FusedResult fused_euc_with(Kernel kernel, const FusedEucTable &t, const unsigned char *in,
                           size_t len, unsigned char *out, size_t room) {
    switch (kernel) {
#if defined(ICV_CODECS_X86)
    case Kernel::avx2: return fused_euc_avx2(t, in, len, out, room);
    case Kernel::avx512: return fused_euc_avx512(t, in, len, out, room);
#else
    case Kernel::avx2:
    case Kernel::avx512:
#endif
    case Kernel::scalar: break;
    }
    return fused_euc_scalar(t, in, len, out, room);
}

}  // namespace icvhost
