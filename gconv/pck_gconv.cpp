// A bridge that lets glibc's iconv(1) and iconv(3) convert through the PCK module: a gconv
// module, written against the public <gconv.h> only, that registers conversions from the
// wide-character PCK form to glibc's INTERNAL form (UCS-4 in host order), from which glibc
// goes on to any target with its own steps, and straight to UTF-32BE.
//
// glibc keeps no per-descriptor state that a module could own, so each call opens a
// short-lived module handle, runs _icv_iconv and closes it. The policy comes from the name the
// caller asked for, since glibc drops suffixes it does not know:
//   WCHAR_T-PCK               illegal input fails; characters without counterpart: U+FFFD
//   WCHAR_T-PCK-STRICT        both fail
//   WCHAR_T-PCK-DISCARD       illegal input is dropped
//   WCHAR_T-PCK-HEX           illegal input becomes "IL--XX" text
//   WCHAR_T-PCK-REPLACE       illegal input becomes U+FFFD
//   WCHAR_T-PCK-NI-DISCARD    characters without counterpart are dropped
//   WCHAR_T-PCK-NI-HEX        ... become "NI--XX" text
//   WCHAR_T-PCK-ALL-HEX       both become hexadecimal text
// //IGNORE (iconv -c) drops illegal input and still ends the call with EILSEQ, as glibc's own
// converters do. The restore bits are not offered: a restored raw byte would break the
// stream of 4-byte characters that glibc's next step reads. Incomplete input at the end of
// a buffer is left for the caller (EINVAL), as iconv(3) expects of a stream.
//
// Output that the next step cannot take whole (it stopped in the middle of one character's
// replacement text) is resumed exactly: the descriptor's state counts the characters of the
// unit already delivered.

#include <dlfcn.h>
#include <errno.h>
#include <gconv.h>
#include <string.h>
#include <strings.h>


#include "icv.h"

namespace {

constexpr size_t unit_bytes = 4;
constexpr size_t max_unit_output = 4 * 6 * unit_bytes;  // four hex texts of six characters

struct Name {
    const char *suffix;  // after "WCHAR_T-PCK"
    int flags;
    bool strict;
};
constexpr Name names[] = {
    {"", 0, false},
    {"-STRICT", 0, true},
    {"-DISCARD", ICV_ILLEGAL_DISCARD, false},
    {"-HEX", ICV_ILLEGAL_REPLACE_HEX, false},
    {"-REPLACE", ICV_REPLACE_INVALID, false},
    {"-NI-DISCARD", ICV_NON_IDENTICAL_DISCARD, false},
    {"-NI-HEX", ICV_NON_IDENTICAL_REPLACE_HEX, false},
    {"-ALL-HEX", ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX, false},
};

// What a step of this bridge does, read from its names at every call. The bridge keeps
// nothing in the step: glibc shares steps between descriptors and threads and orders its own
// accesses to them with locks of its own, so the step is only read here.
struct Bridge {
    int flags;
    bool strict;
    bool to_internal;  // INTERNAL (little-endian) rather than UTF-32BE
};

// The module name without glibc's trailing "//" and its policy suffix.
bool parse_name(const char *from, Bridge &b) {
    constexpr const char base[] = "WCHAR_T-PCK";
    const size_t len = strlen(from);
    size_t end = len;
    while (end > 0 && from[end - 1] == '/')
        --end;
    if (end < sizeof base - 1 || strncasecmp(from, base, sizeof base - 1) != 0)
        return false;
    for (const Name &n : names) {
        const size_t suffix = strlen(n.suffix);
        if (end == sizeof base - 1 + suffix &&
            strncasecmp(from + sizeof base - 1, n.suffix, suffix) == 0) {
            b.flags = n.flags;
            b.strict = n.strict;
            return true;
        }
    }
    return false;
}

bool parse_step(const struct __gconv_step *step, Bridge &b) {
    if (!parse_name(step->__from_name, b))
        return false;
    b.to_internal = strcasecmp(step->__to_name, "INTERNAL") == 0;
    return b.to_internal || strncasecmp(step->__to_name, "UTF-32BE", 8) == 0;
}

// The next step's conversion function. glibc's own steps hold theirs as they are; steps that
// glibc loaded from a shared object keep theirs in a protected form, so the function is
// looked up again, by name, in that object, which glibc names by its path. The object stays
// loaded while the step exists, so the function is good for this call.
__gconv_fct next_function(const struct __gconv_step *step) {
    const struct __gconv_step *next = step + 1;
    if (next->__shlib_handle == nullptr)
        return next->__fct;
    if (next->__modname == nullptr)
        return nullptr;
    void *handle = dlopen(next->__modname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    const auto fct = reinterpret_cast<__gconv_fct>(dlsym(handle, "gconv"));
    dlclose(handle);
    return fct;
}

// A short-lived module handle for one call.
struct Handle {
    icv_state *cd;
    explicit Handle(int flags) : cd(_icv_open_attr(flags, nullptr)) {}
    ~Handle() {
        if (ok())
            _icv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<icv_state *>(-1); }
};

void to_host_order(unsigned char *p, size_t n) {
    for (size_t i = 0; i + 3 < n; i += 4) {
        uint32_t v;
        memcpy(&v, p + i, 4);
        v = __builtin_bswap32(v);
        memcpy(p + i, &v, 4);
    }
}

// The whole output of one unit, on its own: its size, -1 for a unit the policy refuses.
long unit_output(const Bridge *b, const unsigned char *unit, unsigned char out[max_unit_output],
                 uint64_t *nonid) {
    Handle h(b->flags);
    if (!h.ok())
        return -1;
    char *in = const_cast<char *>(reinterpret_cast<const char *>(unit));
    size_t inleft = unit_bytes;
    char *o = reinterpret_cast<char *>(out);
    size_t room = max_unit_output;
    if (_icv_iconv(h.cd, &in, &inleft, &o, &room) == static_cast<size_t>(-1))
        return -1;
    const size_t n = max_unit_output - room;
    if (b->to_internal)
        to_host_order(out, n);
    *nonid = h.cd->nonid_count;
    if (b->strict && *nonid > 0)
        return -1;
    return static_cast<long>(n);
}

// One pass of conversion from `in` into [out, outend): the state's count of characters
// already delivered of the first unit is honoured and updated.
struct Pass {
    const unsigned char *in;
    unsigned char *out;
    int status;
};

Pass convert(const Bridge *b, const unsigned char *in, const unsigned char *inend, unsigned char *out,
             unsigned char *outend, int *delivered, size_t *irreversible, bool ignore) {
    int status = __GCONV_EMPTY_INPUT;
    for (;;) {
        // A unit begun in an earlier call, or one whose output is larger than the room: it
        // goes out a character at a time, as far as the room allows.
        if (*delivered > 0 || (static_cast<size_t>(outend - out) < max_unit_output &&
                               static_cast<size_t>(inend - in) >= unit_bytes)) {
            unsigned char whole[max_unit_output];
            uint64_t nonid = 0;
            const long n = unit_output(b, in, whole, &nonid);
            const size_t room = static_cast<size_t>(outend - out);
            if (n >= 0 && room < static_cast<size_t>(n) - 4 * static_cast<size_t>(*delivered)) {
                if (*delivered == 0)
                    *irreversible += nonid;
                const size_t fit = room / 4 * 4;
                memcpy(out, whole + 4 * *delivered, fit);
                out += fit;
                *delivered += static_cast<int>(fit / 4);
                return {in, out, __GCONV_FULL_OUTPUT};
            }
            if (n >= 0) {
                if (*delivered == 0)
                    *irreversible += nonid;
                const size_t rest = static_cast<size_t>(n) - 4 * *delivered;
                memcpy(out, whole + 4 * *delivered, rest);
                out += rest;
                in += unit_bytes;
                *delivered = 0;
                continue;
            }
            // A unit refused by the policy falls through to the bulk pass, which reports it.
        }
        const size_t whole_units = static_cast<size_t>(inend - in) / unit_bytes * unit_bytes;
        if (whole_units == 0)
            return {in, out, in == inend ? status : __GCONV_INCOMPLETE_INPUT};
        Handle h(b->flags);
        if (!h.ok())
            return {in, out, __GCONV_NOMEM};
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
        size_t left = whole_units;
        char *op = reinterpret_cast<char *>(out);
        size_t room = static_cast<size_t>(outend - out);
        const size_t r = _icv_iconv(h.cd, &ip, &left, &op, &room);
        const int error = errno;
        unsigned char *const start = out;
        out = reinterpret_cast<unsigned char *>(op);
        in = reinterpret_cast<const unsigned char *>(ip);
        if (b->strict && h.cd->nonid_count > 0) {
            // Strict: stop at the first character without counterpart. Output is one code
            // unit per input unit under this policy, and U+FFFD stands for nothing else.
            for (unsigned char *p = start; p < out; p += 4) {
                if (p[0] == 0 && p[1] == 0 && p[2] == 0xFF && p[3] == 0xFD) {
                    in -= (out - p);
                    out = p;
                    break;
                }
            }
            if (b->to_internal)
                to_host_order(start, static_cast<size_t>(out - start));
            return {in, out, __GCONV_ILLEGAL_INPUT};
        }
        if (b->to_internal)
            to_host_order(start, static_cast<size_t>(out - start));
        *irreversible += h.cd->nonid_count;
        if (r != static_cast<size_t>(-1))
            return {in, out, in == inend ? status : __GCONV_INCOMPLETE_INPUT};
        if (error == E2BIG) {
            if (static_cast<size_t>(outend - out) >= 4)
                continue;  // the next unit goes out a character at a time
            return {in, out, __GCONV_FULL_OUTPUT};
        }
        if (error == EILSEQ && ignore) {
            in += unit_bytes;  // dropped, and the call still ends with EILSEQ
            ++*irreversible;
            status = __GCONV_ILLEGAL_INPUT;
            continue;
        }
        return {in, out, __GCONV_ILLEGAL_INPUT};
    }
}

}  // namespace

extern "C" {

// glibc calls this under a lock of its own, which ThreadSanitizer cannot see; its writes to
// the step are ordered by that lock and are not instrumented, so that they are not reported.
__attribute__((visibility("default"), no_sanitize("thread"))) int gconv_init(
    struct __gconv_step *step) {
    Bridge b{};
    if (!parse_step(step, b))
        return __GCONV_NOCONV;
    step->__data = nullptr;
    step->__min_needed_from = 4;
    step->__max_needed_from = 4;
    step->__min_needed_to = 4;
    step->__max_needed_to = static_cast<int>(max_unit_output);
    step->__stateful = 0;
    return __GCONV_OK;
}

__attribute__((visibility("default"))) void gconv_end(struct __gconv_step *) {}

__attribute__((visibility("default"))) int gconv(struct __gconv_step *step,
                                                 struct __gconv_step_data *data,
                                                 const unsigned char **inptrp,
                                                 const unsigned char *inend,
                                                 unsigned char **outbufstart,
                                                 size_t *irreversible, int do_flush,
                                                 int consume_incomplete) {
    Bridge parsed{};
    if (!parse_step(step, parsed))
        return __GCONV_NOCONV;
    const Bridge *const b = &parsed;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    int *delivered = &data->__statep->__count;
    __gconv_fct next = last ? nullptr : next_function(step);
    if (!last && next == nullptr)
        return __GCONV_NOCONV;

    if (do_flush) {
        *delivered = 0;  // the state is reset; this form has nothing to emit
        if (last)
            return __GCONV_OK;
        return next(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush,
                    consume_incomplete);
    }

    const bool ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    unsigned char *outbuf = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    unsigned char *const outend = data->__outbufend;
    const unsigned char *in = *inptrp;
    int status;
    for (;;) {
        const unsigned char *const in_start = in;
        unsigned char *const out_start = outbuf;
        const int delivered_start = *delivered;
        const size_t irreversible_start = *irreversible;
        Pass pass = convert(b, in, inend, outbuf, outend, delivered, irreversible, ignore);
        in = pass.in;
        outbuf = pass.out;
        status = pass.status;
        if (last || outbuf == out_start)
            break;

        // Hand this pass's output to the next step.
        const unsigned char *outerr = out_start;
        const int result = next(step + 1, data + 1, &outerr, outbuf, nullptr, irreversible, 0,
                                consume_incomplete);
        if (outerr != outbuf) {
            // The next step took only part of it: convert again, a unit at a time, exactly
            // as far as it took, so that the rest is produced again next time.
            in = in_start;
            *delivered = delivered_start;
            *irreversible = irreversible_start;
            size_t taken = static_cast<size_t>(outerr - out_start);
            while (taken > 0 && static_cast<size_t>(inend - in) >= unit_bytes) {
                unsigned char whole[max_unit_output];
                uint64_t nonid = 0;
                long n = unit_output(b, in, whole, &nonid);
                if (n < 0) {
                    n = 0;  // a refused unit, dropped under //IGNORE and counted as lost
                    nonid = 1;
                }
                if (*delivered == 0)
                    *irreversible += nonid;
                const size_t rest = static_cast<size_t>(n) - 4 * *delivered;
                if (rest > taken) {
                    *delivered += static_cast<int>(taken / 4);
                    break;
                }
                taken -= rest;
                in += unit_bytes;
                *delivered = 0;
            }
            outbuf = out_start;
            status = result;
            break;
        }
        outbuf = out_start;  // all taken: the step's buffer is free again
        if (result != __GCONV_EMPTY_INPUT) {
            status = result;
            break;
        }
        if (status != __GCONV_FULL_OUTPUT)
            break;
    }
    *inptrp = in;
    if (last) {
        if (outbufstart != nullptr)
            *outbufstart = outbuf;
        else
            data->__outbuf = outbuf;
    }
    ++data->__invocation_counter;
    return status;
}

}  // extern "C"
