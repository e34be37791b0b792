// Helpers shared by every converter of the family, whatever its input and target: handle
// allocation, the policy handlers for illegal, incomplete and non-identical input, the
// replacement writers for byte-oriented and ISO-2022-JP targets, the byte-input hex
// recogniser, and the escape-sequence history that ISO-2022-JP readers keep so that an
// offending byte's replacement text can be preceded by the escape sequence before it.
//
// The handlers know nothing of the target: they write through __replace_hex and
// __replace_invalid, which each converter binds to the writers of its own target.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define ICV_MODULE_INTERNAL
#include "icv.h"
#include "pck_facts.h"

namespace {

constexpr bool lead_is(const uint32_t units[6], const unsigned char (&lead)[pck::text_lead_chars]) {
    for (size_t i = 0; i < pck::text_lead_chars; ++i)
        if (units[i] != lead[i])
            return false;
    return true;
}

// Escape sequences that an ISO-2022-JP reader may have met before an offending byte, in the
// order they are searched. The first match wins, so the two ESC & @ forms, whose tails are
// the entries ESC $ B and ESC $ ( B, never match themselves.
struct EscapeSequence {
    unsigned char length;
    char bytes[7];
};
constexpr EscapeSequence escape_sequences[] = {
    {3, {0x1B, 0x28, 0x42}},                         // ESC ( B     ASCII
    {3, {0x1B, 0x28, 0x49}},                         // ESC ( I     JIS X 0201 katakana
    {3, {0x1B, 0x28, 0x4A}},                         // ESC ( J     JIS X 0201 Roman
    {3, {0x1B, 0x24, 0x40}},                         // ESC $ @     JIS C 6226-1978
    {3, {0x1B, 0x24, 0x42}},                         // ESC $ B     JIS X 0208-1983
    {4, {0x1B, 0x24, 0x28, 0x42}},                   // ESC $ ( B   JIS X 0208, long form
    {4, {0x1B, 0x24, 0x28, 0x44}},                   // ESC $ ( D   JIS X 0212
    {6, {0x1B, 0x26, 0x40, 0x1B, 0x24, 0x42}},       // ESC & @ ESC $ B    JIS X 0208-1990
    {7, {0x1B, 0x26, 0x40, 0x1B, 0x24, 0x28, 0x42}}, // ESC & @ ESC $ ( B  the same, long
    {4, {0x1B, 0x24, 0x28, 0x4F}},                   // ESC $ ( O   JIS X 0213 plane 1
    {4, {0x1B, 0x24, 0x28, 0x50}},                   // ESC $ ( P   JIS X 0213 plane 2
    {4, {0x1B, 0x24, 0x28, 0x51}},                   // ESC $ ( Q   JIS X 0213 plane 1, 2004
};

constexpr unsigned char esc_roman[3] = {0x1B, 0x28, 0x4A};   // ESC ( J
constexpr unsigned char esc_jisx0208[3] = {0x1B, 0x24, 0x42}; // ESC $ B

}  // namespace

extern "C" {

int icv_store_bytes(const unsigned char *bytes, size_t n, char **outbuf, size_t *outbytesleft) {
    const size_t room = *outbytesleft;
    if (room < n) {
        // The bytes that fit are stored as a byte-at-a-time writer would have stored them;
        // they lie past the output position, which does not move.
        if (room != 0)
            memcpy(*outbuf, bytes, room);
        errno = E2BIG;
        return -1;
    }
    memcpy(*outbuf, bytes, n);
    *outbuf += n;
    *outbytesleft = room - n;
    return 0;
}

void icv_hex_text(int byte, int kind, unsigned char text[6]) {
    const unsigned char(&lead)[pck::text_lead_chars] =
        (kind & ~HEX_CONTINUATION) != 0 ? pck::non_identical_lead : pck::illegal_lead;
    memcpy(text, lead, pck::text_lead_chars);
    const unsigned b = static_cast<unsigned>(byte) & 0xFF;
    text[4] = static_cast<unsigned char>(pck::hex_digit(b >> 4));
    text[5] = static_cast<unsigned char>(pck::hex_digit(b & 0xF));
}

int icv_parse_hex_units(const uint32_t units[6], int illegal, int non_identical) {
    if (!(illegal && lead_is(units, pck::illegal_lead)) &&
        !(non_identical && lead_is(units, pck::non_identical_lead)))
        return -1;
    const int high = pck::digit_value(units[4]), low = pck::digit_value(units[5]);
    if (high < 0 || low < 0)
        return -1;
    return high * 16 + low;
}

ssize_t icv_restore_byte(int byte, size_t unit, char **inbuf, size_t *inbytesleft,
                         char **outbuf, size_t *outbytesleft) {
    if (byte < 0)
        return 0;
    if (*outbytesleft == 0) {
        errno = E2BIG;
        return -1;
    }
    **outbuf = static_cast<char>(byte);
    ++*outbuf;
    --*outbytesleft;
    *inbuf += 5 * unit;
    *inbytesleft -= 5 * unit;
    return 1;
}

icv_state *__icv_open_attr(int flags) {
    icv_state *cd = static_cast<icv_state *>(malloc(sizeof(icv_state)));
    if (cd == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<icv_state *>(-1);
    }
    *cd = icv_state{};
    cd->flags = flags;
    return cd;
}

// The writes of a multi-byte replacement are all made, each whatever the one before
// returned, so the counts they keep are the same as always. The handler fails when any of
// them failed, not only the last: a text lost for want of room must not be reported as
// written just because a shorter one after it still fitted.
ssize_t __icv_illegal(char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft,
                      icv_state *cd, int n) {
    char *in = *inbuf;
    size_t inleft = *inbytesleft;
    char *out = *outbuf;
    size_t outleft = *outbytesleft;
    bool failed = false;
    switch (pck::illegal_action(cd->flags)) {
    case pck::IllegalAction::fail:
    case pck::IllegalAction::discard:
        break;  // dropped (the caller has already decided that a policy applies)
    case pck::IllegalAction::hex:
        for (int i = n; i >= 1; --i) {
            const int byte = static_cast<unsigned char>(in[-i]);
            if (__replace_hex(byte, &in, &out, &outleft, cd, HEX_ILLEGAL) == -1)
                failed = true;
        }
        break;
    case pck::IllegalAction::replace:
        for (int i = 0; i < n; ++i)
            if (__replace_invalid(&in, &out, &outleft, cd) == -1)
                failed = true;
        break;
    }
    if (failed)
        return -1;
    *inbuf = in;
    *inbytesleft = inleft;
    *outbuf = out;
    *outbytesleft = outleft;
    return 0;
}

ssize_t __icv_non_identical(char **inbuf, char **outbuf, size_t *outbytesleft, icv_state *cd,
                            int n) {
    char *in = *inbuf;
    char *out = *outbuf;
    size_t outleft = *outbytesleft;
    ++cd->nonid_count;  // counted at every call, a failing one included
    if (cd->flags & ICV_NON_IDENTICAL_DISCARD)
        return 0;
    bool failed = false;
    if ((cd->flags & ICV_NON_IDENTICAL_REPLACE_HEX) && n > 0) {
        for (int i = n; i >= 1; --i) {
            const int byte = static_cast<unsigned char>(in[-i]);
            const int kind = i == n ? HEX_NON_IDENTICAL : HEX_NON_IDENTICAL | HEX_CONTINUATION;
            if (__replace_hex(byte, &in, &out, &outleft, cd, kind) == -1)
                failed = true;
        }
    }
    if (failed)
        return -1;
    *outbuf = out;
    *outbytesleft = outleft;
    return 0;
}

ssize_t __icv_invalid(char **inbuf, char **outbuf, size_t *outbytesleft, icv_state *cd) {
    return __replace_invalid(inbuf, outbuf, outbytesleft, cd);
}

ssize_t icv_replace_hex_with(icv_text_writer write, int byte, char **inbuf, char **outbuf,
                             size_t *outbytesleft, icv_state *cd, int kind) {
    char *in = *inbuf;
    char *out = *outbuf;
    size_t left = *outbytesleft;
    ssize_t result = 0;
    if (cd->escbuf != nullptr && (kind & HEX_CONTINUATION) == 0) {
        result = __next_of_esc_seq(&in, &out, &left, cd, kind);
        if (result == -1)
            return -1;
    }
    unsigned char text[6];
    icv_hex_text(byte, kind, text);
    if (write(text, &out, &left, cd) == -1)
        return -1;
    *outbuf = out;
    *outbytesleft = left;
    return result;
}

ssize_t __replace_hex_ascii(int byte, char **inbuf, char **outbuf, size_t *outbytesleft,
                            icv_state *cd, int kind) {
    return icv_replace_hex_with(
        [](const unsigned char text[6], char **out, size_t *left, icv_state *) {
            return icv_store_bytes(text, 6, out, left);
        },
        byte, inbuf, outbuf, outbytesleft, cd, kind);
}

ssize_t __replace_invalid_ascii(char **outbuf, size_t *outbytesleft, icv_state *cd) {
    ++cd->nonid_count;  // counted before the room test
    const uint32_t r = cd->replacement;
    const unsigned char bytes[3] = {static_cast<unsigned char>(r >> 16),
                                    static_cast<unsigned char>(r >> 8),
                                    static_cast<unsigned char>(r)};
    const size_t n = r <= 0xFF ? 1 : r <= 0xFFFF ? 2 : 3;
    return icv_store_bytes(bytes + 3 - n, n, outbuf, outbytesleft);
}

ssize_t __replace_hex_iso2022jp(int byte, char ** /*inbuf*/, char **outbuf,
                                size_t *outbytesleft, icv_state *cd, int kind) {
    // The text is in the one-byte Roman set, designated first unless it already is.
    unsigned char bytes[9];
    size_t n = 0;
    if (cd->out_set != 0) {
        memcpy(bytes, esc_roman, 3);
        n = 3;
    }
    icv_hex_text(byte, kind, bytes + n);
    return icv_store_bytes(bytes, n + 6, outbuf, outbytesleft);
}

ssize_t __replace_invalid_iso2022jp(char **outbuf, size_t *outbytesleft, icv_state *cd) {
    ++cd->nonid_count;  // counted before anything else
    const uint32_t r = cd->replacement;
    unsigned char bytes[5];
    size_t n = 0;
    if (r < 0x7F) {
        if (cd->out_set != 0) {
            memcpy(bytes, esc_roman, 3);
            n = 3;
        }
        bytes[n++] = static_cast<unsigned char>(r);
    } else if (r <= 0xFF) {
        return 0;  // no one-byte form outside the Roman set: nothing is written
    } else {
        if (cd->out_set != 1) {
            memcpy(bytes, esc_jisx0208, 3);
            n = 3;
        }
        bytes[n++] = static_cast<unsigned char>(r >> 8);
        bytes[n++] = static_cast<unsigned char>(r);
    }
    return icv_store_bytes(bytes, n, outbuf, outbytesleft);
}

ssize_t __restore_hex_ascii(char **inbuf, size_t *inbytesleft, char **outbuf,
                            size_t *outbytesleft, icv_state *cd) {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(*inbuf) - 1;
    uint32_t units[6];
    for (int i = 0; i < 6; ++i)
        units[i] = text[i];
    const int byte = icv_parse_hex_units(units, cd->flags & ICV_ILLEGAL_RESTORE_HEX,
                                         cd->flags & ICV_NON_IDENTICAL_RESTORE_HEX);
    return icv_restore_byte(byte, 1, inbuf, inbytesleft, outbuf, outbytesleft);
}

void __clearbuf(icv_escbuf *buf) {
    memset(buf->history, 0, sizeof buf->history);
    buf->count = 0;
}

void __putbuf(icv_escbuf *buf, int byte) {
    // A count below 0 can only come from a record that was never cleared; it is taken as 0
    // so that no byte lands outside the history.
    if (buf->count < 0)
        buf->count = 0;
    if (buf->count < 8) {
        buf->history[buf->count] = static_cast<unsigned char>(byte);
        ++buf->count;
        return;
    }
    memmove(buf->history, buf->history + 1, 7);
    buf->history[7] = static_cast<unsigned char>(byte);
}

int __cmpbuf(icv_escbuf *buf, const char *seq, size_t len) {
    // The window ends just before the most recent byte, which is the one being replaced.
    // A sequence longer than the 7 bytes that can precede it never matches.
    if (len > 7)
        return -1;
    const int32_t first = buf->count < 8 ? buf->count - static_cast<int32_t>(len) - 1
                                         : 7 - static_cast<int32_t>(len);
    if (first < 0)
        return first;
    return memcmp(buf->history + first, seq, len);
}

ssize_t __next_of_esc_seq(char **inbuf, char **outbuf, size_t *outbytesleft, icv_state *cd,
                          int kind) {
    for (const EscapeSequence &e : escape_sequences) {
        if (__cmpbuf(cd->escbuf, e.bytes, e.length) != 0)
            continue;
        // The echo goes through copies of the cursors and is committed whole or not at all.
        char *in = *inbuf;
        char *out = *outbuf;
        size_t left = *outbytesleft;
        ssize_t result = 0;
        for (unsigned i = 0; i < e.length; ++i) {
            result = __replace_hex(static_cast<unsigned char>(e.bytes[i]), &in, &out, &left,
                                   cd, kind | HEX_CONTINUATION);
            if (result == -1)
                return -1;
        }
        *inbuf = in;
        *outbuf = out;
        *outbytesleft = left;
        return result;
    }
    return 0;
}

}  // extern "C"
