// EUC-JP framing: turns EUC-JP bytes into the EUC wide units the EUC module reads, and the
// units that module's reverse writes back into EUC-JP bytes, so that byte-oriented EUC-JP
// text goes through the wide-character modules. The framing only splits the bytes into
// characters and computes each unit (kernels/euc_kernels.h gives the rule); it maps nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernels/euc_kernels.h"

namespace icvhost {

// EUC-JP bytes into EUC wide units (uint32_t, host order, which is the module's little-endian
// input form here), as many whole characters as fit in `room` units. It stops before a byte
// that begins no character, before a character cut by the end of the input (its rest may
// follow in the next buffer), or when `room` units are stored. It never reads past
// in[len-1] nor writes past out[room-1]; units between out[written] and out[room-1] may have
// been overwritten.
FrameResult frame_euc(const unsigned char *in, size_t len, uint32_t *out, size_t room);

// EUC wide units (`len` bytes, whole units taken) into EUC-JP bytes, as many whole units as
// have room. It stops before a unit that no EUC-JP character has (and before the code set 0
// units 8E and 8F, which as bytes would read as single shifts). Bytes past `written`, within
// the room, may have been overwritten.
EncodeResult unframe_euc(const unsigned char *in, size_t len, unsigned char *out, size_t room);

// EUC wide units mapped to big-endian UTF-32 through a table of the module's own values
// (kernels/euc_kernels.h), up to the first unit the table leaves to the module.
size_t map_euc_units(const uint32_t *table, const unsigned char *in, size_t units,
                     unsigned char *out, size_t room);

// The bytes of the character that EUC wide unit `unit` was framed from (1, 2 or 3).
constexpr size_t euc_unit_bytes(uint32_t unit) {
    return unit < 0x100 ? 1 : (unit & 0x30000000) == euc::set3 ? 3 : 2;
}

// True when in[0..len) (len > 0) is a character cut short: a lead byte, or SS3 with one high
// byte, at the end, which more input may complete.
constexpr bool euc_cut(const unsigned char *in, size_t len) {
    const unsigned b = in[0];
    const bool lead = b == euc::ss2 || b == euc::ss3 || (b >= euc::high_first && b <= euc::high_last);
    if (len == 1)
        return lead;
    return len == 2 && b == euc::ss3 && in[1] >= euc::high_first && in[1] <= euc::high_last;
}

}  // namespace icvhost
