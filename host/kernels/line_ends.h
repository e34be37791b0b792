// The rewriting of line ends in a chunk of UTF-8, UTF-16 or UTF-32 output: every CR LF, lone
// CR and lone LF becomes the one line end asked for. A unit is `width` bytes with the
// character's byte at `low` and every other byte zero; only whole units equal to CR or LF are
// line ends, so characters whose bytes hold 0x0A or 0x0D are copied as they are. The unit
// before `in` counts as no CR and the unit after its end as no LF (the caller joins a CR LF
// that spans chunks); bytes of a last, partial unit are copied as they are.
//
// A scalar form, a unit at a time, is the reference; the AVX2 form works through a shuffle
// table, 8 bytes at a time (UTF-32: one permutation of each 4 units, 8 units a step), and
// the AVX-512 form expands or compresses 64 bytes at a time with the byte, word and dword
// expansion and compression instructions (UTF-32 to CR LF: one permutation of each 8 units
// from a table). Neither stops at a line end, which matters on text of many short lines.
// UTF-32LE output has a form of its own that reads the module's UTF-32BE and turns each
// unit's bytes round in the same pass, in place of a pass of its own.
#pragma once

#include <stddef.h>

#include "kernels.h"

namespace icvhost {

enum class LineEndForm { lf, crlf, cr };

// Rewrites the `n` bytes at `in` into `out`, which has room for 2 * n bytes; returns the
// bytes stored. Through the given kernel, which must be supported, or the one the processor
// runs best.
size_t rewrite_line_ends_with(Kernel kernel, LineEndForm end, size_t width, size_t low,
                              const char *in, size_t n, char *out);
size_t rewrite_line_ends(LineEndForm end, size_t width, size_t low, const char *in, size_t n,
                         char *out);

// The scalar form from byte `from` (a multiple of `width`) on, looking back at the unit
// before it: the vector forms finish with it.
size_t rewrite_line_ends_scalar(LineEndForm end, size_t width, size_t low, const char *in,
                                size_t n, size_t from, char *out);

// UTF-32 output in one pass from the module's UTF-32BE: the `n` bytes of UTF-32BE units at
// `in` written as UTF-32LE into `out` (room for 2 * n bytes), with their line ends rewritten
// as above; returns the bytes stored. `scalar_values` becomes false when a unit is no Unicode
// scalar value (a surrogate, or past U+10FFFF) or the last is cut short: the output is then
// not to be used, and the caller encodes the units the ordinary way, which stops there.
size_t utf32le_line_ends_with(Kernel kernel, LineEndForm end, const char *in, size_t n,
                              char *out, bool &scalar_values);
size_t utf32le_line_ends(LineEndForm end, const char *in, size_t n, char *out,
                         bool &scalar_values);
// The scalar form from byte `from` on, as rewrite_line_ends_scalar.
size_t utf32le_line_ends_scalar(LineEndForm end, const char *in, size_t n, size_t from,
                                char *out, bool &scalar_values);

#if defined(ICV_CODECS_X86)
size_t utf32le_line_ends_avx2(LineEndForm end, const char *in, size_t n, char *out,
                              bool &scalar_values);  // line_ends_avx2.cpp
size_t utf32le_line_ends_avx512(LineEndForm end, const char *in, size_t n, char *out,
                                bool &scalar_values);  // line_ends_avx512.cpp
size_t rewrite_line_ends_avx2(LineEndForm end, size_t width, size_t low, const char *in,
                              size_t n, char *out);  // line_ends_avx2.cpp
size_t rewrite_line_ends_avx512(LineEndForm end, size_t width, size_t low, const char *in,
                                size_t n, char *out);  // line_ends_avx512.cpp
#endif

}  // namespace icvhost
