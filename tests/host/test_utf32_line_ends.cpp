// UTF-32 output with its line ends rewritten in the same pass that turns the module's
// UTF-32BE into UTF-32LE: every kernel against the scalar rewriting of the turned units, on
// texts dense with CR, LF and characters whose bytes hold 0x0D or 0x0A, at every length (a
// part of a unit ending some) and alignment, in buffers of exactly the contract's size; a
// unit that is no scalar value, wherever it stands, is found by every kernel; and the output
// stage stops at one as it does without line ends.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "every_kernel.h"
#include "kernels/line_ends.h"
#include "output_stage.h"

using icvhost::Kernel;
using icvhost::LineEndForm;

namespace {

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

constexpr LineEndForm ends[] = {LineEndForm::lf, LineEndForm::crlf, LineEndForm::cr};

std::string be_units(const std::vector<uint32_t> &units) {
    std::string s;
    for (uint32_t u : units)
        for (int k = 3; k >= 0; --k)
            s += static_cast<char>(u >> 8 * k & 0xFF);
    return s;
}

// The units' bytes turned round, then rewritten by the scalar reference of little-endian
// UTF-32.
std::string expected(LineEndForm end, const std::string &be) {
    std::string le = be;
    for (size_t i = 0; i + 4 <= le.size(); i += 4)
        std::swap(le[i], le[i + 3]), std::swap(le[i + 1], le[i + 2]);
    std::string out(2 * le.size() + 1, '\0');
    out.resize(icvhost::rewrite_line_ends_with(Kernel::scalar, end, 4, 0, le.data(), le.size(),
                                               out.data()));
    return out;
}

// Through one kernel, input and output in buffers of exactly their size at `offset` bytes
// into a larger one.
std::string through(Kernel k, LineEndForm end, const std::string &be, size_t offset,
                    bool &scalar_values) {
    std::vector<char> in(offset + be.size()), out(2 * be.size());
    if (!be.empty())
        memcpy(in.data() + offset, be.data(), be.size());
    scalar_values = false;
    const size_t n = icvhost::utf32le_line_ends_with(k, end, in.data() + offset, be.size(),
                                                     out.data(), scalar_values);
    return std::string(out.data(), n);
}

// CR, LF and neighbours whose bytes hold 0x0D and 0x0A, dense, with runs of plain text.
std::vector<uint32_t> dense_text(std::mt19937 &rng, size_t count) {
    const uint32_t pool[] = {'\r', '\n', '\r', '\n', 'a', 0x0D0A, 0x0A0D, 0x0D00, 0x0A00, 0x3042,
                             0x10FFFF, 0xE000, 0x1F600, 0x0D, 0x0A};
    std::vector<uint32_t> t(count);
    for (uint32_t &u : t)
        u = pool[rng() % (sizeof pool / sizeof pool[0])];
    return t;
}

TEST(Utf32LineEnds, EveryKernelAsTheReferenceAtEveryLength) {
    std::mt19937 rng(19);
    for (Kernel k : runnable_kernels())
        for (LineEndForm end : ends)
            for (size_t units = 0; units < 90; ++units)
                for (size_t cut = 0; cut < 4; ++cut) {
                    const std::string text = be_units(dense_text(rng, units));
                    const std::string be = text + std::string(cut, '\0');
                    const size_t offset = (units + cut) % 7;
                    bool fine = false;
                    const std::string got = through(k, end, be, offset, fine);
                    EXPECT_EQ(fine, cut == 0) << static_cast<int>(k) << " " << units;
                    if (cut == 0) {
                        EXPECT_EQ(got, expected(end, be))
                            << "kernel " << static_cast<int>(k) << ", end "
                            << static_cast<int>(end) << ", " << units << " units";
                    }
                }
}

// Text of short lines, as manual pages are, long enough for many blocks of every kernel.
TEST(Utf32LineEnds, LongTextOfShortLines) {
    std::mt19937 rng(7);
    std::vector<uint32_t> units;
    while (units.size() < 20000) {
        const size_t line = rng() % 40;
        for (size_t i = 0; i < line; ++i)
            units.push_back(rng() % 3 == 0 ? 0x3042 + rng() % 80 : 'a' + rng() % 26);
        const unsigned kind = rng() % 4;
        if (kind != 1)
            units.push_back('\r');
        if (kind != 2)
            units.push_back('\n');
    }
    const std::string be = be_units(units);
    for (Kernel k : runnable_kernels())
        for (LineEndForm end : ends) {
            bool fine = false;
            EXPECT_EQ(through(k, end, be, 0, fine), expected(end, be)) << static_cast<int>(k);
            EXPECT_TRUE(fine);
        }
}

TEST(Utf32LineEnds, NoScalarValueFoundWhereverItStands) {
    std::mt19937 rng(3);
    for (Kernel k : runnable_kernels())
        for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu, 0x80000000u})
            for (size_t at = 0; at < 70; ++at) {
                std::vector<uint32_t> units = dense_text(rng, 70);
                units[at] = bad;
                bool fine = true;
                through(k, LineEndForm::crlf, be_units(units), 0, fine);
                EXPECT_FALSE(fine) << static_cast<int>(k) << " " << std::hex << bad << " at "
                                   << at;
            }
}

class Collect final : public icvhost::Sink {
  public:
    bool write(const char *data, size_t size) override {
        out.append(data, size);
        return true;
    }
    std::string out;
};

// The stage stops at a unit no Unicode form carries, with line ends rewritten as without
// them, and writes nothing from there on.
TEST(Utf32LineEnds, StageStopsAtNoScalarValueAsWithoutLineEnds) {
    for (const icvhost::LineEnd line_end : {icvhost::LineEnd::keep, icvhost::LineEnd::crlf}) {
        Collect sink;
        icvhost::OutputStage stage(icvhost::OutputForm::utf32le, sink, false, line_end);
        const std::string be = be_units({'a', '\n', 0xD800, 'b'});
        ASSERT_EQ(stage.reserve(be.size()), icvhost::OutputStatus::ok);
        icvhost::Area a = stage.utf32_area();
        memcpy(a.at, be.data(), be.size());
        a.at += be.size();
        stage.utf32_commit(a);
        EXPECT_EQ(stage.flush(), icvhost::OutputStatus::unencodable) << static_cast<int>(line_end);
        EXPECT_EQ(sink.out.find('b'), std::string::npos);
    }
}

}  // namespace
