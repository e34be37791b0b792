// _icv_iconv with random behaviour bits, handle state and kernel: the chosen kernel of the
// fast path gives exactly what the character-at-a-time steps give (result, errno, output,
// input used, count, byte-order mark state); ample room, small output steps resumed after
// E2BIG, and the input split at unit boundaries give the same output, the same input used
// and the same failure. Outputs end at a guard page, so nothing may be stored past the room.
// A flag turns the input into a repeated text of more than 8 MiB, whose output the vector
// kernels stream past the caches.
// Layout: flags (2 bytes), output step, input split, state, output offset, then the units.
// State: kernel (bits 0-2), string mode (bit 3), a byte-order mark to write (bit 4),
// little-endian output (bit 5), the large input (bits 6 and 7 both, of the offset byte too).
#include "fuzz_support.h"

using namespace icvfuzz;

namespace {

constexpr size_t header = 6;

struct Setup {
    int flags;
    bool string_mode, mark, little;
};

icv_state *open_handle(const Setup &s) {
    icv_state *cd = _icv_open_attr(s.flags, nullptr);
    check(cd != reinterpret_cast<icv_state *>(-1));
    cd->string_mode = s.string_mode;
    cd->bom_written = !s.mark;
    cd->little_endian = s.little;
    return cd;
}

size_t ample(size_t len) { return 24 * len + 64; }

Run run_whole(const Setup &s, GuardedInput &in, size_t room) {
    icv_state *cd = open_handle(s);
    Run run;
    call(cd, in.chars(), in.size(), room, run);
    _icv_close(cd);
    return run;
}

// Small rooms; a character that needs more than the step gets twice the room each time.
Run run_in_steps(const Setup &s, GuardedInput &in, size_t step) {
    icv_state *cd = open_handle(s);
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

// The input handed over in pieces of whole units, on one handle.
Run run_split(const Setup &s, GuardedInput &in, size_t piece) {
    icv_state *cd = open_handle(s);
    Run run;
    while (run.consumed < in.size()) {
        const size_t len = in.size() - run.consumed < piece ? in.size() - run.consumed : piece;
        const size_t before = run.consumed;
        call(cd, in.chars() + run.consumed, len, ample(len), run);
        if (run.result == static_cast<size_t>(-1))
            break;
        check(run.consumed == before + len);
    }
    _icv_close(cd);
    return run;
}

// Input of a little more than 8 MiB, so that the output reaches the size the vector kernels
// stream past the caches. Its buffers are made once and reused: filling fresh pages for
// every input would cost more than the conversions.
constexpr size_t large_bytes = (size_t{8} << 20) + 4 * 37;

struct LargeRun {
    size_t result, inleft, outleft;
    int error;
    uint64_t count;
    int32_t bom_written;
};

LargeRun convert_large(const Setup &s, char *in, char *out, size_t room) {
    icv_state *cd = open_handle(s);
    char *ip = in, *op = out;
    LargeRun r{};
    r.inleft = large_bytes;
    r.outleft = room;
    errno = 0;
    r.result = _icv_iconv(cd, &ip, &r.inleft, &op, &r.outleft);
    r.error = r.result == static_cast<size_t>(-1) ? errno : 0;
    check(ip == in + (large_bytes - r.inleft) && op == out + (room - r.outleft));
    r.count = cd->nonid_count;
    r.bom_written = cd->bom_written;
    _icv_close(cd);
    return r;
}

// The units repeated over the large input; a vector kernel's output against the scalar
// loop's, which the small inputs check against the character-at-a-time steps and which is
// many times quicker than them under the sanitizers. The room is that of a plain conversion,
// so replacement text may run out of it, at the same place for both.
void check_large(const Setup &s, int kernel, size_t offset, const uint8_t *units,
                 size_t size) {
    static GuardedBuffer in(large_bytes), out_a(large_bytes + 64), out_b(large_bytes + 64);
    // Only the vector kernels stream, and only on the plain output order.
    const size_t unit_bytes = size / 4 * 4;
    if (unit_bytes == 0 || kernel == character_at_a_time || kernel == scalar || s.mark ||
        s.little)
        return;
    for (size_t at = 0; at < large_bytes; at += unit_bytes)
        memcpy(in.data() + at, units, at + unit_bytes <= large_bytes ? unit_bytes
                                                                     : large_bytes - at);
    const size_t room = out_a.size() - offset;
    LargeRun a, b;
    {
        UsingKernel k(kernel);
        a = convert_large(s, in.chars(), out_a.chars() + offset, room);
    }
    {
        UsingKernel k(scalar);
        b = convert_large(s, in.chars(), out_b.chars() + offset, room);
    }
    check(a.result == b.result && a.error == b.error && a.inleft == b.inleft &&
          a.outleft == b.outleft && a.count == b.count && a.bom_written == b.bom_written);
    check(memcmp(out_a.data() + offset, out_b.data() + offset, room - a.outleft) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    const Setup s{data[0] | data[1] << 8, (data[4] & 8) != 0, (data[4] & 16) != 0,
                  (data[4] & 32) != 0};
    const int kernel = (data[4] & 7) % kernels;
    const bool large = (data[4] & 0xC0) == 0xC0 && (data[5] & 0xC0) == 0xC0;
    const size_t offset = data[5] % 64;

    if (large) {
        check_large(s, kernel, offset, data + header, size - header);
        return 0;
    }

    GuardedInput in(data + header, size - header);
    const size_t room = ample(in.size()) + 64 - offset;  // ample whatever the offset
    Run reference;
    {
        UsingKernel k(character_at_a_time);
        reference = run_whole(s, in, room);
    }
    UsingKernel k(kernel);
    const Run whole = run_whole(s, in, room);
    check(same(whole, reference));
    check(whole.result != static_cast<size_t>(-1) || whole.error == EILSEQ ||
          whole.error == EINVAL);
    check(whole.result == static_cast<size_t>(-1) || whole.consumed == in.size() ||
          s.string_mode);

    // The count may differ only where a retried character is counted again.
    const bool recounts = (s.flags & (ICV_NON_IDENTICAL_ANY | ICV_REPLACE_INVALID)) != 0;
    const Run stepped = run_in_steps(s, in, 1 + data[2] % 32);
    check(stepped.consumed == whole.consumed && stepped.error == whole.error);
    // A handler that writes several code units and fails for want of room after the first
    // has already recorded the byte-order mark as written, so the retry goes without it.
    const bool mark_dropped = s.mark && whole.out.size() >= 4 &&
                              stepped.out.size() + 4 == whole.out.size() &&
                              memcmp(stepped.out.data(), whole.out.data() + 4,
                                     stepped.out.size()) == 0;
    check(stepped.out == whole.out || mark_dropped);
    check(recounts || stepped.result == whole.result);

    // Restoration needs a whole replacement text in one call, so it may differ when split;
    // a string-mode stop ends the pieces early.
    if ((s.flags & ICV_RESTORE_HEX_ANY) == 0 && !s.string_mode) {
        const Run split = run_split(s, in, 4 * (1 + data[3] % 8));
        check(split.out == whole.out && split.consumed == whole.consumed &&
              split.error == whole.error && split.result == whole.result);
    }
    return 0;
}
