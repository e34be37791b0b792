// The fused stage's AVX2 kernel: ASCII in blocks of 32 bytes, long double-byte runs in blocks
// of 16 characters looked up together with two gathers and packed at the fixed length of the
// output form (3 bytes for UTF-8, 2 for UTF-16), everything else a character at a time. The
// block stores write whole vectors, so bytes past those written, within the room, may be
// overwritten; the room is checked for the whole block first. Compiled for AVX2 and called
// only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_kernels.h"

namespace icvhost {

namespace {

#include "fused_step.inc"

// Swaps the bytes of each 16-bit lane: a lead and trail byte become the index lead << 8 | trail.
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

// Looks up 16 double-byte characters; false unless every entry has `length` bytes.
inline bool gather_pairs(const FusedTable &t, const unsigned char *in, uint32_t length,
                         __m256i &e0, __m256i &e1) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    // Row 0 of the table holds the single bytes: every first byte must be a lead byte.
    if ((static_cast<uint32_t>(_mm256_movemask_epi8(v)) & 0x55555555u) != 0x55555555u)
        return false;
    const __m256i idx = swap_pairs(v);
    const auto *base = reinterpret_cast<const int *>(t.pairs);
    e0 = _mm256_i32gather_epi32(base, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(idx)), 4);
    e1 = _mm256_i32gather_epi32(base, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(idx, 1)), 4);
    const __m256i want = _mm256_set1_epi32(static_cast<int>(length));
    const __m256i ok = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_srli_epi32(e0, 24), want),
                                        _mm256_cmpeq_epi32(_mm256_srli_epi32(e1, 24), want));
    return _mm256_movemask_epi8(ok) == -1;
}

// Stores the entries' first `length` bytes (2 or 3) one after another: each 128-bit lane's
// four entries are packed to its front and the lanes stored 4 * length bytes apart, each store
// 16 bytes wide.
inline void store_packed(__m256i e0, __m256i e1, uint32_t length, unsigned char *out) {
    const __m256i pack = length == 3
        ? _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)
        : _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,
                           0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const size_t step = 4 * length;
    const __m256i p0 = _mm256_shuffle_epi8(e0, pack);
    const __m256i p1 = _mm256_shuffle_epi8(e1, pack);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(p0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + step), _mm256_extracti128_si256(p0, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * step), _mm256_castsi256_si128(p1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * step), _mm256_extracti128_si256(p1, 1));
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
        const uint32_t length = t.form == UnicodeForm::utf8 ? 3 : 2;
        __m256i e0, e1;
        if (!gather_pairs(t, in, length, e0, e1))
            return false;
        store_packed(e0, e1, length, out);
        written = 16 * length;
        return true;
    }
};

}  // namespace

FusedResult fused_sjis_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                            unsigned char *out, size_t room) {
    return fused_run<Avx2Blocks>(t, in, len, out, room);
}

}  // namespace icvhost
