// The Shift_JIS framing: a table of cases, every one- and two-byte code against the module's
// reverse mapping and its conversion, and each kernel against the scalar form over random and
// real text at every length and every room near the edges, with guard units past the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

#include "codec_support.h"
#include "framing_support.h"
#include "icv.h"
#include "sjis_framing.h"

namespace {

using icvhost::FrameResult;
using icvhost::Kernel;
using icvtest::Bytes;

using icvtest::Framed;
using Case = icvtest::FramingCase;

// One call through `kernel` with `room` units of output followed by guard units
// (framing_support.h).
Framed frame(Kernel kernel, const uint8_t *in, size_t len, size_t room) {
    return icvtest::frame_guarded(icvhost::frame_sjis_with, kernel, in, len, room);
}

const Case cases[] = {
    {"empty", {}, {}, 0},
    {"ascii and katakana", {0x00, 0x41, 0x7F, 0xA1, 0xDF}, {0x00, 0x41, 0x7F, 0xA1, 0xDF}, 5},
    {"first and last code below the seam", {0x81, 0x40, 0x9F, 0xFC}, {0x100, 0x1FBC}, 4},
    {"first and last code above the seam", {0xE0, 0x40, 0xFC, 0xFC}, {0x1FBD, 0x3C79}, 4},
    {"kanji 889F", {0x88, 0x9F}, {0x85F}, 2},
    {"trail bytes at their edges", {0x81, 0x7E, 0x81, 0x80}, {0x13E, 0x140}, 4},
    {"stops before 80", {0x41, 0x80, 0x41}, {0x41}, 1},
    {"stops before A0", {0xA0}, {}, 0},
    {"stops before FD", {0x41, 0xFD}, {0x41}, 1},
    {"stops before FF", {0xFF, 0x41}, {}, 0},
    {"stops before a lead with trail 7F", {0x41, 0x81, 0x7F}, {0x41}, 1},
    {"stops before a lead with trail FD", {0x81, 0xFD}, {}, 0},
    {"stops before a lead with trail 3F", {0x81, 0x3F}, {}, 0},
    {"stops before a lead with an ASCII control", {0x41, 0xE0, 0x0A}, {0x41}, 1},
    {"stops before a lead that ends the input", {0x41, 0x88}, {0x41}, 1},
    {"trail byte range overlaps lead bytes", {0x81, 0x81, 0x81}, {0x141}, 2},
    {"trail byte in the katakana range", {0x88, 0xA1, 0xA1}, {0x861, 0xA1}, 3},
};

TEST(SjisFraming, Cases) { icvtest::expect_framing_cases(frame, cases); }

// Every one- and two-byte code: framing takes exactly the codes the module's reader accepts,
// gives the unit of the module's reverse mapping, and that unit converts as the published
// mapping listing says.
TEST(SjisFraming, EveryCodeAgreesWithTheModule) {
    std::map<uint32_t, int64_t> listing;  // -1: the module refuses the unit (EILSEQ)
    std::ifstream f(ICV_TEST_DATA_DIR "/pck_to_utf32.txt");
    ASSERT_TRUE(f);
    std::string unit_text, value_text;
    while (f >> unit_text >> value_text)
        listing[static_cast<uint32_t>(std::stoul(unit_text, nullptr, 16))] =
            value_text == "EILSEQ" ? -1 : static_cast<int64_t>(std::stoul(value_text, nullptr, 16));

    icv_state *cd = _icv_open();
    ASSERT_NE(cd, reinterpret_cast<icv_state *>(-1));
    // The module's own reader on one unit: the Shift_JIS code it reads, or -1.
    auto read_unit = [cd](int32_t u) -> int32_t {
        uint8_t wide[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                           static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
        char *ip = reinterpret_cast<char *>(wide), *op = nullptr;
        size_t il = 4, ol = 0;
        uint16_t code = 0;
        return __read_pckwchar(&code, &ip, &il, &op, &ol, cd) == 4 ? code : -1;
    };
    size_t taken = 0;
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        const bool single = code <= 0xFF;
        const uint8_t bytes[2] = {static_cast<uint8_t>(single ? code : code >> 8),
                                  static_cast<uint8_t>(code)};
        // A two-byte code whose first byte is a character of its own is two characters.
        if (!single && frame(Kernel::scalar, bytes, 1, 1).r.read == 1)
            continue;
        const size_t len = single ? 1 : 2;
        const int32_t reverse = __get_pckwchar(single ? 1 : 2, bytes[0], bytes[1]);
        const bool module_reads = reverse >= 0 && read_unit(reverse) == static_cast<int32_t>(code);
        const Framed fr = frame(Kernel::scalar, bytes, len, 1);
        ASSERT_EQ(fr.r.read == len, module_reads) << std::hex << code;
        if (!module_reads) {
            EXPECT_EQ(fr.r.read, 0u) << std::hex << code;
            continue;
        }
        ++taken;
        ASSERT_EQ(fr.units.size(), 1u) << std::hex << code;
        const uint32_t u = fr.units[0];
        EXPECT_EQ(static_cast<int32_t>(u), reverse) << std::hex << code;
        uint8_t wide[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), 0, 0};
        uint8_t out[4] = {};
        char *ip = reinterpret_cast<char *>(wide);
        char *op = reinterpret_cast<char *>(out);
        size_t il = 4, ol = 4;
        // An IBM code without a character is refused by the conversion, not by the reader.
        const bool converted = _icv_iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
        const int64_t value = converted ? int64_t{out[0]} << 24 | int64_t{out[1]} << 16 |
                                              int64_t{out[2]} << 8 | out[3]
                                        : -1;
        const auto it = listing.find(u);
        ASSERT_NE(it, listing.end()) << std::hex << code;
        EXPECT_EQ(value, it->second) << std::hex << code;
    }
    _icv_close(cd);
    // 128 ASCII, 63 katakana and 11,280 double-byte codes.
    EXPECT_EQ(taken, 128u + 63u + 11280u);
}

// Texts for the differential runs.
using icvtest::random_bytes;

// Valid Shift_JIS: runs of ASCII, katakana and double-byte characters, including trails that
// look like lead bytes.
Bytes random_text(std::mt19937 &rng, size_t n) {
    Bytes b;
    std::uniform_int_distribution<int> kind(0, 9), run(1, 40);
    while (b.size() < n) {
        const int k = kind(rng), len = run(rng);
        for (int i = 0; i < len; ++i) {
            if (k < 3) {
                b.push_back(static_cast<uint8_t>(rng() % 0x80));
            } else if (k < 4) {
                b.push_back(static_cast<uint8_t>(0xA1 + rng() % 63));
            } else {
                const unsigned lead = rng() % 60, trail = rng() % 188;
                b.push_back(static_cast<uint8_t>(lead < 31 ? 0x81 + lead : 0xE0 + lead - 31));
                b.push_back(static_cast<uint8_t>(trail < 63 ? 0x40 + trail : 0x80 + trail - 63));
            }
        }
    }
    b.resize(n);
    return b;
}

// The seed text as Shift_JIS, repeated to `n` bytes or more.
Bytes seed_sjis(size_t n) { return icvtest::seed_text_in("CP932", n); }

// A kernel agrees with the scalar form on `in`: whole, at every length up to `edge` and the last
// `edge` lengths, and at every room up to `edge` and the last `edge` rooms.
void expect_same_as_scalar(Kernel k, const Bytes &in, size_t edge) {
    std::vector<size_t> lens, rooms;
    for (size_t n = 0; n <= in.size(); ++n)
        if (n <= edge || n + edge >= in.size())
            lens.push_back(n);
    for (size_t n = 0; n <= in.size() + 1; ++n)
        if (n <= edge || n + edge >= in.size())
            rooms.push_back(n);
    auto check = [&](size_t len, size_t room) {
        const Framed want = frame(Kernel::scalar, in.data(), len, room);
        const Framed got = frame(k, in.data(), len, room);
        ASSERT_EQ(got.r.read, want.r.read) << "len " << len << " room " << room;
        ASSERT_EQ(got.r.written, want.r.written) << "len " << len << " room " << room;
        ASSERT_EQ(got.units, want.units) << "len " << len << " room " << room;
        ASSERT_TRUE(got.guards_intact) << "len " << len << " room " << room;
    };
    for (size_t len : lens)
        check(len, len + 1);
    for (size_t room : rooms)
        check(in.size(), room);
}

TEST(SjisFraming, KernelsMatchPlainOnRandomBytes) {
    std::mt19937 rng(12);
    for (Kernel k : icvtest::runnable_kernels()) {
        SCOPED_TRACE(icvhost::kernel_name(k));
        for (int round = 0; round < 200; ++round)
            expect_same_as_scalar(k, random_bytes(rng, 1 + rng() % 300), 300);
    }
}

TEST(SjisFraming, KernelsMatchPlainOnRandomText) {
    std::mt19937 rng(1212);
    for (Kernel k : icvtest::runnable_kernels()) {
        SCOPED_TRACE(icvhost::kernel_name(k));
        for (int round = 0; round < 50; ++round) {
            Bytes t = random_text(rng, 1000 + rng() % 1000);
            // A few faults at random places, so that kernels stop in the middle of a block:
            // bytes that begin no character, and bytes that are no trail after a lead.
            static const uint8_t faults[] = {0x80, 0xA0, 0xFD, 0xFF, 0x7F, 0x0A, 0x3F};
            for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
                t[rng() % t.size()] = faults[rng() % sizeof faults];
            expect_same_as_scalar(k, t, 150);
        }
    }
}

TEST(SjisFraming, KernelsMatchPlainOnJapaneseProse) {
    const Bytes text = seed_sjis(1 << 16);
    for (Kernel k : icvtest::runnable_kernels()) {
        SCOPED_TRACE(icvhost::kernel_name(k));
        expect_same_as_scalar(k, Bytes(text.begin(), text.begin() + 4096), 300);
        // Every start offset within a block, so every lead/trail phase meets the block edges.
        for (size_t at = 0; at < 130; ++at)
            expect_same_as_scalar(k, Bytes(text.begin() + static_cast<long>(at), text.begin() + 16384), 3);
    }
}

// Double-byte text with one bad trail byte, at every place in the first blocks and on either
// side of a single byte that shifts the pairs against the blocks: every kernel stops where the
// plain form does.
TEST(SjisFraming, KernelsStopAtABadTrailAnywhere) {
    std::mt19937 rng(31);
    Bytes text;
    for (int i = 0; i < 200; ++i) {
        text.push_back(static_cast<uint8_t>(i % 2 ? 0x88 + rng() % 8 : 0xE0 + rng() % 20));
        text.push_back(static_cast<uint8_t>(0x80 + rng() % 0x7D));
    }
    for (Kernel k : icvtest::runnable_kernels()) {
        SCOPED_TRACE(icvhost::kernel_name(k));
        for (size_t shift = 0; shift < 2; ++shift) {
            Bytes base = text;
            if (shift)
                base.insert(base.begin() + 1, 0x41);  // the pairs after it start at odd places
            for (size_t at = 1; at < 200; ++at) {
                for (uint8_t bad : {uint8_t{0x7F}, uint8_t{0xFD}, uint8_t{0x20}}) {
                    Bytes t = base;
                    t[at] = bad;
                    const Framed want = frame(Kernel::scalar, t.data(), t.size(), t.size());
                    const Framed got = frame(k, t.data(), t.size(), t.size());
                    ASSERT_EQ(got.r.read, want.r.read) << "at " << at << " shift " << shift;
                    ASSERT_EQ(got.units, want.units) << "at " << at << " shift " << shift;
                }
            }
        }
    }
}

// Every character of Shift_JIS once, in code order, and again in a shuffled order: each kernel
// frames the whole as the scalar form does, at every alignment of the text in its blocks.
TEST(SjisFraming, KernelsMatchPlainOnEveryCharacter) {
    Bytes ordered;
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        const bool single = code <= 0xFF;
        const uint8_t bytes[2] = {static_cast<uint8_t>(single ? code : code >> 8), static_cast<uint8_t>(code)};
        const size_t len = single ? 1 : 2;
        if ((!single && frame(Kernel::scalar, bytes, 1, 1).r.read == 1) ||
            frame(Kernel::scalar, bytes, len, 1).r.read != len)
            continue;
        ordered.insert(ordered.end(), bytes, bytes + len);
    }
    std::vector<Bytes> chars;
    for (size_t at = 0; at < ordered.size();) {
        const size_t n = frame(Kernel::scalar, ordered.data() + at, ordered.size() - at, 1).r.read;
        chars.emplace_back(ordered.begin() + static_cast<long>(at), ordered.begin() + static_cast<long>(at + n));
        at += n;
    }
    std::shuffle(chars.begin(), chars.end(), std::mt19937(932));
    Bytes shuffled;
    for (const Bytes &c : chars)
        shuffled.insert(shuffled.end(), c.begin(), c.end());
    for (Kernel k : icvtest::runnable_kernels()) {
        SCOPED_TRACE(icvhost::kernel_name(k));
        for (const Bytes *text : {&ordered, &shuffled}) {
            for (size_t at = 0; at < 66; ++at) {
                const Framed want = frame(Kernel::scalar, text->data() + at, text->size() - at, text->size());
                const Framed got = frame(k, text->data() + at, text->size() - at, text->size());
                if (at == 0) {
                    ASSERT_EQ(want.r.read, text->size());
                }
                ASSERT_EQ(got.r.read, want.r.read) << at;
                ASSERT_EQ(got.units, want.units) << at;
            }
        }
    }
}

// Calls resumed where the last one stopped, with small rooms and short pieces of input, give
// the same units as one call over the whole text.
TEST(SjisFraming, ResumedCallsGiveTheWholeText) {
    const Bytes text = seed_sjis(20000);
    const Framed whole = frame(Kernel::scalar, text.data(), text.size(), text.size());
    ASSERT_EQ(whole.r.read, text.size());
    std::mt19937 rng(7);
    for (Kernel k : icvtest::runnable_kernels()) {
        SCOPED_TRACE(icvhost::kernel_name(k));
        std::vector<uint32_t> units;
        size_t at = 0;
        while (at < text.size()) {
            const size_t piece = std::min(text.size() - at, size_t{1} + rng() % 200);
            const Framed f = frame(k, text.data() + at, piece, 1 + rng() % 120);
            ASSERT_TRUE(f.guards_intact);
            ASSERT_TRUE(f.r.read > 0 || piece == 1) << at;
            if (f.r.read == 0) {  // a lead byte alone: hand it over with its trail
                const Framed g = frame(k, text.data() + at, 2, 1);
                ASSERT_EQ(g.r.read, 2u);
                units.insert(units.end(), g.units.begin(), g.units.end());
                at += 2;
                continue;
            }
            units.insert(units.end(), f.units.begin(), f.units.end());
            at += f.r.read;
        }
        EXPECT_EQ(units, whole.units);
    }
}

TEST(SjisFraming, DispatchUsesTheBestKernel) {
    const Bytes text = seed_sjis(5000);
    std::vector<uint32_t> a(text.size()), b(text.size());
    const FrameResult ra = icvhost::frame_sjis(text.data(), text.size(), a.data(), a.size());
    const FrameResult rb = icvhost::frame_sjis_scalar(text.data(), text.size(), b.data(), b.size());
    EXPECT_EQ(ra.read, rb.read);
    EXPECT_EQ(ra.written, rb.written);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(ra.written), b.begin()));
    EXPECT_TRUE(icvhost::kernel_supported(icvhost::best_kernel()));
}

}  // namespace
