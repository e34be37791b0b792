// The way back through glibc: a gconv module, written against the public <gconv.h> only, that
// registers conversions from glibc's INTERNAL form (UCS-4 in host order), which glibc reaches
// from any source with its own steps, to a PCK form, through a module toward PCK compiled in.
// It is built twice, once with the module toward Shift_JIS bytes (glibc name "PCK", so that
// glibc's own SJIS and CP932 stay glibc's) and once with the module toward PCK wide
// characters ("WCHAR_T-PCK"); ICV_BACK_NAME names the form and ICV_BACK_MAX_BYTES the most
// bytes one character takes in it.
//
// The policy comes from the name the caller asked for:
//   <NAME>               a character without counterpart becomes "?" (counted irreversible)
//   <NAME>-STRICT        ... fails (EILSEQ at that character)
//   <NAME>-NI-DISCARD    ... is dropped (counted irreversible)
// //IGNORE (iconv -c) drops what fails and still ends the call with EILSEQ, as glibc's own
// converters do. Hexadecimal text and its restoration are not offered here: one character's
// text is many characters, which glibc's callers size no buffer for, and restoring needs the
// six characters of a text together, which glibc hands over in pieces of its own choosing.
//
// glibc's contract for a step: output only for input consumed. Every character here gives one
// code (or nothing), so a character whose code does not fit is not consumed and the call ends
// with E2BIG; the module's cursors stop exactly there. The module keeps no state between
// characters, so the step is stateless and the flush and reset calls write nothing.
//
// Built again for the family's forms: with the EUC module toward EUC wide characters
// (WCHAR_T-EUCJP), with the same module and the host's unframing after it, toward EUC-JP
// bytes (ICV_BACK_EUC_BYTES, name PCKCONV-EUC-JP), and with the ISO-2022-JP module
// (ICV_BACK_ISO2022JP, name PCKCONV-ISO-2022-JP). EUC-JP bytes: U+008E and U+008F, which as
// the code set 0 bytes 8E and 8F would read as single shifts, are characters without
// counterpart there, as in pckconv. ISO-2022-JP is the one stateful form: the set designated
// on the output (the module's out_set) lives in the descriptor's public state between calls,
// a character goes out whole with the escape sequence in front of it or not at all, and the
// flush call ends the output in ASCII with ESC ( B (E2BIG, the state kept, when the three
// bytes do not fit); the reset goes back to ASCII without writing.

#include <errno.h>
#include <gconv.h>
#include <string.h>
#include <strings.h>

#include "icv.h"
#if defined(ICV_BACK_EUC_BYTES)
#include "euc_framing.h"
#endif

#ifndef ICV_BACK_NAME
#error "ICV_BACK_NAME names the PCK form this bridge writes"
#endif

namespace {

constexpr size_t char_bytes = 4;     // one UCS-4 character of INTERNAL
constexpr size_t chunk_chars = 1024;  // characters turned big-endian for the module at a time

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

struct Name {
    const char *suffix;
    int flags;
    bool strict;
};
constexpr Name names[] = {
    {"", 0, false},
    {"-STRICT", 0, true},
    {"-NI-DISCARD", ICV_NON_IDENTICAL_DISCARD, false},
};

struct Bridge {
    int flags;
    bool strict;
};

bool parse_name(const char *to, Bridge &b) {
    constexpr const char base[] = ICV_BACK_NAME;
    size_t end = strlen(to);
    while (end > 0 && to[end - 1] == '/')
        --end;
    if (end < sizeof base - 1 || strncasecmp(to, base, sizeof base - 1) != 0)
        return false;
    for (const Name &n : names) {
        const size_t suffix = strlen(n.suffix);
        if (end == sizeof base - 1 + suffix &&
            strncasecmp(to + sizeof base - 1, n.suffix, suffix) == 0) {
            b.flags = n.flags;
            b.strict = n.strict;
            return true;
        }
    }
    return false;
}

bool parse_step(const struct __gconv_step *step, Bridge &b) {
    return strcasecmp(step->__from_name, "INTERNAL") == 0 && parse_name(step->__to_name, b);
}

struct Handle {
    icv_state *cd;
    explicit Handle(int flags) : cd(_icv_open_attr(flags, nullptr)) {}
    ~Handle() {
        if (ok())
            _icv_close(cd);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool ok() const { return cd != reinterpret_cast<icv_state *>(-1); }
};

// One module call on big-endian characters; the cursors move as the module moved them.
struct Run {
    size_t consumed;  // bytes of input
    bool failed;
    int error;
    uint64_t nonid;
};
Run run_module(icv_state *cd, const unsigned char *be, size_t n, unsigned char *&out,
               const unsigned char *outend) {
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(be));
    char *op = reinterpret_cast<char *>(out);
    size_t il = n, ol = static_cast<size_t>(outend - out);
    const uint64_t before = cd->nonid_count;
    const size_t r = _icv_iconv(cd, &ip, &il, &op, &ol);
    const int error = errno;
    out = reinterpret_cast<unsigned char *>(op);
    return {n - il, r == static_cast<size_t>(-1), error, cd->nonid_count - before};
}

#if defined(ICV_BACK_EUC_BYTES)
constexpr size_t max_euc_bytes = 3;  // a code set 3 character

// The module into EUC wide units, then the units into bytes. The caller gives at most as
// many characters as surely fit (a third of the room) or one: one that does not fit is not
// consumed.
Run run_step(icv_state *cd, const unsigned char *be, size_t n, unsigned char *&out,
             const unsigned char *outend) {
    unsigned char wide[chunk_chars * char_bytes];
    unsigned char *w = wide;
    const Run r = run_module(cd, be, n, w, wide + sizeof wide);
    const size_t units = static_cast<size_t>(w - wide);
    const icvhost::EncodeResult e =
        icvhost::unframe_euc(wide, units, out, static_cast<size_t>(outend - out));
    if (e.read != units)
        return {0, true, E2BIG, 0};
    out += e.written;
    return r;
}

// The characters to give the module at a time.
size_t step_chars(const unsigned char *out, const unsigned char *outend) {
    const size_t sure = static_cast<size_t>(outend - out) / max_euc_bytes;
    return sure == 0 ? 1 : sure;
}

// U+008E and U+008F stand in for a character without any cell.
uint32_t module_value(uint32_t v) { return v == 0x8E || v == 0x8F ? 0xFFFF : v; }
#else
Run run_step(icv_state *cd, const unsigned char *be, size_t n, unsigned char *&out,
             const unsigned char *outend) {
    return run_module(cd, be, n, out, outend);
}
size_t step_chars(const unsigned char *, const unsigned char *) { return chunk_chars; }
uint32_t module_value(uint32_t v) { return v; }
#endif

#if defined(ICV_BACK_ISO2022JP)
constexpr int32_t out_ascii = 0;
constexpr unsigned char esc_ascii[3] = {0x1B, 0x28, 0x42};
void load_set(icv_state *cd, const __mbstate_t *s) { cd->out_set = s->__count; }
void save_set(const icv_state *cd, __mbstate_t *s) { s->__count = cd->out_set; }
#else
void load_set(icv_state *, const __mbstate_t *) {}
void save_set(const icv_state *, __mbstate_t *) {}
#endif

}  // namespace

extern "C" {

__attribute__((visibility("default"), no_sanitize("thread"))) int gconv_init(
    struct __gconv_step *step) {
    Bridge b{};
    if (!parse_step(step, b))
        return __GCONV_NOCONV;
    step->__data = nullptr;
    step->__min_needed_from = char_bytes;
    step->__max_needed_from = char_bytes;
    step->__min_needed_to = 1;
    step->__max_needed_to = ICV_BACK_MAX_BYTES;
#if defined(ICV_BACK_ISO2022JP)
    step->__stateful = 1;
#else
    step->__stateful = 0;
#endif
    return __GCONV_OK;
}

__attribute__((visibility("default"))) void gconv_end(struct __gconv_step *) {}

__attribute__((visibility("default"))) int gconv(struct __gconv_step *step,
                                                 struct __gconv_step_data *data,
                                                 const unsigned char **inptrp,
                                                 const unsigned char *inend,
                                                 unsigned char **outbufstart,
                                                 size_t *irreversible, int do_flush,
                                                 int /*consume_incomplete*/) {
    Bridge b{};
    if (!parse_step(step, b))
        return __GCONV_NOCONV;
    // Every route glibc builds ends here: no step of glibc's reads a PCK form.
    if ((data->__flags & __GCONV_IS_LAST) == 0)
        return __GCONV_NOCONV;
    if (do_flush) {
#if defined(ICV_BACK_ISO2022JP)
        // The flush ends the output in ASCII; the reset (no output) only goes back to it.
        if (do_flush == 1 && data->__statep->__count != out_ascii) {
            unsigned char *o = data->__outbuf;
            if (o == nullptr || data->__outbufend - o < static_cast<long>(sizeof esc_ascii))
                return __GCONV_FULL_OUTPUT;
            memcpy(o, esc_ascii, sizeof esc_ascii);
            data->__outbuf = o + sizeof esc_ascii;
        }
#endif
        // Nothing else waits between calls.
        memset(data->__statep, 0, sizeof *data->__statep);
        return __GCONV_OK;
    }
    Handle h(b.flags);
    if (!h.ok())
        return __GCONV_NOMEM;
    const bool ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    load_set(h.cd, data->__statep);
    unsigned char *out = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    const unsigned char *const outend = data->__outbufend;
    const unsigned char *in = *inptrp;
    int status = __GCONV_EMPTY_INPUT;
    unsigned char be[chunk_chars * char_bytes];
    for (;;) {
        size_t n = static_cast<size_t>(inend - in) / char_bytes * char_bytes;
        if (n == 0) {
            if (in != inend && status == __GCONV_EMPTY_INPUT)
                status = __GCONV_INCOMPLETE_INPUT;
            break;
        }
        if (n > sizeof be)
            n = sizeof be;
        if (n > step_chars(out, outend) * char_bytes)
            n = step_chars(out, outend) * char_bytes;
        for (size_t i = 0; i < n; i += char_bytes) {
            uint32_t v;
            memcpy(&v, in + i, 4);
            v = __builtin_bswap32(module_value(v));
            memcpy(be + i, &v, 4);
        }
        unsigned char *const out_start = out;
        const int32_t set_start = h.cd->out_set;
        Run r = run_step(h.cd, be, n, out, outend);
        if (b.strict && r.nonid > 0) {
            // Again a character at a time, to stop at the first without counterpart.
            out = out_start;
            h.cd->out_set = set_start;
            r = Run{0, false, 0, 0};
            while (r.consumed < n) {
                unsigned char *const before = out;
                const int32_t set_before = h.cd->out_set;
                const Run one = run_step(h.cd, be + r.consumed, char_bytes, out, outend);
                if (one.failed) {
                    r.failed = true;
                    r.error = one.error;
                    break;
                }
                if (one.nonid > 0) {
                    out = before;
                    h.cd->out_set = set_before;
                    r.failed = true;
                    r.error = EILSEQ;
                    break;
                }
                r.consumed += char_bytes;
            }
        }
        in += r.consumed;
        *irreversible += r.nonid;
        if (!r.failed)
            continue;
        if (r.error == EILSEQ && ignore) {
            in += char_bytes;  // dropped, and the call still ends with EILSEQ
            ++*irreversible;
            status = __GCONV_ILLEGAL_INPUT;
            continue;
        }
        status = r.error == E2BIG ? __GCONV_FULL_OUTPUT : __GCONV_ILLEGAL_INPUT;
        break;
    }
    save_set(h.cd, data->__statep);
    *inptrp = in;
    if (outbufstart != nullptr)
        *outbufstart = out;
    else
        data->__outbuf = out;
    ++data->__invocation_counter;
    return status;
}

}  // extern "C"
