// The fused EUC-JP stage's AVX-512 kernel: ASCII in blocks of 64 bytes, every other
// character from the table one at a time. The block stores write whole vectors, so bytes past
// those written, within the room, may be overwritten; the room is checked for the whole block
// first. Compiled for AVX-512 and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_euc_kernels.h"

namespace icvhost {

namespace {

#include "fused_euc_step.inc"

struct Avx512Blocks {
    static constexpr size_t ascii_in = 64;
    static constexpr size_t ascii_room = 128;

    static size_t ascii(const FusedEucTable &t, const unsigned char *in, unsigned char *out) {
        const __m512i v = _mm512_loadu_si512(in);
        uint64_t stop = _mm512_movepi8_mask(v);
        if (t.stop_at_nul)
            stop |= _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512());
        if (t.form == UnicodeForm::utf8) {
            _mm512_storeu_si512(out, v);
        } else {
            __m512i lo = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v));
            __m512i hi = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1));
            if (t.form == UnicodeForm::utf16be) {
                lo = _mm512_slli_epi16(lo, 8);
                hi = _mm512_slli_epi16(hi, 8);
            }
            _mm512_storeu_si512(out, lo);
            _mm512_storeu_si512(out + 64, hi);
        }
        return stop == 0 ? 64 : static_cast<size_t>(__builtin_ctzll(stop));
    }
};

}  // namespace

FusedResult fused_euc_avx512(const FusedEucTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room) {
    return fused_euc_run<Avx512Blocks>(t, in, len, out, room);
}

}  // namespace icvhost
