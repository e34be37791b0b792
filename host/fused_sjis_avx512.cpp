// The fused stage's AVX-512 kernel, over blocks of 64 bytes: ASCII copied whole, 32
// double-byte characters looked up with two 512-bit gathers and packed at the fixed length of
// the output form, anything else a character at a time over the block's character starts. The block stores write whole vectors, so bytes
// past those written, within the room, may be overwritten; the room is checked for the whole
// block first. Compiled for AVX-512 (F, BW, VL) and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_sjis.h"

namespace icvhost {

namespace {

#include "fused_sjis_step.inc"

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

// The bytes of a 64-byte block in the lead ranges 0x81-0x9F and 0xE0-0xFC.
inline uint64_t lead_range_bits(__m512i v) {
    const __m512i low = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(0x81)));
    const __m512i high = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(0xE0)));
    return _mm512_cmple_epu8_mask(low, _mm512_set1_epi8(0x1E)) |
           _mm512_cmple_epu8_mask(high, _mm512_set1_epi8(0x1C));
}

// 16 double-byte characters from 32 bytes: gathered, checked for `length` bytes each, packed.
inline bool pairs16(const FusedTable &t, const unsigned char *in, uint32_t length,
                    unsigned char *out) {
    const __m256i idx = swap_pairs(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)));
    const auto *base = reinterpret_cast<const int *>(t.pairs.data());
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
    return true;
}

struct Avx512Blocks {
    static constexpr size_t width = 64;

    static uint64_t classify(const FusedTable &t, const unsigned char *in, uint64_t &lead) {
        const __m512i v = _mm512_loadu_si512(in);
        uint64_t stop = _mm512_movepi8_mask(v);
        if (t.stop_at_nul)
            stop |= _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512());
        lead = stop == 0 ? 0 : lead_range_bits(v);
        return stop;
    }

    static void ascii(const FusedTable &t, const unsigned char *in, unsigned char *out) {
        const __m512i v = _mm512_loadu_si512(in);
        if (t.form == UnicodeForm::utf8) {
            _mm512_storeu_si512(out, v);
            return;
        }
        __m512i lo = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v));
        __m512i hi = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1));
        if (t.form == UnicodeForm::utf16be) {
            lo = swap_pairs512(lo);
            hi = swap_pairs512(hi);
        }
        _mm512_storeu_si512(out, lo);
        _mm512_storeu_si512(out + 64, hi);
    }

    // 32 double-byte characters as two blocks of 16; the second is stored only when the
    // first was, and both must be whole for the block to count.
    static bool pairs(const FusedTable &t, const unsigned char *in, unsigned char *out,
                      size_t &written) {
        const uint32_t length = t.form == UnicodeForm::utf8 ? 3 : 2;
        if (!pairs16(t, in, length, out) || !pairs16(t, in + 32, length, out + 16 * length))
            return false;
        written = 32 * length;
        return true;
    }
};

}  // namespace

FusedResult fused_sjis_avx512(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room) {
    return fused_blocks<Avx512Blocks>(t, in, len, out, room);
}

}  // namespace icvhost
