// Finding the code page 932 cells among framed units.
#include "cp932_cells.h"

#include <string.h>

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
    for (size_t i = from; i < to; ++i) {
        uint32_t u;
        memcpy(&u, units + 4 * i, 4);  // the host is little-endian, like the units
        if (u <= pck::last_unit && (cell_bits[u / 64] >> (u % 64) & 1) != 0)
            return i;
    }
    return to;
}

}  // namespace icvhost
