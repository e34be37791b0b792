// Shift_JIS framing: turns Shift_JIS bytes into the PCK wide units the module reads, so that
// byte-oriented Shift_JIS text can be converted by the wide-character module. The framing
// step only splits the bytes into characters and computes each unit; it maps nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernels/kernels.h"

namespace icvhost {

// Turns Shift_JIS bytes into PCK wide units (uint32_t, the host's byte order, which is the
// module's little-endian input form on this platform), as many whole characters as fit in
// `room` units. Single bytes give their own value; a lead byte with a trail byte gives the
// unit the module's reader maps back to that code (pck::double_unit). It stops before: a
// byte that begins no such character (0x80, 0xA0, 0xFD-0xFF, or a lead byte whose next byte
// is no trail byte), a lead byte that is the last byte of the input (its trail may follow in
// the next buffer), or when `room` units are stored. The caller deals with what it stopped
// at; it never reads past in[len-1] nor writes past out[room-1]. Units between out[written]
// and out[room-1] may have been overwritten.
//
// It runs the fastest kernel this processor supports (kernels/kernels.h).
FrameResult frame_sjis(const unsigned char *in, size_t len, uint32_t *out, size_t room);

}  // namespace icvhost
