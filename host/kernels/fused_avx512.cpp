// The fused stage's AVX-512 kernel: ASCII in blocks of 64 bytes; long double-byte runs in
// blocks of 16 characters, as in the AVX2 kernel but with one 512-bit gather, which long runs
// of Japanese text fill more often than blocks of 32 would. The block stores write whole vectors, so bytes
// past those written, within the room, may be overwritten; the room is checked for the whole
// block first. Compiled for AVX-512 (F, BW, VL) and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_kernels.h"

namespace icvhost {

namespace {

#include "fused_step.inc"

inline __m256i swap_pairs(__m256i v) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm256_shuffle_epi8(v, swap);
}

inline __m512i swap_pairs512(__m512i v) {
    const __m512i swap = _mm512_broadcast_i32x4(
        _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    return _mm512_shuffle_epi8(v, swap);
}

struct Avx512Blocks {
    static constexpr size_t ascii_in = 64;
    static constexpr size_t ascii_room = 128;
    static constexpr unsigned pair_run = 8;
    static constexpr size_t pair_count = 16;
    static constexpr size_t pair_room = 64;

    static size_t ascii(const FusedTable &t, const unsigned char *in, unsigned char *out) {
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
                lo = swap_pairs512(lo);
                hi = swap_pairs512(hi);
            }
            _mm512_storeu_si512(out, lo);
            _mm512_storeu_si512(out + 64, hi);
        }
        return stop == 0 ? 64 : static_cast<size_t>(__builtin_ctzll(stop));
    }

    static bool pairs(const FusedTable &t, const unsigned char *in, unsigned char *out,
                      size_t &written) {
        const uint32_t length = t.form == UnicodeForm::utf8 ? 3 : 2;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        // Row 0 of the table holds the single bytes: every first byte must be a lead byte.
        if ((static_cast<uint32_t>(_mm256_movemask_epi8(v)) & 0x55555555u) != 0x55555555u)
            return false;
        const __m256i idx = swap_pairs(v);
        const auto *base = reinterpret_cast<const int *>(t.pairs);
        const __m512i e = _mm512_i32gather_epi32(_mm512_cvtepu16_epi32(idx), base, 4);
        if (_mm512_cmpeq_epi32_mask(_mm512_srli_epi32(e, 24),
                                    _mm512_set1_epi32(static_cast<int>(length))) != 0xFFFF)
            return false;
        const __m512i pack = length == 3
            ? _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1))
            : _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1));
        const __m512i p = _mm512_shuffle_epi8(e, pack);
        const size_t step = 4 * length;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm512_castsi512_si128(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + step), _mm512_extracti32x4_epi32(p, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * step), _mm512_extracti32x4_epi32(p, 2));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * step), _mm512_extracti32x4_epi32(p, 3));
        written = 16 * length;
        return true;
    }
};

}  // namespace

FusedResult fused_sjis_avx512(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room) {
    return fused_run<Avx512Blocks>(t, in, len, out, room);
}

}  // namespace icvhost
