// Every kernel of the bulk fast path against the same module built to convert one character
// at a time: on random inputs, behaviour bits, handle states and output rooms, both give the
// same result, errno, cursors, count, byte-order mark state and committed bytes, and neither
// stores a byte past the room. Each kernel is reached through a build that forces it, so
// the scalar kernel and the AVX2 kernel stay checked on a processor with AVX-512.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support.h"

using namespace icvtest;

namespace {

// A random mixture: runs of ASCII, katakana and kanji, long enough to fill whole vector
// blocks, and now and then a unit that needs the careful path (illegal, no character, NUL,
// the start of replacement text, a short tail).
Bytes random_input(std::mt19937 &rng) {
    static const uint32_t specials[] = {0x80,     0x13F,           0x3C7A,           0x80000041,
                                        0x500,    gap_unit,        illegal_ibm_unit, ibm_twin_unit,
                                        0,        'I',             'N',              empty_cell_unit,
                                        0x3C79,   0x3C7B};
    Bytes in;
    const int runs = 1 + static_cast<int>(rng() % 12);
    for (int r = 0; r < runs; ++r) {
        const int kind = static_cast<int>(rng() % 6);
        const int len = static_cast<int>(rng() % 80);
        for (int i = 0; i < len; ++i) {
            uint32_t u;
            switch (kind) {
            case 0: u = 0x20 + rng() % 0x5F; break;
            case 1: u = 0xA1 + rng() % 63; break;
            case 2: u = 0x100 + rng() % (0x3C7A - 0x100); break;
            case 3: u = specials[rng() % std::size(specials)]; break;
            default: u = static_cast<uint32_t>(rng()); break;
            }
            append_unit(in, u);
        }
        if (kind == 4) {
            const char *texts[] = {"IL--41", "NI--FF", "IL--4a", "NI--"};
            in = in + wide_text(texts[rng() % 4]);
        }
    }
    if (rng() % 5 == 0)
        in.resize(in.size() + 1 + rng() % 3, 0x41);
    return in;
}

class EveryKernel : public KernelTest {};

// One call of `build` on a new handle with the given flags and output state.
struct Outcome {
    Conversion run;
    int32_t bom_written;
};

Outcome convert_once(const ModuleBuild &build, int flags, int state, const Bytes &in,
                     size_t room, size_t out_offset = 0) {
    icv_state *cd = build.open_attr(flags, nullptr);
    cd->string_mode = state == 1;
    cd->bom_written = state != 2;
    cd->little_endian = state == 3;
    Outcome o;
    // An offset moves the output position off the room's alignment.
    if (out_offset == 0) {
        call(build, cd, in.data(), in.size(), room, o.run);
    } else {
        char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
        size_t il = in.size();
        const Output out = guarded_output(room + out_offset, [&](char **op, size_t *ol) {
            *op += out_offset;
            *ol -= out_offset;
            const size_t r = build.iconv(cd, &ip, &il, op, ol);
            return r;
        });
        o.run.result = static_cast<size_t>(out.result);
        o.run.error = o.run.result == failed ? out.error : 0;
        o.run.out.assign(out.out.begin() + static_cast<long>(out_offset), out.out.end());
        o.run.consumed = in.size() - il;
        o.run.guards_intact = out.intact;
        o.run.count = cd->nonid_count;
    }
    o.bom_written = cd->bom_written;
    build.close(cd);
    return o;
}

void expect_same(const Outcome &a, const Outcome &b) {
    ASSERT_EQ(a.run.result, b.run.result);
    ASSERT_EQ(a.run.error, b.run.error);
    ASSERT_EQ(a.run.consumed, b.run.consumed);
    ASSERT_EQ(a.run.count, b.run.count);
    ASSERT_EQ(a.bom_written, b.bom_written);
    ASSERT_TRUE(a.run.guards_intact);
    ASSERT_EQ(a.run.out.size(), b.run.out.size());
    const auto differ = std::mismatch(a.run.out.begin(), a.run.out.end(), b.run.out.begin());
    ASSERT_TRUE(differ.first == a.run.out.end())
        << "output differs from byte " << differ.first - a.run.out.begin();
}

TEST_P(EveryKernel, SameResultsAsCharacterAtATime) {
    const int flag_choices[] = {0,
                                ICV_ILLEGAL_DISCARD,
                                ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX,
                                ICV_REPLACE_INVALID,
                                ICV_NON_IDENTICAL_DISCARD,
                                ICV_ILLEGAL_RESTORE_HEX | ICV_ILLEGAL_DISCARD,
                                ICV_NON_IDENTICAL_RESTORE_HEX | ICV_REPLACE_INVALID,
                                ICV_IGNORE_NULL,
                                ICV_IGNORE_NULL | ICV_ILLEGAL_RESTORE_HEX};
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        const Bytes in = random_input(rng);
        const int flags = flag_choices[rng() % std::size(flag_choices)];
        const size_t room = rng() % 3 == 0 ? rng() % 64 : in.size() * 30 + 16;
        const int state = static_cast<int>(rng() % 4);  // string mode, mark, byte order
        SCOPED_TRACE("trial " + std::to_string(trial) + " flags " + std::to_string(flags) +
                     " state " + std::to_string(state));
        expect_same(convert_once(subject, flags, state, in, room),
                    convert_once(reference.entry, flags, state, in, room));
    }
}

// Outputs large enough to be streamed past the caches, at every alignment of the output
// position, with characters that need the careful path near the start, in the middle and at
// the end, and a string-mode stop in one of them.
TEST_P(EveryKernel, LargeStreamedOutputsMatchAtEveryAlignment) {
    std::mt19937 rng(11);
    const size_t units_count = (9u << 20) / 4;
    Bytes in;
    in.reserve(units_count * 4);
    for (size_t i = 0; i < units_count; ++i) {
        uint32_t u = rng() % 2 ? 0x20 + rng() % 0x5F
                               : unit_of((0x89 + rng() % 0x16) << 8 | (0x40 + rng() % 0x3F));
        if (i == 3 || i == units_count / 2 || i == units_count - 5)
            u = gap_unit;  // no character: U+FFFD through the careful path
        append_unit(in, u);
    }
    for (size_t offset : {0u, 4u, 12u, 28u, 60u, 1u}) {
        SCOPED_TRACE("output offset " + std::to_string(offset));
        expect_same(convert_once(subject, 0, 0, in, in.size() + 64, offset),
                    convert_once(reference.entry, 0, 0, in, in.size() + 64, offset));
    }
    // Room for only part of it: E2BIG at the same character.
    const size_t short_room = in.size() - 4 * 1000 - 2;
    expect_same(convert_once(subject, 0, 0, in, short_room, 8),
                convert_once(reference.entry, 0, 0, in, short_room, 8));
    // A NUL far in, in string mode, under a restore bit.
    Bytes with_nul = in;
    memset(with_nul.data() + 4 * (units_count - 1000), 0, 4);
    expect_same(convert_once(subject, ICV_ILLEGAL_RESTORE_HEX, 1, with_nul, in.size() + 64),
                convert_once(reference.entry, ICV_ILLEGAL_RESTORE_HEX, 1, with_nul,
                             in.size() + 64));
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel, testing::ValuesIn(kernels()), kernel_name);

}  // namespace
