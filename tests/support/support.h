// Helpers shared by the tests: byte builders, the units the tests name, one guarded-output
// runner for every call that writes output (guard bytes show whether anything was stored
// past the room given), and one-call and resumed conversions through the module's C ABI.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "every_kernel.h"
#include "hex.h"
#include "icv.h"

#ifdef ICV_NO_FAST_PATH_MODULE_PATH
#include <gtest/gtest.h>
#endif

namespace icvtest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 32;
constexpr size_t failed = static_cast<size_t>(-1);

// The PCK unit of a double-byte Shift_JIS code (lead bytes 0x81-0x9F and 0xE0-0xFC).
constexpr uint32_t unit_of(uint32_t code) { return code <= 0x9FFC ? code - 0x8040 : code - 0xC083; }

// Units the tests use by name.
constexpr uint32_t gap_unit = unit_of(0xEB40);          // lead byte 0xEB: valid, no characters
constexpr uint32_t gap_last_unit = unit_of(0xECFC);     // the last GAP code
constexpr uint32_t illegal_ibm_unit = unit_of(0xEEED);  // NEC-selected code without an IBM twin
constexpr uint32_t illegal_ibm_last_unit = unit_of(0xFC4C);  // past the last IBM extension
constexpr uint32_t empty_cell_unit = unit_of(0x8540);   // JIS 9-1, a cell without a character
constexpr uint32_t ibm_twin_unit = unit_of(0xFA54);     // an IBM code that repeats JIS 2-44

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

// What one call stored in an output room of its own, followed by guard bytes.
struct Output {
    ssize_t result = 0;   // the call's result; (size_t)-1 reads -1
    int error = 0;        // errno after the call (cleared before it)
    Bytes out;            // committed: from the start of the room to the output position
    Bytes stored;         // the whole room, bytes stored past the output position included
    bool intact = true;   // guard bytes untouched, and the output position moved by exactly
                          // what the output count lost, within the room
};

// Calls f(&output position, &output count) with `room` bytes of output.
template <class F>
Output guarded_output(size_t room, F f) {
    Bytes buffer(room + guard_bytes, guard);
    char *const start = reinterpret_cast<char *>(buffer.data());
    char *op = start;
    size_t ol = room;
    errno = 0;
    Output o;
    o.result = static_cast<ssize_t>(f(&op, &ol));
    o.error = errno;
    const size_t written = ol <= room ? room - ol : 0;
    o.intact = ol <= room && op == start + written;
    o.out.assign(buffer.begin(), buffer.begin() + static_cast<long>(written));
    o.stored.assign(buffer.begin(), buffer.begin() + static_cast<long>(room));
    for (size_t i = room; i < buffer.size(); ++i)
        o.intact = o.intact && buffer[i] == guard;
    return o;
}

// The entry points of a build of the module: the one linked in, or a build loaded beside it
// (the reference that converts one character at a time, or one that forces a kernel).
struct ModuleBuild {
    icv_state *(*open_attr)(int, void *) = _icv_open_attr;
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *) = _icv_iconv;
    void (*close)(icv_state *) = _icv_close;
};

// One _icv_iconv call of `build` on input [begin, begin + len) with `room` bytes of output.
// Appends the committed output to run.out.
inline void call(const ModuleBuild &build, icv_state *cd, const uint8_t *begin, size_t len,
                 size_t room, Conversion &run) {
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(begin));
    size_t inleft = len;
    const Output o = guarded_output(room, [&](char **op, size_t *ol) {
        return build.iconv(cd, &in, &inleft, op, ol);
    });
    run.result = static_cast<size_t>(o.result);
    run.error = run.result == failed ? o.error : 0;
    run.out.insert(run.out.end(), o.out.begin(), o.out.end());
    run.consumed += len - inleft;
    // The input cursors must agree with each other too.
    if (!o.intact || inleft > len || reinterpret_cast<uint8_t *>(in) != begin + (len - inleft))
        run.guards_intact = false;
    run.count = cd->nonid_count;
}

inline void call(icv_state *cd, const uint8_t *begin, size_t len, size_t room, Conversion &run) {
    call(ModuleBuild{}, cd, begin, len, room, run);
}

#ifdef ICV_NO_FAST_PATH_MODULE_PATH
// A build of the module loaded beside the one linked in, by path.
struct LoadedBuild {
    explicit LoadedBuild(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr)
            return;
        entry.open_attr = reinterpret_cast<icv_state *(*)(int, void *)>(
            dlsym(handle, "_icv_open_attr"));
        entry.iconv = reinterpret_cast<size_t (*)(icv_state *, char **, size_t *, char **,
                                                  size_t *)>(dlsym(handle, "_icv_iconv"));
        entry.close = reinterpret_cast<void (*)(icv_state *)>(dlsym(handle, "_icv_close"));
    }
    ~LoadedBuild() {
        if (handle)
            dlclose(handle);
    }
    LoadedBuild(const LoadedBuild &) = delete;
    LoadedBuild &operator=(const LoadedBuild &) = delete;
    void *handle;
    ModuleBuild entry;
};

// The kernels of the fast path, each through the build that forces it, and the module
// linked in, whose kernel the resolver chooses. A kernel runs only where the processor has
// its extensions; its build elsewhere gives way to the scalar kernel.
struct Kernel {
    const char *name, *path;
    bool runs_here;
};

inline std::vector<Kernel> kernels() {
    std::vector<Kernel> ks = {{"linked", nullptr, true}};
    for (Isa isa : every_isa) {
        const char *path = isa == Isa::scalar ? ICV_SCALAR_MODULE_PATH
                           : isa == Isa::avx2 ? ICV_AVX2_MODULE_PATH
                                              : ICV_AVX512_MODULE_PATH;
        ks.push_back({isa_name(isa), path, module_kernel_runs(isa)});
    }
    return ks;
}

inline void PrintTo(const Kernel &k, std::ostream *os) { *os << k.name; }

inline std::string kernel_name(const testing::TestParamInfo<Kernel> &info) {
    return info.param.name;
}

// A test run for each kernel: `subject` is the kernel's build, `reference` the build that
// converts one character at a time. Skipped where the processor lacks the kernel.
class KernelTest : public testing::TestWithParam<Kernel> {
  protected:
    void SetUp() override {
        if (!GetParam().runs_here)
            GTEST_SKIP() << "this processor lacks the " << GetParam().name << " kernel";
        ASSERT_NE(reference.handle, nullptr) << dlerror();
        if (GetParam().path) {
            loaded = std::make_unique<LoadedBuild>(GetParam().path);
            ASSERT_NE(loaded->handle, nullptr) << dlerror();
            subject = loaded->entry;
        }
    }
    LoadedBuild reference{ICV_NO_FAST_PATH_MODULE_PATH};
    std::unique_ptr<LoadedBuild> loaded;
    ModuleBuild subject;
};
#endif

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
