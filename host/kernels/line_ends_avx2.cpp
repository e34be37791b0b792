// The AVX2 rewriting of line ends: 16 bytes of units a step, read with the next 16 so that
// the unit after the block is known. The CR and LF units are found as bit masks; each half of
// the block then goes through one byte shuffle from a table indexed by the units that change
// there: to CR LF, each changed unit's bytes are replaced by the two units; to CR or to LF,
// the units to drop are left out (the others having been rewritten to that line end first).
// UTF-32 goes 8 units a step, each 4 through one permutation with a CR (or, to CR or to LF,
// the block's 8 through one that leaves out the units to drop).
#include <immintrin.h>
#include <stdint.h>

#include <initializer_list>

#include "line_ends.h"

namespace icvhost {

namespace {

// The shuffle of 8 bytes of units (8 / W of them) for one mask of the units that change: the
// output bytes' sources (0x80 for none), the bytes or-ed in, and the output length.
struct Step {
    alignas(16) uint8_t from[16];
    alignas(16) uint8_t fill[16];
    uint8_t length;
};

template <size_t W>
constexpr size_t units_per_step = 8 / W;

// Each changed unit becomes CR LF.
template <size_t W, size_t Low>
constexpr auto make_widening() {
    constexpr size_t U = units_per_step<W>;
    struct Table {
        Step step[1u << U];
    } t{};
    for (unsigned m = 0; m < (1u << U); ++m) {
        Step &s = t.step[m];
        size_t o = 0;
        for (size_t u = 0; u < U; ++u) {
            if (m >> u & 1) {
                for (char c : {'\r', '\n'})
                    for (size_t k = 0; k < W; ++k, ++o) {
                        s.from[o] = 0x80;
                        s.fill[o] = k == Low ? static_cast<uint8_t>(c) : 0;
                    }
            } else {
                for (size_t k = 0; k < W; ++k, ++o)
                    s.from[o] = static_cast<uint8_t>(u * W + k);
            }
        }
        s.length = static_cast<uint8_t>(o);
        for (; o < 16; ++o)
            s.from[o] = 0x80;
    }
    return t;
}

// The units not in the mask are dropped.
template <size_t W>
constexpr auto make_narrowing() {
    constexpr size_t U = units_per_step<W>;
    struct Table {
        Step step[1u << U];
    } t{};
    for (unsigned m = 0; m < (1u << U); ++m) {
        Step &s = t.step[m];
        size_t o = 0;
        for (size_t u = 0; u < U; ++u)
            if (!(m >> u & 1))
                for (size_t k = 0; k < W; ++k, ++o)
                    s.from[o] = static_cast<uint8_t>(u * W + k);
        s.length = static_cast<uint8_t>(o);
        for (; o < 16; ++o)
            s.from[o] = 0x80;
    }
    return t;
}

template <size_t W, size_t Low>
constexpr auto widening = make_widening<W, Low>();
template <size_t W>
constexpr auto narrowing = make_narrowing<W>();

template <size_t W, size_t Low>
__m256i unit_vector(char c) {
    const unsigned u = static_cast<unsigned>(c) << (8 * Low);
    if constexpr (W == 1)
        return _mm256_set1_epi8(c);
    else if constexpr (W == 2)
        return _mm256_set1_epi16(static_cast<short>(u));
    else
        return _mm256_set1_epi32(static_cast<int>(u));
}

// All bits set in each unit of v equal to `unit`.
template <size_t W>
__m256i lanes_equal(__m256i v, __m256i unit) {
    if constexpr (W == 1)
        return _mm256_cmpeq_epi8(v, unit);
    else if constexpr (W == 2)
        return _mm256_cmpeq_epi16(v, unit);
    else
        return _mm256_cmpeq_epi32(v, unit);
}

// One bit a unit from the lanes' bytes.
template <size_t W>
uint32_t unit_bits(__m256i lanes) {
    const uint32_t bytes = static_cast<uint32_t>(_mm256_movemask_epi8(lanes));
    if constexpr (W == 1)
        return bytes;
    else if constexpr (W == 2)
        return _pext_u32(bytes, 0x55555555);
    else
        return _pext_u32(bytes, 0x11111111);
}

inline size_t apply(const Step &s, __m128i x, char *out, bool fill) {
    __m128i r = _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i *>(s.from)));
    if (fill)
        r = _mm_or_si128(r, _mm_load_si128(reinterpret_cast<const __m128i *>(s.fill)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), r);
    return s.length;
}

template <size_t W, size_t Low>
size_t rewrite(LineEndForm end, const char *in, size_t n, char *out) {
    constexpr size_t K = 16 / W, U = units_per_step<W>;  // units in a block, in a half
    constexpr uint32_t block = (uint32_t{1} << K) - 1, half = (uint32_t{1} << U) - 1;
    const __m256i cr = unit_vector<W, Low>('\r'), lf = unit_vector<W, Low>('\n');
    uint32_t carry = 0;  // the last unit of the block before was CR
    size_t i = 0, o = 0;
    for (; i + 32 <= n; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i c_lanes = lanes_equal<W>(v, cr), l_lanes = lanes_equal<W>(v, lf);
        const uint32_t c_all = unit_bits<W>(c_lanes), l_all = unit_bits<W>(l_lanes);
        const uint32_t c = c_all & block, l = l_all & block;
        const uint32_t prev_cr = ((c << 1) | carry) & block, next_lf = (l_all >> 1) & block;
        carry = c >> (K - 1);
        // Each output of a half is at most 16 bytes at o <= 2 * i, within the 2 * n of room
        // since i + 32 <= n.
        if (end == LineEndForm::crlf) {
            const uint32_t change = (l & ~prev_cr) | (c & ~next_lf);
            const __m128i x = _mm256_castsi256_si128(v);
            o += apply(widening<W, Low>.step[change & half], x, out + o, true);
            o += apply(widening<W, Low>.step[change >> U], _mm_srli_si128(x, 8), out + o, true);
        } else {
            const bool to_cr = end == LineEndForm::cr;
            const uint32_t drop = to_cr ? l & prev_cr : c & next_lf;
            const __m256i r = _mm256_blendv_epi8(v, to_cr ? cr : lf, to_cr ? l_lanes : c_lanes);
            const __m128i x = _mm256_castsi256_si128(r);
            o += apply(narrowing<W>.step[drop & half], x, out + o, false);
            o += apply(narrowing<W>.step[drop >> U], _mm_srli_si128(x, 8), out + o, false);
        }
    }
    return o + rewrite_line_ends_scalar(end, W, Low, in, n, i, out + o);
}

// UTF-32 units, 8 a step (32 bytes), each group of 4 through one permutation of its units
// and a CR, from a table indexed by the units that change: to CR LF, the source of each
// output unit (a unit of the group, 0-3, or the CR, 4); to CR or to LF, the units kept, in
// order, from the block's 8.
struct Widening32 {
    alignas(32) uint32_t from[16][8];
};
constexpr Widening32 make_widening32() {
    Widening32 t{};
    for (unsigned m = 0; m < 16; ++m) {
        size_t o = 0;
        for (uint32_t u = 0; u < 4; ++u) {
            if (m >> u & 1)
                t.from[m][o++] = 4;
            t.from[m][o++] = u;
        }
    }
    return t;
}
struct Keeping32 {
    alignas(32) uint32_t from[256][8];
};
constexpr Keeping32 make_keeping32() {
    Keeping32 t{};
    for (unsigned m = 0; m < 256; ++m) {
        size_t o = 0;
        for (uint32_t u = 0; u < 8; ++u)
            if (m >> u & 1)
                t.from[m][o++] = u;
    }
    return t;
}
constexpr Widening32 widening32 = make_widening32();
constexpr Keeping32 keeping32 = make_keeping32();

// All bits set in the lanes of the 8 bits of `m`.
inline __m256i lanes_of(uint32_t m) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(m)), bit), bit);
}

inline uint32_t dword_bits(__m256i lanes) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes)));
}

// `Swap`: the input is UTF-32BE (Low 3) and the output UTF-32LE, each unit's bytes turned
// round in the same pass; `scalar_values` becomes false at a unit that is no scalar value.
template <size_t Low, LineEndForm end, bool Swap>
size_t rewrite32(const char *in, size_t n, char *out, bool &scalar_values) {
    constexpr size_t Shape = Swap ? 0 : Low;  // where the character's byte is, once loaded
    const __m256i cr = unit_vector<4, Shape>('\r'), lf = unit_vector<4, Shape>('\n');
    const __m256i turn = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i surrogate_bits = _mm256_set1_epi32(static_cast<int>(0xFFFFF800));
    const __m256i surrogates = _mm256_set1_epi32(0xD800);
    // Whether the units are scalar values, gathered without a compare each step: the largest
    // unit, and the smallest (unit ^ 0xD800) & 0xFFFFF800, zero for a surrogate alone.
    __m256i most = _mm256_setzero_si256(), least = _mm256_set1_epi32(-1);
    uint32_t carry = 0;  // the last unit of the block before was CR
    size_t i = 0, o = 0;
    // Stores of 32 bytes at o <= 2 * i and at most 32 bytes further, within the 2 * n of
    // room since i + 32 <= n.
    for (; i + 32 + 4 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if constexpr (Swap) {
            v = _mm256_shuffle_epi8(v, turn);
            most = _mm256_max_epu32(most, v);
            least = _mm256_min_epu32(
                least, _mm256_and_si256(_mm256_xor_si256(v, surrogates), surrogate_bits));
        }
        const __m256i c_lanes = _mm256_cmpeq_epi32(v, cr), l_lanes = _mm256_cmpeq_epi32(v, lf);
        const uint32_t c = dword_bits(c_lanes), l = dword_bits(l_lanes);
        const uint32_t prev_cr = ((c << 1) | carry) & 0xFF;
        // The LF after each unit, from a load one unit further on (of the input as it lies).
        const uint32_t next_lf = dword_bits(_mm256_cmpeq_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 4)),
            unit_vector<4, Low>('\n')));
        carry = c >> 7;
        if (end == LineEndForm::crlf && (c | l) == 0) {
            // No line end: the units as they are (text of long lines goes at a copy's speed).
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), v);
            o += 32;
            continue;
        }
        if constexpr (end == LineEndForm::crlf) {
            const uint32_t change = (l & ~prev_cr) | (c & ~next_lf);
            // A changed CR becomes LF, and every changed unit gets a CR before it.
            const __m256i x = _mm256_blendv_epi8(v, lf, lanes_of(c & change));
            const __m256i low = _mm256_permute2x128_si256(x, cr, 0x20);
            const __m256i high = _mm256_permute2x128_si256(x, cr, 0x31);
            const auto put = [&](__m256i units, uint32_t m) {
                const __m256i from =
                    _mm256_load_si256(reinterpret_cast<const __m256i *>(widening32.from[m]));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o),
                                    _mm256_permutevar8x32_epi32(units, from));
                o += (4 + static_cast<size_t>(_mm_popcnt_u32(m))) * 4;
            };
            put(low, change & 0xF);
            put(high, change >> 4);
        } else {
            const bool to_cr = end == LineEndForm::cr;
            const uint32_t keep = 0xFF & ~(to_cr ? l & prev_cr : c & next_lf);
            const __m256i r = _mm256_blendv_epi8(v, to_cr ? cr : lf, to_cr ? l_lanes : c_lanes);
            const __m256i from =
                _mm256_load_si256(reinterpret_cast<const __m256i *>(keeping32.from[keep]));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o),
                                _mm256_permutevar8x32_epi32(r, from));
            o += static_cast<size_t>(_mm_popcnt_u32(keep)) * 4;
        }
    }
    if constexpr (Swap) {
        alignas(32) uint32_t top[8], bottom[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(top), most);
        _mm256_store_si256(reinterpret_cast<__m256i *>(bottom), least);
        for (size_t k = 0; k < 8; ++k)
            if (top[k] > 0x10FFFF || bottom[k] == 0)
                scalar_values = false;
        return o + utf32le_line_ends_scalar(end, in, n, i, out + o, scalar_values);
    }
    return o + rewrite_line_ends_scalar(end, 4, Low, in, n, i, out + o);
}

template <size_t Low, bool Swap>
size_t rewrite32(LineEndForm end, const char *in, size_t n, char *out, bool &scalar_values) {
    switch (end) {
    case LineEndForm::crlf: return rewrite32<Low, LineEndForm::crlf, Swap>(in, n, out, scalar_values);
    case LineEndForm::cr: return rewrite32<Low, LineEndForm::cr, Swap>(in, n, out, scalar_values);
    case LineEndForm::lf: break;
    }
    return rewrite32<Low, LineEndForm::lf, Swap>(in, n, out, scalar_values);
}

}  // namespace

size_t utf32le_line_ends_avx2(LineEndForm end, const char *in, size_t n, char *out,
                              bool &scalar_values) {
    return rewrite32<3, true>(end, in, n, out, scalar_values);
}

size_t rewrite_line_ends_avx2(LineEndForm end, size_t width, size_t low, const char *in,
                              size_t n, char *out) {
    switch (width * 4 + low) {
    case 4: return rewrite<1, 0>(end, in, n, out);
    case 8: return rewrite<2, 0>(end, in, n, out);
    case 9: return rewrite<2, 1>(end, in, n, out);
    case 16:
    case 19: {
        bool unused = true;
        return low == 0 ? rewrite32<0, false>(end, in, n, out, unused)
                        : rewrite32<3, false>(end, in, n, out, unused);
    }
    default: return rewrite_line_ends_scalar(end, width, low, in, n, 0, out);
    }
}

}  // namespace icvhost
