// A converter from Unicode to PCK (the one this target is built with: UTF-32BE or UCS-2 in,
// Shift_JIS bytes or PCK wide characters out) against a model of its mapping and policies.
// The model's mapping is the PCK wide-character converter's (loaded by path) turned round
// by the stated rule: the lowest code, a NEC-selected IBM code only when no other gives the
// value. Every kernel gives what the character-at-a-time steps give; ample room, small
// output steps resumed after E2BIG and the input split at unit boundaries agree.
// A round-trip mode reads the input as PCK wide characters instead, converts them forward
// with hexadecimal policies and back with a restore bit, and checks that each unit comes
// back as its code (a duplicate as the rule's code) or, when it had no Unicode counterpart
// or was illegal, as its four raw bytes.
// Layout: flags (2 bytes), output step, input split and kernel, mode (bit 0: UCS-2 little-
// endian; bit 7: round trip), then the input.
#include <dlfcn.h>

#include <map>

#include "fuzz_support.h"

using namespace icvfuzz;

namespace {

#if !defined(ICV_TO_PCK_UNIT) || !defined(ICV_TO_PCK_WIDE)
#error "built for one converter: ICV_TO_PCK_UNIT (4 or 2) and ICV_TO_PCK_WIDE (0 or 1)"
#endif
constexpr size_t unit = ICV_TO_PCK_UNIT;
constexpr bool wide = ICV_TO_PCK_WIDE;
constexpr size_t header = 5;

struct Forward {
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *);
    icv_state *(*open_attr)(int, void *);
    void (*close)(icv_state *);
    std::map<uint32_t, uint32_t> code_of_value;  // the model's mapping
};

// The forward converter and, from every PCK code it maps, the model's mapping.
const Forward &forward() {
    static const Forward f = [] {
        Forward r{};
        void *h = dlopen(ICV_FUZZ_FORWARD_PATH, RTLD_NOW | RTLD_LOCAL);
        check(h != nullptr);
        r.iconv = reinterpret_cast<decltype(r.iconv)>(dlsym(h, "_icv_iconv"));
        r.open_attr = reinterpret_cast<decltype(r.open_attr)>(dlsym(h, "_icv_open_attr"));
        r.close = reinterpret_cast<decltype(r.close)>(dlsym(h, "_icv_close"));
        icv_state *cd = r.open_attr(ICV_NON_IDENTICAL_DISCARD | ICV_ILLEGAL_DISCARD, nullptr);
        for (uint32_t u = 0; u < 0x3C7A; ++u) {
            uint8_t in[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), 0, 0};
            uint8_t out[8];
            char *ip = reinterpret_cast<char *>(in), *op = reinterpret_cast<char *>(out);
            size_t il = 4, ol = 8;
            if (r.iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 4)
                continue;
            const uint32_t v =
                uint32_t{out[0]} << 24 | uint32_t{out[1]} << 16 | uint32_t{out[2]} << 8 | out[3];
            const uint32_t code = u < 0x100 ? u : u <= 0x1FBC ? u + 0x8040 : u + 0xC083;
            auto rank = [](uint32_t c) { return (c >> 8 == 0xED || c >> 8 == 0xEE) << 16 | c; };
            const auto it = r.code_of_value.find(v);
            if (it == r.code_of_value.end() || rank(code) < rank(it->second))
                r.code_of_value[v] = code;
        }
        r.close(cd);
        return r;
    }();
    return f;
}

void put_code(Bytes &out, uint32_t code) {
    if (wide) {
        const uint32_t u = code < 0x100 ? code : code <= 0x9FFC ? code - 0x8040 : code - 0xC083;
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(u >> (8 * i)));
    } else if (code < 0x100) {
        out.push_back(static_cast<uint8_t>(code));
    } else {
        out.push_back(static_cast<uint8_t>(code >> 8));
        out.push_back(static_cast<uint8_t>(code));
    }
}

void put_text(Bytes &out, const char *lead, uint8_t byte) {
    static const char digits[] = "0123456789ABCDEF";
    for (const char *p = lead; *p; ++p)
        put_code(out, static_cast<uint8_t>(*p));
    put_code(out, static_cast<uint8_t>(digits[byte >> 4]));
    put_code(out, static_cast<uint8_t>(digits[byte & 15]));
}

uint32_t load(const uint8_t *p, bool little) {
    if (unit == 4)
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    return little ? uint32_t{p[1]} << 8 | p[0] : uint32_t{p[0]} << 8 | p[1];
}

bool is_character(uint32_t v) { return (unit == 2 || v <= 0x10FFFF) && (v < 0xD800 || v > 0xDFFF); }

// The byte of hexadecimal text starting at p (six units), or -1.
int text_byte(const uint8_t *p, bool little) {
    uint32_t u[6];
    for (int i = 0; i < 6; ++i)
        u[i] = load(p + unit * i, little);
    const bool lead = (u[0] == 'I' && u[1] == 'L') || (u[0] == 'N' && u[1] == 'I');
    if (!lead || u[2] != '-' || u[3] != '-')
        return -1;
    auto digit = [](uint32_t d) {
        return d >= '0' && d <= '9' ? int(d - '0') : d >= 'A' && d <= 'F' ? int(d - 'A' + 10) : -1;
    };
    const int hi = digit(u[4]), lo = digit(u[5]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// What one call with ample room gives, by the policies.
Run model(int flags, const uint8_t *in, size_t len, bool little) {
    const auto &map = forward().code_of_value;
    Run r;
    size_t at = 0;
    auto fail = [&](int e) {
        r.result = static_cast<size_t>(-1);
        r.error = e;
        r.consumed = at;
        return r;
    };
    while (at < len) {
        if (len - at < unit) {
            if ((flags & ICV_REPLACE_INVALID) == 0)
                return fail(EINVAL);
            put_code(r.out, '?');
            ++r.count;
            at = len;
            break;
        }
        const uint32_t v = load(in + at, little);
        if (!is_character(v)) {
            if ((flags & ICV_ILLEGAL_ANY) == 0)
                return fail(EILSEQ);
            if (flags & ICV_ILLEGAL_DISCARD) {
            } else if (flags & ICV_ILLEGAL_REPLACE_HEX) {
                for (size_t i = 0; i < unit; ++i)
                    put_text(r.out, "IL--", in[at + i]);
            } else {
                for (size_t i = 0; i < unit; ++i)
                    put_code(r.out, '?');
                r.count += unit;
            }
            at += unit;
            continue;
        }
        if ((flags & ICV_RESTORE_HEX_ANY) && len - at >= 6 * unit && (v == 'I' || v == 'N')) {
            const int b = text_byte(in + at, little);
            if (b >= 0) {
                r.out.push_back(static_cast<uint8_t>(b));
                at += 6 * unit;
                continue;
            }
        }
        const auto it = map.find(v);
        if (it != map.end()) {
            put_code(r.out, it->second);
        } else {
            ++r.count;
            if ((flags & ICV_NON_IDENTICAL_ANY) == 0)
                put_code(r.out, '?');
            else if ((flags & ICV_NON_IDENTICAL_DISCARD) == 0 &&
                     (flags & ICV_NON_IDENTICAL_REPLACE_HEX))
                for (size_t i = 0; i < unit; ++i)
                    put_text(r.out, "NI--", in[at + i]);
        }
        at += unit;
    }
    r.result = r.count;
    r.consumed = at;
    return r;
}

icv_state *open_handle(int flags, bool little) {
    icv_state *cd = _icv_open_attr(flags, nullptr);
    check(cd != reinterpret_cast<icv_state *>(-1));
    cd->little_endian = little;
    return cd;
}

size_t ample(size_t len) { return 24 * len + 64; }

Run run_whole(int flags, bool little, GuardedInput &in) {
    icv_state *cd = open_handle(flags, little);
    Run run;
    call(cd, in.chars(), in.size(), ample(in.size()), run);
    _icv_close(cd);
    return run;
}

Run run_in_steps(int flags, bool little, GuardedInput &in, size_t step) {
    icv_state *cd = open_handle(flags, little);
    Run run;
    size_t room = step;
    for (;;) {
        const size_t before = run.out.size();
        call(cd, in.chars() + run.consumed, in.size() - run.consumed, room, run);
        if (run.result != static_cast<size_t>(-1) || run.error != E2BIG)
            break;
        room = run.out.size() == before ? room * 2 : step;
    }
    _icv_close(cd);
    return run;
}

Run run_split(int flags, bool little, GuardedInput &in, size_t piece) {
    icv_state *cd = open_handle(flags, little);
    Run run;
    while (run.consumed < in.size()) {
        const size_t len = in.size() - run.consumed < piece ? in.size() - run.consumed : piece;
        const size_t before = run.consumed;
        call(cd, in.chars() + run.consumed, len, ample(len), run);
        if (run.result == static_cast<size_t>(-1) || run.consumed == before)
            break;
    }
    _icv_close(cd);
    return run;
}

// Forward with hexadecimal policies, back with a restore bit.
void round_trip(const uint8_t *data, size_t size) {
    const Forward &f = forward();
    const size_t n = size / 4;
    Bytes there;
    std::vector<std::vector<uint32_t>> per_unit;
    icv_state *cd = f.open_attr(ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX, nullptr);
    for (size_t i = 0; i < n; ++i) {
        uint8_t in[4], out[128];
        memcpy(in, data + 4 * i, 4);
        char *ip = reinterpret_cast<char *>(in), *op = reinterpret_cast<char *>(out);
        size_t il = 4, ol = sizeof out;
        check(f.iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1));
        std::vector<uint32_t> values;
        for (size_t k = 0; k + 4 <= sizeof out - ol; k += 4)
            values.push_back(uint32_t{out[k]} << 24 | uint32_t{out[k + 1]} << 16 |
                             uint32_t{out[k + 2]} << 8 | out[k + 3]);
        for (uint32_t v : values)
            for (int s = static_cast<int>(unit) - 1; s >= 0; --s)
                there.push_back(static_cast<uint8_t>(v >> (8 * s)));
        per_unit.push_back(values);
    }
    f.close(cd);
    Bytes want;
    for (size_t i = 0; i < n; ++i) {
        const auto &values = per_unit[i];
        if (values.size() == 24) {  // four texts: the unit's raw bytes come back
            want.insert(want.end(), data + 4 * i, data + 4 * i + 4);
        } else {
            check(values.size() == 1);
            const auto it = f.code_of_value.find(values[0]);
            if (it != f.code_of_value.end())
                put_code(want, it->second);
            else
                put_code(want, '?');  // U+FFFD itself: no PCK counterpart
        }
    }
    GuardedInput in(there.data(), there.size());
    const Run back = run_whole(ICV_NON_IDENTICAL_RESTORE_HEX, false, in);
    check(back.result != static_cast<size_t>(-1));
    check(back.out == model(ICV_NON_IDENTICAL_RESTORE_HEX, there.data(), there.size(), false).out);
    // Plain "I" and "N" characters can make up text of their own, which is restored too.
    bool plain_letters = false;
    for (const auto &values : per_unit)
        plain_letters =
            plain_letters || (values.size() == 1 && (values[0] == 'I' || values[0] == 'N'));
    if (!plain_letters)
        check(back.out == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    const int flags = data[0] | data[1] << 8;
    const size_t step = 1 + data[2] % 64;
    const size_t piece = unit * (1 + (data[3] >> 3) % 16);
    const int kernel = data[3] % kernels;
    const bool little = unit == 2 && (data[4] & 1);
    data += header;
    size -= header;
    if (data[-1] & 0x80) {
        UsingKernel k(kernel);
        round_trip(data, size);
        return 0;
    }
    GuardedInput in(data, size);
    Run reference;
    {
        UsingKernel k(character_at_a_time);
        reference = run_whole(flags, little, in);
    }
    const Run expected = model(flags, data, size, little);
    check(reference.result == expected.result && reference.error == expected.error &&
          reference.out == expected.out && reference.consumed == expected.consumed &&
          reference.count == expected.count);
    UsingKernel k(kernel);
    check(same(run_whole(flags, little, in), reference));
    const Run stepped = run_in_steps(flags, little, in, step);
    check(stepped.out == reference.out && stepped.consumed == reference.consumed &&
          stepped.error == reference.error);
    const Run split = run_split(flags, little, in, piece);
    // Text split across calls is not restored, and a cut unit waits for the next piece.
    if ((flags & ICV_RESTORE_HEX_ANY) == 0)
        check(split.out == reference.out && split.consumed == reference.consumed &&
              split.error == reference.error);
    return 0;
}
