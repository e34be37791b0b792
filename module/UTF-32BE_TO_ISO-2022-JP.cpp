// The converter proper for big-endian UTF-32 to ISO-2022-JP. ASCII is written in ASCII
// (ESC ( B), the YEN SIGN and the OVERLINE as 0x5C and 0x7E of JIS X 0201 Roman (ESC ( J), and
// the characters of JIS X 0208 proper (rows 1-8 and 16-84, without the NEC symbols of row 13
// and the user-defined rows, which ISO-2022-JP has not) in JIS X 0208 (ESC $ B). A sequence is
// written only when the set it designates is not already in force; in Roman, characters that
// it shares with ASCII are written without a change of set. The set in force on the output is
// the handle's out_set: 0 ASCII, 1 JIS X 0208, 2 JIS X 0201 Roman. The closing call (null
// input) and the one-shot conversion end the output in ASCII.
//
// A character with no cell is a non-identical conversion, and so is U+001B ESCAPE, which
// written as it stands would read as the start of an escape sequence; without a non-identical behaviour
// bit it becomes the replacement character, the GETA MARK (JIS 2-14).

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define ICV_MODULE_INTERNAL
#include "icv.h"

namespace {

#include "tables/jis_reverse.inc"
#include "sibling/utf32_source.inc"

enum : int32_t { out_ascii = 0, out_jisx0208 = 1, out_roman = 2 };

constexpr uint32_t geta_mark = 0x222E;
constexpr unsigned char esc_ascii[3] = {0x1B, 0x28, 0x42};
constexpr unsigned char esc_roman[3] = {0x1B, 0x28, 0x4A};
constexpr unsigned char esc_jisx0208[3] = {0x1B, 0x24, 0x42};

// The set and bytes of one character: the set, and a JIS code or a byte in `code`; false
// when ISO-2022-JP has no cell for the value.
inline bool iso2022_cell(uint32_t v, int32_t *set, uint16_t *code) {
    if (v == 0x1B)
        return false;  // a raw ESC would be read as the start of a designation
    if (v < 0x80) {
        *set = out_ascii;
        *code = static_cast<uint16_t>(v);
        return true;
    }
    if (v == 0xA5 || v == 0x203E) {
        *set = out_roman;
        *code = v == 0xA5 ? 0x5C : 0x7E;
        return true;
    }
    if (v > 0xFFFF)
        return false;
    const uint16_t jis =
        _zeb_tbl_ucs2_to_jisx0208[_zeb_tbl_ucs2_to_jisx0208_page[v >> 8] * 256u + (v & 0xFF)];
    const unsigned row = (jis >> 8) - 0x20u;
    if (jis == 0 || row == 13 || row > 84)
        return false;
    *set = out_jisx0208;
    *code = jis;
    return true;
}

}  // namespace

extern "C" {

// The writers read out_set as 0 for a one-byte set in force and write ESC ( J otherwise; the
// bindings give them Roman as 0 (the replacement texts and characters below 0x7F are the same
// in both one-byte sets) and then keep out_set in step with what they wrote.
ssize_t __replace_hex(int byte, char **inbuf, char **outbuf, size_t *outbytesleft,
                      icv_state *cd, int kind) {
    const int32_t before = cd->out_set;
    if (before == out_roman)
        cd->out_set = out_ascii;
    const ssize_t r = __replace_hex_iso2022jp(byte & 0xFF, inbuf, outbuf, outbytesleft, cd, kind);
    cd->out_set = r == -1 || before == out_ascii ? before : out_roman;
    return r;
}

ssize_t __replace_invalid(char ** /*inbuf*/, char **outbuf, size_t *outbytesleft,
                          icv_state *cd) {
    const int32_t before = cd->out_set;
    if (before == out_roman)
        cd->out_set = out_ascii;
    const ssize_t r = __replace_invalid_iso2022jp(outbuf, outbytesleft, cd);
    const uint32_t rep = cd->replacement;
    if (r == -1 || (rep >= 0x7F && rep <= 0xFF))
        cd->out_set = before;
    else if (rep < 0x7F)
        cd->out_set = before == out_ascii ? out_ascii : out_roman;
    else
        cd->out_set = out_jisx0208;
    return r;
}

icv_state *_icv_open_attr(int flags, void * /*reserved*/) {
    icv_state *cd = __icv_open_attr(flags);
    if (cd != reinterpret_cast<icv_state *>(-1))
        cd->replacement = geta_mark;
    return cd;
}

size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    if (inbuf == nullptr || *inbuf == nullptr) {
        // The closing call: back to ASCII, with ESC ( B when output is given and another set
        // is in force.
        if (cd->out_set != out_ascii && outbuf != nullptr && *outbuf != nullptr &&
            outbytesleft != nullptr) {
            if (icv_store_bytes(esc_ascii, 3, outbuf, outbytesleft) == -1)
                return static_cast<size_t>(-1);
        }
        cd->out_set = out_ascii;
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
    for (;;) {
        // Runs of characters of the set in force.
        {
            const int32_t current = cd->out_set;
            auto *o = reinterpret_cast<unsigned char *>(out);
            size_t i = 0, w = 0;
            if (current == out_jisx0208) {
                while (i + 4 <= inleft && w + 2 <= outleft) {
                    const uint32_t v = utf32be_at(reinterpret_cast<unsigned char *>(in) + i);
                    int32_t set;
                    uint16_t code;
                    if (!iso2022_cell(v, &set, &code) || set != out_jisx0208)
                        break;
                    o[w] = static_cast<unsigned char>(code >> 8);
                    o[w + 1] = static_cast<unsigned char>(code);
                    w += 2;
                    i += 4;
                }
            } else {
                while (i + 4 <= inleft && w < outleft) {
                    const uint32_t v = utf32be_at(reinterpret_cast<unsigned char *>(in) + i);
                    if (v >= 0x80 || v == 0x1B || (v == 0 && stop_at_nul) ||
                        (restoring && (v == 'I' || v == 'N')) ||
                        (current == out_roman && (v == 0x5C || v == 0x7E)))
                        break;
                    o[w++] = static_cast<unsigned char>(v);
                    i += 4;
                }
            }
            in += i;
            inleft -= i;
            out += w;
            outleft -= w;
            *inbuf = in;
            *inbytesleft = inleft;
            *outbuf = out;
            *outbytesleft = outleft;
            if (inleft == 0)
                return cd->nonid_count;
        }

        // One character at a time. out_set moves with what is written, and goes back with
        // the cursors when the character fails, whatever a replacement wrote before that.
        const int32_t set_before = cd->out_set;
        uint32_t v = 0;
        const ssize_t got = read_utf32be(&v, &in, &inleft, &out, &outleft, cd);
        ssize_t r = got == -1 ? -1 : 0;
        if (got > 0) {
            if (v == 0 && stop_at_nul)
                return cd->nonid_count;  // the NUL stays unconsumed
            int32_t set;
            uint16_t code;
            if (iso2022_cell(v, &set, &code)) {
                unsigned char bytes[5];
                size_t n = 0;
                const bool shared_with_roman =
                    set == out_ascii && set_before == out_roman && v != 0x5C && v != 0x7E;
                if (set != set_before && !shared_with_roman) {
                    memcpy(bytes, set == out_ascii      ? esc_ascii
                                  : set == out_roman    ? esc_roman
                                                        : esc_jisx0208,
                           3);
                    n = 3;
                }
                if (set == out_jisx0208)
                    bytes[n++] = static_cast<unsigned char>(code >> 8);
                bytes[n++] = static_cast<unsigned char>(code);
                r = icv_store_bytes(bytes, n, &out, &outleft);
                if (r != -1 && !shared_with_roman)
                    cd->out_set = set;
            } else {
                r = (cd->flags & ICV_NON_IDENTICAL_ANY) != 0
                        ? __icv_non_identical(&in, &out, &outleft, cd, 4)
                        : __replace_invalid(&in, &out, &outleft, cd);
            }
        }
        if (r == -1) {
            cd->out_set = set_before;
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
