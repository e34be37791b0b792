// Finding the code page 932 cells among framed units.
#include "cp932_cells.h"

#include <string.h>

#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pck_facts.h"

namespace icvhost {

namespace {

// One bit per unit that can be a character, set for the cells; built by the compiler.
constexpr std::array<uint64_t, pck::last_unit / 64 + 1> cell_bits = [] {
    std::array<uint64_t, pck::last_unit / 64 + 1> bits{};
    for (const Cp932Cell &c : cp932_cells)
        bits[c.unit / 64] |= uint64_t{1} << (c.unit % 64);
    return bits;
}();

}  // namespace

size_t next_cp932_cell(const char *units, size_t from, size_t to) {
    size_t i = from;
#if defined(__SSE2__)
    // Eight units at a time, each compared with every cell; the eight with a cell among them
    // are searched one at a time below.
    __m128i cells[std::size(cp932_cells)];
    for (size_t k = 0; k < std::size(cp932_cells); ++k)
        cells[k] = _mm_set1_epi32(static_cast<int>(cp932_cells[k].unit));
    for (; i + 8 <= to; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + 4 * i + 16));
        __m128i hit = _mm_setzero_si128();
        for (const __m128i &c : cells)
            hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi32(a, c),
                                                 _mm_cmpeq_epi32(b, c)));
        if (_mm_movemask_epi8(hit) != 0)
            break;
    }
#endif
    for (; i < to; ++i) {
        uint32_t u;
        memcpy(&u, units + 4 * i, 4);  // the host is little-endian, like the units
        if (u <= pck::last_unit && (cell_bits[u / 64] >> (u % 64) & 1) != 0)
            return i;
    }
    return to;
}

}  // namespace icvhost
