// The kernels of the EUC-JP framing (euc_framing.h): EUC-JP bytes into the EUC wide units the
// EUC module reads, and EUC wide units back into EUC-JP bytes. A scalar form (euc_scalar.cpp)
// and one file per instruction set (euc_avx2.cpp, euc_avx512.cpp), picked by the same
// dispatch as the Shift_JIS framing (kernels.h); tests and fuzzers call each by name.
//
// EUC-JP bytes and the wide units they frame into:
//   00-7F                  code set 0 (ASCII)             the byte
//   80-8D, 90-9F           code set 0, the C1 controls    the byte
//   A1-FE A1-FE            code set 1 (JIS X 0208)        0x30000000 + (b1 & 0x7F) * 0x80 + (b2 & 0x7F)
//   8E A1-DF               code set 2 (half-width kana)   0x10000000 + (b2 & 0x7F)
//   8F A1-FE A1-FE         code set 3 (JIS X 0212)        0x20000000 + (b2 & 0x7F) * 0x80 + (b3 & 0x7F)
// Anything else begins no character: A0 and FF, and a lead byte (8E, 8F, A1-FE) not followed
// by the bytes its set needs. Rows 85-94 of code sets 1 and 3 (lead bytes F5-FE) are framed
// like any other row; the module maps them to the Private Use Area.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernels.h"

namespace icvhost {

// The contracts of frame_euc and unframe_euc (euc_framing.h) through the given kernel, which
// must be supported.
FrameResult frame_euc_with(Kernel kernel, const unsigned char *in, size_t len, uint32_t *out,
                           size_t room);
EncodeResult unframe_euc_with(Kernel kernel, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room);

// The scalar forms, a character at a time: what the vector kernels are checked against and
// finish with.
FrameResult frame_euc_scalar(const unsigned char *in, size_t len, uint32_t *out, size_t room);
EncodeResult unframe_euc_scalar(const unsigned char *in, size_t len, unsigned char *out,
                                size_t room);

// EUC wide units (`units` of them at `in`, host order) mapped through `table`, which holds
// for each unit's dense index (below) the 4 bytes of its big-endian UTF-32 value, or
// euc::no_value for a unit to leave to the module; ASCII (0x01-0x7F) must be its own value,
// which the vector kernels store without a look-up. Stores as many values as there is room for
// (`room` units), up to the first unit the table does not map; returns the units mapped.
size_t map_euc_units_with(Kernel kernel, const uint32_t *table, const unsigned char *in,
                          size_t units, unsigned char *out, size_t room);
size_t map_euc_units_scalar(const uint32_t *table, const unsigned char *in, size_t units,
                            unsigned char *out, size_t room);

// ISO-2022-JP runs (the stream's plain path): one-byte characters (0x00-0x7F but ESC, and in
// JIS X 0201 Roman but 0x5C and 0x7E) widened to big-endian UTF-32, and JIS X 0208 pairs
// (both bytes 0x21-0x7E) mapped through `table` (94 x 94 values as big-endian UTF-32 bytes, or
// euc::no_value), as many as `room` units hold, up to the first byte or pair that is not
// such; each returns the input bytes taken.
size_t iso2022jp_singles_with(Kernel kernel, const unsigned char *in, size_t len, bool roman,
                              unsigned char *out, size_t room);
size_t iso2022jp_pairs_with(Kernel kernel, const uint32_t *table, const unsigned char *in,
                            size_t len, unsigned char *out, size_t room);
size_t iso2022jp_singles_scalar(const unsigned char *in, size_t len, bool roman,
                                unsigned char *out, size_t room);
size_t iso2022jp_pairs_scalar(const uint32_t *table, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room);

struct EucKernelSet {
    FrameResult (*frame)(const unsigned char *in, size_t len, uint32_t *out, size_t room);
    EncodeResult (*unframe)(const unsigned char *in, size_t len, unsigned char *out, size_t room);
    size_t (*map)(const uint32_t *table, const unsigned char *in, size_t units, unsigned char *out,
                  size_t room);
    size_t (*singles)(const unsigned char *in, size_t len, bool roman, unsigned char *out, size_t room);
    size_t (*pairs)(const uint32_t *table, const unsigned char *in, size_t len, unsigned char *out,
                    size_t room);
};

#if defined(ICV_CODECS_X86)
extern const EucKernelSet euc_avx2_kernels;    // euc_avx2.cpp
extern const EucKernelSet euc_avx512_kernels;  // euc_avx512.cpp
#endif

// The numbers of the form, constants only, so that the vector kernels compare against the
// same values as the scalar form without sharing an inline function with it.
namespace euc {
constexpr uint32_t set1 = 0x30000000, set2 = 0x10000000, set3 = 0x20000000;
constexpr unsigned char ss2 = 0x8E, ss3 = 0x8F;
constexpr unsigned char high_first = 0xA1, high_last = 0xFE;  // bytes of code sets 1 and 3
constexpr unsigned char kana_last = 0xDF;                     // code set 2: A1-DF
constexpr unsigned char c1_last = 0x9F;                       // code set 0 stops here
// The dense index of a unit: code set 0 (0x000-0x0FF) by its value, code set 2
// (0x100-0x17F), code set 1 (0x4000-0x7FFF) and code set 3 (0x8000-0xBFFF) by their 14 field
// bits; a unit with other bits set has none. By the set number in bits 28-29: the base.
constexpr uint32_t index_count = 0xC000;
constexpr uint32_t set_base[4] = {0, 0x100, 0x8000, 0x4000};
constexpr uint32_t fields_mask = 0x3FFF;
constexpr uint32_t other_bits = 0xCFFFC000;
constexpr uint32_t no_value = 0xFFFFFFFF;
}  // namespace euc

}  // namespace icvhost
