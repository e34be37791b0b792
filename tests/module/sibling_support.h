// Loading the family's sibling converters by path, and calling one through its entry points:
// every converter exports the same names, so each is opened on its own with dlopen.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icv.h"

namespace sibling {

using Bytes = std::vector<uint8_t>;
constexpr size_t failed = static_cast<size_t>(-1);
constexpr uint8_t guard = 0xA5;

struct Converter {
    explicit Converter(const char *path) : lib(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (lib == nullptr)
            return;
        open_attr = reinterpret_cast<icv_state *(*)(int, void *)>(dlsym(lib, "_icv_open_attr"));
        iconv = reinterpret_cast<size_t (*)(icv_state *, char **, size_t *, char **, size_t *)>(
            dlsym(lib, "_icv_iconv"));
        close = reinterpret_cast<void (*)(icv_state *)>(dlsym(lib, "_icv_close"));
        iconvstr = reinterpret_cast<size_t (*)(char *, size_t *, char *, size_t *, int)>(
            dlsym(lib, "_icv_iconvstr"));
    }
    ~Converter() {
        if (lib)
            dlclose(lib);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    template <class T>
    T symbol(const char *name) const {
        return reinterpret_cast<T>(dlsym(lib, name));
    }
    void *lib;
    icv_state *(*open_attr)(int, void *) = nullptr;
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *) = nullptr;
    void (*close)(icv_state *) = nullptr;
    size_t (*iconvstr)(char *, size_t *, char *, size_t *, int) = nullptr;
};

// What a run of calls did: committed output, input consumed, the last result and errno.
struct Outcome {
    size_t result = 0;
    int error = 0;
    Bytes out;
    size_t consumed = 0;
    uint64_t count = 0;
    bool intact = true;  // nothing stored past the room, cursors consistent
};

// An open handle of one converter that closes itself.
struct Session {
    Session(const Converter &c, int flags) : conv(c), cd(c.open_attr(flags, nullptr)) {}
    ~Session() { conv.close(cd); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // One call on [in, in + len) with `room` bytes of output followed by guard bytes.
    void call(const uint8_t *in, size_t len, size_t room, Outcome &run) {
        Bytes buffer(room + 16, guard);
        char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in));
        size_t il = len;
        char *op = reinterpret_cast<char *>(buffer.data());
        size_t ol = room;
        errno = 0;
        run.result = conv.iconv(cd, &ip, &il, &op, &ol);
        run.error = run.result == failed ? errno : 0;
        const size_t written = room - ol;
        run.intact = run.intact && ol <= room &&
                     op == reinterpret_cast<char *>(buffer.data()) + written &&
                     ip == reinterpret_cast<const char *>(in) + (len - il);
        for (size_t i = room; i < buffer.size(); ++i)
            run.intact = run.intact && buffer[i] == guard;
        run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
        run.consumed += len - il;
        run.count = cd->nonid_count;
    }
    // The closing call (null input) with `room` bytes of output.
    void flush(size_t room, Outcome &run) {
        Bytes buffer(room + 16, guard);
        char *op = reinterpret_cast<char *>(buffer.data());
        size_t ol = room;
        errno = 0;
        run.result = conv.iconv(cd, nullptr, nullptr, &op, &ol);
        run.error = run.result == failed ? errno : 0;
        const size_t written = room - ol;
        for (size_t i = room; i < buffer.size(); ++i)
            run.intact = run.intact && buffer[i] == guard;
        run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
    }
    const Converter &conv;
    icv_state *cd;
};

// The whole input in one call with ample room, then (when `close` is set) the closing call.
inline Outcome convert(const Converter &c, const Bytes &in, int flags = 0, bool close = true) {
    Session s(c, flags);
    Outcome run;
    s.call(in.data(), in.size(), in.size() * 48 + 64, run);
    if (close && run.result != failed) {
        const size_t result = run.result;
        s.flush(16, run);
        if (run.result != failed)
            run.result = result;
    }
    return run;
}

inline Bytes be32(const std::vector<uint32_t> &values) {
    Bytes b;
    for (uint32_t v : values)
        for (int i = 3; i >= 0; --i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

inline Bytes le32(const std::vector<uint32_t> &values) {
    Bytes b;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each character of a text as a UTF-32BE or a little-endian wide unit.
inline Bytes text_be32(const std::string &s) {
    Bytes b;
    for (unsigned char c : s)
        b = b + be32({c});
    return b;
}
inline Bytes text_le32(const std::string &s) {
    Bytes b;
    for (unsigned char c : s)
        b = b + le32({c});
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

// One case of a table: the input in one call (and the closing call when `close` is set),
// with what the call must give.
struct Case {
    const char *name;
    int flags;
    Bytes in;
    size_t result;  // failed, or the count of non-identical conversions
    int error;
    Bytes out;
    size_t consumed;
};
inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
inline std::string case_name(const testing::TestParamInfo<Case> &param) {
    return param.param.name;
}

inline void expect_case(const Converter &conv, const Case &c, bool close) {
    const Outcome run = convert(conv, c.in, c.flags, close);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(hex(run.out), hex(c.out));
    EXPECT_EQ(run.consumed, c.consumed);
    EXPECT_TRUE(run.intact);
}

}  // namespace sibling
