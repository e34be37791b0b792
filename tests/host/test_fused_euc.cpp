// The fused EUC-JP stage: its table against the three steps it stands for (framing, the
// module, the re-encoding) over every code of the three code sets and every single byte;
// every kernel against the character-at-a-time form on real and random text at every start
// alignment, every length and every room near the edges, with guard bytes past the room; and
// the stream with and without the stage, byte for byte, under the policies at every window
// size.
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
#include "euc_framing.h"
#include "fused_euc.h"
#include "kernels/kernels.h"
#include "stream.h"
#include "support.h"

namespace {

using icvhost::FusedEuc;
using icvhost::FusedResult;
using icvhost::Kernel;
using icvhost::UnicodeForm;
using icvtest::Bytes;

constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 136;
constexpr UnicodeForm fused_forms[] = {UnicodeForm::utf8, UnicodeForm::utf16le,
                                       UnicodeForm::utf16be};

using icvtest::operator+;
using icvtest::read_file;

std::shared_ptr<icvhost::Module> module() {
    static std::shared_ptr<icvhost::Module> m = [] {
        std::string error;
        auto loaded = icvhost::Module::load(ICV_MODULE_DIR, "wchar_t-eucJP", "UTF-32BE", error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }();
    return m;
}

const FusedEuc &stage(UnicodeForm form, bool stop_at_nul = false) {
    static std::unique_ptr<FusedEuc> built[3][2];
    const size_t f = form == UnicodeForm::utf8 ? 0 : form == UnicodeForm::utf16le ? 1 : 2;
    auto &s = built[f][stop_at_nul];
    if (!s)
        s = FusedEuc::build(module(), 0, form, stop_at_nul);
    EXPECT_TRUE(s);
    return *s;
}


Bytes to_euc(const Bytes &utf8) { return icvtest::iconv_from_utf8("EUC-JP", utf8); }

// The three steps for one code: its output bytes in `form` when the framing takes it whole as
// one unit, the module converts that unit alone to one value with identical counterpart that
// is not its replacement character, and the re-encoding writes at most three bytes for it.
Bytes three_steps_one(icvhost::Converter &conv, UnicodeForm form, const uint8_t *code,
                      size_t n) {
    uint32_t unit = 0;
    const icvhost::FrameResult f = icvhost::frame_euc_scalar(code, n, &unit, 1);
    if (f.read != n || f.written != 1)
        return {};
    char in[4], out[8];
    memcpy(in, &unit, 4);
    char *ip = in, *op = out;
    size_t il = 4, ol = 8;
    const uint64_t before = conv.non_identical();
    const size_t r = conv.convert(&ip, &il, &op, &ol);
    const auto *u = reinterpret_cast<const uint8_t *>(out);
    if (r == static_cast<size_t>(-1) || il != 0 || ol != 4 || conv.non_identical() != before ||
        (u[0] == 0 && u[1] == 0 && u[2] == 0xFF && u[3] == 0xFD))
        return {};
    Bytes want(8);
    const auto enc = icvhost::encode_utf32be_scalar(form, u, 4, want.data(), 8);
    want.resize(enc.read == 4 && enc.written <= icvhost::fused_most_per_char ? enc.written : 0);
    return want;
}

// The three steps over text the framing and the module take whole.
Bytes three_steps(UnicodeForm form, const Bytes &in) {
    std::vector<uint32_t> units(in.size());
    const icvhost::FrameResult f =
        icvhost::frame_euc_scalar(in.data(), in.size(), units.data(), units.size());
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

// Every code of one, two or three bytes that a table entry stands for.
struct Code {
    Bytes bytes;
    uint32_t entry;
};
std::vector<Code> every_code(const icvhost::FusedEucTable &t) {
    std::vector<Code> codes;
    for (unsigned b = 0; b < 256; ++b)
        codes.push_back({{static_cast<uint8_t>(b)}, t.single[b]});
    for (unsigned s = 0; s < icvhost::fused_euc_cells; ++s)
        codes.push_back({{0x8E, static_cast<uint8_t>(0xA1 + s)}, t.kana[s]});
    for (unsigned r = 0; r < icvhost::fused_euc_cells; ++r)
        for (unsigned s = 0; s < icvhost::fused_euc_cells; ++s) {
            const auto b1 = static_cast<uint8_t>(0xA1 + r), b2 = static_cast<uint8_t>(0xA1 + s);
            const size_t k = r * icvhost::fused_euc_cells + s;
            codes.push_back({{b1, b2}, t.set1[k]});
            codes.push_back({{0x8F, b1, b2}, t.set3[k]});
        }
    return codes;
}

Bytes entry_bytes(uint32_t e) {
    Bytes b;
    for (size_t i = 0; i < (e >> 24); ++i)
        b.push_back(static_cast<uint8_t>(e >> (8 * i)));
    return b;
}

// The codes the table answers with `length` output bytes in UTF-8, of `first` byte count.
std::vector<Bytes> answered_codes(size_t length, size_t size) {
    std::vector<Bytes> codes;
    for (const Code &c : every_code(stage(UnicodeForm::utf8).table()))
        if (c.entry >> 24 == length && c.bytes.size() == size)
            codes.push_back(c.bytes);
    return codes;
}

// Random EUC-JP: runs of ASCII and of code set 1 characters of every length, half-width
// katakana, code set 3, the C1 controls, and what the stage stops at (illegal bytes, an empty
// cell without identical counterpart, NUL, a lead byte before a byte that ends no character,
// single shifts before what they cannot shift).
Bytes random_text(std::mt19937 &rng, size_t pieces) {
    static const std::vector<Bytes> kanji = answered_codes(3, 2);
    static const std::vector<Bytes> two = answered_codes(2, 2);
    static const std::vector<Bytes> set3 = answered_codes(3, 3);
    const Bytes stops[] = {{0xA0}, {0xFF}, {0xA9, 0xA1}, {0}, {0xB0, 0x41}, {0x8E, 0xE0},
                           {0x8F, 0xB0, 0x41}, {0x8F, 0xA1, 0xA1}, {0x80}, {0x8E, 0x8E}};
    Bytes t;
    for (size_t p = 0; p < pieces; ++p) {
        const unsigned kind = rng() % 12;
        if (kind < 3) {
            for (size_t n = 1 + rng() % (kind == 0 ? 100 : 6); n > 0; --n)
                t.push_back(static_cast<uint8_t>(' ' + rng() % 95));
        } else if (kind < 7) {
            for (size_t n = 1 + rng() % (kind == 3 ? 60 : 12); n > 0; --n) {
                const unsigned r = rng() % 40;
                const auto &from = r == 0 && !two.empty() ? two : r == 1 ? set3 : kanji;
                const Bytes &c = from[rng() % from.size()];
                t.insert(t.end(), c.begin(), c.end());
            }
        } else if (kind < 9) {
            t.push_back(0x8E);
            t.push_back(static_cast<uint8_t>(0xA1 + rng() % 63));
        } else if (kind < 10) {
            t.push_back(static_cast<uint8_t>(0x80 + rng() % 14));
        } else {
            const Bytes &s = stops[rng() % std::size(stops)];
            t.insert(t.end(), s.begin(), s.end());
        }
    }
    return t;
}

// Random text as sparse in double-byte characters as a dictionary's, which the stream gives
// to the stage: a few pieces of random text between runs of ASCII.
Bytes sparse_text(std::mt19937 &rng, size_t pieces) {
    Bytes t;
    for (size_t p = 0; p < pieces; ++p) {
        t = t + random_text(rng, 1 + rng() % 3);
        for (size_t n = 40 + rng() % 80; n > 0; --n)
            t.push_back(static_cast<uint8_t>(' ' + rng() % 95));
    }
    return t;
}

// A kernel, or (with no kernel) the character-at-a-time form the kernels are checked against.
using Way = std::optional<Kernel>;
std::string way_name(Way w) { return w ? icvhost::kernel_name(*w) : "one at a time"; }

struct Call {
    FusedResult r{};
    Bytes out;
    bool guards_intact = true;
};

// One call with the input copied to `align` bytes into a buffer of its own exact end, so that
// AddressSanitizer sees any read past it, and `room` bytes of output followed by guards.
Call call(const FusedEuc &s, Way k, const uint8_t *in, size_t len, size_t room, size_t align) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[align + len]);
    std::copy(in, in + len, buffer.get() + align);
    Bytes out(room + guard_bytes, guard);
    Call r;
    const uint8_t *p = buffer.get() + align;
    r.r = !k ? icvhost::fused_euc_one_at_a_time(s.table(), p, len, out.data(), room)
             : s.convert_with(*k, p, len, out.data(), room);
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

// The table answers a code exactly when the three steps convert it alone, one call per code,
// to one value with identical counterpart, and answers it with the three steps' bytes.
TEST(FusedEuc, TableIsWhatTheThreeStepsGiveForEveryCode) {
    for (UnicodeForm form : fused_forms) {
        auto conv = icvhost::Converter::open(module(), 0);
        size_t answered = 0;
        for (const Code &c : every_code(stage(form).table())) {
            const Bytes want = three_steps_one(*conv, form, c.bytes.data(), c.bytes.size());
            ASSERT_TRUE(entry_bytes(c.entry) == want) << icvtest::hex(c.bytes);
            answered += c.entry != 0;
        }
        // JIS X 0208 with NEC row 13, JIS X 0212, both user-defined areas, katakana, code set 0.
        EXPECT_GT(answered, 14000u);
    }
    // Under --stop-at-nul, NUL is left to the stream.
    EXPECT_EQ(stage(UnicodeForm::utf8, true).table().single[0], 0u);
    EXPECT_EQ(stage(UnicodeForm::utf8).table().single[0], 1u << 24);
}

TEST(FusedEuc, ServesOnlyUtf8AndUtf16) {
    for (UnicodeForm form : fused_forms)
        EXPECT_TRUE(FusedEuc::build(module(), 0, form, false));
    EXPECT_FALSE(FusedEuc::build(module(), 0, UnicodeForm::utf32be, false));
    EXPECT_FALSE(FusedEuc::build(module(), 0, UnicodeForm::utf32le, false));
}

// Every answered code in one text, converted whole, is what the three steps give.
TEST(FusedEuc, EveryAnsweredCodeConvertsAsTheThreeSteps) {
    for (UnicodeForm form : fused_forms) {
        const FusedEuc &s = stage(form);
        Bytes text;
        for (const Code &c : every_code(s.table()))
            if (c.entry != 0)
                text = text + c.bytes;
        const Bytes want = three_steps(form, text);
        std::vector<Way> ways = {std::nullopt};
        for (Kernel k : icvtest::runnable_kernels())
            ways.push_back(k);
        for (Way k : ways) {
            const Call r = call(s, k, text.data(), text.size(), want.size(), 0);
            EXPECT_EQ(r.r.read, text.size()) << way_name(k);
            EXPECT_TRUE(r.out == want) << way_name(k);
            EXPECT_TRUE(r.guards_intact);
        }
    }
}

// What the character-at-a-time form stops at.
TEST(FusedEuc, OneAtATimeFormStopsBeforeWhatTheTableDoesNotAnswer) {
    const FusedEuc &s = stage(UnicodeForm::utf8);
    const FusedEuc &nul = stage(UnicodeForm::utf8, true);
    struct Case {
        const char *name;
        const FusedEuc &stage;
        Bytes in;
        size_t read, chars;
    };
    const Case cases[] = {
        {"illegal A0", s, {'a', 0xA0, 'b'}, 1, 1},
        {"illegal FF", s, {'a', 0xFF}, 1, 1},
        {"lead byte ending the input", s, {'a', 0xB0}, 1, 1},
        {"SS2 ending the input", s, {'a', 0x8E}, 1, 1},
        {"SS3 and one byte ending the input", s, {'a', 0x8F, 0xB0}, 1, 1},
        {"lead byte before ASCII", s, {0xB0, 0xA1, 0xB0, 0x41}, 2, 1},
        {"SS2 before no katakana", s, {0x8E, 0xB1, 0x8E, 0xE0}, 2, 1},
        {"empty cell: no identical counterpart", s, {0xB0, 0xA1, 0xA9, 0xA1}, 2, 1},
        {"the three sets and a C1 control", s, {0xB0, 0xA1, 0x8E, 0xB1, 0x8F, 0xB0, 0xA1, 0x85}, 8, 4},
        {"user-defined rows", s, {0xF5, 0xA1, 0x8F, 0xFE, 0xFE}, 5, 2},
        {"NUL converts", s, {'a', 0, 'b'}, 3, 3},
        {"NUL stops", nul, {'a', 0, 'b'}, 1, 1},
        {"NUL first stops", nul, {0}, 0, 0},
    };
    for (const Case &c : cases) {
        const Call r = call(c.stage, std::nullopt, c.in.data(), c.in.size(), 64, 0);
        EXPECT_EQ(r.r.read, c.read) << c.name;
        EXPECT_EQ(r.r.chars, c.chars) << c.name;
    }
    // A character that does not fit is not begun.
    const Bytes kanji = {0xB0, 0xA1, 0xB0, 0xA1};
    EXPECT_EQ(call(s, std::nullopt, kanji.data(), 4, 5, 0).r.read, 2u);
    EXPECT_EQ(call(s, std::nullopt, kanji.data(), 4, 6, 0).r.read, 4u);
}

// Each kernel as the character-at-a-time form: every start alignment and every length of the
// texts' heads, and every room near the end of a whole text and near nothing.
TEST(FusedEuc, KernelsMatchTheOneAtATimeFormAtEveryEdge) {
    std::mt19937 rng(22);
    std::vector<Bytes> texts = {to_euc(read_file(ICV_SEED_TEXT_PATH)), random_text(rng, 60),
                                random_text(rng, 60)};
    Bytes ascii(300, 'x');
    for (size_t i = 0; i < ascii.size(); ++i)
        ascii[i] = static_cast<uint8_t>(' ' + i % 95);
    texts.push_back(ascii);
    // NUL and the three sets beside long ASCII runs, where a block sees them.
    texts.push_back(ascii + Bytes{0, 0xB0, 0xA1} + ascii + Bytes{0x8E, 0xB1, 0} + ascii +
                    Bytes{0x8F, 0xB0, 0xA1} + ascii);
    for (bool stop_at_nul : {false, true}) {
        for (UnicodeForm form : fused_forms) {
            const FusedEuc &s = stage(form, stop_at_nul);
            for (Way k : icvtest::runnable_kernels()) {
                SCOPED_TRACE(way_name(k) + " form " + std::to_string(static_cast<int>(form)) +
                             " nul " + std::to_string(stop_at_nul));
                for (const Bytes &text : texts) {
                    for (size_t start = 0; start < 64 && start < text.size(); ++start) {
                        const size_t most = std::min<size_t>(text.size() - start, 140);
                        for (size_t len = 0; len <= most; ++len) {
                            const uint8_t *p = text.data() + start;
                            const size_t room = 2 * len + 8;
                            const Call want = call(s, std::nullopt, p, len, room, 0);
                            const Call got = call(s, k, p, len, room, start % 64);
                            expect_same(got, want, "length");
                        }
                    }
                    const Call whole =
                        call(s, std::nullopt, text.data(), text.size(), 4 * text.size(), 0);
                    for (size_t room = 0; room <= whole.r.written; ++room) {
                        if (room > 140 && room + 140 < whole.r.written && room % 37 != 0)
                            continue;
                        const Call want =
                            call(s, std::nullopt, text.data(), text.size(), room, 0);
                        const Call got = call(s, k, text.data(), text.size(), room, 0);
                        expect_same(got, want, "room");
                    }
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
                icvtest::hex(Bytes(f.bytes, f.bytes + f.length)) + ";";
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

std::shared_ptr<icvhost::Module> stream_module() {
    static std::shared_ptr<icvhost::Module> m = [] {
        std::string error;
        const icvhost::ModuleNames names =
            icvhost::module_names(icvhost::InputForm::euc, icvhost::OutputForm::utf8);
        auto loaded = icvhost::Module::load(ICV_MODULE_DIR, names.from, names.to, error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }();
    return m;
}

Outcome stream(const icvhost::StreamSettings &settings, const Bytes &in, size_t window,
               bool fused) {
    if (fused)
        unsetenv("ICV_HOST_FUSED");
    else
        setenv("ICV_HOST_FUSED", "0", 1);
    Sink sink;
    Listener listener;
    std::string error;
    auto s = icvhost::Stream::open(stream_module(), settings, sink, listener, error);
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

std::string describe(const Outcome &o) {
    return std::string(o.ok ? "ok " : "failed ") + o.faults;
}

TEST(FusedEuc, StreamGivesTheSameWithAndWithoutTheStage) {
    std::mt19937 rng(2022);
    // Text the stream gives the stage, and dense text it leaves to the three steps; each
    // ends cut short.
    const Bytes sparse = sparse_text(rng, 30) + Bytes{0x8F, 0xB0};
    ASSERT_TRUE(FusedEuc::suits(sparse.data(), sparse.size()));
    const Bytes inputs[] = {sparse, random_text(rng, 90) + Bytes{0x8F, 0xB0}};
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
        for (auto to : {icvhost::OutputForm::utf8, icvhost::OutputForm::utf16le,
                        icvhost::OutputForm::utf16be}) {
            icvhost::StreamSettings settings;
            settings.from = icvhost::InputForm::euc;
            settings.to = to;
            settings.flags = p.flags;
            settings.strict = p.strict;
            settings.stop_at_nul = p.stop_at_nul;
            SCOPED_TRACE("flags " + std::to_string(p.flags) + " strict " +
                         std::to_string(p.strict) + " nul " + std::to_string(p.stop_at_nul) +
                         " form " + std::to_string(static_cast<int>(to)));
            for (const Bytes &in : inputs)
                for (size_t window : {size_t{0}, size_t{4096}, size_t{1}, size_t{2}, size_t{3},
                                      size_t{4}, size_t{5}, size_t{7}, size_t{16}, size_t{31},
                                      size_t{32}, size_t{33}, size_t{63}, size_t{64},
                                      size_t{65}, size_t{100}}) {
                    const Outcome with = stream(settings, in, window, true);
                    const Outcome without = stream(settings, in, window, false);
                    ASSERT_TRUE(with == without) << "window " << window << ": "
                                                 << describe(with) << " / " << describe(without);
                }
        }
    }
    // Long text through the pieces of large windows, sparse and dense by turns, and real
    // text.
    Bytes big;
    for (int i = 0; i < 40; ++i)
        big = big + sparse_text(rng, 400) + random_text(rng, 100);
    const Bytes real = to_euc(read_file(ICV_SEED_TEXT_PATH));
    for (int r = 0; r < 60; ++r)
        big = big + real;
    icvhost::StreamSettings settings;
    settings.from = icvhost::InputForm::euc;
    settings.flags = ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX;
    for (size_t window : {size_t{0}, size_t{65536}, size_t{70001}, size_t{777}}) {
        const Outcome with = stream(settings, big, window, true);
        const Outcome without = stream(settings, big, window, false);
        ASSERT_TRUE(with == without) << "window " << window;
    }
}

// The tool's output settings (line ends rewritten, a byte-order mark, plain replacement and
// told non-identical characters) give the same output and faults with the stage as without.
TEST(FusedEuc, StreamGivesTheSameUnderTheToolsOutputSettings) {
    std::mt19937 rng(2026);
    Bytes in;
    const Bytes ends[] = {{'\r', '\n'}, {'\r'}, {'\n'}, {'\r', '\r', '\n'}, {'\n', '\r'}};
    for (int i = 0; i < 30; ++i)
        in = in + sparse_text(rng, 1) + ends[i % 5];
    in = in + Bytes{0xB0};  // ends cut short
    ASSERT_TRUE(FusedEuc::suits(in.data(), in.size()));
    for (auto end : {icvhost::LineEnd::keep, icvhost::LineEnd::lf, icvhost::LineEnd::crlf,
                     icvhost::LineEnd::cr}) {
        for (auto to : {icvhost::OutputForm::utf8, icvhost::OutputForm::utf16le,
                        icvhost::OutputForm::utf16be}) {
            for (const int flags : {0, ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_DISCARD,
                                    ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX}) {
                icvhost::StreamSettings settings;
                settings.from = icvhost::InputForm::euc;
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

// Real Japanese text through the stream with the stage is what glibc gives.
TEST(FusedEuc, RealTextIsWhatGlibcGives) {
    const Bytes utf8 = read_file(ICV_SEED_TEXT_PATH);
    const Bytes euc = to_euc(utf8);
    const icvtest::IconvResult want = icvtest::iconv_convert("EUC-JP", "UTF-8", euc);
    ASSERT_TRUE(want.ok);
    icvhost::StreamSettings settings;
    settings.from = icvhost::InputForm::euc;
    settings.to = icvhost::OutputForm::utf8;
    const Outcome got = stream(settings, euc, 0, true);
    EXPECT_TRUE(got.ok);
    EXPECT_TRUE(got.out == want.out);
}

// The stream gives the stage text with few double-byte characters and leaves dense Japanese
// to the three steps.
TEST(FusedEuc, SuitsTextThatIsNotDenseWithDoubleByteCharacters) {
    const Bytes ascii(5000, 'a');
    Bytes kanji, mixed;
    for (int k = 0; k < 2500; ++k)
        kanji = kanji + Bytes{0xB0, 0xA1};
    for (int k = 0; k < 500; ++k)
        mixed = mixed + Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xB0, 0xA1};
    EXPECT_TRUE(FusedEuc::suits(ascii.data(), ascii.size()));
    EXPECT_TRUE(FusedEuc::suits(mixed.data(), mixed.size()));
    EXPECT_FALSE(FusedEuc::suits(kanji.data(), kanji.size()));
    EXPECT_FALSE(FusedEuc::suits(kanji.data(), 3));
    EXPECT_TRUE(FusedEuc::suits(ascii.data(), 1));
}

}  // namespace
