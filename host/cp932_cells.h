// Windows code page 932 read through the module: the module maps Shift_JIS as it does for
// every name but ten cells, where Windows gives other characters (0x8160 is U+FF5E there,
// U+301C here). The stream converts those cells itself when the input is read as code page
// 932 and leaves every other character to the module. The cells are generated from the
// published table and the module's own listing (tools/gen_cp932_cells.py).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

namespace icvhost {

// A Shift_JIS code whose code page 932 character differs from the module's.
struct Cp932Cell {
    uint16_t code;   // the Shift_JIS code
    uint32_t unit;   // its PCK wide unit
    uint32_t here;   // the module's character
    uint32_t cp932;  // code page 932's
};

inline constexpr Cp932Cell cp932_cells[] = {
#include "cp932_cells.inc"
};

// The code page 932 character of `unit` when it is one of the cells, else 0.
constexpr uint32_t cp932_value(uint32_t unit) {
    for (const Cp932Cell &c : cp932_cells)
        if (c.unit == unit)
            return c.cp932;
    return 0;
}

// The first of units[from..to) (4 bytes each, host order) that is one of the cells, or `to`.
size_t next_cp932_cell(const char *units, size_t from, size_t to);

}  // namespace icvhost
