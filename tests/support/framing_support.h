// Helpers shared by the tests of the framings (bytes of a Japanese form into 32-bit units):
// one guarded framing call through a given kernel, a table of framing cases checked on every
// kernel this processor runs, random bytes, and the seed text in a given encoding.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec_support.h"
#include "kernels/kernels.h"

namespace icvtest {

// What one framing call stored: its result, the units it wrote, and whether the guard units
// past the room were left alone.
struct Framed {
    icvhost::FrameResult r{};
    std::vector<uint32_t> units;
    bool guards_intact = true;
};

constexpr uint32_t guard_unit = 0xA5A5A5A5;
constexpr size_t framing_guard_units = 8;

// One call of `frame_with(kernel, in, len, out, room)` (frame_sjis_with, frame_euc_with) with
// `room` units of output followed by guard units. The input is copied to a buffer of its own
// exact size, so that AddressSanitizer sees any read past it.
template <class FrameWith>
Framed frame_guarded(FrameWith frame_with, icvhost::Kernel kernel, const uint8_t *in, size_t len,
                     size_t room) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
    std::copy(in, in + len, exact.get());
    std::vector<uint32_t> buffer(room + framing_guard_units, guard_unit);
    Framed f;
    f.r = frame_with(kernel, exact.get(), len, buffer.data(), room);
    f.units.assign(buffer.begin(), buffer.begin() + static_cast<long>(f.r.written));
    for (size_t i = room; i < buffer.size(); ++i)
        f.guards_intact = f.guards_intact && buffer[i] == guard_unit;
    return f;
}

// One case of a framing table: the input, the units it gives and how many bytes are taken.
struct FramingCase {
    const char *name;
    Bytes in;
    std::vector<uint32_t> units;
    size_t read;
};

// Every case through every kernel this processor runs, with room for one unit more than the
// input could give: `frame(kernel, in, len, room)` returns a Framed.
template <class Frame, size_t N>
void expect_framing_cases(Frame frame, const FramingCase (&cases)[N]) {
    for (icvhost::Kernel k : runnable_kernels()) {
        for (const FramingCase &c : cases) {
            SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + ": " + c.name);
            const Framed f = frame(k, c.in.data(), c.in.size(), c.in.size() + 1);
            EXPECT_EQ(f.r.read, c.read);
            EXPECT_EQ(f.units, c.units);
            EXPECT_TRUE(f.guards_intact);
        }
    }
}

// `n` random bytes.
inline Bytes random_bytes(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (auto &c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

// The project's seed text in `encoding` (as glibc iconv names it), repeated to `n` bytes or
// more; the test fails where glibc cannot convert it.
inline Bytes seed_text_in(const char *encoding, size_t n) {
    const IconvResult r = iconv_convert("UTF-8", encoding, seed_text_utf8());
    EXPECT_TRUE(r.ok && !r.out.empty());
    Bytes b;
    while (b.size() < n && !r.out.empty())
        b.insert(b.end(), r.out.begin(), r.out.end());
    return b;
}

}  // namespace icvtest
