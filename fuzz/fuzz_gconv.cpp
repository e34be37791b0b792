// The glibc bridge through iconv(3): a name of the bridge (every policy, either spelling, any
// case) and a target chosen from the input (UTF-32BE and UTF-8, which the bridge writes
// itself; WCHAR_T, glibc's INTERNAL as the last step; UTF-16LE and EUC-JP, glibc's own steps
// after INTERNAL), the fuzzer's bytes converted with output room in steps of sizes taken from
// the input, resumed after each E2BIG, give what one call with ample room gives: the same
// output, the same input used, the same error; and the flush call that follows, in steps
// too, gives the same rest. To UTF-32BE and to INTERNAL, the output is the module's own, from
// one _icv_iconv call with the policy's bits (the strict name aside, which fails where the
// module writes U+FFFD). Every output buffer ends at an inaccessible page, so nothing may
// be stored past the room given. glibc finds the bridge through GCONV_PATH, set before the
// first iconv_open.
// Layout: name (bits 0-2 the policy, bit 3 the "WCHAR-T" spelling, bit 4 lower case), target,
// count of room steps, the steps, then the units.
#include <ctype.h>
#include <dlfcn.h>
#include <iconv.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "fuzz_support.h"

using namespace icvfuzz;

namespace {

constexpr size_t header = 3;
constexpr const char *policies[] = {"",          "-STRICT", "-DISCARD", "-HEX",
                                    "-REPLACE", "-NI-DISCARD", "-NI-HEX", "-ALL-HEX"};
// The module's behaviour bits of each policy name; the strict name has none of its own.
constexpr int policy_flags[] = {0,
                                0,
                                ICV_ILLEGAL_DISCARD,
                                ICV_ILLEGAL_REPLACE_HEX,
                                ICV_REPLACE_INVALID,
                                ICV_NON_IDENTICAL_DISCARD,
                                ICV_NON_IDENTICAL_REPLACE_HEX,
                                ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX};
constexpr size_t strict_policy = 1;
constexpr const char *targets[] = {"UTF-32BE", "UTF-8", "WCHAR_T", "UTF-16LE", "EUC-JP"};
constexpr size_t flush_room = 256;  // more than the rest of one unit

// Sets GCONV_PATH, and keeps a descriptor of each target open for the whole run, so that
// glibc keeps the bridge and its own steps loaded instead of unloading and loading them
// again for every input.
void prepare() {
    static iconv_t kept[sizeof targets / sizeof targets[0]];
    static const bool ready = [] {
        check(setenv("GCONV_PATH", ICV_FUZZ_GCONV_DIR, 1) == 0);
        for (size_t i = 0; i < sizeof targets / sizeof targets[0]; ++i) {
            kept[i] = iconv_open(targets[i], "WCHAR_T-PCK");
            check(kept[i] != reinterpret_cast<iconv_t>(-1));
        }
        return true;
    }();
    check(ready);
}

iconv_t open_bridge(const std::string &from, const char *to) {
    prepare();
    const iconv_t cd = iconv_open(to, from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        fprintf(stderr, "iconv_open(%s, %s) failed\n", to, from.c_str());
        __builtin_trap();
    }
    return cd;
}

// The module itself, loaded beside the bridge, whose output the bridge passes on.
struct ModuleCalls {
    icv_state *(*open_attr)(int, void *);
    void (*close)(icv_state *);
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *);
};

const ModuleCalls &module_calls() {
    static const ModuleCalls calls = [] {
        void *m = dlopen(ICV_FUZZ_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m == nullptr) {
            fprintf(stderr, "%s\n", dlerror());
            __builtin_trap();
        }
        ModuleCalls c;
        c.open_attr = reinterpret_cast<decltype(c.open_attr)>(dlsym(m, "_icv_open_attr"));
        c.close = reinterpret_cast<decltype(c.close)>(dlsym(m, "_icv_close"));
        c.iconv = reinterpret_cast<decltype(c.iconv)>(dlsym(m, "_icv_iconv"));
        check(c.open_attr && c.close && c.iconv);
        return c;
    }();
    return calls;
}

struct Outcome {
    Bytes out, rest;  // of the conversion, of the flush call
    size_t consumed = 0;
    int error = 0;  // of the last conversion call, 0 when it succeeded
};

// One iconv call into `room` bytes at the end of a guarded buffer; null input for the flush
// call. Appends what was stored; the result's errno, or 0.
int one_call(iconv_t cd, GuardedInput *in, size_t &consumed, size_t room, Bytes &out) {
    ReusedGuard<0> buf(room);
    char *op = buf.chars();
    size_t ol = room;
    size_t r;
    if (in != nullptr) {
        char *ip = in->chars() + consumed;
        size_t il = in->size() - consumed;
        errno = 0;
        r = iconv(cd, &ip, &il, &op, &ol);
        check(ip == in->chars() + (in->size() - il) && il <= in->size() - consumed);
        consumed = in->size() - il;
    } else {
        errno = 0;
        r = iconv(cd, nullptr, nullptr, &op, &ol);
    }
    check(ol <= room && op == buf.chars() + (room - ol));
    out.insert(out.end(), buf.data(), buf.data() + (room - ol));
    return r == static_cast<size_t>(-1) ? errno : 0;
}

Outcome ample(const std::string &from, const char *to, GuardedInput &in) {
    const iconv_t cd = open_bridge(from, to);
    Outcome o;
    o.error = one_call(cd, &in, o.consumed, 24 * in.size() + 64, o.out);
    check(o.error != E2BIG);
    check(one_call(cd, nullptr, o.consumed, flush_room, o.rest) == 0);
    iconv_close(cd);
    return o;
}

// Rooms taken from `steps` in turn; a call that could store nothing for want of room is
// retried with twice the room.
Outcome stepped(const std::string &from, const char *to, GuardedInput &in,
                const std::vector<size_t> &steps) {
    const iconv_t cd = open_bridge(from, to);
    Outcome o;
    size_t next = 0;
    auto run = [&](GuardedInput *input, Bytes &out) {
        size_t room = steps[next++ % steps.size()];
        for (;;) {
            const size_t before_out = out.size(), before_in = o.consumed;
            const int error = one_call(cd, input, o.consumed, room, out);
            if (error != E2BIG)
                return error;
            const bool progress = out.size() != before_out || o.consumed != before_in;
            room = progress ? steps[next++ % steps.size()] : 2 * room + 1;
        }
    };
    o.error = run(&in, o.out);
    check(run(nullptr, o.rest) == 0);
    iconv_close(cd);
    return o;
}

// One _icv_iconv call of the module with the policy's bits on the whole units, into ample
// room. A partial unit after them is the caller's, as iconv(3) expects of a stream: EINVAL,
// where the module itself would apply the policy for incomplete input.
Outcome module_whole(int flags, GuardedInput &in) {
    const ModuleCalls &m = module_calls();
    icv_state *cd = m.open_attr(flags, nullptr);
    check(cd != reinterpret_cast<icv_state *>(-1) && cd != nullptr);
    const size_t room = 24 * in.size() + 64;
    GuardedBuffer out(room);
    char *ip = in.chars(), *op = out.chars();
    const size_t units = in.size() / 4 * 4;
    size_t il = units, ol = room;
    errno = 0;
    const size_t r = m.iconv(cd, &ip, &il, &op, &ol);
    Outcome o;
    o.error = r == static_cast<size_t>(-1) ? errno : units < in.size() ? EINVAL : 0;
    o.consumed = units - il;
    o.out.assign(out.data(), out.data() + (room - ol));
    m.close(cd);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    std::string from = std::string(data[0] & 8 ? "WCHAR-T-PCK" : "WCHAR_T-PCK") +
                       policies[data[0] & 7];
    if (data[0] & 16)
        for (char &c : from)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const char *to = targets[data[1] % (sizeof targets / sizeof targets[0])];
    // Rooms: a byte below 0xF0 is its own value (0: no room at all), above it a multiple of
    // 1024, for rooms that hold more than one of the bridge's passes.
    const size_t count = std::min<size_t>(data[2] % 16, size - header);
    std::vector<size_t> steps;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = data[header + i];
        steps.push_back(b < 0xF0 ? b : (b - 0xEFu) * 1024);
    }
    if (steps.empty())
        steps.push_back(1);
    GuardedInput in(data + header + count, size - header - count);

    const Outcome whole = ample(from, to, in);
    const Outcome cut = stepped(from, to, in, steps);
    check(cut.out == whole.out && cut.consumed == whole.consumed && cut.error == whole.error);
    check(cut.rest == whole.rest);
    check(whole.error == 0 ? whole.consumed == in.size() : whole.consumed <= in.size());
    check(whole.error == 0 || whole.error == EILSEQ || whole.error == EINVAL);

    // Straight to UTF-32BE, or to INTERNAL as the last step (UCS-4 in host order), the
    // bridge gives the module's own output, as far as the module gets.
    const size_t policy = data[0] & 7;
    const bool utf32be = data[1] % 5 == 0, internal = data[1] % 5 == 2;
    if (policy != strict_policy && (utf32be || internal)) {
        Outcome want = module_whole(policy_flags[policy], in);
        if (internal)
            for (size_t i = 0; i + 4 <= want.out.size(); i += 4)
                std::reverse(want.out.begin() + static_cast<long>(i),
                             want.out.begin() + static_cast<long>(i + 4));
        check(whole.out == want.out && whole.consumed == want.consumed &&
              whole.error == want.error && whole.rest.empty());
    }
    return 0;
}
