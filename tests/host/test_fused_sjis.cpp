// The fused Shift_JIS stage: its table against the three steps it stands for (framing, the
// module, the re-encoding) over every code; every kernel against the character-at-a-time form on real and
// random text at every start alignment, every length and every room near the edges, with
// guard bytes past the room; and the stream with and without the stage, byte for byte, under
// the policies at every window size.
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "codec_support.h"
#include "fused_test_support.h"
#include "cp932_cells.h"
#include "fused_sjis.h"
#include "kernels/kernels.h"
#include "stream.h"

namespace {

using icvhost::Kernel;
using icvtest::Bytes;
using icvhost::FusedResult;
using icvhost::FusedSjis;
using icvhost::UnicodeForm;

constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 72;
constexpr UnicodeForm fused_forms[] = {UnicodeForm::utf8, UnicodeForm::utf16le,
                                       UnicodeForm::utf16be};

using icvtest::operator+;
using icvtest::read_file;

std::shared_ptr<icvhost::Module> module() {
    static std::shared_ptr<icvhost::Module> m = [] {
        std::string error;
        auto loaded = icvhost::Module::load(ICV_MODULE_DIR, "wchar_t-PCK", "UTF-32BE", error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }();
    return m;
}

const FusedSjis &stage(UnicodeForm form, bool stop_at_nul = false) {
    static std::unique_ptr<FusedSjis> built[3][2];
    const size_t f = form == UnicodeForm::utf8 ? 0 : form == UnicodeForm::utf16le ? 1 : 2;
    auto &s = built[f][stop_at_nul];
    if (!s)
        s = FusedSjis::build(module(), 0, form, stop_at_nul);
    EXPECT_TRUE(s);
    return *s;
}


Bytes to_sjis(const Bytes &utf8) { return icvtest::iconv_from_utf8("SHIFT_JIS", utf8); }

// The three steps the stage stands for, over text the framing and the module take whole.
Bytes three_steps(UnicodeForm form, const Bytes &in) {
    std::vector<uint32_t> units(in.size());
    const icvhost::FrameResult f = icvhost::frame_sjis_scalar(in.data(), in.size(), units.data(),
                                                             units.size());
    EXPECT_EQ(f.read, in.size());
    auto conv = icvhost::Converter::open(module(), 0);
    Bytes utf32(4 * f.written);
    char *ip = reinterpret_cast<char *>(units.data());
    size_t il = 4 * f.written;
    char *op = reinterpret_cast<char *>(utf32.data());
    size_t ol = utf32.size();
    EXPECT_NE(conv->convert(&ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(conv->non_identical(), 0u);
    Bytes out(utf32.size() + 16);
    const icvhost::EncodeResult e =
        icvhost::encode_utf32be_scalar(form, utf32.data(), utf32.size(), out.data(), out.size());
    EXPECT_EQ(e.read, utf32.size());
    out.resize(e.written);
    return out;
}

// A kernel, byte by byte or framed, or (with no kernel) the character-at-a-time form the
// kernels are checked against.
struct Way {
    std::optional<Kernel> kernel;
    bool framed = false;
};
const Way one_at_a_time{};

std::string way_name(Way w) {
    return w.kernel ? std::string(icvhost::kernel_name(*w.kernel)) + (w.framed ? " framed" : "")
                    : "one at a time";
}

// Every kernel this processor runs, in both forms.
std::vector<Way> every_kernel() {
    std::vector<Way> ways;
    for (Kernel k : icvtest::runnable_kernels())
        for (bool framed : {false, true})
            ways.push_back({k, framed});
    return ways;
}

// The table's entry for a code of one or two bytes (code > 0xFF), as the kernels write it.
uint32_t entry_of(const icvhost::FusedTable &t, uint32_t code) {
    if (code <= 0xFF)
        return t.single[code];
    const unsigned lead = code >> 8, trail = code & 0xFF;
    if (!icvhost::fused_lead(lead))
        return 0;
    const uint32_t v = t.pairs[icvhost::fused_pair_index(lead, trail)];
    return v == 0 ? 0 : icvhost::fused_encode(t.form, v);
}

// The double-byte codes the table answers with `length` output bytes in UTF-8.
std::vector<uint16_t> answered_codes(size_t length) {
    std::vector<uint16_t> codes;
    const icvhost::FusedTable &t = stage(UnicodeForm::utf8).table();
    for (uint32_t c = 0x8100; c <= 0xFCFF; ++c)
        if (entry_of(t, c) >> 24 == length)
            codes.push_back(static_cast<uint16_t>(c));
    return codes;
}

// Random Shift_JIS: runs of ASCII and of double-byte characters of every length, half-width
// katakana, and the characters the stage stops at (illegal bytes, an empty cell, a code
// without identical counterpart, NUL, a lead byte before a byte that is no trail byte).
Bytes random_text(std::mt19937 &rng, size_t pieces) {
    static const std::vector<uint16_t> kanji = answered_codes(3);
    static const std::vector<uint16_t> two = answered_codes(2);
    static const std::vector<uint16_t> one = answered_codes(1);
    // Code page 932's cells stand among them: read as code page 932 the stage writes their
    // own characters.
    const Bytes stops[] = {{0x80},       {0xFF},       {0xA0},       {0xEB, 0x40}, {0xEE, 0xED},
                           {0},          {0x81, 0x0A}, {0x85, 0x40}, {0xFD},       {0x81, 0x60},
                           {0x81, 0x7C}, {0xEE, 0xF9}, {0xFA, 0x55}};
    Bytes t;
    for (size_t p = 0; p < pieces; ++p) {
        const unsigned kind = rng() % 10;
        if (kind < 3) {
            for (size_t n = 1 + rng() % (kind == 0 ? 100 : 6); n > 0; --n)
                t.push_back(static_cast<uint8_t>(' ' + rng() % 95));
        } else if (kind < 7) {
            for (size_t n = 1 + rng() % (kind == 3 ? 60 : 12); n > 0; --n) {
                const unsigned r = rng() % 40;
                const auto &from = r == 0 && !two.empty() ? two : r == 1 && !one.empty() ? one
                                                                                       : kanji;
                const uint16_t c = from[rng() % from.size()];
                t.push_back(static_cast<uint8_t>(c >> 8));
                t.push_back(static_cast<uint8_t>(c));
            }
        } else if (kind < 9) {
            t.push_back(static_cast<uint8_t>(0xA1 + rng() % 63));
        } else {
            const Bytes &s = stops[rng() % std::size(stops)];
            t.insert(t.end(), s.begin(), s.end());
        }
    }
    return t;
}

struct Call {
    FusedResult r{};
    Bytes out;
    bool guards_intact = true;
};

// One call with the input copied to `align` bytes into a buffer of its own exact end, so that
// AddressSanitizer sees any read past it, and `room` bytes of output followed by guards.
Call call(const FusedSjis &s, Way k, const uint8_t *in, size_t len, size_t room,
          size_t align) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[align + len]);
    std::copy(in, in + len, buffer.get() + align);
    Bytes out(room + guard_bytes, guard);
    Call r;
    const uint8_t *p = buffer.get() + align;
    r.r = !k.kernel  ? icvhost::fused_sjis_one_at_a_time(s.table(), p, len, out.data(), room)
          : k.framed ? s.convert_framed_with(*k.kernel, p, len, out.data(), room)
                     : s.convert_with(*k.kernel, p, len, out.data(), room);
    r.out.assign(out.begin(), out.begin() + static_cast<long>(r.r.written));
    for (size_t i = room; i < out.size(); ++i)
        r.guards_intact = r.guards_intact && out[i] == guard;
    return r;
}

void expect_same(const Call &got, const Call &want, const char *what) {
    ASSERT_EQ(got.r.read, want.r.read) << what;
    ASSERT_EQ(got.r.written, want.r.written) << what;
    ASSERT_EQ(got.r.chars, want.r.chars) << what;
    ASSERT_TRUE(got.out == want.out) << what;
    ASSERT_TRUE(got.guards_intact) << what;
}

// The table answers a code exactly when the three steps convert it alone to one value with
// identical counterpart, and answers it with the three steps' bytes.
TEST(FusedSjis, TableIsWhatTheThreeStepsGiveForEveryCode) {
    for (UnicodeForm form : fused_forms) {
        const icvhost::FusedTable &t = stage(form).table();
        auto conv = icvhost::Converter::open(module(), 0);
        size_t answered = 0;
        for (uint32_t code = 0; code <= 0xFFFF; ++code) {
            const bool pair = code > 0xFF;
            const uint8_t bytes[2] = {static_cast<uint8_t>(pair ? code >> 8 : code),
                                      static_cast<uint8_t>(code)};
            const uint32_t e = entry_of(t, code);
            uint32_t unit = 0;
            const auto f = icvhost::frame_sjis_scalar(bytes, pair ? 2 : 1, &unit, 1);
            Bytes want;
            if (f.written == 1 && f.read == (pair ? 2u : 1u)) {
                char in[4], out[8];
                memcpy(in, &unit, 4);
                char *ip = in, *op = out;
                size_t il = 4, ol = 8;
                const uint64_t before = conv->non_identical();
                const size_t r = conv->convert(&ip, &il, &op, &ol);
                const auto *u = reinterpret_cast<const uint8_t *>(out);
                if (r != static_cast<size_t>(-1) && il == 0 && ol == 4 && conv->non_identical() == before &&
                    !(u[0] == 0 && u[1] == 0 && u[2] == 0xFF && u[3] == 0xFD)) {
                    want.resize(8);
                    const auto enc = icvhost::encode_utf32be_scalar(form, u, 4, want.data(), 8);
                    want.resize(enc.read == 4 && enc.written <= 3 ? enc.written : 0);
                }
            }
            Bytes got;
            for (size_t i = 0; i < (e >> 24); ++i)
                got.push_back(static_cast<uint8_t>(e >> (8 * i)));
            ASSERT_TRUE(got == want) << "code " << std::hex << code;
            answered += !got.empty();
        }
        // The JIS X 0208 characters, the NEC and IBM extensions, ASCII and katakana.
        EXPECT_GT(answered, 7000u);
        const uint32_t a = form == UnicodeForm::utf8      ? 1u << 24 | 'A'
                           : form == UnicodeForm::utf16le ? 2u << 24 | 'A'
                                                          : 2u << 24 | 'A' << 8;
        EXPECT_EQ(t.single[unsigned{'A'}], a);
    }
}

TEST(FusedSjis, ServesOnlyUtf8AndUtf16) {
    for (UnicodeForm form : fused_forms)
        EXPECT_TRUE(FusedSjis::build(module(), 0, form, false));
    EXPECT_FALSE(FusedSjis::build(module(), 0, UnicodeForm::utf32be, false));
    EXPECT_FALSE(FusedSjis::build(module(), 0, UnicodeForm::utf32le, false));
}

// Read as code page 932, the table is the Shift_JIS one but for the ten cells, which hold code
// page 932's characters whatever the module answers for them, by code and by unit alike.
TEST(FusedSjis, CodePage932TableDiffersOnlyInTheCells) {
    for (UnicodeForm form : fused_forms) {
        const icvhost::FusedTable &sjis = stage(form).table();
        for (int flags : {0, ICV_NON_IDENTICAL_DISCARD | ICV_ILLEGAL_DISCARD}) {
            const auto cp932 = FusedSjis::build(module(), flags, form, false, true);
            ASSERT_TRUE(cp932);
            const icvhost::FusedTable &t = cp932->table();
            EXPECT_TRUE(std::equal(std::begin(t.single), std::end(t.single), sjis.single));
            size_t differ = 0;
            for (size_t i = 0; i < icvhost::fused_pair_entries; ++i)
                differ += t.pairs[i] != sjis.pairs[i];
            EXPECT_EQ(differ, std::size(icvhost::cp932_cells));
            for (const icvhost::Cp932Cell &c : icvhost::cp932_cells) {
                EXPECT_EQ(t.pairs[icvhost::fused_pair_index(c.code >> 8, c.code & 0xFF)], c.cp932)
                    << std::hex << c.code;
                EXPECT_EQ(t.units[c.unit], c.cp932) << std::hex << c.code;
            }
            // 0x8160 is U+FF5E FULLWIDTH TILDE there: EF BD 9E in UTF-8.
            EXPECT_EQ(entry_of(t, 0x8160), icvhost::fused_encode(form, 0xFF5E));
            if (form == UnicodeForm::utf8) {
                EXPECT_EQ(entry_of(t, 0x8160), 3u << 24 | 0x9EBDEFu);
            }
        }
    }
}

// Every answered code in one text, converted whole, is what the three steps give.
TEST(FusedSjis, EveryAnsweredCodeConvertsAsTheThreeSteps) {
    for (UnicodeForm form : fused_forms) {
        const FusedSjis &s = stage(form);
        Bytes text;
        for (unsigned b = 0; b < 256; ++b)
            if (s.table().single[b] != 0)
                text.push_back(static_cast<uint8_t>(b));
        for (uint32_t c = 0x8100; c <= 0xFCFF; ++c)
            if (entry_of(s.table(), c) != 0) {
                text.push_back(static_cast<uint8_t>(c >> 8));
                text.push_back(static_cast<uint8_t>(c));
            }
        const Bytes want = three_steps(form, text);
        std::vector<Way> ways = every_kernel();
        ways.push_back(one_at_a_time);
        for (Way k : ways) {
            const Call r = call(s, k, text.data(), text.size(), want.size(), 0);
            EXPECT_EQ(r.r.read, text.size()) << way_name(k);
            EXPECT_TRUE(r.out == want) << way_name(k);
            EXPECT_TRUE(r.guards_intact);
        }
    }
}

// What the character-at-a-time form stops at, with the bytes it has converted.
TEST(FusedSjis, OneAtATimeFormStopsBeforeWhatTheTableDoesNotAnswer) {
    const FusedSjis &s = stage(UnicodeForm::utf8);
    const FusedSjis &nul = stage(UnicodeForm::utf8, true);
    struct Case {
        const char *name;
        const FusedSjis &stage;
        Bytes in;
        size_t read, chars;
    };
    const Case cases[] = {
        {"illegal 80", s, {'a', 0x80, 'b'}, 1, 1},
        {"lead byte ending the window", s, {'a', 0x88}, 1, 1},
        {"lead byte before no trail byte", s, {0x88, 0x9F, 0x88, 0x7F}, 2, 1},
        {"empty cell: no identical counterpart", s, {0xB1, 0x85, 0x40}, 1, 1},
        {"gap code: no identical counterpart", s, {0x88, 0x9F, 0xEB, 0x40}, 2, 1},
        {"no character in the module", s, {'a', 0xEE, 0xED}, 1, 1},
        {"NUL converts", s, {'a', 0, 'b'}, 3, 3},
        {"NUL stops", nul, {'a', 0, 'b'}, 1, 1},
        {"NUL first stops", nul, {0}, 0, 0},
    };
    for (const Case &c : cases) {
        const Call r = call(c.stage, one_at_a_time, c.in.data(), c.in.size(), 64, 0);
        EXPECT_EQ(r.r.read, c.read) << c.name;
        EXPECT_EQ(r.r.chars, c.chars) << c.name;
    }
    // A character that does not fit is not begun.
    const Bytes kanji = {0x88, 0x9F, 0x88, 0x9F};
    EXPECT_EQ(call(s, one_at_a_time, kanji.data(), 4, 5, 0).r.read, 2u);
    EXPECT_EQ(call(s, one_at_a_time, kanji.data(), 4, 6, 0).r.read, 4u);
}

// Each kernel as the character-at-a-time form: every start alignment and every length of the texts' heads,
// and every room near the end of a whole text and near nothing.
TEST(FusedSjis, KernelsMatchTheOneAtATimeFormAtEveryEdge) {
    std::mt19937 rng(23);
    std::vector<Bytes> texts = {to_sjis(read_file(ICV_SEED_TEXT_PATH)),
                                read_file(ICV_SAMPLE_PATH), random_text(rng, 60),
                                random_text(rng, 60)};
    Bytes ascii(300, 'x');
    for (size_t i = 0; i < ascii.size(); ++i)
        ascii[i] = static_cast<uint8_t>(' ' + i % 95);
    texts.push_back(ascii);
    // A NUL and a katakana byte inside a long double-byte run, where a block of pairs would
    // take them for one character.
    Bytes kanji_run;
    for (int k = 0; k < 40; ++k)
        kanji_run = kanji_run + Bytes{0x88, 0x9F};
    texts.push_back(kanji_run + Bytes{0, 0xB1} + kanji_run + Bytes{0xB1, 0} + kanji_run);
    // Bytes next to the lead ranges (0x80, 0xA0, 0xDF, 0xFD) among ASCII, leads and trails,
    // where a vector block could take one for a lead byte; after a run of ASCII, so that the
    // blocks meet them.
    Bytes edges(40, 'a');
    for (int k = 0; k < 12; ++k)
        edges = edges + Bytes{0x80, 0x01, 'b', 0x88, 0x80, 0xA0, 0x9F, 0xDF, 0xE0, 0xFC, 0xFD, 0x81,
                              0x40, 0x00, 0x80, 0x80, 0x88};
    texts.push_back(Bytes(36, 'c') + edges);
    // Text longer than the framed form's blocks, with a lead byte ending the first block.
    Bytes long_text = random_text(rng, 400);
    long_text.resize(4095, 'a');
    long_text = long_text + Bytes{0x88, 0x9F} + random_text(rng, 400);
    texts.push_back(long_text);
    for (bool stop_at_nul : {false, true}) {
        for (UnicodeForm form : fused_forms) {
            const FusedSjis &s = stage(form, stop_at_nul);
            for (Way k : every_kernel()) {
                SCOPED_TRACE(way_name(k) + " form " +
                             std::to_string(static_cast<int>(form)) + " nul " +
                             std::to_string(stop_at_nul));
                for (const Bytes &text : texts) {
                    for (size_t start = 0; start < 64 && start < text.size() && text.size() < 4096;
                         ++start) {
                        const size_t most = std::min<size_t>(text.size() - start, 140);
                        for (size_t len = 0; len <= most; ++len) {
                            const uint8_t *p = text.data() + start;
                            const size_t room = 2 * len + 8;
                            const Call want = call(s, one_at_a_time, p, len, room, 0);
                            const Call got = call(s, k, p, len, room, start % 64);
                            expect_same(got, want, "length");
                        }
                    }
                    const Call whole = call(s, one_at_a_time, text.data(), text.size(),
                                          4 * text.size(), 0);
                    for (size_t room = 0; room <= whole.r.written; ++room) {
                        if (room > 80 && room + 80 < whole.r.written && room % 37 != 0)
                            continue;
                        const Call want = call(s, one_at_a_time, text.data(), text.size(),
                                             room, 0);
                        const Call got = call(s, k, text.data(), text.size(), room, 0);
                        expect_same(got, want, "room");
                    }
                }
            }
        }
    }
}

// The vector kernels' mixed blocks (64 bytes at a time in the AVX2 kernel, 32 in the AVX-512
// one) against the character-at-a-time form: each kind of character the blocks treat apart
// placed at every place of a first block and the start of the next, in mixed text whose
// trail bytes are 0x40-0x7E, 0x80 and bytes of the lead ranges, with the input ending at
// every length after it (a lead byte last among them) and the room at every size near the
// output's end and near the blocks' own need.
TEST(FusedSjis, MixedBlocksMatchTheOneAtATimeFormAtEveryPlace) {
    // Kanji with trail bytes 0x40, 0x7E, 0x80 and 0x9F (a byte of the lead ranges), 0xFC
    // leads, katakana, and two characters of two bytes in UTF-8.
    const Bytes filler = Bytes{'a', 'b', 0x89, 0x40, 'c', 0x89, 0x7E, 0x89, 0x80, 0x8A, 0x9F,
                               ' ', 0xB1, 'd', 0xFC, 0x4B, 0x81, 0x91, 'e', 'f', 0x83, 0xA0,
                               0x88, 0x9F, 0xDF, 'g', 'h', 'i', 0x82, 0xA0, 'j'};
    const Bytes kinds[] = {
        {0x80}, {0xA0}, {0xFD}, {0xFE}, {0xFF},  // bytes that begin no character
        {0xB1}, {0xA1, 0xDF},                    // katakana
        {0x85, 0x40}, {0xFC, 0x4C},              // cells with no character
        {0x88, 0x40}, {0x81, 0x0A}, {0x9F, 0x00}, // leads before no trail byte of theirs
        {0},                                     // NUL
        {0x88, 0x9F}, {0x81, 0x91},              // characters the blocks take
        {'x'},
    };
    // That text, ASCII with stretches longer than a store's 32 bytes, and katakana, whose
    // three bytes each give a block its longest output.
    Bytes ascii_text;
    for (int k = 0; k < 6; ++k)
        ascii_text = ascii_text + Bytes(33 + 7 * k, 'a') + Bytes{0x88, 0x9F} + Bytes(k, 'b') +
                     Bytes{0x89, 0x40};
    const Bytes bases[] = {filler + filler + filler + filler + filler + filler, ascii_text,
                           Bytes(70, 0xB1) + filler + Bytes(130, 0xDF) + filler};
    std::vector<Bytes> texts;
    for (const Bytes &text : bases) for (const Bytes &kind : kinds) {
        for (size_t at = 0; at < 72; ++at) {
            Bytes t(text.begin(), text.begin() + static_cast<long>(at));
            // Start where a character begins: the filler's lead bytes are never cut.
            const icvhost::FusedTable &table = stage(UnicodeForm::utf8).table();
            size_t k = 0;
            while (k < at)
                k += table.single[t[k]] != 0 || !icvhost::fused_lead(t[k]) ? 1 : 2;
            t.resize(k);
            t = t + kind + text;
            texts.push_back(t);
        }
    }
    for (bool stop_at_nul : {false, true}) {
        for (UnicodeForm form : fused_forms) {
            const FusedSjis &s = stage(form, stop_at_nul);
            for (Way k : every_kernel()) {
                if (k.framed || *k.kernel == Kernel::scalar)
                    continue;  // no mixed blocks there
                SCOPED_TRACE(way_name(k) + " form " + std::to_string(static_cast<int>(form)) +
                             " nul " + std::to_string(stop_at_nul));
                for (size_t n = 0; n < texts.size(); ++n) {
                    const Bytes &t = texts[n];
                    SCOPED_TRACE("text " + std::to_string(n));
                    const Call whole = call(s, one_at_a_time, t.data(), t.size(), 4 * t.size(), 0);
                    expect_same(call(s, k, t.data(), t.size(), 4 * t.size(), n % 3), whole,
                                "whole");
                    for (size_t room : {whole.r.written, whole.r.written + 1,
                                        whole.r.written + 2}) {
                        expect_same(call(s, k, t.data(), t.size(), room, 0),
                                    call(s, one_at_a_time, t.data(), t.size(), room, 0),
                                    "exact room");
                    }
                    if (n % 7 == 0) {
                        for (size_t len = 90; len <= 200 && len <= t.size(); ++len) {
                            expect_same(call(s, k, t.data(), len, 4 * len, 0),
                                        call(s, one_at_a_time, t.data(), len, 4 * len, 0),
                                        "length");
                        }
                        for (size_t room = 0; room <= 300; ++room) {
                            expect_same(call(s, k, t.data(), t.size(), room, 0),
                                        call(s, one_at_a_time, t.data(), t.size(), room, 0),
                                        "room");
                        }
                    }
                }
            }
        }
    }
}

// Every two bytes, answered or not, as the first of a character inside the vector kernels'
// mixed blocks, against the character-at-a-time form: the blocks find the lead bytes and
// each character's table index from the bytes themselves, so a code those find wrongly
// (a byte next to the lead ranges taken for a lead, a pair's row mistaken) shows here. Each
// pair stands between a kanji and an ASCII byte, at a place that moves through the blocks;
// the text is converted from where each call stops, one byte past it.
TEST(FusedSjis, MixedBlocksTakeEveryCodeAsTheOneAtATimeForm) {
    Bytes text(40, 'a');
    for (unsigned code = 0; code < 0x10000; ++code)
        text.insert(text.end(), {0x88, 0x9F, static_cast<uint8_t>(code >> 8),
                                 static_cast<uint8_t>(code), 'b'});
    for (bool stop_at_nul : {false, true}) {
        for (UnicodeForm form : fused_forms) {
            const FusedSjis &s = stage(form, stop_at_nul);
            const icvhost::FusedTable &t = s.table();
            for (Kernel k : icvtest::runnable_kernels()) {
                if (k == Kernel::scalar)
                    continue;  // no mixed blocks there
                SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + " form " +
                             std::to_string(static_cast<int>(form)) + " nul " +
                             std::to_string(stop_at_nul));
                Bytes got(4 * text.size() + 256), want(got.size());
                size_t at = 0, o = 0;
                while (at < text.size()) {
                    const size_t len = text.size() - at, room = got.size() - o;
                    const FusedResult g = s.convert_with(k, text.data() + at, len,
                                                         got.data() + o, room);
                    const FusedResult w = icvhost::fused_sjis_one_at_a_time(
                        t, text.data() + at, len, want.data() + o, room);
                    ASSERT_EQ(g.read, w.read) << "at " << at;
                    ASSERT_EQ(g.written, w.written) << "at " << at;
                    ASSERT_EQ(g.chars, w.chars) << "at " << at;
                    ASSERT_EQ(memcmp(got.data() + o, want.data() + o, w.written), 0)
                        << "at " << at;
                    at += w.read + 1;
                    o += w.written;
                }
            }
        }
    }
}

// The stream, fed at every window size, gives the same output, faults, counts and losses
// with the fused stage as without it.
struct Sink final : icvhost::Sink {
    bool write(const char *data, size_t size) override {
        out.insert(out.end(), data, data + size);
        return true;
    }
    Bytes out;
};
struct Listener final : icvhost::Listener {
    void fault(const icvhost::Fault &f) override {
        seen += std::to_string(static_cast<int>(f.kind)) + (f.handled ? "h" : "F") +
                std::to_string(f.offset) + "#" + std::to_string(f.index) + ":" +
                std::to_string(f.length) + ";";
    }
    std::string seen;
};

struct Outcome {
    bool ok;
    Bytes out;
    std::string faults;
    uint64_t non_identical, illegal, incomplete;
    bool operator==(const Outcome &) const = default;
};

Outcome stream(const icvhost::StreamSettings &settings, const Bytes &in, size_t window,
               bool fused) {
    if (fused)
        unsetenv("ICV_HOST_FUSED");
    else
        setenv("ICV_HOST_FUSED", "0", 1);
    Sink sink;
    Listener listener;
    std::string error;
    auto s = icvhost::Stream::open(module(), settings, sink, listener, error);
    unsetenv("ICV_HOST_FUSED");
    EXPECT_TRUE(s) << error;
    if (!s)
        return {};
    s->begin();
    bool ok = true;
    const size_t step = window ? window : std::max<size_t>(in.size(), 1);
    for (size_t at = 0; ok && at < in.size() && !s->stopped(); at += step)
        ok = s->feed(reinterpret_cast<const char *>(in.data()) + at,
                     std::min(step, in.size() - at));
    ok = ok && s->end();
    ok = s->flush() && ok;
    return {ok, sink.out, listener.seen, s->non_identical(), s->losses().illegal,
            s->losses().incomplete};
}

// The input forms read as Shift_JIS bytes, both of which the stage serves.
constexpr icvhost::InputForm shift_jis_forms[] = {icvhost::InputForm::sjis,
                                                  icvhost::InputForm::cp932};

std::string describe(const Outcome &o) {
    return std::string(o.ok ? "ok " : "failed ") + o.faults;
}

TEST(FusedSjis, StreamGivesTheSameWithAndWithoutTheStage) {
    std::mt19937 rng(2023);
    const Bytes in = random_text(rng, 90) + Bytes{0x88};  // ends cut short
    struct Policy {
        int flags;
        bool strict, stop_at_nul;
    };
    const Policy policies[] = {
        {ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID, false, false},
        {ICV_ILLEGAL_DISCARD | ICV_NON_IDENTICAL_REPLACE_HEX, false, false},
        {ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_DISCARD | ICV_ILLEGAL_DISCARD, false, false},
        {ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_TRANSLITERATE, false, false},
        {ICV_ILLEGAL_DISCARD, true, false},
        {ICV_ILLEGAL_DISCARD | ICV_REPLACE_INVALID, false, true},
        {ICV_ILLEGAL_DISCARD | ICV_IGNORE_NULL, false, true},
        {ICV_ILLEGAL_RESTORE_HEX | ICV_ILLEGAL_DISCARD, false, false},
        {0, false, false},
    };
    for (const Policy &p : policies) {
      for (auto from : shift_jis_forms) {
        for (auto to : {icvhost::OutputForm::utf8, icvhost::OutputForm::utf16le,
                        icvhost::OutputForm::utf16be}) {
            icvhost::StreamSettings settings;
            settings.from = from;
            settings.to = to;
            settings.flags = p.flags;
            settings.strict = p.strict;
            settings.stop_at_nul = p.stop_at_nul;
            SCOPED_TRACE("flags " + std::to_string(p.flags) + " strict " +
                         std::to_string(p.strict) + " nul " + std::to_string(p.stop_at_nul) +
                         " form " + std::to_string(static_cast<int>(to)) + " from " +
                         std::to_string(static_cast<int>(from)));
            for (size_t window : {size_t{0}, size_t{4096}, size_t{1}, size_t{2}, size_t{3},
                                  size_t{5}, size_t{7}, size_t{16}, size_t{31}, size_t{32},
                                  size_t{33}, size_t{63}, size_t{64}, size_t{65}, size_t{100}}) {
                const Outcome with = stream(settings, in, window, true);
                const Outcome without = stream(settings, in, window, false);
                ASSERT_TRUE(with == without) << "window " << window << ": " << describe(with)
                                             << " / " << describe(without);
            }
        }
      }
    }
    // Long text through the pieces of large windows, and real text.
    Bytes big;
    for (int i = 0; i < 40; ++i)
        big = big + random_text(rng, 100);
    const Bytes real = to_sjis(read_file(ICV_SEED_TEXT_PATH));
    for (int r = 0; r < 60; ++r)
        big = big + real;
    for (auto from : shift_jis_forms) {
        icvhost::StreamSettings settings;
        settings.from = from;
        settings.flags =
            ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX;
        for (size_t window : {size_t{0}, size_t{65536}, size_t{70001}, size_t{777}}) {
            const Outcome with = stream(settings, big, window, true);
            const Outcome without = stream(settings, big, window, false);
            ASSERT_TRUE(with == without) << "window " << window;
        }
    }
    // A bad byte every few dozen bytes, through sparse text that turns dense inside a piece
    // and dense text that turns sparse: each piece is judged once, not after each fault.
    Bytes faulty;
    for (int i = 0; i < 3000; ++i) {
        const bool dense = (i / 700) % 2 == 1;
        for (int k = 0; k < 20; ++k)
            faulty = dense ? faulty + Bytes{0x88, 0x9F} : faulty + Bytes{'a', 'b'};
        faulty = faulty + Bytes{0xFF};
    }
    for (auto from : shift_jis_forms) {
        icvhost::StreamSettings settings;
        settings.from = from;
        settings.flags = ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID;
        for (size_t window : {size_t{0}, size_t{65536}, size_t{4099}}) {
            const Outcome with = stream(settings, faulty, window, true);
            const Outcome without = stream(settings, faulty, window, false);
            ASSERT_TRUE(with == without) << "window " << window;
            EXPECT_EQ(with.illegal, 3000u);
        }
    }
}

// The tool's output settings (line ends rewritten, a byte-order mark, plain replacement and
// told non-identical characters) give the same output and faults with the stage as without:
// line ends among the characters, a CR LF cut by a window, lone CRs and LFs.
TEST(FusedSjis, StreamGivesTheSameUnderTheToolsOutputSettings) {
    std::mt19937 rng(2026);
    Bytes in;
    const Bytes ends[] = {{'\r', '\n'}, {'\r'}, {'\n'}, {'\r', '\r', '\n'}, {'\n', '\r'}};
    for (int i = 0; i < 30; ++i)
        in = in + random_text(rng, 7) + ends[i % 5];
    in = in + Bytes{0x88};  // ends cut short
    for (auto end : {icvhost::LineEnd::keep, icvhost::LineEnd::lf, icvhost::LineEnd::crlf,
                     icvhost::LineEnd::cr}) {
        for (auto to : {icvhost::OutputForm::utf8, icvhost::OutputForm::utf16le,
                        icvhost::OutputForm::utf16be}) {
            for (const int flags : {0, ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_DISCARD,
                                    ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX}) {
                icvhost::StreamSettings settings;
                settings.from = flags == 0 ? icvhost::InputForm::cp932 : icvhost::InputForm::sjis;
                settings.to = to;
                settings.flags = flags;
                settings.line_end = end;
                settings.byte_order_mark = flags == 0;
                settings.plain_replacement = true;
                settings.tell_non_identical = (flags & ICV_NON_IDENTICAL_ANY) == 0;
                SCOPED_TRACE("line end " + std::to_string(static_cast<int>(end)) + " form " +
                             std::to_string(static_cast<int>(to)) + " flags " +
                             std::to_string(flags));
                for (size_t window : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{17},
                                      size_t{64}, size_t{101}}) {
                    const Outcome with = stream(settings, in, window, true);
                    const Outcome without = stream(settings, in, window, false);
                    ASSERT_TRUE(with == without) << "window " << window << ": "
                                                 << describe(with) << " / " << describe(without);
                }
            }
        }
    }
}

}  // namespace

namespace {

// The stream takes the stage for text with few double-byte characters and leaves dense
// Japanese to the three steps.
TEST(FusedSjis, SuitsTextThatIsNotDenseWithDoubleByteCharacters) {
    const Bytes ascii(5000, 'a');
    Bytes kanji;
    for (int k = 0; k < 2500; ++k)
        kanji = kanji + Bytes{0x88, 0x9F};
    Bytes mixed;
    for (int k = 0; k < 500; ++k)
        mixed = mixed + Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x88, 0x9F};
    EXPECT_TRUE(FusedSjis::suits(ascii.data(), ascii.size()));
    EXPECT_TRUE(FusedSjis::suits(mixed.data(), mixed.size()));
    EXPECT_FALSE(FusedSjis::suits(kanji.data(), kanji.size()));
    EXPECT_FALSE(FusedSjis::suits(kanji.data(), 3));
    EXPECT_TRUE(FusedSjis::suits(ascii.data(), 1));
    // Three tenths: the vector kernels' mixed blocks take it, the scalar kernel leaves it;
    // at a half none does.
    Bytes third, half;
    for (int k = 0; k < 500; ++k) {
        third = third + Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x88, 0x9F, 0x82};
        half = half + Bytes{'a', 'b', 'c', 'd', 'e', 0x88, 0x9F, 0x82, 0xA0, 0xB1};
    }
    EXPECT_TRUE(FusedSjis::suits_with(Kernel::avx512, third.data(), third.size()));
    EXPECT_TRUE(FusedSjis::suits_with(Kernel::avx2, third.data(), third.size()));
    EXPECT_FALSE(FusedSjis::suits_with(Kernel::scalar, third.data(), third.size()));
    EXPECT_FALSE(FusedSjis::suits_with(Kernel::avx512, half.data(), half.size()));
    EXPECT_FALSE(FusedSjis::suits_with(Kernel::avx2, half.data(), half.size()));
    EXPECT_FALSE(FusedSjis::suits_with(Kernel::scalar, half.data(), half.size()));
    // The count is exact at the edge: a quarter of the first 4096 bytes, scattered, and one
    // fewer; bytes past those 4096 are not looked at.
    for (size_t high : {size_t{1023}, size_t{1024}}) {
        Bytes edge(6000, 'a');
        for (size_t k = 0; k < high; ++k)
            edge[(k * 4001) % 4096] = 0x88;
        EXPECT_EQ(FusedSjis::suits_with(Kernel::scalar, edge.data(), edge.size()), high == 1023);
        EXPECT_EQ(FusedSjis::suits_with(Kernel::scalar, edge.data(), 4096 + 17), high == 1023);
    }
    // Two fifths for the vector kernels: 1638 of 4096 and one more.
    for (size_t high : {size_t{1638}, size_t{1639}}) {
        Bytes edge(6000, 'a');
        for (size_t k = 0; k < high; ++k)
            edge[(k * 4001) % 4096] = 0x88;
        for (Kernel kernel : {Kernel::avx2, Kernel::avx512})
            EXPECT_EQ(FusedSjis::suits_with(kernel, edge.data(), edge.size()), high == 1638);
    }
}

// Dense text goes to the framed form, but where the AVX-512 kernels run, text of double-byte
// characters nearly throughout goes to the three steps: four fifths of 4096 (3276) and one
// more. The framed form takes dense text with the other kernels whatever its share.
TEST(FusedSjis, TakesDenseTextThroughTheFramedFormOrTheThreeSteps) {
    using W = FusedSjis::Way;
    for (size_t high : {size_t{1639}, size_t{3276}, size_t{3277}, size_t{4096}}) {
        Bytes edge(6000, 'a');
        for (size_t k = 0; k < high; ++k)
            edge[(k * 4001) % 4096] = 0x88;
        SCOPED_TRACE(high);
        EXPECT_EQ(FusedSjis::way_with(Kernel::avx512, edge.data(), edge.size()),
                  high <= 3276 ? W::framed : W::passes);
        EXPECT_EQ(FusedSjis::way_with(Kernel::avx2, edge.data(), edge.size()), W::framed);
        EXPECT_EQ(FusedSjis::way_with(Kernel::scalar, edge.data(), edge.size()), W::framed);
    }
    const Bytes ascii(100, 'a');
    for (Kernel kernel : {Kernel::scalar, Kernel::avx2, Kernel::avx512})
        EXPECT_EQ(FusedSjis::way_with(kernel, ascii.data(), ascii.size()), W::characters);
}

}  // namespace

// The search for the code page 932 cells among framed units, which the three steps use where
// the stage does not serve: each cell found at every place in a run, at every start and end,
// and units next to the cells' (one more, one less, other rows' and higher bits) passed by.
TEST(FusedSjis, CellSearchFindsEachCellAtEveryPlace) {
    std::vector<uint32_t> near;
    for (const icvhost::Cp932Cell &c : icvhost::cp932_cells)
        for (uint32_t u : {c.unit - 1, c.unit + 1, c.unit ^ 0x100, c.unit | 0x10000})
            if (icvhost::cp932_value(u) == 0)
                near.push_back(u);
    std::vector<uint32_t> run(40);
    for (size_t k = 0; k < run.size(); ++k)
        run[k] = near[k % near.size()];
    const auto *units = reinterpret_cast<const char *>(run.data());
    for (size_t from = 0; from <= 20; ++from)
        for (size_t to = from; to <= run.size(); to += 3)
            ASSERT_EQ(icvhost::next_cp932_cell(units, from, to), to) << from << " " << to;
    for (const icvhost::Cp932Cell &c : icvhost::cp932_cells) {
        for (size_t at = 0; at < run.size(); ++at) {
            std::vector<uint32_t> with = run;
            with[at] = c.unit;
            with[std::min(at + 5, run.size() - 1)] = c.unit;  // a second one after it
            const auto *p = reinterpret_cast<const char *>(with.data());
            for (size_t from : {size_t{0}, size_t{1}, at, at + 1})
                for (size_t to : {at, at + 1, at + 9, run.size()}) {
                    if (from > to || to > run.size())
                        continue;
                    size_t want = to;
                    for (size_t k = from; k < to; ++k)
                        if (with[k] == c.unit) {
                            want = k;
                            break;
                        }
                    ASSERT_EQ(icvhost::next_cp932_cell(p, from, to), want)
                        << std::hex << c.unit << std::dec << " at " << at << " " << from << "-"
                        << to;
                }
        }
    }
}
