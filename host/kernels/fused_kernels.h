// The kernels of the fused Shift_JIS stage (fused_sjis.h): Shift_JIS bytes straight to UTF-8
// or UTF-16 through a table of pre-encoded characters, with no unit or UTF-32 buffer between.
// One contract, a character-at-a-time form that every kernel is checked against, a scalar
// kernel (fused_scalar.cpp), one per instruction set (fused_avx2.cpp, fused_avx512.cpp) and
// the dispatch (dispatch.cpp), which runs the kernel the codecs' dispatch chose.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernels.h"

namespace icvhost {

struct FusedResult {
    size_t read;     // input bytes taken, whole characters only
    size_t written;  // output bytes stored
    size_t chars;    // characters converted
};

// The longest entry, in bytes: a kernel is never given less room than this to make progress.
constexpr size_t fused_most_per_char = 3;

// The table of one output form. Each entry is the character's output bytes in the order they
// are written (at most 3), packed from the low byte up, with their count in the top byte; an
// entry of 0 is a character the fused stage does not convert. The table is constant data of
// the stage that owns it; the kernels only read it.
struct FusedTable {
    UnicodeForm form = UnicodeForm::utf8;
    bool stop_at_nul = false;   // NUL's entry is 0
    uint32_t single[256] = {};  // by byte: the single-byte characters
    // By lead << 8 | trail, 65,536 entries: the double-byte characters; row 0 (a byte alone)
    // repeats `single`, so that one look-up serves both.
    const uint32_t *pairs = nullptr;
};

// The contract of every kernel: converts the longest prefix of whole characters of `in` that
// the table answers and that fits in `room` bytes. It stops before a byte that begins no
// character the table has, a lead byte that ends the input, NUL when stopping at NUL, or when
// the next character does not fit. It never reads past in[len-1] nor writes past
// out[room-1]; bytes between out[written] and out[room-1] may have been overwritten.
FusedResult fused_sjis_with(Kernel kernel, const FusedTable &t, const unsigned char *in,
                            size_t len, unsigned char *out, size_t room);

// The character-at-a-time form, the one the kernels are checked against.
FusedResult fused_sjis_one_at_a_time(const FusedTable &t, const unsigned char *in, size_t len,
                                     unsigned char *out, size_t room);
FusedResult fused_sjis_scalar(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room);
#if defined(ICV_CODECS_X86)
FusedResult fused_sjis_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                            unsigned char *out, size_t room);
FusedResult fused_sjis_avx512(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room);
#endif

}  // namespace icvhost
