// The fused stage's AVX-512 kernel: ASCII in blocks of 64 bytes; long double-byte runs in
// blocks of 16 characters (fused_pairs.inc), everything else a character at a time. The
// block stores write whole vectors, so bytes past those written, within the room, may be
// overwritten; the room is checked for the whole block first. Compiled for AVX-512 and called
// only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_kernels.h"

namespace icvhost {

namespace {

#include "fused_step.inc"

#include "fused_pairs.inc"
#include "fused_units_avx512.inc"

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
        return pair_block(t, in, out, written);
    }
};

}  // namespace

FusedUnitsResult fused_units_avx512(const FusedTable &t, const uint32_t *units, size_t n,
                                    unsigned char *out, size_t room) {
    return units_blocks512(t, units, n, out, room);
}

FusedResult fused_sjis_avx512(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room) {
    return fused_run<Avx512Blocks>(t, in, len, out, room);
}

}  // namespace icvhost
