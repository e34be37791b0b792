// The scalar EUC-JP kernels: bytes into EUC wide units and back, a character at a time. They
// are the forms the vector kernels are checked against and finish with.
#include "euc_kernels.h"

#include <string.h>

namespace icvhost {

namespace {

// Each kernel walks its input from the front and stops at the first character it cannot take
// whole, or when the room runs out, so what it reports is a finished prefix. Framing turns EUC-JP
// bytes into 32-bit units and unframing reverses it from units stored little-endian. The mapping
// kernel looks such units up in a table, and the two ISO-2022-JP kernels write four-byte values
// straight from seven-bit bytes. None keeps state between calls.
constexpr bool high(unsigned b) { return b >= euc::high_first && b <= euc::high_last; }
constexpr bool c1(unsigned b) { return b >= 0x80 && b <= euc::c1_last && b != euc::ss2 && b != euc::ss3; }

// A two-byte field (row and cell, each 0x21-0x7E) of a unit of code set 1 or 3, or false.
constexpr bool fields(uint32_t u, uint32_t set, unsigned *row, unsigned *cell) {
    // Bits above the low 14 must equal the set's tag exactly; the 14 bits hold two seven-bit
    // numbers.
    if ((u & ~uint32_t{0x3FFF}) != set)
        return false;
    *row = u >> 7 & 0x7F;
    *cell = u & 0x7F;
    return *row >= 0x21 && *row <= 0x7E && *cell >= 0x21 && *cell <= 0x7E;
}

}  // namespace

// Here room counts units, not bytes. On a stop, read is the index of the first byte not taken, so
// a character cut off by the end of the input stays unread as a whole.
FrameResult frame_euc_scalar(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    size_t i = 0, o = 0;
    while (i < len && o < room) {
        const unsigned b = in[i];
        if (b < 0x80 || c1(b)) {
            out[o++] = b;
            ++i;
        } else if (high(b)) {
            // The end test comes first, so the byte after the input is never read.
            if (i + 1 == len || !high(in[i + 1]))
                break;
            // For example, B0 A1 gives row 0x30 and cell 0x21, so the unit is set1 + 0x1821.
            out[o++] = euc::set1 + (b & 0x7F) * 0x80u + (in[i + 1] & 0x7Fu);
            i += 2;
        } else if (b == euc::ss2) {
            if (i + 1 == len || !high(in[i + 1]) || in[i + 1] > euc::kana_last)
                break;
            out[o++] = euc::set2 + (in[i + 1] & 0x7Fu);
            i += 2;
        } else if (b == euc::ss3) {
            if (len - i < 3 || !high(in[i + 1]) || !high(in[i + 2]))
                break;
            out[o++] = euc::set3 + (in[i + 1] & 0x7Fu) * 0x80u + (in[i + 2] & 0x7Fu);
            i += 3;
        } else {
            break;  // A0 or FF
        }
    }
    return {i, o};
}

EncodeResult unframe_euc_scalar(const unsigned char *in, size_t len, unsigned char *out,
                                size_t room) {
    size_t i = 0, o = 0;
    // One to three bytes left over at the end stay unread.
    while (len - i >= 4) {
        const uint32_t u = uint32_t{in[i]} | uint32_t{in[i + 1]} << 8 | uint32_t{in[i + 2]} << 16 |
                           uint32_t{in[i + 3]} << 24;
        unsigned char bytes[3];
        size_t n = 0;
        unsigned row = 0, cell = 0;
        if (u < 0x80 || c1(u)) {
            bytes[n++] = static_cast<unsigned char>(u);
        } else if (fields(u, euc::set1, &row, &cell)) {
            bytes[n++] = static_cast<unsigned char>(0x80 | row);
            bytes[n++] = static_cast<unsigned char>(0x80 | cell);
        } else if (u >= euc::set2 + 0x21 && u <= euc::set2 + (euc::kana_last & 0x7F)) {
            bytes[n++] = euc::ss2;
            bytes[n++] = static_cast<unsigned char>(0x80 | (u & 0x7F));
        } else if (fields(u, euc::set3, &row, &cell)) {
            bytes[n++] = euc::ss3;
            bytes[n++] = static_cast<unsigned char>(0x80 | row);
            bytes[n++] = static_cast<unsigned char>(0x80 | cell);
        } else {
            break;  // no EUC-JP character, or a C1 byte that would read as a single shift
        }
        // A character is written whole or not at all, and i has not moved yet, so its unit stays
        // unread.
        if (room - o < n)
            break;
        for (size_t k = 0; k < n; ++k)
            out[o++] = bytes[k];
        i += 4;
    }
    return {i, o};
}

// Both units and room count four-byte values, as does the result.
size_t map_euc_units_scalar(const uint32_t *table, const unsigned char *in, size_t units,
                            unsigned char *out, size_t room) {
    const size_t n = units < room ? units : room;
    size_t i = 0;
    for (; i < n; ++i) {
        uint32_t u;
        memcpy(&u, in + 4 * i, 4);  // the host is little-endian, like the units
        const uint32_t set = u >> 28, fields = u & euc::fields_mask;
        // These tests must precede the lookup, because set and fields form the table index
        // directly.
        if ((u & euc::other_bits) != 0 || (set == 0 && u >= 0x100) || (set == 1 && fields >= 0x80))
            break;
        const uint32_t v = table[euc::set_base[set] + fields];
        if (v == euc::no_value)
            break;
        memcpy(out + 4 * i, &v, 4);
    }
    return i;
}

size_t iso2022jp_singles_scalar(const unsigned char *in, size_t len, bool roman,
                                unsigned char *out, size_t room) {
    const size_t n = len < room ? len : room;
    size_t i = 0;
    for (; i < n; ++i) {
        const unsigned b = in[i];
        // ESC starts an escape sequence, and in the Roman set 5C and 7E are the yen sign and
        // overline, not ASCII.
        if (b >= 0x80 || b == 0x1B || (roman && (b == 0x5C || b == 0x7E)))
            break;
        // The value goes out big-endian: 0x41 becomes 00 00 00 41.
        out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = 0;
        out[4 * i + 3] = static_cast<unsigned char>(b);
    }
    return i;
}

size_t iso2022jp_pairs_scalar(const uint32_t *table, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    while (len - i >= 2 && o < room) {
        // A byte below 0x21 wraps to a huge unsigned value, so one comparison rejects both ends.
        // Bytes 30 21 give row 15, cell 0 and index 1410.
        const unsigned row = in[i] - 0x21u, cell = in[i + 1] - 0x21u;
        if (row >= 94 || cell >= 94)
            break;
        const uint32_t v = table[row * 94 + cell];
        if (v == euc::no_value)
            break;
        memcpy(out + 4 * o, &v, 4);
        ++o;
        i += 2;
    }
    // This counts bytes, two for each value written, while room counts values.
    return i;
}

}  // namespace icvhost
