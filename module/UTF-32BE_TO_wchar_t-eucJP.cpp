// The converter proper for big-endian UTF-32 to EUC wide characters (one 32-bit little-endian
// unit per character of the Japanese EUC locale), the reverse of wchar_t-eucJP_TO_UTF-32BE:
// every value that converter gives comes back to its unit, and where a value stands in several
// cells the one written is the lowest cell of code set 1, else of code set 3. A character
// with no cell is a non-identical conversion; without a non-identical behaviour bit it becomes
// the replacement character, the GETA MARK of code set 1 (JIS 2-14).

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define ICV_MODULE_INTERNAL
#include "icv.h"

namespace {

#include "tables/jis_reverse.inc"
#include "sibling/utf32_source.inc"

constexpr uint32_t euc_set1 = 0x30000000, euc_set2 = 0x10000000, euc_set3 = 0x20000000;
constexpr uint32_t geta_mark = euc_set1 + 0x22 * 0x80 + 0x2E;
constexpr uint32_t no_unit = 0xFFFFFFFF;

inline uint16_t reverse_lookup(const uint8_t *pages, const uint16_t *cells, uint32_t v) {
    return cells[pages[v >> 8] * 256u + (v & 0xFF)];
}

// The EUC wide character of a Unicode scalar value, or no_unit.
inline uint32_t euc_unit(uint32_t v) {
    if (v <= 0x9F)  // ASCII, and the C1 controls as code set 0 bytes
        return v;
    if (v >= 0xFF61 && v <= 0xFF9F)
        return euc_set2 + (v - 0xFF61 + 0x21);
    if (v > 0xFFFF)
        return no_unit;
    uint16_t jis = reverse_lookup(_zeb_tbl_ucs2_to_jisx0208_page, _zeb_tbl_ucs2_to_jisx0208, v);
    if (jis != 0)
        return euc_set1 + (jis >> 8) * 0x80u + (jis & 0x7Fu);
    jis = reverse_lookup(_zeb_tbl_ucs2_to_jisx0212_page, _zeb_tbl_ucs2_to_jisx0212, v);
    if (jis != 0)
        return euc_set3 + (jis >> 8) * 0x80u + (jis & 0x7Fu);
    return no_unit;
}

inline void put_unit(char *out, uint32_t unit) {
    auto *o = reinterpret_cast<unsigned char *>(out);
    o[0] = static_cast<unsigned char>(unit);
    o[1] = static_cast<unsigned char>(unit >> 8);
    o[2] = static_cast<unsigned char>(unit >> 16);
    o[3] = static_cast<unsigned char>(unit >> 24);
}

}  // namespace

extern "C" {

ssize_t __replace_hex(int byte, char **inbuf, char **outbuf, size_t *outbytesleft,
                      icv_state *cd, int kind) {
    return __replace_hex_wchar(byte & 0xFF, inbuf, outbuf, outbytesleft, cd, kind);
}

ssize_t __replace_invalid(char ** /*inbuf*/, char **outbuf, size_t *outbytesleft,
                          icv_state *cd) {
    return __replace_invalid_wchar(outbuf, outbytesleft, cd);
}

icv_state *_icv_open_attr(int flags, void * /*reserved*/) {
    icv_state *cd = __icv_open_attr(flags);
    if (cd != reinterpret_cast<icv_state *>(-1))
        cd->replacement = geta_mark;
    return cd;
}

size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    if (inbuf == nullptr || *inbuf == nullptr)
        return 0;  // the wide form has no shift state to end
    char *in = *inbuf;
    size_t inleft = *inbytesleft;
    char *out = *outbuf;
    size_t outleft = *outbytesleft;
    if (inleft == 0)
        return cd->nonid_count;

    const bool stop_at_nul = cd->string_mode == 1 && (cd->flags & ICV_IGNORE_NULL) == 0;
    const bool restoring = (cd->flags & ICV_RESTORE_HEX_ANY) != 0;
    for (;;) {
        // Characters with a unit go without the reader's steps; anything else is left to it.
        while (inleft >= 4 && outleft >= 4) {
            const uint32_t v = utf32be_at(reinterpret_cast<const unsigned char *>(in));
            const uint32_t unit = euc_unit(v);
            if (unit == no_unit || (v == 0 && stop_at_nul) ||
                (restoring && (v == 'I' || v == 'N')))
                break;
            put_unit(out, unit);
            in += 4;
            inleft -= 4;
            out += 4;
            outleft -= 4;
        }
        *inbuf = in;
        *inbytesleft = inleft;
        *outbuf = out;
        *outbytesleft = outleft;
        if (inleft == 0)
            return cd->nonid_count;

        uint32_t v = 0;
        const ssize_t got = read_utf32be(&v, &in, &inleft, &out, &outleft, cd);
        if (got == -1)
            return static_cast<size_t>(-1);
        if (got > 0) {
            if (v == 0 && stop_at_nul)
                return cd->nonid_count;  // the NUL stays unconsumed
            const uint32_t unit = euc_unit(v);
            if (unit != no_unit) {
                if (outleft < 4) {
                    errno = E2BIG;
                    return static_cast<size_t>(-1);
                }
                put_unit(out, unit);
                out += 4;
                outleft -= 4;
            } else {
                const ssize_t r = (cd->flags & ICV_NON_IDENTICAL_ANY) != 0
                                      ? __icv_non_identical(&in, &out, &outleft, cd, 4)
                                      : __replace_invalid(&in, &out, &outleft, cd);
                if (r == -1)
                    return static_cast<size_t>(-1);
            }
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
