// The converter proper: PCK wide characters (one 32-bit little-endian unit per character) to
// big-endian UTF-32. It holds the host's entry points, the conversion loop with its character
// classes, the one UTF-32 writer, the module's bindings of the replacement writers, the UCS-2
// hex recogniser and every mapping table. The bulk fast path that the loop tries first, with
// its kernels and their choice, is in kernels/, included below as the tables are. The
// tables are constant data and the module has no constructors: loading it runs only the
// fast path's resolver, which reads the processor's identification. Nothing is allocated
// but the handle.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#define ICV_MODULE_INTERNAL
#include "icv.h"
#include "pck_facts.h"

namespace {

#include "tables/ibmext.inc"
#include "tables/jisx0201.inc"
#include "tables/jisx0208.inc"
#include "tables/jisx0212.inc"
#include "tables/sjtojis.inc"

// The bytes that a non-identical character's hexadecimal text stands for: the whole 4-byte
// input unit, in memory order, for every class. The text then carries the unit itself (a
// double-byte code's two significant bytes included), exactly as the illegal-input path does,
// and restoring the texts gives the unit's four bytes back. Two bytes, the length of the
// Shift_JIS code, would name only the unit's two zero high bytes.
constexpr int non_identical_bytes = 4;

using pck::no_character;

// How a code of the double-byte classes ends.
enum class Outcome { value, gap, illegal };

// Unicode value of a KANJI or SUPKANJI code through its JIS row and cell.
constexpr uint16_t jis_value(const uint16_t *table, unsigned lead, unsigned trail) {
    unsigned row = sjtojis1[lead - 0x80];
    if (trail >= 0x9F)
        ++row;  // trail bytes from 0x9F address the even row of the pair
    const unsigned cell = sjtojis2[trail];
    return table[(row - 0x21) * 94 + (cell - 0x21)];
}

// The NEC-selected IBM extension codes 0xED40-0xEEFC repeat IBM extension characters under
// other codes; each range moves onto its IBM twin by a fixed offset. 0 means no twin.
struct NecRange {
    uint16_t first, last, offset;
};
constexpr NecRange nec_ranges[] = {
    {0xED40, 0xED62, 0x0D1C}, {0xED63, 0xED7E, 0x0D1D}, {0xED80, 0xEDE0, 0x0D1C},
    {0xEDE1, 0xEDFC, 0x0D5F}, {0xEE40, 0xEE62, 0x0D1C}, {0xEE63, 0xEE7E, 0x0D1D},
    {0xEE80, 0xEEE0, 0x0D1C}, {0xEEE1, 0xEEEC, 0x0D5F}, {0xEEEF, 0xEEF8, 0x0B51},
    {0xEEF9, 0xEEFC, 0x0B5B},
};
constexpr uint16_t nec_selected_to_ibm(uint16_t code) {
    for (const NecRange &r : nec_ranges)
        if (code >= r.first && code <= r.last)
            return static_cast<uint16_t>(code + r.offset);
    return 0;
}

// Maps a code of the IBM class (lead bytes 0xED-0xEF, 0xFA-0xFC).
constexpr Outcome map_ibm(uint16_t code, uint32_t *value) {
    if (code <= 0xEFFC) {
        code = nec_selected_to_ibm(code);
        if (code == 0)
            return Outcome::illegal;
    }
    // Two IBM codes repeat JIS X 0208 characters: NOT SIGN (2-44) and BECAUSE (2-72).
    if (code == 0xFA54) {
        *value = _zeb_tbl_jisx0208_to_ucs2[137];
        return Outcome::value;
    }
    if (code == 0xFA5B) {
        *value = _zeb_tbl_jisx0208_to_ucs2[165];
        return Outcome::value;
    }
    const uint16_t e = sjtoibmext[static_cast<uint16_t>(code - (code >> 8) * 64 - 48064)];
    if (e == 0xFFFF)
        return Outcome::illegal;
    const unsigned row = (e >> 8) & 0x7F, cell = e & 0x7F;
    *value = _zeb_tbl_jisx0212_to_ucs2[(row - 0x21) * 94 + (cell - 0x21)];
    return Outcome::value;
}

// Sorts a Shift_JIS code into its class, in the order ASCII, KANA, KANJI, SUPKANJI, IBM, GAP,
// and finds its Unicode value. The reader delivers only codes that fall in one class.
constexpr Outcome map_code(uint16_t code, uint32_t *value) {
    if (code <= 0x7F) {
        *value = _zeb_tbl_jisx0201roman_to_ucs2[code];
        return Outcome::value;
    }
    if (code >= 0xA1 && code <= 0xDF) {
        *value = _zeb_tbl_jisx0201kana_to_ucs2[code - 0xA1];
        return Outcome::value;
    }
    const unsigned lead = code >> 8, trail = code & 0xFF;
    if ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA) ||
        (lead >= 0xF0 && lead <= 0xF4)) {
        *value = jis_value(_zeb_tbl_jisx0208_to_ucs2, lead, trail);
        return Outcome::value;
    }
    if (lead >= 0xF5 && lead <= 0xF9) {
        *value = jis_value(_zeb_tbl_jisx0212_to_ucs2, lead, trail);
        return Outcome::value;
    }
    if ((lead >= 0xFA && lead <= 0xFC) || (lead >= 0xED && lead <= 0xEF))
        return map_ibm(code, value);
    return Outcome::gap;  // lead bytes 0xEB-0xEC: valid, but no characters
}

// Stores a 32-bit value in four bytes, least or most significant first.
inline void put32(unsigned char *p, uint32_t v, bool little) {
    for (int i = 0; i < 4; ++i)
        p[little ? i : 3 - i] = static_cast<unsigned char>(v >> (8 * i));
}

// Handles the outcome of one character whose unit the reader has already consumed. The
// working cursors are the loop's; -1 leaves the failure to the caller.
int settle(Outcome outcome, uint32_t value, char **in, size_t *inleft, char **out,
           size_t *outleft, icv_state *cd) {
    switch (outcome) {
    case Outcome::value:
        if (value != no_character || (cd->flags & ICV_NON_IDENTICAL_ANY) == 0)
            return write_unicode(value, out, outleft, cd) == -1 ? -1 : 0;
        break;
    case Outcome::gap:
        if ((cd->flags & ICV_NON_IDENTICAL_ANY) == 0)
            return write_unicode(no_character, out, outleft, cd) == -1 ? -1 : 0;
        break;
    case Outcome::illegal:
        errno = EILSEQ;
        if ((cd->flags & ICV_ILLEGAL_ANY) == 0)
            return -1;
        return __icv_illegal(in, inleft, out, outleft, cd, 4) == -1 ? -1 : 0;
    }
    return __icv_non_identical(in, out, outleft, cd, non_identical_bytes) == -1 ? -1 : 0;
}

#include "kernels/dispatch.inc"

}  // namespace

extern "C" {

void _icv_reset_unicode(icv_state *cd) {
    cd->little_endian = 0;
    cd->bom_written = 1;
    cd->replacement = no_character;
}

int write_unicode(uint32_t value, char **outbuf, size_t *outbytesleft, icv_state *cd) {
    const bool little = cd->little_endian == 1;
    unsigned char bytes[8];
    size_t n = 0;
    if (cd->bom_written == 0) {
        put32(bytes, 0xFEFF, little);
        n = 4;
    }
    put32(bytes + n, value, little);
    n += 4;
    if (icv_store_bytes(bytes, n, outbuf, outbytesleft) == -1)
        return -1;
    if (cd->bom_written == 0)
        cd->bom_written = 1;  // any other nonzero value a caller set stays
    if (value == no_character)
        ++cd->nonid_count;
    return static_cast<int>(n);
}

icv_state *_icv_open_attr(int flags, void * /*reserved*/) {
    icv_state *cd = __icv_open_attr(flags);
    if (cd != reinterpret_cast<icv_state *>(-1))
        _icv_reset_unicode(cd);
    return cd;
}

icv_state *_icv_open(void) { return _icv_open_attr(0, nullptr); }

void _icv_close(icv_state *cd) {
    if (cd == nullptr) {
        errno = EBADF;
        return;
    }
    free(cd);
}

int _icv_iconvctl(icv_state *cd, int request, void *arg) {
    int *value = static_cast<int *>(arg);
    switch (static_cast<uint32_t>(request)) {
    case ICV_CTL_GET_BEHAVIOR:
        *value = cd->flags;
        return cd->flags;
    case ICV_CTL_GET_DISCARD:
        *value = (cd->flags & ICV_DISCARD_ANY) != 0;
        return 0;
    case ICV_CTL_GET_TRANSLITERATE:
        *value = (cd->flags & ICV_NON_IDENTICAL_TRANSLITERATE) != 0;
        return 0;
    case ICV_CTL_SET_BEHAVIOR:
        cd->flags = *value;
        return 0;
    case ICV_CTL_SET_DISCARD:
        // Switching discarding on replaces the whole behaviour with the two discard bits.
        if (*value != 0)
            cd->flags = ICV_DISCARD_ANY;
        else
            cd->flags &= ~(ICV_ILLEGAL_DISCARD | ICV_NON_IDENTICAL_DISCARD);
        return 0;
    case ICV_CTL_SET_TRANSLITERATE:
        errno = ENOTSUP;
        return -1;
    case ICV_CTL_GET_TRIVIAL:
        *value = cd->trivial;
        return 0;
    default:
        return 0;
    }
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
        // Runs of characters whose outcome is a plain write go in bulk; the fast path stops
        // before anything that needs the character-at-a-time steps and publishes what it did.
        // A build with ICV_NO_FAST_PATH converts every character one at a time: the build
        // the fast path's kernels are checked against.
        if (fast_path_enabled() && plain_order && inleft >= 4 && outleft >= 4) {
            const size_t done =
                fast_path_convert(in, inleft, out, outleft, stop_at_nul, restoring);
            if (done != 0) {
                in += 4 * done;
                inleft -= 4 * done;
                out += 4 * done;
                outleft -= 4 * done;
                *inbuf = in;
                *inbytesleft = inleft;
                *outbuf = out;
                *outbytesleft = outleft;
                if (inleft == 0)
                    return cd->nonid_count;
            }
        }

        uint16_t code = 0;
        const ssize_t got = __read_pckwchar(&code, &in, &inleft, &out, &outleft, cd);
        if (got == -1)
            return static_cast<size_t>(-1);
        if (got > 0) {
            if (code == 0 && stop_at_nul)
                return cd->nonid_count;  // the NUL stays unconsumed
            uint32_t value = 0;
            const Outcome outcome = map_code(code, &value);
            if (settle(outcome, value, &in, &inleft, &out, &outleft, cd) == -1)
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

size_t _icv_iconvstr(char *inarray, size_t *inlen, char *outarray, size_t *outlen, int flags) {
    const size_t start = *inlen;
    icv_state *cd = _icv_open_attr(flags & (ICV_IGNORE_NULL | ICV_REPLACE_INVALID), nullptr);
    if (cd == reinterpret_cast<icv_state *>(-1)) {
        errno = ENOMEM;
        return static_cast<size_t>(-1);
    }
    cd->string_mode = 1;
    char *in = inarray;
    size_t left = start;
    char *out = outarray;
    size_t result = _icv_iconv(cd, &in, &left, &out, outlen);
    if (result != static_cast<size_t>(-1)) {
        if (_icv_iconv(cd, nullptr, &left, &out, outlen) == static_cast<size_t>(-1))
            result = static_cast<size_t>(-1);
    } else if (errno == EILSEQ) {
        _icv_iconv(cd, nullptr, &left, &out, outlen);
        errno = EILSEQ;
    }
    const int saved = errno;
    _icv_close(cd);
    errno = saved;
    *inlen += left - start;  // drops by exactly the bytes consumed (unsigned wrap-around)
    return result;
}

ssize_t __replace_hex(int byte, char **inbuf, char **outbuf, size_t *outbytesleft,
                      icv_state *cd, int kind) {
    return __replace_hex_utf32(byte & 0xFF, inbuf, outbuf, outbytesleft, cd, kind);
}

ssize_t __replace_invalid(char **inbuf, char **outbuf, size_t *outbytesleft, icv_state *cd) {
    return __replace_invalid_utf32(inbuf, outbuf, outbytesleft, cd);
}

ssize_t __replace_hex_utf32(int byte, char **inbuf, char **outbuf, size_t *outbytesleft,
                            icv_state *cd, int kind) {
    return icv_replace_hex_with(
        [](const unsigned char text[6], char **out, size_t *left, icv_state *h) {
            for (int i = 0; i < 6; ++i)
                if (write_unicode(text[i], out, left, h) == -1)
                    return -1;
            return 0;
        },
        byte, inbuf, outbuf, outbytesleft, cd, kind);
}

ssize_t __replace_invalid_utf32(char **inbuf, char **outbuf, size_t *outbytesleft,
                                icv_state *cd) {
    char *in = *inbuf;
    char *out = *outbuf;
    size_t left = *outbytesleft;
    ssize_t result;
    if (cd->replacement == no_character && (cd->flags & ICV_NON_IDENTICAL_ANY) != 0)
        result = __icv_non_identical(&in, &out, &left, cd, 1);
    else
        result = write_unicode(cd->replacement, &out, &left, cd);
    if (result == -1)
        return -1;
    *outbuf = out;
    *outbytesleft = left;
    return 0;
}

#include "restore_hex_ucs.inc"

}  // extern "C"
