// The facts of PCK, said once for every part that needs them: the byte classes of Shift_JIS,
// the numbering of PCK wide units against Shift_JIS codes, the "IL--XX" and "NI--XX"
// replacement texts, and the order in which the illegal-input bits are obeyed. The module,
// the host's stages and kernels and the glibc bridge all take them from here, so that they
// cannot come to disagree. Internal: C++ only, never installed; icv.h stays the C ABI.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "icv.h"

namespace pck {

// Shift_JIS bytes. A single byte is ASCII (0x00-0x7F) or half-width katakana (0xA1-0xDF);
// a double-byte character is a lead byte of either range and a trail byte (0x40-0xFC but
// 0x7F). The ranges are constants so that the vector kernels, which must share no inline
// function with the rest of the program, compare against the same numbers.
struct ByteRange {
    unsigned char first, last;
    constexpr bool has(unsigned b) const { return b >= first && b <= last; }
};
constexpr ByteRange ascii{0x00, 0x7F};
constexpr ByteRange kana{0xA1, 0xDF};
constexpr ByteRange low_leads{0x81, 0x9F};
constexpr ByteRange high_leads{0xE0, 0xFC};
constexpr ByteRange trails{0x40, 0xFC};
constexpr unsigned char not_trail = 0x7F;

constexpr bool single_byte(unsigned b) { return ascii.has(b) || kana.has(b); }
constexpr bool lead_byte(unsigned b) { return low_leads.has(b) || high_leads.has(b); }
constexpr bool trail_byte(unsigned b) { return trails.has(b) && b != not_trail; }

// PCK wide units number the double-byte codes without a gap: 0x8140-0x9FFC are the units
// 0x100-0x1FBC (code less low_offset), 0xE040-0xFCFC follow straight on from 0x1FBD (code
// less high_offset). Single bytes are their own units. Units above last_unit are no
// character.
constexpr uint32_t low_offset = 0x8040;
constexpr uint32_t high_offset = 0xC083;
constexpr uint32_t last_low_unit = 0x1FBC;
constexpr uint32_t last_unit = 0x3C79;

// The unit of the double-byte code lead << 8 | trail (any lead byte of either range).
constexpr uint32_t double_unit(unsigned lead, unsigned trail) {
    return (lead << 8 | trail) - (lead <= low_leads.last ? low_offset : high_offset);
}

// The unit of a double-byte code 0x8140-0x9FFC or 0xE040-0xFCFC, or -1 for any other code.
constexpr int32_t code_unit(uint32_t code) {
    if (code >= 0x8140 && code <= 0x9FFC)
        return static_cast<int32_t>(code - low_offset);
    if (code >= 0xE040 && code <= 0xFCFC)
        return static_cast<int32_t>(code - high_offset);
    return -1;
}

// The Shift_JIS code of a PCK wide character, or false for a unit that is no character: a
// single byte, or a double-byte code whose trail byte is a trail byte. Shared by the reader
// and the tables the compiler derives for the fast path, so that the two agree exactly.
constexpr bool unit_code(uint32_t unit, uint16_t *code) {
    if (unit <= 0xFF) {
        if (!single_byte(unit))
            return false;
        *code = static_cast<uint16_t>(unit);
        return true;
    }
    uint16_t c;
    if (unit <= last_low_unit)
        c = static_cast<uint16_t>(unit + low_offset);
    else if (unit <= last_unit)
        c = static_cast<uint16_t>(unit + high_offset);
    else
        return false;
    if (!trail_byte(c & 0xFF))
        return false;
    *code = c;
    return true;
}

// The value a character without identical counterpart converts to (U+FFFD REPLACEMENT
// CHARACTER), unless a policy deals with it.
constexpr uint32_t no_character = 0xFFFD;

// Replacement text: six characters, "IL--" (illegal input) or "NI--" (no identical
// counterpart) and the byte in two upper-case hexadecimal digits.
constexpr size_t text_chars = 6;
constexpr size_t text_lead_chars = 4;
constexpr unsigned char illegal_lead[text_lead_chars] = {'I', 'L', '-', '-'};
constexpr unsigned char non_identical_lead[text_lead_chars] = {'N', 'I', '-', '-'};

constexpr char hex_digit(unsigned nibble) {
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
}
// Value of a digit "0"-"9" or "A"-"F" (upper case only), or -1.
constexpr int digit_value(uint32_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}
// True when c can begin a replacement text.
constexpr bool text_start(uint32_t c) { return c == illegal_lead[0] || c == non_identical_lead[0]; }
// True when the n characters chars[0..n) (n below text_chars) could begin a replacement text
// that more characters complete.
template <class At>
constexpr bool text_prefix(At at, size_t n) {
    if (n == 0 || n >= text_chars || !text_start(at(0)))
        return false;
    const unsigned char *lead = at(0) == illegal_lead[0] ? illegal_lead : non_identical_lead;
    for (size_t i = 1; i < n; ++i) {
        const uint32_t c = at(i);
        if (i < text_lead_chars ? c != lead[i] : digit_value(c) < 0)
            return false;
    }
    return true;
}

// What illegal input becomes, by the behaviour bits, in this order of precedence: dropped,
// else its hexadecimal text, else the replacement character; with none of the three bits it
// fails.
enum class IllegalAction { fail, discard, hex, replace };
constexpr IllegalAction illegal_action(int flags) {
    if (flags & ICV_ILLEGAL_DISCARD)
        return IllegalAction::discard;
    if (flags & ICV_ILLEGAL_REPLACE_HEX)
        return IllegalAction::hex;
    if (flags & ICV_REPLACE_INVALID)
        return IllegalAction::replace;
    return IllegalAction::fail;
}

}  // namespace pck
