// Helpers shared by the tests: byte builders, one-call and resumed conversions through the
// module's C ABI, and guard bytes that show whether anything was stored past the room given.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "icv.h"

namespace icvtest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 32;
constexpr size_t failed = static_cast<size_t>(-1);

// PCK wide characters: 32-bit units, low byte first.
inline Bytes units(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Appends one PCK unit, low byte first.
inline void append_unit(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// UTF-32BE code units.
inline Bytes be32(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        for (int i = 3; i >= 0; --i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The UTF-32BE form of a hexadecimal replacement text such as "IL--A5".
inline Bytes hex_utf32(const char *text) {
    Bytes b;
    for (const char *p = text; *p; ++p)
        b = b + be32({static_cast<uint8_t>(*p)});
    return b;
}

// The PCK wide-character form of a text, one unit per character.
inline Bytes wide_text(const char *text) {
    Bytes b;
    for (const char *p = text; *p; ++p)
        b = b + units({static_cast<uint8_t>(*p)});
    return b;
}

inline std::string hex(const Bytes &b) {
    std::string s;
    char buf[4];
    for (uint8_t c : b) {
        snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

// What one or more conversion calls did.
struct Conversion {
    size_t result = 0;  // of the last call
    int error = 0;      // errno after a failed last call
    Bytes out;          // committed output
    size_t consumed = 0;
    uint64_t count = 0;  // nonid_count afterwards
    bool guards_intact = true;
};

// An open handle that closes itself.
struct Handle {
    icv_state *cd;
    explicit Handle(int flags = 0) : cd(_icv_open_attr(flags, nullptr)) {}
    ~Handle() { _icv_close(cd); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

// One _icv_iconv call on input [begin, begin + len) with `room` bytes of output, followed by
// guard bytes that must come back untouched. Appends the committed output to run.out.
inline void call(icv_state *cd, const uint8_t *begin, size_t len, size_t room, Conversion &run) {
    Bytes buffer(room + guard_bytes, guard);
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(begin));
    size_t inleft = len;
    char *out = reinterpret_cast<char *>(buffer.data());
    size_t outleft = room;
    errno = 0;
    run.result = _icv_iconv(cd, &in, &inleft, &out, &outleft);
    run.error = run.result == failed ? errno : 0;
    const size_t written = room - outleft;
    run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
    run.consumed += len - inleft;
    // The cursors must agree with each other: the position moved by what the count lost.
    if (reinterpret_cast<uint8_t *>(in) != begin + (len - inleft) ||
        reinterpret_cast<uint8_t *>(out) != buffer.data() + written)
        run.guards_intact = false;
    for (size_t i = room; i < buffer.size(); ++i)
        if (buffer[i] != guard)
            run.guards_intact = false;
    run.count = cd->nonid_count;
}

// The whole input in one call with ample room.
inline Conversion convert_whole(int flags, const Bytes &in, size_t room = 0) {
    Handle h(flags);
    Conversion run;
    call(h.cd, in.data(), in.size(), room ? room : in.size() * 40 + 64, run);
    return run;
}

// The input handed over four bytes at a time (the tail as it is), on one handle, stopping
// at the first failure.
inline Conversion convert_units(int flags, const Bytes &in) {
    Handle h(flags);
    Conversion run;
    for (size_t at = 0; at < in.size();) {
        const size_t len = in.size() - at < 4 ? in.size() - at : 4;
        const size_t before = run.consumed;
        call(h.cd, in.data() + at, len, len * 40 + 64, run);
        if (run.result == failed)
            break;
        at += run.consumed - before;
        if (run.consumed == before)
            break;  // a string-mode stop
    }
    return run;
}

// One call with `room` bytes of output; if it fails with E2BIG, the rest of the input is
// converted with ample room on the same handle, as a caller that flushes would.
inline Conversion convert_resumed(int flags, const Bytes &in, size_t room, Conversion *first = nullptr) {
    Handle h(flags);
    Conversion run;
    call(h.cd, in.data(), in.size(), room, run);
    if (first)
        *first = run;
    if (run.result == failed && run.error == E2BIG)
        call(h.cd, in.data() + run.consumed, in.size() - run.consumed,
             (in.size() - run.consumed) * 40 + 64, run);
    return run;
}

}  // namespace icvtest
