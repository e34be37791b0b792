// The fused EUC-JP stage's AVX2 kernel: ASCII in blocks of 32 bytes, every other character
// from the table one at a time. The block stores write whole vectors, so bytes past those
// written, within the room, may be overwritten; the room is checked for the whole block
// first. Compiled for AVX2 and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_euc_kernels.h"

namespace icvhost {

namespace {

#include "fused_euc_step.inc"

struct Avx2Blocks {
    static constexpr size_t ascii_in = 32;
    static constexpr size_t ascii_room = 64;

    static size_t ascii(const FusedEucTable &t, const unsigned char *in, unsigned char *out) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        uint32_t stop = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        if (t.stop_at_nul)
            stop |= static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
        if (t.form == UnicodeForm::utf8) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
        } else {
            __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
            __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
            if (t.form == UnicodeForm::utf16be) {
                lo = _mm256_slli_epi16(lo, 8);  // the high byte is 0: the byte moves up
                hi = _mm256_slli_epi16(hi, 8);
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), hi);
        }
        return stop == 0 ? 32 : static_cast<size_t>(__builtin_ctz(stop));
    }
};

}  // namespace

FusedResult fused_euc_avx2(const FusedEucTable &t, const unsigned char *in, size_t len,
                           unsigned char *out, size_t room) {
    return fused_euc_run<Avx2Blocks>(t, in, len, out, room);
}

}  // namespace icvhost
