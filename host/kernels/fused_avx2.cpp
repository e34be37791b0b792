// The fused stage's AVX2 kernel (fused_mixed_avx2.inc): ASCII in blocks of 64 bytes, any
// other text in mixed blocks of 64, long double-byte runs in blocks of 16 characters
// (fused_pairs.inc); the last bytes of the input or the room go to the character-at-a-time
// driver (fused_step.inc). The block stores write whole vectors, so bytes past those
// written, within the room, may be overwritten; the room is checked for the whole block
// first. Compiled for AVX2 and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_kernels.h"

namespace icvhost {

namespace {

#include "fused_step.inc"

#include "fused_pairs.inc"
#include "fused_mixed_avx2.inc"
#include "fused_units.inc"

// Swaps the bytes of each 16-bit lane.
inline __m256i swap_pairs(__m256i v) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm256_shuffle_epi8(v, swap);
}

// ASCII bytes as UTF-16 units, little- or big-endian, stored at out (64 bytes).
inline void store_ascii16(const FusedTable &t, __m256i v, unsigned char *out) {
    __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
    __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
    if (t.form == UnicodeForm::utf16be) {
        lo = swap_pairs(lo);
        hi = swap_pairs(hi);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), hi);
}

struct Avx2Blocks {
    static constexpr size_t ascii_in = 32;
    static constexpr size_t ascii_room = 64;
    static constexpr unsigned pair_run = 8;
    static constexpr size_t pair_count = 16;
    static constexpr size_t pair_room = 64;  // 48 bytes and the last store's 16-byte width

    static size_t ascii(const FusedTable &t, const unsigned char *in, unsigned char *out) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        uint32_t stop = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        if (t.stop_at_nul)
            stop |= static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
        if (t.form == UnicodeForm::utf8)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
        else
            store_ascii16(t, v, out);
        return stop == 0 ? 32 : static_cast<size_t>(__builtin_ctz(stop));
    }

    static bool pairs(const FusedTable &t, const unsigned char *in, unsigned char *out,
                      size_t &written) {
        return pair_block(t, in, out, written);
    }
};

}  // namespace

FusedUnitsResult fused_units_avx2(const FusedTable &t, const uint32_t *units, size_t n,
                                  unsigned char *out, size_t room) {
    return units_blocks(t, units, n, out, room);
}

FusedResult fused_sjis_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                            unsigned char *out, size_t room) {
    return mixed_kernel<Avx2Blocks>(t, in, len, out, room);
}

}  // namespace icvhost
