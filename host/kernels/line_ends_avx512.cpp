// The AVX-512 rewriting of line ends: 64 bytes of units a step, with a look at the unit after
// them. The CR and LF units of the block are found as bit masks;
// a CR LF or a lone LF or CR becomes CR LF by an expansion that makes room for one unit before
// every unit that changes; a CR LF becomes CR (or LF) by a compression that drops the LF (or
// the CR). No step depends on where the line ends fall.
#include <immintrin.h>
#include <stdint.h>

#include "line_ends.h"

namespace icvhost {

namespace {

template <size_t W, size_t Low>
__m512i unit_vector(char c) {
    const unsigned u = static_cast<unsigned>(c) << (8 * Low);
    if constexpr (W == 1)
        return _mm512_set1_epi8(c);
    else if constexpr (W == 2)
        return _mm512_set1_epi16(static_cast<short>(u));
    else
        return _mm512_set1_epi32(static_cast<int>(u));
}

// One bit a unit of the 64 bytes.
template <size_t W>
uint64_t units_equal(__m512i v, __m512i unit) {
    // Always from the bytes' mask: in the thread-sanitizer build GCC 12 was seen to give
    // word and dword compare masks holding data bytes, and this form is as cheap.
    const uint64_t bytes = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, unit));
    if constexpr (W == 1)
        return bytes;
    else if constexpr (W == 2)
        return _pext_u64(bytes & bytes >> 1, 0x5555555555555555);
    else
        return _pext_u64(bytes & bytes >> 1 & bytes >> 2 & bytes >> 3, 0x1111111111111111);
}

// v with the units in `m` taken from `from`.
template <size_t W>
__m512i replace(__m512i v, uint64_t m, __m512i from) {
    if constexpr (W == 1)
        return _mm512_mask_mov_epi8(v, static_cast<__mmask64>(m), from);
    else if constexpr (W == 2)
        return _mm512_mask_mov_epi16(v, static_cast<__mmask32>(m), from);
    else
        return _mm512_mask_mov_epi32(v, static_cast<__mmask16>(m), from);
}

// The units of v in order into the places of `m`; `fill` in the others.
template <size_t W>
__m512i expand(__m512i fill, uint64_t m, __m512i v) {
    if constexpr (W == 1)
        return _mm512_mask_expand_epi8(fill, static_cast<__mmask64>(m), v);
    else if constexpr (W == 2)
        return _mm512_mask_expand_epi16(fill, static_cast<__mmask32>(m), v);
    else
        return _mm512_mask_expand_epi32(fill, static_cast<__mmask16>(m), v);
}

template <size_t W>
__m512i expand_zero(uint64_t m, __m512i v) {
    if constexpr (W == 1)
        return _mm512_maskz_expand_epi8(static_cast<__mmask64>(m), v);
    else if constexpr (W == 2)
        return _mm512_maskz_expand_epi16(static_cast<__mmask32>(m), v);
    else
        return _mm512_maskz_expand_epi32(static_cast<__mmask16>(m), v);
}

// The units of v in `m`, packed together from the start.
template <size_t W>
__m512i compress(uint64_t m, __m512i v) {
    if constexpr (W == 1)
        return _mm512_maskz_compress_epi8(static_cast<__mmask64>(m), v);
    else if constexpr (W == 2)
        return _mm512_maskz_compress_epi16(static_cast<__mmask32>(m), v);
    else
        return _mm512_maskz_compress_epi32(static_cast<__mmask16>(m), v);
}

// True when the unit at p is the character c.
template <size_t W, size_t Low>
bool unit_is(const char *p, char c) {
    for (size_t k = 0; k < W; ++k)
        if (p[k] != (k == Low ? c : 0))
            return false;
    return true;
}

// The units of one half of a block (K / 2 units, 32 bytes, from the start of x), each
// changed one replaced by CR LF, stored at out: returns the bytes stored.
template <size_t W>
size_t widen_half(__m512i x, uint64_t change, __m512i cr, char *out) {
    constexpr size_t H = 32 / W;
    // Two places in the output for each unit: even ones for a CR put before it, odd ones
    // for the unit itself.
    constexpr uint64_t places = H == 32 ? ~uint64_t{0} : (uint64_t{1} << 2 * H) - 1;
    constexpr uint64_t before = 0x5555555555555555 & places, itself = 0xAAAAAAAAAAAAAAAA & places;
    const uint64_t taken = _pext_u64(itself, _pdep_u64(change, before) | itself);
    _mm512_storeu_si512(out, replace<W>(cr, taken, expand_zero<W>(taken, x)));
    return (H + static_cast<size_t>(_mm_popcnt_u64(change))) * W;
}

template <size_t W, size_t Low, LineEndForm end>
size_t rewrite(const char *in, size_t n, char *out) {
    constexpr size_t K = 64 / W, H = K / 2;  // units in a block, in a half
    constexpr uint64_t block = K == 64 ? ~uint64_t{0} : (uint64_t{1} << K) - 1;
    constexpr uint64_t half = (uint64_t{1} << H) - 1;
    const __m512i cr = unit_vector<W, Low>('\r'), lf = unit_vector<W, Low>('\n');
    uint64_t carry = 0;  // the last unit of the block before was CR
    size_t i = 0, o = 0;
    // Stores of 64 bytes at o <= 2 * i and at most 64 bytes further, within the 2 * n of
    // room since i + 64 <= n.
    for (; i + 64 + W <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(in + i);
        const uint64_t c = units_equal<W>(v, cr) & block, l = units_equal<W>(v, lf) & block;
        const uint64_t prev_cr = ((c << 1) | carry) & block;
        const uint64_t next_lf = l >> 1 | uint64_t{unit_is<W, Low>(in + i + 64, '\n')} << (K - 1);
        carry = c >> (K - 1);
        if constexpr (end == LineEndForm::crlf) {
            const uint64_t change = (l & ~prev_cr) | (c & ~next_lf);
            // A changed CR becomes LF, and every changed unit gets a CR before it.
            const __m512i x = replace<W>(v, c & change, lf);
            o += widen_half<W>(x, change & half, cr, out + o);
            o += widen_half<W>(_mm512_alignr_epi64(x, x, 4),
                               change >> H, cr, out + o);
        } else if constexpr (end == LineEndForm::cr) {
            const uint64_t keep = block & ~(l & prev_cr);
            _mm512_storeu_si512(out + o, compress<W>(keep, replace<W>(v, l, cr)));
            o += static_cast<size_t>(_mm_popcnt_u64(keep)) * W;
        } else {
            const uint64_t keep = block & ~(c & next_lf);
            _mm512_storeu_si512(out + o, compress<W>(keep, replace<W>(v, c, lf)));
            o += static_cast<size_t>(_mm_popcnt_u64(keep)) * W;
        }
    }
    return o + rewrite_line_ends_scalar(end, W, Low, in, n, i, out + o);
}

template <size_t W, size_t Low>
size_t rewrite(LineEndForm end, const char *in, size_t n, char *out) {
    switch (end) {
    case LineEndForm::crlf: return rewrite<W, Low, LineEndForm::crlf>(in, n, out);
    case LineEndForm::cr: return rewrite<W, Low, LineEndForm::cr>(in, n, out);
    case LineEndForm::lf: break;
    }
    return rewrite<W, Low, LineEndForm::lf>(in, n, out);
}

}  // namespace

size_t rewrite_line_ends_avx512(LineEndForm end, size_t width, size_t low, const char *in,
                                size_t n, char *out) {
    switch (width * 4 + low) {
    case 4: return rewrite<1, 0>(end, in, n, out);
    case 8: return rewrite<2, 0>(end, in, n, out);
    case 9: return rewrite<2, 1>(end, in, n, out);
    case 16: return rewrite<4, 0>(end, in, n, out);
    case 19: return rewrite<4, 3>(end, in, n, out);
    default: return rewrite_line_ends_scalar(end, width, low, in, n, 0, out);
    }
}

}  // namespace icvhost
