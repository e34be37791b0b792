/*
 * Shared declarations of the PCK wide-character to UTF-32BE converter and of the helpers that
 * the family of Japanese converters shares: the conversion handle, the behaviour bits and
 * control requests, the hexadecimal replacement kinds, the escape-sequence history record and
 * every exported function. The header is plain C so that hosts and sibling converters written
 * in C can include it; the last section is private to the module's own three units.
 *
 * Cursor conventions used throughout: the input position, input count, output position and
 * output count are passed by address. A function works on copies and writes all of them back
 * together only when the whole character or replacement is done, so a result of -1 leaves the
 * caller's cursors as they were. Bytes may have been stored past the committed output position
 * before a failure; no byte is ever stored past the output count received.
 */
#ifndef ICV_H
#define ICV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ICV_EXPORT __attribute__((visibility("default")))

/* Behaviour bits of icv_state.flags. Unknown bits are stored and reported, never rejected. */
#define ICV_IGNORE_NULL                 0x0001 /* string mode: NUL converts instead of ending */
#define ICV_REPLACE_INVALID             0x0002 /* incomplete input and otherwise unhandled
                                                  illegal input get the replacement character */
#define ICV_ILLEGAL_DISCARD             0x0100 /* illegal input is dropped */
#define ICV_ILLEGAL_REPLACE_HEX         0x0200 /* illegal input becomes "IL--XX" text */
#define ICV_ILLEGAL_RESTORE_HEX         0x0400 /* replacement text in the input becomes a byte */
#define ICV_NON_IDENTICAL_DISCARD       0x0800 /* characters without a counterpart are dropped */
#define ICV_NON_IDENTICAL_REPLACE_HEX   0x1000 /* ... or become "NI--XX" text */
#define ICV_NON_IDENTICAL_RESTORE_HEX   0x2000 /* as ICV_ILLEGAL_RESTORE_HEX */
#define ICV_NON_IDENTICAL_TRANSLITERATE 0x4000 /* reported only; alone it drops and counts */

#define ICV_ILLEGAL_ANY       0x0302 /* illegal input goes to __icv_illegal */
#define ICV_NON_IDENTICAL_ANY 0x5800 /* U+FFFD characters go to __icv_non_identical */
#define ICV_RESTORE_HEX_ANY   0x2400 /* the wide-character readers try restoration */
#define ICV_DISCARD_ANY       0x0900 /* the pair behind the discard control requests */

/* Control requests of _icv_iconvctl; the argument points to one int. */
#define ICV_CTL_GET_BEHAVIOR      1
#define ICV_CTL_GET_DISCARD       2
#define ICV_CTL_GET_TRANSLITERATE 3
#define ICV_CTL_SET_BEHAVIOR      4
#define ICV_CTL_SET_DISCARD       5
#define ICV_CTL_SET_TRANSLITERATE 6
#define ICV_CTL_GET_TRIVIAL       7

/* Kinds taken by the hexadecimal replacement writers. */
#define HEX_ILLEGAL       0    /* text begins "IL--" */
#define HEX_NON_IDENTICAL 1    /* text begins "NI--" */
#define HEX_CONTINUATION  0x10 /* not the first byte of the offending input: no echo first */

/* History of the most recent input bytes of an ISO-2022-JP reader, oldest first. */
typedef struct icv_escbuf {
    unsigned char history[8];
    signed char count; /* 0 to 8 */
} icv_escbuf;

/* The conversion handle. The field order and widths are part of the family's interface. */
typedef struct icv_state {
    int32_t out_set;       /* set designated on ISO-2022-JP output; 1 is JIS X 0208 */
    uint32_t aux_state;    /* spare */
    int32_t bom_written;   /* 0: the next UTF-32 write puts a byte-order mark first */
    int32_t little_endian; /* exactly 1: little-endian UTF-32 and UCS-2 */
    uint64_t nonid_count;  /* non-identical conversions since open; only grows */
    int32_t flags;         /* behaviour bits */
    uint32_t replacement;  /* character written for invalid input */
    int32_t trivial;       /* reported by ICV_CTL_GET_TRIVIAL; always 0 here */
    int32_t string_mode;   /* 1 while driven by _icv_iconvstr */
    icv_escbuf *escbuf;    /* ISO-2022-JP input history, or null; never owned */
} icv_state;

/* Entry points resolved by name by the host's iconv framework. Failures return -1 converted
 * to the result type (the all-ones pointer for the open calls) with errno set. */
ICV_EXPORT icv_state *_icv_open(void);
ICV_EXPORT icv_state *_icv_open_attr(int flags, void *reserved);
ICV_EXPORT void _icv_close(icv_state *cd);
ICV_EXPORT size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft);
ICV_EXPORT int _icv_iconvctl(icv_state *cd, int request, void *arg);
ICV_EXPORT size_t _icv_iconvstr(char *inarray, size_t *inlen, char *outarray, size_t *outlen,
                                int flags);

/* Handle allocation shared by the family: flags as given, every other field 0 or null. */
ICV_EXPORT icv_state *__icv_open_attr(int flags);

/* Wide-character readers: 4 when a character was read and its code stored, 0 when a policy
 * or the hex recogniser consumed the input instead, -1 with errno on failure. Fewer than four
 * bytes left, none at all included, is incomplete input: EINVAL, or under
 * ICV_REPLACE_INVALID one replacement through __icv_invalid and the input used up. With no
 * byte left, ICV_NON_IDENTICAL_REPLACE_HEX set and the replacement U+FFFD, whose text would
 * name the byte before the input position, nothing before the caller's buffer is read: the
 * replacement is counted in nonid_count and writes nothing. */
ICV_EXPORT ssize_t __read_pckwchar(uint16_t *code, char **inbuf, size_t *inbytesleft,
                                   char **outbuf, size_t *outbytesleft, icv_state *cd);
ICV_EXPORT int32_t __get_pckwchar(uint32_t kind, int first, int second);
ICV_EXPORT ssize_t __read_eucwchar(uint16_t *code, char **inbuf, size_t *inbytesleft,
                                   char **outbuf, size_t *outbytesleft, icv_state *cd);
ICV_EXPORT int32_t __get_eucwchar(int32_t set, int first, int second);

/* Recognisers of "IL--XX" and "NI--XX" text, called with the input position just past the
 * text's first unit: 1 restored, 0 not recognised, -1 (E2BIG) no room for the byte. */
ICV_EXPORT ssize_t __restore_hex_wchar(char **inbuf, size_t *inbytesleft, char **outbuf,
                                       size_t *outbytesleft, icv_state *cd);
ICV_EXPORT ssize_t __restore_hex_ucs(char **inbuf, size_t *inbytesleft, char **outbuf,
                                     size_t *outbytesleft, icv_state *cd);
ICV_EXPORT ssize_t __restore_hex_ascii(char **inbuf, size_t *inbytesleft, char **outbuf,
                                       size_t *outbytesleft, icv_state *cd);

/* Policy handlers for the n bytes just before the input position: 0 or -1. The conversion
 * loop of this module passes n = 4, the whole input unit, to both: a non-identical
 * character's "NI--XX" texts then carry the unit's four bytes in memory order, as illegal
 * input's "IL--XX" texts do, and restoring them gives the unit back. A handler that writes
 * several texts fails, committing nothing, when any one of them did not fit. */
ICV_EXPORT ssize_t __icv_illegal(char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft, icv_state *cd, int n);
ICV_EXPORT ssize_t __icv_non_identical(char **inbuf, char **outbuf, size_t *outbytesleft,
                                       icv_state *cd, int n);
ICV_EXPORT ssize_t __icv_invalid(char **inbuf, char **outbuf, size_t *outbytesleft,
                                 icv_state *cd);

/* Each converter binds these two to the writers of its own target. */
ICV_EXPORT ssize_t __replace_hex(int byte, char **inbuf, char **outbuf, size_t *outbytesleft,
                                 icv_state *cd, int kind);
ICV_EXPORT ssize_t __replace_invalid(char **inbuf, char **outbuf, size_t *outbytesleft,
                                     icv_state *cd);

/* Replacement writers, one pair per kind of target. */
ICV_EXPORT ssize_t __replace_hex_utf32(int byte, char **inbuf, char **outbuf,
                                       size_t *outbytesleft, icv_state *cd, int kind);
ICV_EXPORT ssize_t __replace_invalid_utf32(char **inbuf, char **outbuf, size_t *outbytesleft,
                                           icv_state *cd);
ICV_EXPORT ssize_t __replace_hex_ascii(int byte, char **inbuf, char **outbuf,
                                       size_t *outbytesleft, icv_state *cd, int kind);
ICV_EXPORT ssize_t __replace_invalid_ascii(char **outbuf, size_t *outbytesleft, icv_state *cd);
ICV_EXPORT ssize_t __replace_hex_iso2022jp(int byte, char **inbuf, char **outbuf,
                                           size_t *outbytesleft, icv_state *cd, int kind);
ICV_EXPORT ssize_t __replace_invalid_iso2022jp(char **outbuf, size_t *outbytesleft,
                                               icv_state *cd);
ICV_EXPORT ssize_t __replace_hex_wchar(int byte, char **inbuf, char **outbuf,
                                       size_t *outbytesleft, icv_state *cd, int kind);
ICV_EXPORT ssize_t __replace_invalid_wchar(char **outbuf, size_t *outbytesleft, icv_state *cd);

/* Escape-sequence history of ISO-2022-JP input and its echo in replacement text. */
ICV_EXPORT void __clearbuf(icv_escbuf *buf);
ICV_EXPORT void __putbuf(icv_escbuf *buf, int byte);
ICV_EXPORT int __cmpbuf(icv_escbuf *buf, const char *seq, size_t len);
ICV_EXPORT ssize_t __next_of_esc_seq(char **inbuf, char **outbuf, size_t *outbytesleft,
                                     icv_state *cd, int kind);

#ifdef ICV_MODULE_INTERNAL
/* Private to the module's three units; hidden from the shared object's symbol table. */
#define ICV_HIDDEN __attribute__((visibility("hidden")))

/* Writes one UTF-32 code unit, after a byte-order mark while bom_written is 0: 4 or 8, or -1
 * with E2BIG. Counts every U+FFFD it writes in nonid_count. */
ICV_HIDDEN int write_unicode(uint32_t value, char **outbuf, size_t *outbytesleft,
                             icv_state *cd);
/* Big-endian UTF-32, no byte-order mark, U+FFFD as replacement character. */
ICV_HIDDEN void _icv_reset_unicode(icv_state *cd);
/* Stores n bytes one at a time, checking room before each: 0, or -1 with E2BIG. The caller's
 * cursors move only when all n bytes are in. */
ICV_HIDDEN int icv_store_bytes(const unsigned char *bytes, size_t n, char **outbuf,
                               size_t *outbytesleft);
/* The six characters of the hexadecimal replacement text of a byte, "IL--XX" or "NI--XX". */
ICV_HIDDEN void icv_hex_text(int byte, int kind, unsigned char text[6]);
/* Writes the six characters of a hexadecimal replacement text in one target's form: 0 or -1. */
typedef int (*icv_text_writer)(const unsigned char text[6], char **outbuf, size_t *outbytesleft,
                               icv_state *cd);
/* The body shared by the hex writers that take the escape-sequence echo: on copies of the
 * cursors, the echo (when the handle has a history and the kind is no continuation), then the
 * byte's own text through `write`; commits the output cursors only when all of it is in. */
ICV_HIDDEN ssize_t icv_replace_hex_with(icv_text_writer write, int byte, char **inbuf,
                                        char **outbuf, size_t *outbytesleft, icv_state *cd,
                                        int kind);
/* The byte that six units, each widened to 32 bits, stand for as "IL--XX" (when illegal is
 * nonzero) or "NI--XX" (when non_identical is nonzero) text, or -1 when they are neither. */
ICV_HIDDEN int icv_parse_hex_units(const uint32_t units[6], int illegal, int non_identical);
/* Ends a recogniser: 0 when `byte` is -1 (no text); else the byte goes to the output and the
 * input moves past the five units after the first, `unit` bytes each: 1, or -1 with E2BIG
 * and nothing moved when there is no room. */
ICV_HIDDEN ssize_t icv_restore_byte(int byte, size_t unit, char **inbuf, size_t *inbytesleft,
                                    char **outbuf, size_t *outbytesleft);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ICV_H */
