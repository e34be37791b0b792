// _icv_iconvstr with random behaviour bits and output room: the lengths it reports agree with
// a string-mode conversion on a handle of the caller's own, and nothing is stored past the
// room. Layout: flags (2 bytes), output room in units, then the PCK units.
#include "fuzz_support.h"

using namespace icvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const int flags = data[0] | data[1] << 8;
    GuardedInput in(data + 3, size - 3);
    const size_t room = 4 * data[2];
    GuardedBuffer out(room);
    size_t inlen = in.size(), outlen = room;
    errno = 0;
    const size_t result = _icv_iconvstr(in.chars(), &inlen, out.chars(), &outlen, flags);
    const int error = errno;
    check(inlen <= in.size() && outlen <= room);

    // The same conversion on a string-mode handle with ample room.
    icv_state *cd = _icv_open_attr(flags & (ICV_IGNORE_NULL | ICV_REPLACE_INVALID), nullptr);
    cd->string_mode = 1;
    Run ref;
    call(cd, in.chars(), in.size(), 24 * in.size() + 64, ref);
    _icv_close(cd);

    const size_t written = room - outlen, consumed = in.size() - inlen;
    check(written <= ref.out.size() &&
          (written == 0 || memcmp(out.data(), ref.out.data(), written) == 0));
    if (result != static_cast<size_t>(-1)) {
        check(written == ref.out.size() && consumed == ref.consumed && result == ref.result);
    } else if (error == E2BIG) {
        check(consumed <= ref.consumed);
    } else {
        check(error == ref.error && written == ref.out.size() && consumed == ref.consumed);
    }
    return 0;
}
