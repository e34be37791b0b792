// The kernels of the fused Shift_JIS stage (fused_sjis.h): Shift_JIS bytes straight to UTF-8
// or UTF-16 through a table asked of the module (pre-encoded single bytes, the UTF-16 values
// of the double-byte characters), with no UTF-32 buffer between. One contract, a
// character-at-a-time form that every kernel is checked against, a scalar kernel
// (fused_scalar.cpp), one per instruction set (fused_avx2.cpp, fused_avx512.cpp) and the
// dispatch (dispatch.cpp), which runs the kernel the codecs' dispatch chose; and a framed
// form for dense text, after the framing kernel: scalar, AVX2 (fused_units.inc) and AVX-512
// (fused_units_avx512.inc).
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

// The double-byte characters are found by lead and trail byte: lead bytes 0x81-0x9F and
// 0xE0-0xFC are rows 0-59 of 256 entries, one for each trail byte, so that the table's
// 30 KiB stay in the first-level cache; an entry that is no trail byte is 0.
constexpr size_t fused_pair_entries = 60 * 256;
constexpr bool fused_lead(unsigned b) { return (b - 0x81u) <= 0x9Fu - 0x81u || (b - 0xE0u) <= 0xFCu - 0xE0u; }
// The entry of lead byte `lead` (which must be one) and byte `trail`.
constexpr size_t fused_pair_index(unsigned lead, unsigned trail) {
    return (lead << 8 | trail) - (lead <= 0x9F ? 0x8100u : 0xC100u);
}

// The table of one output form. A single byte's entry is its output bytes in the order they
// are written (at most 3), packed from the low byte up, with their count in the top byte; a
// double-byte character's entry is its UTF-16 value, which the kernels encode. An entry of 0
// is a character the fused stage does not convert. The table is constant data of the stage
// that owns it; the kernels only read it.
struct FusedTable {
    UnicodeForm form = UnicodeForm::utf8;
    bool stop_at_nul = false;   // NUL's entry is 0
    uint32_t single[256] = {};  // by byte: the single-byte characters
    // By fused_pair_index, fused_pair_entries of them: the double-byte characters, each a
    // value of the Basic Multilingual Plane that is no surrogate; then, at fused_single_values,
    // the same for the single bytes 0x80-0xFF by byte (0x00-0x7F are themselves), and one
    // more entry of 0, so that a 32-bit read at any entry stays inside.
    const uint16_t *pairs = nullptr;
    // By the same places, fused_pair_storage of them: each character's entry as the kernels
    // write it, for the kernels that take both kinds from one table: the double-byte
    // characters' values encoded in `form` (fused_encode), then at fused_single_values every
    // single byte's entry of `single` (all 256), then 0; 0 for a character the stage does
    // not convert.
    const uint32_t *entries = nullptr;
    // By PCK wide unit, fused_unit_entries of them and one more that is 0, for the framed
    // form (fused_units_with): each unit's UTF-16 value, 0 for one the stage does not
    // convert; NUL's entry, 0 too, is a character unless stopping at NUL.
    const uint16_t *units = nullptr;
    // By the dense kernel's index of a character (fused_dense_index), fused_dense_entries of
    // them: each character's output written as the entries of `single` are (its bytes, low
    // byte first, and their count in the top byte), fused_dense_none for one the stage does
    // not convert (as `units` has it; NUL's entry is that only when stopping at NUL) and for
    // every index no character has, but 0 (no bytes) for the padding, fused_dense_pad. For
    // the dense kernel, which stores each character's entry as it stands; the stage makes
    // them on first use (FusedSjis::dense_table).
    const uint32_t *unit_entries = nullptr;
};
constexpr size_t fused_unit_entries = 0x3C7A;
// The unit_entries entry of a unit the stage does not convert: no bytes, and a bit that no
// character's entry has (a UTF-8 third byte is 10xxxxxx, a UTF-16 entry has two bytes), so
// that the entries of many characters are told apart from it by one OR of them all. Having no
// bytes, it also leaves a list's output shorter than its characters' full count, which is how
// the dense kernel knows, toward UTF-8, that there is one to look for.
constexpr uint32_t fused_dense_none = 0x00400000;
// The dense kernel's index of a character: a single byte's is the byte; a double-byte
// code's is its lead byte's low six bits (0x01-0x1F for the low range, 0x20-0x3C for the
// high one) before its trail byte, which the kernel forms from the two bytes with one AND
// (a PCK unit takes a comparison and a subtraction more).
constexpr uint32_t fused_dense_index(unsigned lead, unsigned trail) {
    return (lead & 0x3F) << 8 | trail;
}
constexpr size_t fused_dense_entries = fused_dense_index(0xFC, 0xFC) + 1;
// The index whose unit_entries entry is 0, padding a list of indexes to whole groups: a lead
// byte before 0x00, which the kernel never lists (it is no trail byte).
constexpr uint16_t fused_dense_pad = static_cast<uint16_t>(fused_dense_index(0x81, 0x00));
constexpr size_t fused_single_values = fused_pair_entries;
constexpr size_t fused_pair_storage = fused_pair_entries + 256 + 1;

struct FusedUnitsResult {
    size_t read;     // units taken
    size_t written;  // output bytes stored
};

// The entry of a double-byte character as the kernels write it in `form`: its UTF-8 or UTF-16
// bytes, low byte first, with their count in the top byte.
constexpr uint32_t fused_encode(UnicodeForm form, uint32_t v) {
    if (form == UnicodeForm::utf8) {
        if (v < 0x80)
            return 1u << 24 | v;
        if (v < 0x800)
            return 2u << 24 | (0xC0 | v >> 6) | (0x80 | (v & 0x3F)) << 8;
        return 3u << 24 | (0xE0 | v >> 12) | (0x80 | (v >> 6 & 0x3F)) << 8 |
               (0x80 | (v & 0x3F)) << 16;
    }
    if (form == UnicodeForm::utf16le)
        return 2u << 24 | v;
    return 2u << 24 | v >> 8 | (v & 0xFF) << 8;
}

// The contract of every kernel: converts the longest prefix of whole characters of `in` that
// the table answers and that fits in `room` bytes. It stops before a byte that begins no
// character the table has, a lead byte that ends the input, NUL when stopping at NUL, or when
// the next character does not fit. It never reads past in[len-1] nor writes past
// out[room-1]; bytes between out[written] and out[room-1] may have been overwritten.
FusedResult fused_sjis_with(Kernel kernel, const FusedTable &t, const unsigned char *in,
                            size_t len, unsigned char *out, size_t room);

// The framed form, for text dense with double-byte characters, which the framing kernel
// (frame_sjis_with) turns into units many characters at a time: converts the longest prefix
// of the `n` units the table answers that fits in `room` bytes, with the contract of the
// other kernels otherwise. The units are those the framing writes (none above the table).
FusedUnitsResult fused_units_with(Kernel kernel, const FusedTable &t, const uint32_t *units,
                                  size_t n, unsigned char *out, size_t room);

// The character-at-a-time form, the one the kernels are checked against.
FusedResult fused_sjis_one_at_a_time(const FusedTable &t, const unsigned char *in, size_t len,
                                     unsigned char *out, size_t room);
FusedResult fused_sjis_scalar(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room);
FusedUnitsResult fused_units_scalar(const FusedTable &t, const uint32_t *units, size_t n,
                                    unsigned char *out, size_t room);
#if defined(ICV_CODECS_X86)
FusedUnitsResult fused_units_avx2(const FusedTable &t, const uint32_t *units, size_t n,
                                  unsigned char *out, size_t room);
FusedUnitsResult fused_units_avx512(const FusedTable &t, const uint32_t *units, size_t n,
                                    unsigned char *out, size_t room);
FusedResult fused_sjis_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                            unsigned char *out, size_t room);
// The framed form's contract and results straight from the bytes, for dense text, with no
// buffer of units between (fused_dense_avx2.cpp).
FusedResult fused_dense_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room);
FusedResult fused_sjis_avx512(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room);
#endif

}  // namespace icvhost
