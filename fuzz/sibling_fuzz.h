// The family's sibling converters as the fuzzers drive them: each opened by path (they export
// the same names), called with output rooms that end at an inaccessible page, whole or in
// windows, and checked for consistent cursors at every call.
#pragma once

#include <dlfcn.h>

#include "fuzz_support.h"

namespace icvfuzz {

struct Loaded {
    explicit Loaded(const char *path) : lib(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        check(lib != nullptr);
        open_attr = reinterpret_cast<icv_state *(*)(int, void *)>(dlsym(lib, "_icv_open_attr"));
        iconv = reinterpret_cast<size_t (*)(icv_state *, char **, size_t *, char **, size_t *)>(
            dlsym(lib, "_icv_iconv"));
        close = reinterpret_cast<void (*)(icv_state *)>(dlsym(lib, "_icv_close"));
        check(open_attr && iconv && close);
    }
    void *lib;
    icv_state *(*open_attr)(int, void *);
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *);
    void (*close)(icv_state *);
};

// One call; a failure must leave every cursor where it was.
inline void call(const Loaded &m, icv_state *cd, char *in, size_t len, size_t room, Run &run) {
    ReusedGuard<0> out(room);
    char *ip = in, *op = out.chars();
    size_t il = len, ol = room;
    errno = 0;
    run.result = m.iconv(cd, &ip, &il, &op, &ol);
    run.error = run.result == static_cast<size_t>(-1) ? errno : 0;
    check(ip == in + (len - il) && il <= len);
    check(op == out.chars() + (room - ol) && ol <= room);
    if (run.result == static_cast<size_t>(-1))
        check(run.error == EILSEQ || run.error == EINVAL || run.error == E2BIG);
    run.out.insert(run.out.end(), out.data(), out.data() + (room - ol));
    run.consumed += len - il;
    run.count = cd->nonid_count;
}

// The closing call with ample room.
inline void flush(const Loaded &m, icv_state *cd, Run &run) {
    ReusedGuard<0> out(16);
    char *op = out.chars();
    size_t ol = 16;
    check(m.iconv(cd, nullptr, nullptr, &op, &ol) == 0);
    run.out.insert(run.out.end(), out.data(), out.data() + (16 - ol));
}

// The whole input in one call with ample room, then the closing call.
inline Run whole(const Loaded &m, int flags, const Bytes &in) {
    icv_state *cd = m.open_attr(flags, nullptr);
    Run run;
    Bytes copy = in;
    // Up to four hexadecimal texts of 24 bytes for an input byte (the echo and its own).
    call(m, cd, reinterpret_cast<char *>(copy.data()), copy.size(), copy.size() * 128 + 64, run);
    if (run.result != static_cast<size_t>(-1))
        flush(m, cd, run);
    m.close(cd);
    return run;
}

// The same input in windows whose ends come from `edges`, each output room `room` or more:
// an EINVAL at a window's end or an E2BIG is repeated with the next window or more room, as
// a stream does. Other failures end the run.
inline Run stepped(const Loaded &m, int flags, const Bytes &in, const uint8_t *edges,
                   size_t n_edges, size_t room) {
    icv_state *cd = m.open_attr(flags, nullptr);
    Run run;
    Bytes copy = in;
    size_t at = 0, e = 0, more = 0;
    while (at < copy.size()) {
        size_t end = copy.size();
        if (e < n_edges)
            end = at + 1 + edges[e++] % 16;
        if (end > copy.size())
            end = copy.size();
        call(m, cd, reinterpret_cast<char *>(copy.data()) + at, end - at, room + more, run);
        at = run.consumed;
        if (run.result == static_cast<size_t>(-1)) {
            if (run.error == E2BIG)
                more += 8;
            else if (!(run.error == EINVAL && end < copy.size()))
                break;
        }
    }
    if (run.result != static_cast<size_t>(-1))
        flush(m, cd, run);
    m.close(cd);
    return run;
}

}  // namespace icvfuzz
