// The converter proper for ISO-2022-JP bytes to big-endian UTF-32. The escape sequences
// ESC ( B (ASCII), ESC ( J (JIS X 0201 Roman), ESC $ @ and ESC $ B (JIS X 0208) designate the
// set in force; it starts as ASCII and is kept in the handle's aux_state across calls. In the
// two-byte set, bytes 0x21-0x7E pair into a JIS X 0208 cell (the table of the PCK converter,
// so the NEC symbols of row 13 and the user-defined rows 85-94 read as they do there), while
// the controls, space and DEL stand for themselves as they do in the one-byte sets.
//
// The handle carries a history of the escape sequence in force, so that the replacement text
// of an offending byte starts with the text of that sequence and restoring the texts gives
// the original bytes back. An offending byte is any byte from 0x80, an escape sequence not in
// the list above (its ESC byte; the bytes after it are read as characters), and the first
// byte of a pair whose second byte is no cell byte. A cut escape sequence or pair at the end
// of the input is incomplete input.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#define ICV_MODULE_INTERNAL
#include "icv.h"

namespace {

#include "tables/jisx0208.inc"

constexpr uint32_t no_character = 0xFFFD;
constexpr unsigned char esc = 0x1B;

// The set in force, in aux_state.
enum : uint32_t { set_ascii = 0, set_roman = 1, set_jisx0208 = 2 };

// A handle and the history it points at, allocated and released together.
struct Iso2022Handle {
    icv_state cd;
    icv_escbuf history;
};

// The set an escape sequence designates: 3 bytes, or 0 when it is none of the four, or -1
// when the bytes there are a cut beginning of one of them.
int designation(const unsigned char *p, size_t left, uint32_t *set) {
    if (left < 2)
        return -1;
    if (p[1] != '(' && p[1] != '$')
        return 0;
    if (left < 3)
        return -1;
    if (p[1] == '(' && (p[2] == 'B' || p[2] == 'J')) {
        *set = p[2] == 'B' ? set_ascii : set_roman;
        return 3;
    }
    if (p[1] == '$' && (p[2] == '@' || p[2] == 'B')) {
        *set = set_jisx0208;
        return 3;
    }
    return 0;
}

// The history holds the escape sequence in force; while a policy deals with an offending
// input its first byte follows, as the echo expects, and is taken off again afterwards.
void put_offending(icv_escbuf *h, unsigned char byte) { __putbuf(h, byte); }
void take_offending(icv_escbuf *h, signed char count) {
    h->count = count;
    for (int i = count; i < 8; ++i)
        h->history[i] = 0;
}

}  // namespace

extern "C" {

#include "sibling/utf32_target.inc"

icv_state *_icv_open_attr(int flags, void * /*reserved*/) {
    auto *h = static_cast<Iso2022Handle *>(malloc(sizeof(Iso2022Handle)));
    if (h == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<icv_state *>(-1);
    }
    *h = Iso2022Handle{};
    h->cd.flags = flags;
    h->cd.aux_state = set_ascii;
    __clearbuf(&h->history);
    h->cd.escbuf = &h->history;
    _icv_reset_unicode(&h->cd);
    return &h->cd;
}

size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    if (inbuf == nullptr || *inbuf == nullptr) {
        // Back to the initial state: ASCII, no sequence in force.
        cd->aux_state = set_ascii;
        __clearbuf(cd->escbuf);
        _icv_reset_unicode(cd);
        return 0;
    }
    char *in = *inbuf;
    size_t inleft = *inbytesleft;
    char *out = *outbuf;
    size_t outleft = *outbytesleft;
    if (inleft == 0)
        return cd->nonid_count;

    const int flags = cd->flags;
    const bool stop_at_nul = cd->string_mode == 1 && (flags & ICV_IGNORE_NULL) == 0;
    const bool restoring = (flags & ICV_RESTORE_HEX_ANY) != 0;
    const bool plain_order = cd->bom_written != 0 && cd->little_endian != 1;
    icv_escbuf *history = cd->escbuf;
    const auto commit = [&] {
        *inbuf = in;
        *inbytesleft = inleft;
        *outbuf = out;
        *outbytesleft = outleft;
    };
    for (;;) {
        const auto *p = reinterpret_cast<const unsigned char *>(in);
        const unsigned char b = p[0];
        uint32_t set = cd->aux_state;

        // Runs of plain characters of the set in force.
        if (plain_order && b != esc && b < 0x80 && outleft >= 4) {
            size_t i = 0;
            const size_t room = outleft / 4;
            size_t written = 0;
            if (set == set_jisx0208) {
                const size_t pairs = std::min(inleft / 2, room);
                for (; written < pairs; ++written, i += 2) {
                    const unsigned row = p[i] - 0x21u, cell = p[i + 1] - 0x21u;
                    if (row >= 94 || cell >= 94)
                        break;
                    const uint32_t v = _zeb_tbl_jisx0208_to_ucs2[row * 94 + cell];
                    if (v == no_character)
                        break;
                    const uint32_t be = __builtin_bswap32(v);
                    memcpy(out + 4 * written, &be, 4);
                }
            } else if (!restoring) {
                const size_t n = std::min(inleft, room);
                for (; written < n; ++written, ++i) {
                    const unsigned c = p[i];
                    if (c >= 0x80 || c == esc || (c == 0 && stop_at_nul) ||
                        (set == set_roman && (c == 0x5C || c == 0x7E)))
                        break;
                    const uint32_t be = __builtin_bswap32(c);
                    memcpy(out + 4 * written, &be, 4);
                }
            }
            if (i != 0) {
                in += i;
                inleft -= i;
                out += 4 * written;
                outleft -= 4 * written;
                commit();
                if (inleft == 0)
                    return cd->nonid_count;
                continue;
            }
        }

        // One escape sequence or character at a time, on copies of the cursors.
        char *cin = in;
        size_t cleft = inleft;
        char *cout = out;
        size_t coutleft = outleft;
        const auto illegal_byte = [&]() -> ssize_t {
            // The byte at the input position is offending; the policy deals with it alone.
            cin += 1;
            cleft -= 1;
            errno = EILSEQ;
            if ((flags & ICV_ILLEGAL_ANY) == 0)
                return -1;
            const signed char held = history->count;
            put_offending(history, b);
            const ssize_t r = __icv_illegal(&cin, &cleft, &cout, &coutleft, cd, 1);
            take_offending(history, held);
            return r;
        };
        const auto incomplete = [&]() -> ssize_t {
            if ((flags & ICV_REPLACE_INVALID) == 0) {
                errno = EINVAL;
                return -1;
            }
            cin += cleft;
            cleft = 0;
            return __icv_invalid(&cin, &cout, &coutleft, cd);
        };

        ssize_t r = 0;
        if (b == esc) {
            uint32_t designated = set;
            const int n = designation(p, inleft, &designated);
            if (n < 0) {
                r = incomplete();
            } else if (n == 0) {
                r = illegal_byte();
            } else {
                cin += n;
                cleft -= static_cast<size_t>(n);
                cd->aux_state = designated;
                __clearbuf(history);
                for (int k = 0; k < n; ++k)
                    __putbuf(history, p[k]);
            }
        } else if (b >= 0x80) {
            r = illegal_byte();
        } else if (set == set_jisx0208 && b >= 0x21 && b <= 0x7E) {
            if (inleft < 2) {
                r = incomplete();
            } else if (p[1] < 0x21 || p[1] > 0x7E) {
                r = illegal_byte();
            } else {
                cin += 2;
                cleft -= 2;
                const uint32_t v = _zeb_tbl_jisx0208_to_ucs2[(b - 0x21) * 94 + p[1] - 0x21];
                if (v != no_character || (flags & ICV_NON_IDENTICAL_ANY) == 0) {
                    r = write_unicode(v, &cout, &coutleft, cd);
                } else {
                    const signed char held = history->count;
                    put_offending(history, b);
                    r = __icv_non_identical(&cin, &cout, &coutleft, cd, 2);
                    take_offending(history, held);
                }
            }
        } else {
            // A one-byte character: a character of the one-byte set in force, or a control,
            // space or DEL in the two-byte set.
            cin += 1;
            cleft -= 1;
            ssize_t restored = 0;
            if (restoring && set != set_jisx0208 && (b == 'I' || b == 'N') && cleft + 1 >= 6) {
                restored = __restore_hex_ascii(&cin, &cleft, &cout, &coutleft, cd);
                if (restored == -1)
                    return static_cast<size_t>(-1);
            }
            if (restored == 0) {
                if (b == 0 && stop_at_nul)
                    return cd->nonid_count;  // the NUL stays unconsumed
                uint32_t v = b;
                if (set == set_roman && b == 0x5C)
                    v = 0xA5;  // YEN SIGN
                else if (set == set_roman && b == 0x7E)
                    v = 0x203E;  // OVERLINE
                r = write_unicode(v, &cout, &coutleft, cd);
            }
        }
        if (r == -1)
            return static_cast<size_t>(-1);
        in = cin;
        inleft = cleft;
        out = cout;
        outleft = coutleft;
        commit();
        if (inleft == 0)
            return cd->nonid_count;
    }
}

#include "sibling/entry_points.inc"

}  // extern "C"
