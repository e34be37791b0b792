// A handle's life in random steps: open calls, control requests, conversions of pieces of
// the input, reset calls and changes of the handle's output state, in any order. Two handles
// take the same steps, one converting with the chosen kernel and one character at a time;
// they must agree at every step, and the control requests must do exactly what a plain model
// of the behaviour bits says. Outputs end at a guard page.
// Layout: kernel, then steps of an operation byte and its arguments.
#include "fuzz_support.h"

using namespace icvfuzz;

namespace {

// Reads the fuzzer's bytes in order; past the end it gives zeros.
struct Reader {
    const uint8_t *p, *end;
    uint8_t byte() { return p < end ? *p++ : 0; }
    int32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t{byte()} << (8 * i);
        return static_cast<int32_t>(v);
    }
};

// The control request on the model's flags: the result, the argument afterwards, and
// whether errno is set to ENOTSUP.
struct Expected {
    int result, arg;
    bool enotsup;
};

Expected model_ctl(int32_t &flags, int request, int arg) {
    switch (static_cast<uint32_t>(request)) {
    case ICV_CTL_GET_BEHAVIOR:
        return {flags, flags, false};
    case ICV_CTL_GET_DISCARD:
        return {0, (flags & ICV_DISCARD_ANY) != 0, false};
    case ICV_CTL_GET_TRANSLITERATE:
        return {0, (flags & ICV_NON_IDENTICAL_TRANSLITERATE) != 0, false};
    case ICV_CTL_SET_BEHAVIOR:
        flags = arg;
        return {0, arg, false};
    case ICV_CTL_SET_DISCARD:
        flags = arg != 0 ? ICV_DISCARD_ANY : flags & ~ICV_DISCARD_ANY;
        return {0, arg, false};
    case ICV_CTL_SET_TRANSLITERATE:
        return {-1, arg, true};
    case ICV_CTL_GET_TRIVIAL:
        return {0, 0, false};
    default:
        return {0, arg, false};
    }
}

struct Pair {
    icv_state *fast = nullptr, *careful = nullptr;
    int32_t flags = 0;  // the model's

    void open(int how, int32_t f) {
        close();
        if (how == 0) {
            fast = _icv_open();
            careful = _icv_open();
            flags = 0;
        } else {
            fast = _icv_open_attr(f, nullptr);
            careful = _icv_open_attr(f, nullptr);
            flags = f;
        }
        check(fast != reinterpret_cast<icv_state *>(-1) &&
              careful != reinterpret_cast<icv_state *>(-1));
    }
    void close() {
        if (fast) {
            _icv_close(fast);
            _icv_close(careful);
        }
        fast = careful = nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    Reader r{data + 1, data + size};
    const int kernel = data[0] % kernels;
    Pair h;
    h.open(0, 0);
    for (int step = 0; step < 64 && r.p < r.end; ++step) {
        const uint8_t op = r.byte();
        switch (op % 6) {
        case 0: {  // an open call
            const int32_t f = r.word();
            h.open(op & 8, f);
            break;
        }
        case 1: {  // a control request, numbers -1 to 8 and beyond
            const int request = static_cast<int8_t>(r.byte()) % 10;
            const int value = r.word();
            int32_t model = h.flags;
            const Expected want = model_ctl(model, request, value);
            for (icv_state *cd : {h.fast, h.careful}) {
                int arg = value;
                errno = 0;
                const int got = _icv_iconvctl(cd, request, &arg);
                check(got == want.result && arg == want.arg);
                check(want.enotsup ? errno == ENOTSUP : errno == 0);
                check(cd->flags == model);
            }
            h.flags = model;
            break;
        }
        case 2: {  // a conversion of the next bytes, with some room
            const size_t len = r.byte();
            const size_t room = 4 * r.byte() + (op >> 3) % 4;
            const size_t avail = static_cast<size_t>(r.end - r.p);
            const size_t take = len < avail ? len : avail;
            GuardedInput in(r.p, take);
            r.p += take;
            Run fast, careful;
            {
                UsingKernel k(kernel);
                call(h.fast, in.chars(), in.size(), room, fast);
            }
            {
                UsingKernel k(character_at_a_time);
                call(h.careful, in.chars(), in.size(), room, careful);
            }
            check(same(fast, careful));
            break;
        }
        case 3:  // a reset call
            for (icv_state *cd : {h.fast, h.careful}) {
                size_t left = 5;
                char *out = nullptr;
                check(_icv_iconv(cd, nullptr, &left, &out, &left) == 0 && left == 5);
                check(cd->bom_written == 1 && cd->little_endian == 0 &&
                      cd->replacement == 0xFFFD);
            }
            break;
        case 4: {  // the output state a sibling's handle might have
            const uint8_t b = r.byte();
            for (icv_state *cd : {h.fast, h.careful}) {
                cd->bom_written = b & 3;
                cd->little_endian = b >> 2 & 1;
                cd->string_mode = b >> 3 & 1;
                cd->replacement = b & 16 ? 0x3F : 0xFFFD;
            }
            break;
        }
        default:  // the counts agree
            check(h.fast->nonid_count == h.careful->nonid_count);
            break;
        }
    }
    h.close();
    return 0;
}
