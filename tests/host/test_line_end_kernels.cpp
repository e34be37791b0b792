// The line-end kernels, each against a reference that works on whole characters: texts dense
// with CR, LF and characters whose bytes hold 0x0D or 0x0A, in every unit shape, at every
// length (so that the blocks end at every position, and a part of a unit ends some) and at
// every alignment, and long texts of short lines. Input and output have exactly the size the
// contract gives, so that a read or a store outside them shows under the address sanitizer.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "every_kernel.h"
#include "kernels/line_ends.h"

using icvhost::Kernel;
using icvhost::LineEndForm;

namespace {

// Every kernel this processor runs, from the one list of kernels.
std::vector<Kernel> runnable_kernels() {
    std::vector<Kernel> ks;
    for (icvtest::Isa isa : icvtest::every_isa) {
        const Kernel k = isa == icvtest::Isa::scalar ? Kernel::scalar
                         : isa == icvtest::Isa::avx2 ? Kernel::avx2
                                                     : Kernel::avx512;
        if (icvhost::kernel_supported(k))
            ks.push_back(k);
    }
    return ks;
}

struct Shape {
    size_t width, low;
    const char *name;
};
constexpr Shape shapes[] = {{1, 0, "UTF-8"},    {2, 0, "UTF-16LE"}, {2, 1, "UTF-16BE"},
                            {4, 0, "UTF-32LE"}, {4, 3, "UTF-32BE"}};
constexpr LineEndForm ends[] = {LineEndForm::lf, LineEndForm::crlf, LineEndForm::cr};

std::string bytes_of(const Shape &s, const std::vector<uint32_t> &units) {
    std::string out;
    for (uint32_t u : units)
        for (size_t k = 0; k < s.width; ++k) {
            const size_t shift = 8 * (s.low == 0 ? k : s.width - 1 - k);
            out += static_cast<char>(u >> shift & 0xFF);
        }
    return out;
}

// The line ends of `units` rewritten one unit at a time, then `tail` as it is.
std::string reference(const Shape &s, LineEndForm end, const std::vector<uint32_t> &units,
                      const std::string &tail) {
    const std::vector<uint32_t> nl = end == LineEndForm::lf   ? std::vector<uint32_t>{'\n'}
                                     : end == LineEndForm::cr ? std::vector<uint32_t>{'\r'}
                                                              : std::vector<uint32_t>{'\r', '\n'};
    std::vector<uint32_t> out;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] == '\r') {
            out.insert(out.end(), nl.begin(), nl.end());
            if (i + 1 < units.size() && units[i + 1] == '\n')
                ++i;
        } else if (units[i] == '\n') {
            out.insert(out.end(), nl.begin(), nl.end());
        } else {
            out.push_back(units[i]);
        }
    }
    return bytes_of(s, out) + tail;
}

std::string run(Kernel k, const Shape &s, LineEndForm end, const char *in, size_t n) {
    std::vector<char> out(2 * n + 1);  // one byte more than the room given, never to change
    out[2 * n] = '\x5A';
    const size_t got =
        icvhost::rewrite_line_ends_with(k, end, s.width, s.low, in, n, out.data());
    EXPECT_LE(got, 2 * n);
    EXPECT_EQ(out[2 * n], '\x5A') << "stored past the room";
    return std::string(out.data(), std::min(got, 2 * n));
}

// Units at random from CR, LF and characters that hold their bytes, `dense` of 8 of them
// line ends.
std::vector<uint32_t> random_units(const Shape &s, size_t count, unsigned dense, uint32_t seed) {
    const uint32_t others_wide[] = {'a', 0x0D0A, 0x0A0D, 0x0A00, 0x0D00, 0x000A0D00, 0x300D,
                                    0x3042};
    const uint32_t others_byte[] = {'a', 'b', 0xE3, 0x81, 0x82, ' ', 0x0B, 0x0C};
    std::vector<uint32_t> units;
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1103515245 + 12345;
        const unsigned r = seed >> 16;
        uint32_t u = r % 8 < dense ? (r >> 3 & 1 ? '\r' : '\n')
                     : s.width == 1 ? others_byte[(r >> 4) % 8]
                                    : others_wide[(r >> 4) % 8];
        if (s.width == 2)
            u &= 0xFFFF;
        units.push_back(u);
    }
    return units;
}

// Each prefix of a dense text: whole units then the bytes of a part of one.
TEST(LineEndKernels, EveryLengthAndAlignmentMatchesTheReference) {
    for (Kernel k : runnable_kernels()) {
        for (const Shape &s : shapes) {
            for (LineEndForm end : ends) {
                SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + " " + s.name + " end " +
                             std::to_string(static_cast<int>(end)));
                const std::vector<uint32_t> units = random_units(s, 400 / s.width, 3, 7);
                const std::string text = bytes_of(s, units);
                for (size_t n = 0; n <= text.size(); ++n) {
                    const std::vector<uint32_t> whole(units.begin(),
                                                      units.begin() + n / s.width);
                    const std::string want =
                        reference(s, end, whole, text.substr(n / s.width * s.width, n % s.width));
                    const std::vector<char> in(text.begin(), text.begin() + n);
                    ASSERT_EQ(run(k, s, end, in.data(), n), want) << "length " << n;
                }
                const std::string want = reference(s, end, units, "");
                std::vector<char> padded(64 + text.size());
                for (size_t at = 1; at < 64; ++at) {
                    std::fill(padded.begin(), padded.end(), '\r');
                    memcpy(padded.data() + at, text.data(), text.size());
                    ASSERT_EQ(run(k, s, end, padded.data() + at, text.size()), want)
                        << "alignment " << at;
                }
            }
        }
    }
}

// Many short lines and runs of line ends, as in manual pages, and texts with none.
TEST(LineEndKernels, LongTextsMatchTheReference) {
    for (Kernel k : runnable_kernels()) {
        for (const Shape &s : shapes) {
            for (unsigned dense : {0u, 1u, 8u}) {
                const std::vector<uint32_t> units = random_units(s, 20000, dense, 99 + dense);
                const std::string text = bytes_of(s, units);
                for (LineEndForm end : ends)
                    EXPECT_TRUE(run(k, s, end, text.data(), text.size()) ==
                                reference(s, end, units, ""))
                        << icvhost::kernel_name(k) << " " << s.name << " end "
                        << static_cast<int>(end) << " density " << dense;
            }
        }
    }
}

}  // namespace
