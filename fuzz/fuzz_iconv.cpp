// _icv_iconv with random behaviour bits: ample room, small output steps resumed after E2BIG,
// and the input split at unit boundaries all give the same output, the same input used and
// the same failure. Outputs end at a guard page, so nothing may be stored past the room.
// Layout: flags (2 bytes), output step, input split, then the PCK units.
#include "fuzz_support.h"

using namespace icvfuzz;

namespace {

constexpr size_t header = 4;

size_t ample(size_t len) { return 24 * len + 64; }

Run run_whole(int flags, GuardedInput &in) {
    icv_state *cd = _icv_open_attr(flags, nullptr);
    Run run;
    call(cd, in.chars(), in.size(), ample(in.size()), run);
    _icv_close(cd);
    return run;
}

// Small rooms; a character that needs more than the step gets twice the room each time.
Run run_in_steps(int flags, GuardedInput &in, size_t step) {
    icv_state *cd = _icv_open_attr(flags, nullptr);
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
Run run_split(int flags, GuardedInput &in, size_t piece) {
    icv_state *cd = _icv_open_attr(flags, nullptr);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    const int flags = data[0] | data[1] << 8;
    GuardedInput in(data + header, size - header);
    const Run whole = run_whole(flags, in);
    check(whole.result != static_cast<size_t>(-1) || whole.error == EILSEQ ||
          whole.error == EINVAL);
    check(whole.result == static_cast<size_t>(-1) || whole.consumed == in.size());

    // The count may differ only where a retried character is counted again.
    const bool recounts = (flags & (ICV_NON_IDENTICAL_ANY | ICV_REPLACE_INVALID)) != 0;
    const Run stepped = run_in_steps(flags, in, 1 + data[2] % 32);
    check(stepped.out == whole.out && stepped.consumed == whole.consumed &&
          stepped.error == whole.error);
    check(recounts || stepped.result == whole.result);

    // Restoration needs a whole replacement text in one call, so it may differ when split.
    if ((flags & ICV_RESTORE_HEX_ANY) == 0) {
        const Run split = run_split(flags, in, 4 * (1 + data[3] % 8));
        check(split.out == whole.out && split.consumed == whole.consumed &&
              split.error == whole.error && split.result == whole.result);
    }
    return 0;
}
