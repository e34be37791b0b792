// Unicode input: decodes UTF-8, UTF-16 and UTF-32 in either byte order into UTF-32BE, the
// input of the converters toward PCK and its relatives, and tells what stopped the decoding:
// ill-formed input, cut at one maximal bad subpart at a time as Unicode recommends, or a
// character that the end of the input cut short.
#pragma once

#include <stddef.h>

#include "kernels/kernels.h"

namespace icvhost {

// Decodes `form` into UTF-32BE code units (4 bytes each, high byte first), as many whole
// characters as fit in `room` bytes. It stops before: a sequence that is not a well-formed
// character (ill-formed UTF-8, overlong forms, encoded surrogates, a lone UTF-16 surrogate, a
// UTF-32 value that is no scalar value), a character cut short by the end of the input (its
// rest may come with the next buffer), or when the next character does not fit. It never
// reads past in[len-1] nor writes past out[room-1]; bytes between out[written] and
// out[room-1] may have been overwritten.
//
// It runs the fastest kernel this processor supports (kernels/kernels.h).
DecodeResult decode_to_utf32be(UnicodeForm form, const unsigned char *in, size_t len,
                               unsigned char *out, size_t room);

// What stands at a place where the decoding stopped with room to spare.
enum class DecodeStop {
    illegal,  // a maximal bad subpart: bytes that begin no character
    cut,      // the bytes to the end of the input begin a character that more input may end
    none,     // a well-formed character: the decoding was given too few bytes for it
};
struct DecodeFault {
    size_t length;  // bytes of the bad subpart (at least 1), of the cut character, or of the
                    // well-formed one
    DecodeStop stop;
};
// What stands at in[0..len), len > 0, where decode_to_utf32be stopped with room left.
DecodeFault decode_fault(UnicodeForm form, const unsigned char *in, size_t len);

// The bytes of the well-formed character at in[0] (the decoding has accepted it).
size_t decoded_length(UnicodeForm form, const unsigned char *in);

// A byte-order mark at the start of `form`'s input: its bytes in that form.
size_t byte_order_mark_length(UnicodeForm form);
bool byte_order_mark(UnicodeForm form, const unsigned char *in, size_t len);

}  // namespace icvhost
