// The kernels of the fused EUC-JP stage (fused_euc.h): EUC-JP bytes straight to UTF-8 or
// UTF-16 through a table asked of the module, each character's output pre-encoded, with no
// wide-unit or UTF-32 buffer between. One contract; a character-at-a-time form that every
// kernel is checked against; a scalar kernel (fused_euc_scalar.cpp, which also holds the
// dispatch) and one per instruction set (fused_euc_avx2.cpp, fused_euc_avx512.cpp), which
// copy ASCII a vector at a time and take every other character from the table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fused_kernels.h"
#include "kernels.h"

namespace icvhost {

// Code sets 1 and 3 are found by their two bytes A1-FE: (first - 0xA1) * 94 + second - 0xA1.
constexpr size_t fused_euc_cells = 94;
constexpr size_t fused_euc_pair_entries = fused_euc_cells * fused_euc_cells;
constexpr unsigned fused_euc_high = 0xA1;  // the first byte of a cell of code sets 1 to 3
constexpr unsigned fused_euc_ss2 = 0x8E, fused_euc_ss3 = 0x8F;

// The table of one output form. Each entry is a character's output bytes in the order they
// are written (at most fused_most_per_char), packed from the low byte up, with their count
// in the top byte; 0 is a character the stage does not convert. The table is constant data of
// the stage that owns it; the kernels only read it.
struct FusedEucTable {
    UnicodeForm form = UnicodeForm::utf8;
    bool stop_at_nul = false;  // NUL's entry is 0
    uint32_t single[256] = {};  // code set 0 by byte (ASCII and the C1 controls)
    uint32_t kana[fused_euc_cells] = {};  // code set 2 by its second byte - 0xA1 (8E A1-DF)
    const uint32_t *set1 = nullptr;  // code set 1 by cell index, fused_euc_pair_entries
    const uint32_t *set3 = nullptr;  // code set 3 (after 8F) by cell index, the same
};

// The contract of every kernel: converts the longest prefix of whole characters of `in` that
// the table answers and that fits in `room` bytes. It stops before a byte that begins no
// character the table has, a character cut by the end of the input, NUL when stopping at
// NUL, or when the next character does not fit. It never reads past in[len-1] nor writes past
// out[room-1]; bytes between out[written] and out[room-1] may have been overwritten.
FusedResult fused_euc_with(Kernel kernel, const FusedEucTable &t, const unsigned char *in,
                           size_t len, unsigned char *out, size_t room);

// The character-at-a-time form, the one the kernels are checked against.
FusedResult fused_euc_one_at_a_time(const FusedEucTable &t, const unsigned char *in,
                                    size_t len, unsigned char *out, size_t room);
FusedResult fused_euc_scalar(const FusedEucTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room);
#if defined(ICV_CODECS_X86)
FusedResult fused_euc_avx2(const FusedEucTable &t, const unsigned char *in, size_t len,
                           unsigned char *out, size_t room);
FusedResult fused_euc_avx512(const FusedEucTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room);
#endif

}  // namespace icvhost
