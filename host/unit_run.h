// A run of wide units on its way through the module, with what is needed to find each
// unit's own input bytes for the fault policy and the listener.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "euc_framing.h"
#include "fault_policy.h"
#include "output_stage.h"

namespace icvhost {

inline uint32_t load_unit(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);  // the host is little-endian, like the units
    return v;
}

// A run of units being converted, with what is needed to find each unit's own input bytes:
// wide units are their own bytes; a framed Shift_JIS unit came from one byte when its value
// is below 0x100 and from two otherwise, so a unit's bytes are found by walking from the
// run's start, which is done only for faults, and onward from the last one found.
struct UnitRun {
    const char *units;
    size_t count;
    const unsigned char *source;  // the input bytes of units[0]
    uint64_t offset;              // input offset of source[0]
    uint64_t index;               // character index of units[0]
    bool framed;                  // Shift_JIS or EUC-JP: units made from source
    bool euc = false;             // EUC-JP: one to three bytes a unit (euc_unit_bytes)
    size_t walk_unit = 0, walk_byte = 0;

    uint32_t unit(size_t i) const { return load_unit(units + unit_bytes * i); }
    size_t length(size_t i) const {
        if (!framed)
            return unit_bytes;
        if (euc)
            return euc_unit_bytes(unit(i));
        return unit(i) < 0x100 ? 1 : 2;
    }
    // The position in `source` of unit i's bytes.
    size_t position(size_t i) {
        if (!framed)
            return unit_bytes * i;
        if (i < walk_unit)
            walk_unit = walk_byte = 0;
        for (; walk_unit < i; ++walk_unit)
            walk_byte += length(walk_unit);
        return walk_byte;
    }
    // Unit i's place in the input; `left_bytes` of input from there.
    Place place(size_t i, size_t left_bytes) {
        const size_t pos = position(i);
        return {offset + pos, index + i, source + pos,
                framed ? length(i) : std::min(left_bytes, unit_bytes)};
    }
};

}  // namespace icvhost
