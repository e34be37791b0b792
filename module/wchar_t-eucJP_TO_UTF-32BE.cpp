// The converter proper for EUC wide characters (one 32-bit little-endian unit per character of
// the Japanese EUC locale) to big-endian UTF-32. Code set 0 is ASCII, with the bytes 0x80-0x9F
// taken as the C1 controls; code set 1 is JIS X 0208 with the NEC symbols of row 13 and rows
// 85-94 in the Private Use Area from U+E000; code set 2 is half-width katakana; code set 3 is
// JIS X 0212 with the IBM extensions of rows 83-84 and rows 85-94 from U+E3AC. These are the
// very tables of the PCK converter, so a character has the same value whichever of the two
// locales' forms it comes in. Cells without a character give U+FFFD, a non-identical
// conversion.

#include <endian.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define ICV_MODULE_INTERNAL
#include "icv.h"

namespace {

#include "tables/jisx0201.inc"
#include "tables/jisx0208.inc"
#include "tables/jisx0212.inc"

constexpr uint32_t no_character = 0xFFFD;

// The bytes that a non-identical character's hexadecimal text stands for: the whole unit, as
// on the illegal-input path, so that restoring the texts gives the unit back.
constexpr int non_identical_bytes = 4;

// The Unicode value of an EUC code as __read_eucwchar hands it back.
constexpr uint32_t euc_value(uint16_t code) {
    if (code < 0x80)
        return _zeb_tbl_jisx0201roman_to_ucs2[code];
    if (code < 0x100)  // code set 2, 0xA1-0xFE
        return code <= 0xDF ? _zeb_tbl_jisx0201kana_to_ucs2[code - 0xA1] : no_character;
    if (code < 0x1100) {  // code set 0 from 0x80
        const uint32_t byte = code - 0x1000u;
        return byte <= 0x9F ? byte : no_character;
    }
    const unsigned row = (code >> 8) - 0xA1u, cell = code & 0xFFu;
    if (cell >= 0xA1)  // code set 1: both bytes with the top bit set
        return _zeb_tbl_jisx0208_to_ucs2[row * 94 + cell - 0xA1];
    return _zeb_tbl_jisx0212_to_ucs2[row * 94 + cell - 0x21];
}

// The value of a unit from 0x80 in one of the forms that __get_eucwchar builds, or false for
// anything else, which goes to the reader: the bulk loop takes only what needs no policy.
inline bool plain_value(uint32_t unit, uint32_t *value) {
    const uint32_t top = unit >> 14;
    if (top == 0x30000000 >> 14 || top == 0x20000000 >> 14) {  // code set 1 or 3
        const uint32_t row = ((unit >> 7) & 0x7F) - 0x21, cell = (unit & 0x7F) - 0x21;
        if (row >= 94 || cell >= 94)
            return false;
        const uint16_t *table =
            top == 0x30000000 >> 14 ? _zeb_tbl_jisx0208_to_ucs2 : _zeb_tbl_jisx0212_to_ucs2;
        *value = table[row * 94 + cell];
        return *value != no_character;
    }
    if (unit - 0x10000021u < 0x3F) {  // code set 2, half-width katakana 0xA1-0xDF
        *value = 0xFF61 + (unit - 0x10000021u);
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

#include "sibling/utf32_target.inc"

icv_state *_icv_open_attr(int flags, void * /*reserved*/) {
    icv_state *cd = __icv_open_attr(flags);
    if (cd != reinterpret_cast<icv_state *>(-1))
        _icv_reset_unicode(cd);
    return cd;
}

size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    if (inbuf == nullptr || *inbuf == nullptr) {
        _icv_reset_unicode(cd);
        return 0;
    }
    char *in = *inbuf;
    size_t inleft = *inbytesleft;
    char *out = *outbuf;
    size_t outleft = *outbytesleft;
    if (inleft == 0)
        return cd->nonid_count;

    const bool stop_at_nul = cd->string_mode == 1 && (cd->flags & ICV_IGNORE_NULL) == 0;
    const bool restoring = (cd->flags & ICV_RESTORE_HEX_ANY) != 0;
    const bool plain_order = cd->bom_written != 0 && cd->little_endian != 1;
    for (;;) {
        // Characters whose outcome is a plain write go without the reader's steps; anything
        // else (a policy, a NUL that may end the call, text that may be restored) is left
        // to them.
        if (plain_order) {
            const size_t n = (inleft < outleft ? inleft : outleft) / 4;
            size_t i = 0;
            for (; i < n; ++i) {
                uint32_t unit;
                memcpy(&unit, in + 4 * i, 4);
                unit = le32toh(unit);
                uint32_t value;
                if (unit < 0x80) {
                    if ((unit == 0 && stop_at_nul) || (restoring && (unit == 'I' || unit == 'N')))
                        break;
                    value = unit;
                } else if (!plain_value(unit, &value)) {
                    break;
                }
                const uint32_t be = __builtin_bswap32(value);
                memcpy(out + 4 * i, &be, 4);
            }
            in += 4 * i;
            inleft -= 4 * i;
            out += 4 * i;
            outleft -= 4 * i;
            *inbuf = in;
            *inbytesleft = inleft;
            *outbuf = out;
            *outbytesleft = outleft;
            if (inleft == 0)
                return cd->nonid_count;
        }

        uint16_t code = 0;
        const ssize_t got = __read_eucwchar(&code, &in, &inleft, &out, &outleft, cd);
        if (got == -1)
            return static_cast<size_t>(-1);
        if (got > 0) {
            if (code == 0 && stop_at_nul)
                return cd->nonid_count;  // the NUL stays unconsumed
            const uint32_t value = euc_value(code);
            const ssize_t r =
                value != no_character || (cd->flags & ICV_NON_IDENTICAL_ANY) == 0
                    ? write_unicode(value, &out, &outleft, cd)
                    : __icv_non_identical(&in, &out, &outleft, cd, non_identical_bytes);
            if (r == -1)
                return static_cast<size_t>(-1);
        }
        *inbuf = in;
        *inbytesleft = inleft;
        *outbuf = out;
        *outbytesleft = outleft;
        if (inleft == 0)
            return cd->nonid_count;
    }
}

#include "sibling/entry_points.inc"

}  // extern "C"
