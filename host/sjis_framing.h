// Shift_JIS framing: turns Shift_JIS bytes into the PCK wide units the module reads, so that
// byte-oriented Shift_JIS text can be converted by the wide-character module. The framing
// step only splits the bytes into characters and computes each unit; it maps nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace icvhost {

struct FrameResult {
    size_t read;     // input bytes taken
    size_t written;  // units stored
};

// Turns Shift_JIS bytes into PCK wide units (uint32_t, the host's byte order, which is the
// module's little-endian input form on this platform), as many whole characters as fit in
// `room` units. Single bytes 0x00-0x7F and 0xA1-0xDF give their own value; a lead byte
// 0x81-0x9F or 0xE0-0xFC with a trail byte 0x40-0x7E or 0x80-0xFC gives the unit the module's
// reader maps back to that code (code - 0x8040 for 0x8140-0x9FFC, code - 0xC083 for
// 0xE040-0xFCFC). It stops before: a byte that begins no such character (0x80, 0xA0,
// 0xFD-0xFF, or a lead byte whose next byte is no trail byte), a lead byte that is the last
// byte of the input (its trail may follow in the next buffer), or when `room` units are stored.
// The caller deals with what it stopped at; it never reads past in[len-1] nor writes past
// out[room-1]. Units between out[written] and out[room-1] may have been overwritten.
//
// frame_sjis runs the fastest kernel this processor supports; frame_sjis_plain is the
// character-at-a-time form, the reference the kernels are tested against.
FrameResult frame_sjis(const unsigned char *in, size_t len, uint32_t *out, size_t room);
FrameResult frame_sjis_plain(const unsigned char *in, size_t len, uint32_t *out, size_t room);

}  // namespace icvhost
