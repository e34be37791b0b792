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

// One bit a unit of the 64 bytes, from a compare of the units' own width; the bits past
// the block's units are cleared by the caller.
template <size_t W>
uint64_t unit_mask(__m512i v, __m512i unit) {
    if constexpr (W == 1)
        return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, unit));
    else if constexpr (W == 2)
        return _cvtmask32_u32(_mm512_cmpeq_epi16_mask(v, unit));
    else
        return _cvtmask16_u32(_mm512_cmpeq_epi32_mask(v, unit));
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

// UTF-32 to CR LF, a half block (8 units) at a time: for each set of the units that get a
// CR before them, the source of each output unit, a unit of the half (0-7) or the CR (16),
// for one two-source permutation.
struct Widening32 {
    alignas(64) uint32_t from[256][16];
};
constexpr Widening32 make_widening32() {
    Widening32 t{};
    for (unsigned m = 0; m < 256; ++m) {
        size_t o = 0;
        for (uint32_t u = 0; u < 8; ++u) {
            if (m >> u & 1)
                t.from[m][o++] = 16;
            t.from[m][o++] = u;
        }
    }
    return t;
}
constexpr Widening32 widening32 = make_widening32();

size_t widen32_half(__m512i x, uint64_t change, __m512i cr, char *out) {
    const __m512i from = _mm512_load_si512(widening32.from[change]);
    _mm512_storeu_si512(out, _mm512_permutex2var_epi32(x, from, cr));
    return (8 + static_cast<size_t>(_mm_popcnt_u64(change))) * 4;
}

// Whether UTF-32 units are Unicode scalar values, gathered without a compare each block:
// `most` keeps the largest unit, `least` the smallest (unit ^ 0xD800) & 0xFFFFF800, which is
// zero for a surrogate alone.
struct ScalarCheck {
    __m512i most = _mm512_setzero_si512(), least = _mm512_set1_epi32(-1);
    void add(__m512i v) {
        most = _mm512_max_epu32(most, v);
        least = _mm512_min_epu32(
            least, _mm512_and_si512(_mm512_xor_si512(v, _mm512_set1_epi32(0xD800)),
                                    _mm512_set1_epi32(static_cast<int>(0xFFFFF800))));
    }
    bool fine() const {
        return _mm512_reduce_max_epu32(most) <= 0x10FFFF && _mm512_reduce_min_epu32(least) != 0;
    }
};

// `Swap`: the input is UTF-32BE (W 4, Low 3) and the output UTF-32LE, each unit's bytes
// turned round in the same pass; `bad` then gets a bit for each unit that is no scalar value.
template <size_t W, size_t Low, LineEndForm end, bool Swap = false>
size_t rewrite(const char *in, size_t n, char *out, uint64_t *bad = nullptr) {
    static_assert(!Swap || (W == 4 && Low == 3));
    constexpr size_t Shape = Swap ? 0 : Low;  // where the character's byte is, once loaded
    constexpr size_t K = 64 / W, H = K / 2;  // units in a block, in a half
    constexpr uint64_t block = K == 64 ? ~uint64_t{0} : (uint64_t{1} << K) - 1;
    constexpr uint64_t half = (uint64_t{1} << H) - 1;
    const __m512i cr = unit_vector<W, Shape>('\r'), lf = unit_vector<W, Shape>('\n');
    const __m512i turn = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
    uint64_t carry = 0;  // the last unit of the block before was CR
    ScalarCheck check;
    size_t i = 0, o = 0;
    // Stores of 64 bytes at o <= 2 * i and at most 64 bytes further, within the 2 * n of
    // room since i + 64 <= n.
    for (; i + 64 + W <= n; i += 64) {
        __m512i v = _mm512_loadu_si512(in + i);
        if constexpr (Swap) {
            v = _mm512_shuffle_epi8(v, turn);
            check.add(v);
        }
        // The LF after each unit, from a load one unit further on (of the input as it lies),
        // in place of a look at the unit after the block, which branches.
        const uint64_t c = unit_mask<W>(v, cr) & block, l = unit_mask<W>(v, lf) & block;
        const uint64_t next_lf =
            unit_mask<W>(_mm512_loadu_si512(in + i + W), unit_vector<W, Low>('\n')) & block;
        const uint64_t prev_cr = ((c << 1) | carry) & block;
        carry = c >> (K - 1);
        if (end == LineEndForm::crlf && W == 4 && (c | l) == 0) {
            // No line end: the block as it is, in place of two permutations (text of long
            // lines goes at a copy's speed). Where a block holds more units, and for the
            // other forms' one compression, the branch costs more than it saves.
            _mm512_storeu_si512(out + o, v);
            o += 64;
            continue;
        }
        if constexpr (end == LineEndForm::crlf && W == 4) {
            const uint64_t change = (l & ~prev_cr) | (c & ~next_lf);
            const __m512i x = replace<W>(v, c & change, lf);
            o += widen32_half(x, change & half, cr, out + o);
            o += widen32_half(_mm512_alignr_epi64(x, x, 4), change >> H, cr, out + o);
        } else if constexpr (end == LineEndForm::crlf) {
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
    if constexpr (Swap) {
        *bad |= check.fine() ? 0 : 1;
        bool scalar_values = true;
        o += utf32le_line_ends_scalar(end, in, n, i, out + o, scalar_values);
        *bad |= scalar_values ? 0 : 1;
        return o;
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

size_t utf32le_line_ends_avx512(LineEndForm end, const char *in, size_t n, char *out,
                                bool &scalar_values) {
    uint64_t bad = 0;
    size_t o;
    switch (end) {
    case LineEndForm::crlf: o = rewrite<4, 3, LineEndForm::crlf, true>(in, n, out, &bad); break;
    case LineEndForm::cr: o = rewrite<4, 3, LineEndForm::cr, true>(in, n, out, &bad); break;
    default: o = rewrite<4, 3, LineEndForm::lf, true>(in, n, out, &bad); break;
    }
    scalar_values = bad == 0;
    return o;
}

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
