// A bridge that lets glibc's iconv(1) and iconv(3) convert through the PCK module: a gconv
// module, written against the public <gconv.h> only, that registers conversions from the
// wide-character PCK form to glibc's INTERNAL form (UCS-4 in host order), from which glibc
// goes on to any target with its own steps, straight to UTF-32BE, and straight to UTF-8, the
// most common target, which would otherwise cost a second step of glibc's that takes longer
// than the module itself; that last one re-encodes with the host's UTF-8 codec. What is
// left here is glibc's step contract: the names, the passes, and the rest of a unit that
// waits in the descriptor's state.
//
// The policy comes from the name the caller asked for, since glibc drops suffixes it does
// not know:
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
// glibc's contract for a step: output only for input consumed. A unit whose output does not
// fit whole (replacement text, up to 24 characters for one unit) is consumed and delivered as
// far as the room goes; the unit itself and the count of its characters delivered wait in the
// descriptor's public state, and the rest goes out first in the next call, or in the flush
// call iconv(cd, NULL, NULL, &out, &outleft). A reset without output room drops it. Since a
// unit can so be delivered in pieces, every name needs only one character of room.
//
// One module handle serves each call of glibc's. When the next step takes only part of a
// pass's output, the input position that produced exactly that much is found in bulk: when
// every unit of the pass gave one character, by arithmetic; otherwise by converting the pass
// again into exactly the room that was taken, since the module's output is deterministic
// and its cursors stop exactly where the room ends.

#include <errno.h>

#include "bridge_step.h"
#include "pck_facts.h"

// The wide form whose module is compiled in, by the name its conversions begin with: PCK's,
// or (built a second time, as EUCJP-BRIDGE) the EUC wide form's, "WCHAR_T-EUCJP", whose units
// are 4 bytes with one character each too.
#ifndef ICV_BRIDGE_FORM
#define ICV_BRIDGE_FORM "WCHAR_T-PCK"
#endif

namespace {

constexpr size_t unit_bytes = 4;
constexpr size_t max_unit_output = 4 * 6 * char_bytes;  // four hex texts of six characters
// Output handed to the next step (or to the UTF-8 encoder) at a time: it reads it while it is
// still in the first-level cache, and when it stops early, at most this much is converted
// again.
constexpr long pass_bytes = 4096;

// The module name: the form's and a policy suffix.
bool parse_step(const struct __gconv_step *step, Bridge &b) {
    return parse_step(step, ICV_BRIDGE_FORM, b);
}

struct Call {
    const Bridge &b;
    icv_state *cd;
    __mbstate_t *state;  // __count: characters of the waiting unit delivered; 0: none waits
    bool ignore;
};

// One module call on [in, in + inleft) into [out, out + room); the cursors move as the
// module moved them. Returns the call's result and its count of non-identical conversions.
struct Module {
    size_t result;
    int error;
    uint64_t nonid;
};
Module run_module(const Call &c, const unsigned char *&in, size_t inleft, unsigned char *&out,
                  size_t room) {
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
    char *op = reinterpret_cast<char *>(out);
    const uint64_t before = c.cd->nonid_count;
    const size_t r = _icv_iconv(c.cd, &ip, &inleft, &op, &room);
    const int error = errno;
    in = reinterpret_cast<const unsigned char *>(ip);
    out = reinterpret_cast<unsigned char *>(op);
    return {r, r == static_cast<size_t>(-1) ? error : 0, c.cd->nonid_count - before};
}

// The whole output of one unit, in the step's order: its size, or -1 for a unit the policy
// refuses.
long unit_output(const Call &c, const unsigned char *unit, unsigned char out[max_unit_output],
                 uint64_t *nonid) {
    const unsigned char *in = unit;
    unsigned char *o = out;
    const Module m = run_module(c, in, unit_bytes, o, max_unit_output);
    if (m.result == static_cast<size_t>(-1) || (c.b.strict && m.nonid > 0))
        return -1;
    const size_t n = static_cast<size_t>(o - out);
    if (c.b.target == Target::internal)
        to_host_order(out, n);
    *nonid = m.nonid;
    return static_cast<long>(n);
}

// One pass of conversion from [in, inend) into [out, outend).
struct Pass {
    const unsigned char *in;
    unsigned char *out;
    int status;
    size_t irreversible;
    bool one_to_one;  // every unit consumed gave exactly one character of its own
};

// Delivers what fits of the unit at `unit`, whose first `done` characters went out before.
// Returns false when some of it still waits; the state then holds the unit and its count.
bool deliver(const Call &c, const unsigned char *unit, int done, Pass &p,
             const unsigned char *outend, bool counted) {
    unsigned char whole[max_unit_output];
    uint64_t nonid = 0;
    const long n = unit_output(c, unit, whole, &nonid);
    if (n < 0) {
        c.state->__count = 0;  // cannot happen: the unit was converted before
        return true;
    }
    if (!counted)
        p.irreversible += nonid;
    const size_t skip = char_bytes * static_cast<size_t>(done);
    const size_t rest = static_cast<size_t>(n) > skip ? static_cast<size_t>(n) - skip : 0;
    const size_t room = static_cast<size_t>(outend - p.out) / char_bytes * char_bytes;
    const size_t give = rest < room ? rest : room;
    memcpy(p.out, whole + skip, give);
    p.out += give;
    if (give == rest) {
        c.state->__count = 0;
        return true;
    }
    memcpy(&c.state->__value.__wch, unit, unit_bytes);
    c.state->__count = done + static_cast<int>(give / char_bytes);
    return false;
}

Pass convert(const Call &c, const unsigned char *in, const unsigned char *inend,
             unsigned char *out, unsigned char *outend) {
    Pass p{in, out, __GCONV_EMPTY_INPUT, 0, true};
    if (c.state->__count > 0) {
        // The rest of a unit consumed by an earlier call goes out first.
        p.one_to_one = false;
        unsigned char unit[unit_bytes];
        memcpy(unit, &c.state->__value.__wch, unit_bytes);
        if (!deliver(c, unit, c.state->__count, p, outend, true)) {
            p.status = __GCONV_FULL_OUTPUT;
            return p;
        }
    }
    for (;;) {
        const size_t whole_units = static_cast<size_t>(inend - p.in) / unit_bytes * unit_bytes;
        if (whole_units == 0) {
            if (p.in != inend)
                p.status = __GCONV_INCOMPLETE_INPUT;
            return p;
        }
        const unsigned char *const in_start = p.in;
        unsigned char *const start = p.out;
        const Module m = run_module(c, p.in, whole_units, p.out,
                                    static_cast<size_t>(outend - p.out));
        if (c.b.strict && m.nonid > 0) {
            // Strict: stop at the first character without counterpart. Output is one code
            // unit per input unit under this policy, and U+FFFD stands for nothing else.
            bool found = false;
            for (unsigned char *q = start; q < p.out; q += 4) {
                uint32_t value;
                memcpy(&value, q, 4);
                if (__builtin_bswap32(value) == pck::no_character) {
                    p.in -= (p.out - q);
                    p.out = q;
                    found = true;
                    break;
                }
            }
            if (c.b.target == Target::internal)
                to_host_order(start, static_cast<size_t>(p.out - start));
            p.status = __GCONV_ILLEGAL_INPUT;
            if (found && c.ignore) {
                // Under //IGNORE (iconv -c) it is dropped as illegal input is, and the call
                // still ends with EILSEQ; stopping in front of it again and again would never
                // end.
                p.in += unit_bytes;
                ++p.irreversible;
                p.one_to_one = false;
                continue;
            }
            return p;
        }
        if (c.b.target == Target::internal)
            to_host_order(start, static_cast<size_t>(p.out - start));
        uint64_t nonid = m.nonid;
        if (m.error == E2BIG) {
            // The unit at p.in did not fit; what the module counted of it before it failed
            // belongs to the delivery below, which counts it once. The same unit into the
            // same room fails the same way and shows that count.
            const unsigned char *unit = p.in;
            unsigned char scratch[max_unit_output];
            unsigned char *o = scratch;
            const size_t room = static_cast<size_t>(outend - p.out);
            nonid -= run_module(c, unit, unit_bytes, o,
                                room < sizeof scratch ? room : sizeof scratch)
                         .nonid;
        }
        p.irreversible += nonid;
        if (nonid > 0 || p.out - start != p.in - in_start)
            p.one_to_one = false;
        if (m.result != static_cast<size_t>(-1))
            continue;  // the whole units are done; a short tail ends the pass above
        if (m.error == E2BIG) {
            if (static_cast<size_t>(outend - p.out) < char_bytes) {
                p.status = __GCONV_FULL_OUTPUT;
                return p;
            }
            // The unit is consumed and goes out as far as the room allows.
            p.one_to_one = false;
            const unsigned char *unit = p.in;
            p.in += unit_bytes;
            if (!deliver(c, unit, 0, p, outend, false)) {
                p.status = __GCONV_FULL_OUTPUT;
                return p;
            }
            continue;
        }
        if (m.error == EILSEQ && c.ignore) {
            p.in += unit_bytes;  // dropped, and the call still ends with EILSEQ
            ++p.irreversible;
            p.one_to_one = false;
            p.status = __GCONV_ILLEGAL_INPUT;
            continue;
        }
        p.status = __GCONV_ILLEGAL_INPUT;
        return p;
    }
}

// Passes of conversion into [buf, bufend), each handed to `sink`, until the input or the
// room after this step runs out. When the sink takes only part of a pass, the input goes back
// to the position that produced exactly that part, so that the rest is produced again.
template <class Sink>
int drive(const Call &c, const unsigned char *&in, const unsigned char *inend,
          unsigned char *buf, unsigned char *bufend, size_t *irreversible, Sink &&sink) {
    unsigned char *const passend = bufend - buf <= pass_bytes ? bufend : buf + pass_bytes;
    for (;;) {
        const unsigned char *const in_start = in;
        const __mbstate_t state_start = *c.state;
        const Pass pass = convert(c, in, inend, buf, passend);
        in = pass.in;
        if (pass.out == buf) {
            *irreversible += pass.irreversible;
            return pass.status;
        }
        const Taken t = sink(buf, pass.out);
        if (t.end != pass.out) {
            const size_t taken = static_cast<size_t>(t.end - buf);
            if (pass.one_to_one && taken % char_bytes == 0) {
                in = in_start + taken / char_bytes * unit_bytes;
            } else {
                *c.state = state_start;
                const Pass again =
                    convert(c, in_start, inend, buf, const_cast<unsigned char *>(t.end));
                in = again.in;
                *irreversible += again.irreversible;
            }
            return t.result;
        }
        *irreversible += pass.irreversible;
        if (t.result != __GCONV_EMPTY_INPUT)
            return t.result;
        if (pass.status != __GCONV_FULL_OUTPUT)
            return pass.status;
    }
}

// The flush call: delivers the rest of a waiting unit through the sink. do_flush 2 (a reset
// without output room) drops it.
template <class Sink>
int flush_rest(const Call &c, int do_flush, unsigned char *buf, unsigned char *bufend,
               Sink &&sink) {
    if (do_flush == 1 && c.state->__count > 0) {
        const __mbstate_t before = *c.state;
        const Pass p = convert(c, nullptr, nullptr, buf, bufend);
        const Taken t = sink(buf, p.out);
        if (t.end != p.out) {
            // Only part was taken: the rest of the rest waits again.
            *c.state = before;
            c.state->__count += static_cast<int>((t.end - buf) / char_bytes);
            return t.result;
        }
        if (t.result != __GCONV_EMPTY_INPUT)
            return t.result;
    }
    memset(c.state, 0, sizeof *c.state);
    return __GCONV_OK;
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
    step->__min_needed_from = unit_bytes;
    step->__max_needed_from = unit_bytes;
    // A unit's rest waits in the state, so one character of room is always enough, and
    // glibc sizes the buffer between this step and the next as for its own converters.
    const int one = b.target == Target::utf8 ? 1 : static_cast<int>(char_bytes);
    step->__min_needed_to = one;
    step->__max_needed_to = b.target == Target::utf8 ? 4 : one;
    step->__stateful = b.several ? 1 : 0;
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
    Bridge b{};
    if (!parse_step(step, b))
        return __GCONV_NOCONV;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    // glibc's routes never put UTF-8 between two steps: every converter of its own starts
    // from INTERNAL, which this bridge reaches in one step.
    if (!last && b.target == Target::utf8)
        return __GCONV_NOCONV;
    __gconv_fct next = last ? nullptr : next_function(step);
    if (!last && next == nullptr)
        return __GCONV_NOCONV;
    Handle h(b.flags);
    if (!h.ok())
        return __GCONV_NOMEM;
    const Call c{b, h.cd, data->__statep, (data->__flags & __GCONV_IGNORE_ERRORS) != 0};

    // The output: the caller's buffer when this is the last step, else the buffer between
    // this step and the next.
    unsigned char *outbuf = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    unsigned char *const outend = data->__outbufend;
    const unsigned char *in = do_flush ? nullptr : *inptrp;
    int status;
    if (!last) {
        auto to_next = [&](unsigned char *from, unsigned char *to) {
            const unsigned char *taken = from;
            const int result = next(step + 1, data + 1, &taken, to, nullptr, irreversible, 0,
                                    consume_incomplete);
            return Taken{taken, result};
        };
        if (do_flush) {
            status = flush_rest(c, do_flush, outbuf, outend, to_next);
            if (status != __GCONV_OK)
                return status;
            return next(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush,
                        consume_incomplete);
        }
        status = drive(c, in, inend, outbuf, outend, irreversible, to_next);
    } else if (b.target == Target::utf8) {
        unsigned char scratch[pass_bytes];
        auto to_utf8 = [&](unsigned char *from, unsigned char *to) {
            const unsigned char *end = encode_utf8(from, to, &outbuf, outend);
            return Taken{end, end == to ? __GCONV_EMPTY_INPUT : __GCONV_FULL_OUTPUT};
        };
        if (do_flush) {
            status = flush_rest(c, do_flush, scratch, scratch + sizeof scratch, to_utf8);
            data->__outbuf = outbuf;
            return status;
        }
        status = drive(c, in, inend, scratch, scratch + sizeof scratch, irreversible, to_utf8);
    } else {
        // Straight into the caller's buffer.
        if (do_flush) {
            if (do_flush == 1 && c.state->__count > 0) {
                const Pass p = convert(c, nullptr, nullptr, outbuf, outend);
                data->__outbuf = p.out;
                if (p.status == __GCONV_FULL_OUTPUT)
                    return __GCONV_FULL_OUTPUT;
            }
            memset(c.state, 0, sizeof *c.state);
            return __GCONV_OK;
        }
        const Pass p = convert(c, in, inend, outbuf, outend);
        in = p.in;
        outbuf = p.out;
        *irreversible += p.irreversible;
        status = p.status;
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
