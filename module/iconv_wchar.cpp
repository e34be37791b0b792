// Wide-character input and output shared by the family: the readers that take one 32-bit
// little-endian unit of the PCK or the EUC locale, validate it and hand back its Shift_JIS or
// EUC code, their reverse mappings, the recogniser of hexadecimal replacement text held in
// wide characters, and the replacement writers for wide-character targets.
//
// Both readers share one body and differ only in how a unit is validated; each applies the
// incomplete- and illegal-input policies itself and tries hex restoration when asked to.

#include <errno.h>
#include <string.h>

#define ICV_MODULE_INTERNAL
#include "icv.h"
#include "pck_facts.h"

namespace {

// Bytes of a wide-character unit, and of a whole six-unit replacement text.
constexpr size_t unit_bytes = 4;
constexpr size_t hex_text_bytes = 6 * unit_bytes;

constexpr uint32_t unit_at(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr bool in_range(uint32_t v, uint32_t first, uint32_t last) {
    return v >= first && v <= last;
}

// An EUC unit: bits 28-29 select the code set, bits 14-20 must be zero, bits 7-13 and 0-6
// hold the seven low bits of the first and last byte.
constexpr uint32_t euc_set_mask = 0x30000000;
constexpr uint32_t euc_set1 = 0x30000000, euc_set2 = 0x10000000, euc_set3 = 0x20000000;

constexpr bool classify_euc(uint32_t unit, uint16_t *code) {
    const uint32_t high = (unit >> 14) & 0x7F, middle = (unit >> 7) & 0x7F, low = unit & 0x7F;
    const bool graphic = in_range(middle, 0x21, 0x7E) && in_range(low, 0x21, 0x7E);
    switch (unit & euc_set_mask) {
    case 0:
        if (high == 0 && middle == 0) {
            *code = static_cast<uint16_t>(low);
            return true;
        }
        if (in_range(unit, 0x80, 0xFF)) {  // a byte from 0x80 up, told apart from set 2
            *code = static_cast<uint16_t>(unit + 0x1000);
            return true;
        }
        return false;
    case euc_set1:
        if (high != 0 || !graphic)
            return false;
        *code = static_cast<uint16_t>((middle + 0x80) << 8 | (low + 0x80));
        return true;
    case euc_set2:
        if (high != 0 || middle != 0 || !in_range(low, 0x21, 0x7E))
            return false;
        *code = static_cast<uint16_t>(low + 0x80);
        return true;
    default:  // set 3: the second byte keeps its top bit clear
        if (high != 0 || !graphic)
            return false;
        *code = static_cast<uint16_t>((middle + 0x80) << 8 | low);
        return true;
    }
}

// The body of both readers. The cursors are copied, and written back together only on the
// paths that end with 0 or 4.
template <bool (*classify)(uint32_t, uint16_t *)>
ssize_t read_wchar(uint16_t *code, char **inbuf, size_t *inbytesleft, char **outbuf,
                   size_t *outbytesleft, icv_state *cd) {
    char *in = *inbuf;
    size_t inleft = *inbytesleft;
    char *out = *outbuf;
    size_t outleft = *outbytesleft;
    const int flags = cd->flags;

    if (inleft < unit_bytes) {
        if ((flags & ICV_REPLACE_INVALID) == 0) {
            errno = EINVAL;
            return -1;
        }
        // No byte left counts as incomplete input too. The one case where the replacement
        // would name the byte before the input position, its hexadecimal form as U+FFFD,
        // would read outside an empty input; there the replacement stands for no byte: it
        // is counted as a non-identical conversion and writes no text.
        in += inleft;  // past every remaining byte
        const bool names_byte_before =
            (flags & ICV_NON_IDENTICAL_REPLACE_HEX) != 0 && cd->replacement == 0xFFFD;
        const ssize_t r = inleft == 0 && names_byte_before
                              ? __icv_non_identical(&in, &out, &outleft, cd, 0)
                              : __icv_invalid(&in, &out, &outleft, cd);
        if (r == -1)
            return -1;
        *inbuf = in;
        *inbytesleft = 0;
        *outbuf = out;
        *outbytesleft = outleft;
        return 0;
    }

    const uint32_t unit = unit_at(reinterpret_cast<const unsigned char *>(in));
    in += unit_bytes;
    inleft -= unit_bytes;
    uint16_t c = 0;
    if (!classify(unit, &c)) {
        errno = EILSEQ;  // stays set even when a policy deals with the unit
        if ((flags & ICV_ILLEGAL_ANY) == 0)
            return -1;
        if (__icv_illegal(&in, &inleft, &out, &outleft, cd, 4) == -1)
            return -1;
    } else if ((flags & ICV_RESTORE_HEX_ANY) != 0 && inleft + unit_bytes >= hex_text_bytes &&
               (unit == 'I' || unit == 'N')) {
        const ssize_t r = __restore_hex_wchar(&in, &inleft, &out, &outleft, cd);
        if (r == -1)
            return -1;
        if (r == 0) {
            *code = c;
            *inbuf = in;
            *inbytesleft = inleft;
            return static_cast<ssize_t>(unit_bytes);
        }
    } else {
        *code = c;
        *inbuf = in;
        *inbytesleft = inleft;
        return static_cast<ssize_t>(unit_bytes);
    }
    *inbuf = in;
    *inbytesleft = inleft;
    *outbuf = out;
    *outbytesleft = outleft;
    return 0;
}

}  // namespace

extern "C" {

ssize_t __read_pckwchar(uint16_t *code, char **inbuf, size_t *inbytesleft, char **outbuf,
                        size_t *outbytesleft, icv_state *cd) {
    return read_wchar<pck::unit_code>(code, inbuf, inbytesleft, outbuf, outbytesleft, cd);
}

ssize_t __read_eucwchar(uint16_t *code, char **inbuf, size_t *inbytesleft, char **outbuf,
                        size_t *outbytesleft, icv_state *cd) {
    return read_wchar<classify_euc>(code, inbuf, inbytesleft, outbuf, outbytesleft, cd);
}

int32_t __get_pckwchar(uint32_t kind, int first, int second) {
    const uint32_t b1 = static_cast<uint32_t>(first) & 0xFF;
    if (kind <= 1)
        return static_cast<int32_t>(b1);
    return pck::code_unit(b1 << 8 | (static_cast<uint32_t>(second) & 0xFF));
}

int32_t __get_eucwchar(int32_t set, int first, int second) {
    const uint32_t b1 = static_cast<uint32_t>(first) & 0x7F;
    const uint32_t b2 = static_cast<uint32_t>(second) & 0x7F;
    switch (set) {
    case 0:
        return first & 0xFF;
    case 1:
        return static_cast<int32_t>(euc_set1 + b1 * 0x80 + b2);
    case 2:
        return static_cast<int32_t>(euc_set2 + b1);
    default:
        return static_cast<int32_t>(euc_set3 + b1 * 0x80 + b2);
    }
}

ssize_t __restore_hex_wchar(char **inbuf, size_t *inbytesleft, char **outbuf,
                            size_t *outbytesleft, icv_state * /*cd*/) {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(*inbuf) - unit_bytes;
    uint32_t units[6];
    for (size_t i = 0; i < 6; ++i)
        units[i] = unit_at(text + unit_bytes * i);
    const int byte = icv_parse_hex_units(units, 1, 1);
    return icv_restore_byte(byte, unit_bytes, inbuf, inbytesleft, outbuf, outbytesleft);
}

ssize_t __replace_hex_wchar(int byte, char **inbuf, char **outbuf, size_t *outbytesleft,
                            icv_state *cd, int kind) {
    return icv_replace_hex_with(
        [](const unsigned char text[6], char **out, size_t *left, icv_state *) {
            unsigned char units[hex_text_bytes] = {};
            for (size_t i = 0; i < 6; ++i)
                units[unit_bytes * i] = text[i];  // each character a unit, low byte first
            return icv_store_bytes(units, sizeof units, out, left);
        },
        byte, inbuf, outbuf, outbytesleft, cd, kind);
}

ssize_t __replace_invalid_wchar(char **outbuf, size_t *outbytesleft, icv_state *cd) {
    ++cd->nonid_count;  // counted before the room test
    const uint32_t r = cd->replacement;
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8),
        static_cast<unsigned char>(r >> 16), static_cast<unsigned char>(r >> 24)};
    return icv_store_bytes(bytes, 4, outbuf, outbytesleft);
}

}  // extern "C"
