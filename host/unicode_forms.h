// Unicode forms: encodes the module's UTF-32BE output as UTF-8, UTF-16 or UTF-32 in either
// byte order, so that the host can give users the form they ask for in the same process.
#pragma once

#include <stddef.h>

#include "kernels/kernels.h"

namespace icvhost {

// Encodes UTF-32BE code units (4 bytes each, big-endian) as `form`, as many whole characters
// as fit in `room` bytes (UTF-16 surrogate pairs for values above 0xFFFF). It stops before a
// unit that is no Unicode scalar value (a surrogate, or above 0x10FFFF), before a last unit
// that is cut short (fewer than 4 bytes left), or when the next character does not fit.
// It never reads past in[len-1] nor writes past out[room-1]; bytes between out[written] and
// out[room-1] may have been overwritten.
//
// It runs the fastest kernel this processor supports (kernels/kernels.h).
EncodeResult encode_utf32be(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                            size_t room);

}  // namespace icvhost
