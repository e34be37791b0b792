// The host layer's streaming, driven directly: wide input against one _icv_iconv call with the
// same bits, Shift_JIS input against itself whole, at every window size; every output form of
// real text against the module's mapping listing re-encoded here; the faults' offsets and
// bytes; restored bytes passed raw; sink failures.
#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "cp932_cells.h"
#include "every_edge.h"
#include "stream.h"
#include "support.h"

using namespace icvtest;
using icvhost::FaultKind;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

// The nine behaviour bits the stream applies, and the bits of combination `combo` of them
// (0 to policy_combinations - 1), so that a test can run under every combination.
constexpr int policy_bit_list[] = {ICV_IGNORE_NULL, ICV_REPLACE_INVALID, ICV_ILLEGAL_DISCARD,
                                   ICV_ILLEGAL_REPLACE_HEX, ICV_ILLEGAL_RESTORE_HEX,
                                   ICV_NON_IDENTICAL_DISCARD, ICV_NON_IDENTICAL_REPLACE_HEX,
                                   ICV_NON_IDENTICAL_RESTORE_HEX, ICV_NON_IDENTICAL_TRANSLITERATE};
// One value per subset of the list: nine entries give 1 << 9 = 512 combinations, numbered 0 to
// 511. Each bit added to the list doubles the work of the two tests that walk them.
constexpr int policy_combinations = 1 << std::size(policy_bit_list);

int policy_bits(int combo) {
    int flags = 0;
    // Bit b of `combo` selects entry b of the list, so the flags' own values need not be
    // consecutive. Combination 5 (binary 101) takes entries 0 and 2, which is ICV_IGNORE_NULL |
    // ICV_ILLEGAL_DISCARD.
    for (size_t b = 0; b < std::size(policy_bit_list); ++b)
        if (combo >> b & 1)
            flags |= policy_bit_list[b];
    return flags;
}


// A file that cannot be opened gives an empty result, not an error, so callers have to check the
// size before they rely on the content.
Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class CollectingSink final : public icvhost::Sink {
  public:
    bool write(const char *data, size_t size) override {
        // A write that would pass the limit is refused whole and leaves `out` untouched: with a
        // limit of 1000 and 900 bytes held, a write of 200 fails and 900 bytes remain. The sign is
        // tested first, since a negative limit cast to size_t would become a huge number.
        if (fail_after_ >= 0 && out.size() + size > static_cast<size_t>(fail_after_)) {
            ++failed_writes;
            return false;
        }
        out.insert(out.end(), data, data + size);
        return true;
    }
    Bytes out;
    // Negative means no limit. A test sets it before opening the stream to make the sink fail.
    long fail_after_ = -1;
    // Counts refusals, so that a test can tell one failed write from repeated attempts after the
    // failure.
    int failed_writes = 0;
};

// A fault as the listener saw it, with its own copy of the bytes so that it can be compared after
// the stream is gone. `offset` counts input bytes and `index` counts characters or units, both
// from the start of the input: in 'a', 0x88 0x9F, 0x80 the bad byte has offset 3 and index 2.
struct SeenFault {
    FaultKind kind;
    bool handled;
    uint64_t offset, index;
    Bytes bytes;
    bool looks_like_bytes;
    bool operator==(const SeenFault &) const = default;
};

// One entry per fault for failure messages: kind number, "h@" if handled or "F@" if not, byte
// offset, "#", character index, ":" and the bytes in hex. `looks_like_bytes` is not printed, so
// two lists that differ just there read the same.
std::string describe(const std::vector<SeenFault> &faults) {
    std::string s;
    for (const SeenFault &f : faults)
        s += std::to_string(static_cast<int>(f.kind)) + (f.handled ? "h@" : "F@") +
             std::to_string(f.offset) + "#" + std::to_string(f.index) + ":" + hex(f.bytes) + " ";
    return s;
}

class CollectingListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &f) override {
        // The bytes are copied during the call, so the record does not depend on how long the
        // stream keeps them. A null pointer is recorded as no bytes.
        faults.push_back({f.kind, f.handled, f.offset, f.index,
                          f.bytes ? Bytes(f.bytes, f.bytes + f.length) : Bytes{},
                          f.looks_like_bytes});
    }
    std::vector<SeenFault> faults;
};

// Everything a run can be judged by: success, output, faults in order and the counters. Two runs
// of the same input with different cuts must agree in all of it.
struct Outcome {
    bool ok;
    Bytes out;
    std::vector<SeenFault> faults;
    icvhost::Losses losses;
    uint64_t non_identical;
    // The losses are compared counter by counter. A counter added to Losses takes no part in the
    // comparison until it is added here too.
    bool operator==(const Outcome &o) const {
        return ok == o.ok && out == o.out && faults == o.faults &&
               losses.illegal == o.losses.illegal && losses.incomplete == o.losses.incomplete &&
               losses.restored == o.losses.restored && non_identical == o.non_identical;
    }
};

std::shared_ptr<icvhost::Module> module() {
    // Loaded on the first call and shared by every later one. A failed load is reported in the
    // test that happens to run first; its empty result is kept and not tried again.
    static std::shared_ptr<icvhost::Module> m = [] {
        std::string error;
        auto loaded = icvhost::Module::load(ICV_MODULE_DIR, "wchar_t-PCK", "UTF-32BE", error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }();
    return m;
}

// The `size` bytes at `data` fed in windows cut at `edges`, then ended and flushed.
Outcome stream_cut(const icvhost::StreamSettings &settings, const uint8_t *data, size_t size,
                   const Edges &edges) {
    CollectingSink sink;
    CollectingListener listener;
    std::string error;
    auto s = icvhost::Stream::open(module(), settings, sink, listener, error);
    EXPECT_TRUE(s) << error;
    // Without a stream the outcome is value-initialised: not ok, no output, no faults and zero
    // counters.
    if (!s)
        return {};
    s->begin();
    bool ok = true;
    size_t at = 0;
    // Window k runs from the previous edge to edges[k], and what follows the last edge is one
    // final window: size 10 with edges {4, 7} feeds 0-4, 4-7 and 7-10. Edges must ascend and stay
    // within `size`, or `next - at` would wrap. Empty input is not fed at all, and feeding ends
    // early once the stream fails or reports that it has stopped.
    for (size_t k = 0; ok && at < size && !s->stopped(); ++k) {
        const size_t next = k < edges.size() ? edges[k] : size;
        ok = s->feed(reinterpret_cast<const char *>(data) + at, next - at);
        at = next;
    }
    // The input is ended only if every feed succeeded, because end() may itself report a character
    // cut short.
    ok = ok && s->end();
    // flush() stands on the left of && so that it runs even after a failure; output made before a
    // fault must still reach the sink to be compared.
    ok = s->flush() && ok;
    return {ok, sink.out, listener.faults, s->losses(), s->non_identical()};
}

// The input fed in windows of `window` bytes (0: all at once), then ended and flushed.
Outcome stream(const icvhost::StreamSettings &settings, const Bytes &in, size_t window = 0) {
    return stream_cut(settings, in.data(), in.size(),
                      window ? window_edges(in.size(), window) : Edges{});
}

// Fields not set here keep their defaults. Tests that need `strict` or `stop_at_nul` set them on
// the returned copy.
icvhost::StreamSettings settings(InputForm from, OutputForm to, int flags = 0) {
    icvhost::StreamSettings s;
    s.from = from;
    s.to = to;
    s.flags = flags;
    return s;
}

// A chosen few flag sets, each run at every window size. The tests over all combinations do the
// reverse: every flag set, with one random window each.
const int policies[] = {
    0,
    ICV_ILLEGAL_DISCARD,
    ICV_ILLEGAL_REPLACE_HEX,
    ICV_REPLACE_INVALID,
    ICV_NON_IDENTICAL_DISCARD,
    ICV_NON_IDENTICAL_REPLACE_HEX | ICV_ILLEGAL_REPLACE_HEX,
    ICV_NON_IDENTICAL_TRANSLITERATE,
    ICV_RESTORE_HEX_ANY | ICV_ILLEGAL_DISCARD,
    ICV_RESTORE_HEX_ANY | ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX,
    ICV_ILLEGAL_RESTORE_HEX | ICV_IGNORE_NULL,
};

// Wide input holding each difficulty next to another: valid, illegal and non-identical units,
// whole replacement texts, texts broken off by another character, and texts after a repeated first
// letter ("IIL--7F", "NNI--0"), where a matcher must start again at the second letter. It ends
// with two bytes of a four-byte unit, after a text that is itself unfinished.
Bytes mixed_wide() {
    return units({0x41, 0x85F, 0xB1, 0x80, 0x500, 0xEB40 - 0xC083, 0x3C79}) +
           wide_text("IL--41xNI--FFNI--") + units({0x13F, 0x42, 0xEEED - 0xC083, 0}) +
           wide_text("IIL--7FNNI--0") + units({0x7B96FA93}) + wide_text("IL--4") +
           Bytes{0x43, 0x00};
}

TEST(Stream, WideInputEqualsOneModuleCallAtEveryWindow) {
    const Bytes in = mixed_wide();
    for (int flags : policies) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        const Conversion want = convert_whole(flags, in);
        const Outcome whole = stream(settings(InputForm::wide, OutputForm::utf32be, flags), in);
        EXPECT_EQ(hex(whole.out), hex(want.out));
        EXPECT_EQ(whole.ok, want.result != failed);
        EXPECT_EQ(whole.non_identical, want.count);
        // Running to one past the input's size includes a window equal to the whole input and one
        // larger than it. The checks inside are ASSERTs, so the first window that differs ends the
        // test instead of repeating the failure for each one after it.
        for (size_t window = 1; window <= in.size() + 1; ++window) {
            SCOPED_TRACE("window " + std::to_string(window));
            const Outcome o = stream(settings(InputForm::wide, OutputForm::utf32be, flags), in,
                                     window);
            ASSERT_EQ(hex(o.out), hex(want.out));
            ASSERT_EQ(o.ok, whole.ok);
            ASSERT_EQ(o.faults, whole.faults) << describe(o.faults);
        }
    }
}

// Every combination of the behaviour bits on random wide input cut at random: still one
// _icv_iconv call with the same bits.
TEST(Stream, WideInputUnderEveryCombinationOfBits) {
    // In the last piece the unit 0x10034 has the low bits of '4' (0x34). Code that narrowed units
    // before matching digits would wrongly take the piece for the text "IL--41".
    const std::vector<Bytes> pieces = {
        units({0x41}), units({0x85F}), units({0x80}), units({0xEB40 - 0xC083}),
        units({0xEEED - 0xC083}), units({0x13F}), units({0x7B96FA93}), units({0}),
        wide_text("IL--41"), wide_text("NI--FF"), wide_text("IL--4"), wide_text("N"),
        wide_text("IL--4a"), units({'I', 'L', '-', '-', 0x10034, '1'})};
    // The seed is fixed, so each run tests the same inputs. Adding or removing a draw from the
    // generator changes all the cases that follow it.
    std::mt19937 rng(3);
    for (int combo = 0; combo < policy_combinations; ++combo) {
        const int flags = policy_bits(combo);
        Bytes in;
        for (int i = 0; i < 12; ++i)
            in = in + pieces[rng() % pieces.size()];
        // Removes 0 to 3 bytes. Every piece is made of whole four-byte units, so 1 to 3 leaves a
        // partial unit, and twelve pieces are always long enough to cut from.
        for (size_t cut = rng() % 4; cut > 0; --cut)
            in.pop_back();  // a partial unit at the end, sometimes
        const Conversion want = convert_whole(flags, in);
        const size_t window = 1 + rng() % 40;
        const Outcome o = stream(settings(InputForm::wide, OutputForm::utf32be, flags), in,
                                 window);
        ASSERT_EQ(hex(o.out), hex(want.out)) << "flags " << flags << " window " << window;
        ASSERT_EQ(o.ok, want.result != failed) << "flags " << flags;
        ASSERT_EQ(o.non_identical, want.count) << "flags " << flags;
    }
}

// Much more output than input (texts for every unit) fills the buffers many times over; no
// character is cut at their edge and retried, which would count it twice.
TEST(Stream, TextsFillingTheBuffersCountEachCharacterOnce) {
    // 100000 units, of which every thousandth is the illegal 0x80 (100 in all) and the rest are
    // the non-identical 0xEB40, so each unit takes a replacement.
    Bytes in;
    for (int i = 0; i < 100000; ++i)
        append_unit(in, i % 1000 ? 0xEB40 - 0xC083 : 0x80);
    for (int flags : {ICV_NON_IDENTICAL_REPLACE_HEX | ICV_ILLEGAL_REPLACE_HEX,
                      ICV_NON_IDENTICAL_REPLACE_HEX | ICV_REPLACE_INVALID}) {
        const Conversion want = convert_whole(flags, in);
        const Outcome o = stream(settings(InputForm::wide, OutputForm::utf32be, flags), in);
        // Compared as a plain truth value, so that a mismatch does not print both of these very
        // large outputs.
        EXPECT_TRUE(o.out == want.out);
        EXPECT_EQ(o.non_identical, want.count);
    }
}

// Random Shift_JIS with every kind of fault and replacement text, cut at every window size,
// gives what it gives whole, in every output form.
TEST(Stream, ShiftJisGivesTheSameAtEveryWindow) {
    std::mt19937 rng(12);
    // Pieces also combine with their neighbours. A lone 0x81 followed by 0x88 0x9F pairs as 0x81
    // 0x88 and leaves 0x9F as a new lead byte, so the random order makes framings that no single
    // piece contains.
    const std::vector<Bytes> pieces = {
        {'a'}, {0x88, 0x9F}, {0xB1}, {0x80}, {0xEB, 0x40}, {0xEE, 0xED}, {0x81, 0x0A},
        {'I', 'L', '-', '-', '4', '1'}, {'N', 'I', '-', '-', 'F'}, {0xFF}, {0xFA, 0x5C},
        {0x81}, {'\n'}, {0xE0, 0x40}, {'I', 'L', '-'}, {0}};
    Bytes in;
    for (int i = 0; i < 120; ++i)
        in = in + pieces[rng() % pieces.size()];
    in.push_back(0x88);  // a lead byte that the end of the input cuts short
    const int sjis_policies[] = {
        ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID,
        ICV_ILLEGAL_DISCARD | ICV_NON_IDENTICAL_REPLACE_HEX,
        ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_DISCARD | ICV_RESTORE_HEX_ANY,
        ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX |
            ICV_RESTORE_HEX_ANY,
        0,
    };
    for (int flags : sjis_policies) {
        for (OutputForm to : {OutputForm::utf32be, OutputForm::utf8, OutputForm::utf16le}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " form " +
                         std::to_string(static_cast<int>(to)));
            // The whole run is the yardstick here, so this shows independence of the cuts, not
            // correct output. That is left to the tests against the mapping, the fault rows and
            // the fixed byte strings.
            const Outcome whole = stream(settings(InputForm::sjis, to, flags), in);
            for (size_t window = 1; window <= 70; ++window) {
                SCOPED_TRACE("window " + std::to_string(window));
                const Outcome o = stream(settings(InputForm::sjis, to, flags), in, window);
                ASSERT_EQ(hex(o.out), hex(whole.out));
                ASSERT_EQ(o.ok, whole.ok);
                ASSERT_EQ(o.faults, whole.faults) << describe(o.faults);
                ASSERT_EQ(o.non_identical, whole.non_identical);
            }
        }
    }
}

// Large windows are converted in pieces of 64 Ki bytes (Shift_JIS, counted afresh after each
// bad byte, where the framing stops) or units (wide input): replacement text and characters
// across the pieces' edges come out as they do through small windows, which never reach one.
TEST(Stream, PieceEdgesInsideLargeWindowsChangeNothing) {
    constexpr size_t piece = 64 * 1024;
    const Bytes text = {'I', 'L', '-', '-', '4', '1'};
    // The text has six characters, so the shifts cover every position around an edge: 0 ends
    // exactly on it, 1 to 5 straddle it, 6 begins on it and 7 begins one past it.
    for (size_t shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        for (InputForm from : {InputForm::sjis, InputForm::wide}) {
            // Text ending `shift` characters past each edge, then a kanji and a bad byte.
            Bytes in;
            // `chars` counts what has been put so far, bytes for Shift_JIS and units for wide
            // input. `piece_start` is where the converter's current piece is expected to begin, in
            // the same count.
            size_t chars = 0, piece_start = 0;
            // Lets both input forms share the same literals. For wide input each byte becomes one
            // unit, and 0x88 stands for the kanji's unit 0x85F, which is Shift_JIS 0x88 0x9F.
            auto put = [&](const Bytes &b) {
                for (uint8_t c : b) {
                    if (from == InputForm::sjis)
                        in.push_back(c);
                    else
                        append_unit(in, c == 0x88 ? 0x85F : c);
                }
            };
            while (chars < 3 * piece) {
                const size_t edge = piece_start + piece;
                // Filler that makes the text end `shift` past the edge. In the first round with
                // shift 0 this is 65536 + 0 - 6 - 0 = 65530, and the text then fills 65530 to
                // 65535.
                const size_t fill = edge + shift - text.size() - chars;
                put(Bytes(fill, 'a'));
                put(text);
                chars += fill + text.size();
                const size_t fault = chars + 1;  // after the kanji
                if (from == InputForm::sjis) {
                    put({0x88, 0x9F, 0x80});
                    // The next piece is counted from just after the bad byte. With the kanji at
                    // 65536 and 65537, 0x80 is at 65538 and the new piece starts at 65539.
                    piece_start = fault + 2;
                } else {
                    put({0x88, 0x80});
                    // Wide pieces are not restarted by a bad unit, so the edges stay at multiples
                    // of 64 Ki.
                    piece_start = edge;
                }
                chars += from == InputForm::sjis ? 3 : 2;
                put(text);
                chars += text.size();
            }
            const int flags = ICV_RESTORE_HEX_ANY | ICV_ILLEGAL_REPLACE_HEX;
            const Outcome whole = stream(settings(from, OutputForm::utf8, flags), in);
            const Outcome small = stream(settings(from, OutputForm::utf8, flags), in, 1000);
            EXPECT_TRUE(whole.out == small.out);
            EXPECT_EQ(whole.faults, small.faults);
            EXPECT_EQ(whole.losses.restored, small.losses.restored);
            // The loop runs three rounds with two texts in each, and every one must be restored,
            // including those that lie across an edge.
            EXPECT_GE(whole.losses.restored, 6u);
        }
    }
}

// Every combination of the behaviour bits on random Shift_JIS cut at random gives what the
// same input gives whole, in the forms that re-encode and in wide characters.
TEST(Stream, ShiftJisUnderEveryCombinationOfBits) {
    const std::vector<Bytes> pieces = {
        {'a'}, {0x88, 0x9F}, {0xB1}, {0x80}, {0xEB, 0x40}, {0xEE, 0xED}, {0x81, 0x0A},
        {'I', 'L', '-', '-', '4', '1'}, {'N', 'I', '-', '-', 'F'}, {0xFF}, {0x81}, {0}};
    std::mt19937 rng(4);
    for (int combo = 0; combo < policy_combinations; ++combo) {
        const int flags = policy_bits(combo);
        Bytes in;
        for (int i = 0; i < 16; ++i)
            in = in + pieces[rng() % pieces.size()];
        // Wide output is chosen just for combinations divisible by 3 that have no restore bit set;
        // all others go to UTF-16BE. The condition of ?: is the entire || expression.
        const OutputForm to = (flags & ICV_RESTORE_HEX_ANY) || combo % 3 ? OutputForm::utf16be
                                                                         : OutputForm::wide;
        const Outcome whole = stream(settings(InputForm::sjis, to, flags), in);
        const size_t window = 1 + rng() % 20;
        const Outcome o = stream(settings(InputForm::sjis, to, flags), in, window);
        ASSERT_EQ(hex(o.out), hex(whole.out)) << "flags " << flags << " window " << window;
        ASSERT_EQ(o.faults, whole.faults) << "flags " << flags;
        ASSERT_EQ(o.non_identical, whole.non_identical) << "flags " << flags;
    }
}

// The expected result, from the module's whole-mapping listing (unit value to Unicode value)
// and encoders written here, sharing nothing with the host's framing and re-encoding.
class Reference {
  public:
    // Each row is a unit and its Unicode value in hex. Units listed as EILSEQ are left out, so
    // map_.at() in encode throws for a unit without a mapping instead of yielding a made-up value,
    // and does so for every unit if the listing could not be read.
    Reference() {
        std::ifstream f(ICV_TEST_DATA_DIR "/pck_to_utf32.txt");
        std::string unit, value;
        while (f >> unit >> value)
            if (value != "EILSEQ")
                map_[std::stoul(unit, nullptr, 16)] = std::stoul(value, nullptr, 16);
    }

    // The units of valid Shift_JIS text.
    static std::vector<uint32_t> units_of(const Bytes &sjis) {
        // The text must consist of whole characters, because a lead byte takes the byte after it
        // without a check.
        std::vector<uint32_t> units;
        for (size_t i = 0; i < sjis.size(); ++i) {
            const unsigned b = sjis[i];
            if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
                const unsigned code = b << 8 | sjis[++i];
                // The offsets close the gap between the two lead byte ranges: 0x8140 becomes
                // 0x100, right after the single bytes, 0x9FFC becomes 0x1FBC and 0xE040 becomes
                // 0x1FBD. The kanji 0x889F becomes 0x85F.
                units.push_back(code - (b <= 0x9F ? 0x8040 : 0xC083));
            } else {
                units.push_back(b);
            }
        }
        return units;
    }

    Bytes encode(const std::vector<uint32_t> &units, OutputForm form) const {
        Bytes out;
        // The forms without a byte order in their name: little-endian after a mark.
        if (!units.empty() && form == OutputForm::utf16)
            out = {0xFF, 0xFE};
        // U+FEFF in little-endian order. Empty input gets no mark in either form.
        if (!units.empty() && form == OutputForm::utf32)
            out = {0xFF, 0xFE, 0, 0};
        // One 16-bit unit and no surrogates, so values must be below 0x10000; the UTF-8 branch
        // stops at three bytes for the same range. 0x4E9C gives 4E 9C big-endian and 9C 4E
        // little-endian.
        auto put16 = [&](uint32_t v, bool be) {
            out.push_back(static_cast<uint8_t>(be ? v >> 8 : v));
            out.push_back(static_cast<uint8_t>(be ? v : v >> 8));
        };
        for (uint32_t u : units) {
            const uint32_t c = map_.at(u);
            switch (form) {
            case OutputForm::utf8:
                if (c < 0x80) {
                    out.push_back(static_cast<uint8_t>(c));
                } else if (c < 0x800) {
                    out.push_back(static_cast<uint8_t>(0xC0 | c >> 6));
                    out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
                } else {
                    // Four, six and six bits. For 0x4E9C: E0 | 4 = E4, then 80 | 3A = BA, then 80
                    // | 1C = 9C.
                    out.push_back(static_cast<uint8_t>(0xE0 | c >> 12));
                    out.push_back(static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)));
                    out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
                }
                break;
            case OutputForm::utf16le:
            case OutputForm::utf16: put16(c, false); break;
            case OutputForm::utf16be: put16(c, true); break;
            case OutputForm::utf32le:
            case OutputForm::utf32: out = out + units_le(c); break;
            case OutputForm::utf32be: out = out + be32({c}); break;
            // Wide output is the unit itself, not its Unicode value: 0x88 0x9F comes out as 0x85F
            // and not as 0x4E9C.
            case OutputForm::wide: out = out + units_le(u); break;
            case OutputForm::sjis:
            case OutputForm::euc:
            case OutputForm::euc_wide:
            case OutputForm::iso2022jp: ADD_FAILURE() << "no such output from PCK"; break;
            }
        }
        return out;
    }

  private:
    // The parameter `units` of encode hides the function of the same name, which encode reaches
    // through this helper.
    static Bytes units_le(uint32_t v) { return icvtest::units({v}); }
    std::map<uint32_t, uint32_t> map_;
};

// Real Japanese text as Shift_JIS: the benchmark's seed text, made Shift_JIS by glibc's iconv
// (characters it cannot carry are left out), and the bundled sample up to its bad last line.
std::vector<Bytes> real_texts() {
    const Bytes utf8 = read_file(ICV_SEED_PATH);
    EXPECT_FALSE(utf8.empty());
    iconv_t cd = iconv_open("CP932", "UTF-8");
    // Room enough, since CP932 text is no longer than the same text in UTF-8: ASCII stays one
    // byte, and everything else takes at least two bytes there and at most two here. A full buffer
    // would otherwise look like a refused character in the loop below.
    Bytes sjis(utf8.size() * 2);
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(utf8.data()));
    char *out = reinterpret_cast<char *>(sjis.data());
    size_t il = utf8.size(), ol = sjis.size();
    // iconv stops with `in` at the character it cannot convert and with everything before it
    // already written. The loop steps over that character and goes on from there, until a call
    // succeeds or the input is used up.
    while (il > 0 && iconv(cd, &in, &il, &out, &ol) == static_cast<size_t>(-1)) {
        // At least one byte is skipped, which guarantees progress, and then the continuation bytes
        // (10xxxxxx), so that the next call starts on a character boundary.
        do {  // past the character it refused
            ++in;
            --il;
        } while (il > 0 && (static_cast<uint8_t>(*in) & 0xC0) == 0x80);
    }
    iconv_close(cd);
    // `ol` is the room left over, so this keeps exactly the bytes written.
    sjis.resize(sjis.size() - ol);
    Bytes sample = read_file(ICV_SAMPLE_PATH);
    const auto bad = std::find(sample.begin(), sample.end(), 0x80);
    sample.erase(bad, sample.end());
    return {sjis, sample};
}

TEST(Stream, EveryOutputFormOfRealTextMatchesTheMapping) {
    const Reference reference;
    for (const Bytes &text : real_texts()) {
        // Also catches a seed or sample file that could not be read, which arrives here empty and
        // would match an empty expectation in every form.
        ASSERT_GT(text.size(), 300u);
        const std::vector<uint32_t> units = Reference::units_of(text);
        for (OutputForm to : {OutputForm::utf8, OutputForm::utf16le, OutputForm::utf16be,
                              OutputForm::utf32le, OutputForm::utf32be, OutputForm::wide,
                              OutputForm::utf16, OutputForm::utf32}) {
            SCOPED_TRACE("form " + std::to_string(static_cast<int>(to)));
            const Bytes want = reference.encode(units, to);
            // 0 feeds the text whole, 1 and 7 cut between lead and trail bytes, and 4096 is a size
            // more like that of real reads.
            for (size_t window : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
                const Outcome o = stream(settings(InputForm::sjis, to), text, window);
                EXPECT_TRUE(o.ok) << describe(o.faults);
                EXPECT_TRUE(o.out == want) << "window " << window;
            }
        }
        // Wide input of the same text, to every Unicode form.
        Bytes wide;
        for (uint32_t u : units)
            append_unit(wide, u);
        for (OutputForm to : {OutputForm::utf8, OutputForm::utf16be, OutputForm::utf32le}) {
            // 4093 is not a multiple of four, so windows end inside units and the stream has to
            // carry the partial unit over to the next one.
            const Outcome o = stream(settings(InputForm::wide, to), wide, 4093);
            EXPECT_TRUE(o.ok);
            EXPECT_TRUE(o.out == reference.encode(units, to));
        }
    }
}

// One input with the exact faults it must report, in order. `strict` is kept apart from `flags`
// because it is a stream setting of its own.
struct FaultRow {
    const char *name;
    InputForm from;
    int flags;
    bool strict;
    Bytes in;
    std::vector<SeenFault> faults;
};

const std::vector<FaultRow> &fault_rows() {
    // A lead byte without a valid trail is a fault by itself, and the next byte is read afresh: in
    // 0x81 0x0A 0xFF the newline counts as character 1, so 0xFF has offset 2 and index 2.
    // `looks_like_bytes` is expected for a first wide unit that resembles text; 0x6C6C6548 is the
    // same "Hell" read little-endian, but as the second unit it does not set the mark.
    static const std::vector<FaultRow> rows = {
        {"illegal byte", InputForm::sjis, 0, false, {'a', 0x88, 0x9F, 0x80},
         {{FaultKind::illegal, false, 3, 2, {0x80}, false}}},
        {"lead without trail, then a fault per byte", InputForm::sjis, ICV_ILLEGAL_DISCARD,
         false, {0x81, 0x0A, 0xFF, 'b', 0xEE, 0xED},
         {{FaultKind::illegal, true, 0, 0, {0x81}, false},
          {FaultKind::illegal, true, 2, 2, {0xFF}, false},
          {FaultKind::illegal, true, 4, 4, {0xEE, 0xED}, false}}},
        {"lead byte cut short", InputForm::sjis, 0, false, {0x88, 0x9F, 0x88},
         {{FaultKind::incomplete, false, 2, 1, {0x88}, false}}},
        {"strict", InputForm::sjis, 0, true, {0x88, 0x9F, 'x', 0xEB, 0x40, 'y'},
         {{FaultKind::non_identical, false, 3, 2, {0xEB, 0x40}, false}}},
        {"strict, wide", InputForm::wide, 0, true, units({0x41, 0xEB40 - 0xC083}),
         {{FaultKind::non_identical, false, 4, 1, units({0xEB40 - 0xC083}), false}}},
        {"text given as wide", InputForm::wide, 0, false, {'H', 'e', 'l', 'l', 'o'},
         {{FaultKind::illegal, false, 0, 0, {'H', 'e', 'l', 'l'}, true}}},
        {"Shift_JIS given as wide", InputForm::wide, 0, false, {0x93, 0xFA, 0x96, 0x7B},
         {{FaultKind::illegal, false, 0, 0, {0x93, 0xFA, 0x96, 0x7B}, true}}},
        {"wide, binary", InputForm::wide, 0, false, {0x80, 0, 0, 0},
         {{FaultKind::illegal, false, 0, 0, {0x80, 0, 0, 0}, false}}},
        {"wide, later unit", InputForm::wide, 0, false, units({0x41, 0x6C6C6548}),
         {{FaultKind::illegal, false, 4, 1, units({0x6C6C6548}), false}}},
        {"wide, cut short", InputForm::wide, ICV_REPLACE_INVALID, false,
         units({0x41}) + Bytes{0x5F, 0x08},
         {{FaultKind::incomplete, true, 4, 1, {0x5F, 0x08}, false}}},
    };
    return rows;
}

TEST(Stream, FaultsNameTheInputsOwnBytesAndOffsets) {
    for (const FaultRow &row : fault_rows()) {
        SCOPED_TRACE(row.name);
        icvhost::StreamSettings s = settings(row.from, OutputForm::utf32be, row.flags);
        s.strict = row.strict;
        for (size_t window : {size_t{0}, size_t{1}, size_t{2}}) {
            const Outcome o = stream(s, row.in, window);
            EXPECT_EQ(o.faults, row.faults) << describe(o.faults);
            // A fault that is not handled ends the conversion and is therefore the last in its
            // row, so the last one alone decides the result. In the "strict" row the final 'y' is
            // not reached.
            EXPECT_EQ(o.ok, row.faults.empty() || row.faults.back().handled);
        }
    }
}

// The same rows, fed whole, split at every edge and placed at every alignment.
TEST(Stream, FaultsAreTheSameWhereverTheInputIsCut) {
    for (const FaultRow &row : fault_rows()) {
        SCOPED_TRACE(row.name);
        icvhost::StreamSettings s = settings(row.from, OutputForm::utf32be, row.flags);
        s.strict = row.strict;
        const Outcome whole = expect_same_wherever_cut(
            row.in, [&](const uint8_t *p, size_t n, const Edges &e) { return stream_cut(s, p, n, e); });
        // Agreement among the cuts does not show that the result is right, so it is also held
        // against the row.
        EXPECT_EQ(whole.faults, row.faults) << describe(whole.faults);
    }
}

// Replacement text of Shift_JIS input is made from the file's bytes, one text per byte, and
// restoring it gives those bytes back raw, past the re-encoding.
TEST(Stream, ReplacementTextStandsForTheFilesBytes) {
    const Bytes in = {'a', 0x80, 0xEB, 0x40, 0xEE, 0xED, 'b'};
    Outcome o = stream(settings(InputForm::sjis, OutputForm::utf8,
                                ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX),
                       in);
    // 0x80 is illegal, 0xEB 0x40 is a valid character with a non-identical mapping, and 0xEE 0xED
    // is a valid pair without one. Each byte gets its own text, marked IL or NI by the kind of its
    // character.
    EXPECT_EQ(std::string(o.out.begin(), o.out.end()), "aIL--80NI--EBNI--40IL--EEIL--EDb");
    // Characters are counted, not bytes: 0x80 and the pair 0xEE 0xED make 2, though they gave
    // three texts.
    EXPECT_EQ(o.losses.illegal, 2u);
    EXPECT_EQ(o.non_identical, 1u);

    // One replacement character for each byte the policy is handed, as with the texts.
    o = stream(settings(InputForm::sjis, OutputForm::utf8, ICV_REPLACE_INVALID), in);
    const Bytes fffd = {0xEF, 0xBF, 0xBD};
    // Of the four, 0x80, 0xEE and 0xED take one each, and the pair 0xEB 0x40 takes one for the
    // whole character.
    EXPECT_EQ(hex(o.out), hex(Bytes{'a'} + fffd + fffd + fffd + fffd + Bytes{'b'}));

    const Bytes marked = {'a', 'I', 'L', '-', '-', '8', '0', 0x88, 0x9F,
                          'N', 'I', '-', '-', 'E', 'B', 'N', 'I', '-', '-', '4', '0'};
    for (OutputForm to : {OutputForm::utf8, OutputForm::utf16be, OutputForm::utf32be}) {
        // ICV_ILLEGAL_RESTORE_HEX alone restores the "NI--" texts as well as the "IL--" one.
        // Windows of 5 bytes are shorter than a text, so each text is recognised across a cut.
        o = stream(settings(InputForm::sjis, to, ICV_ILLEGAL_RESTORE_HEX), marked, 5);
        const Bytes kanji = to == OutputForm::utf8      ? Bytes{0xE4, 0xBA, 0x9C}
                            : to == OutputForm::utf16be ? Bytes{0x4E, 0x9C}
                                                        : be32({0x4E9C});
        const Bytes a = to == OutputForm::utf8 ? Bytes{'a'}
                        : to == OutputForm::utf16be ? Bytes{0, 'a'}
                                                    : be32({'a'});
        // A restored byte stays a single byte in every form, even in UTF-32BE, where each
        // character around it takes four.
        EXPECT_EQ(hex(o.out), hex(a + Bytes{0x80} + kanji + Bytes{0xEB, 0x40}));
        EXPECT_EQ(o.losses.restored, 3u);
    }
}

TEST(Stream, WideCharactersFromShiftJisAreTheFramingAlone) {
    const Bytes in = {'a', 0x88, 0x9F, 0xEE, 0xED, 0x80, 0};
    Outcome o = stream(settings(InputForm::sjis, OutputForm::wide, ICV_ILLEGAL_REPLACE_HEX), in);
    // 0xEE 0xED has no Unicode value but is a well-framed pair, so it passes as a unit. 0x80
    // cannot be framed and is replaced by its text. The NUL is an ordinary unit here because
    // `stop_at_nul` is not set.
    EXPECT_EQ(hex(o.out), hex(units({'a', 0x85F, 0xEEED - 0xC083}) + wide_text("IL--80") +
                              units({0})));
    icvhost::StreamSettings s = settings(InputForm::sjis, OutputForm::wide);
    s.stop_at_nul = true;
    o = stream(s, Bytes{'a', 0, 'b'});
    // The NUL ends the output without being written itself, and what follows it is dropped. This
    // counts as success, not as a fault.
    EXPECT_EQ(hex(o.out), hex(units({'a'})));
    EXPECT_TRUE(o.ok);
}

// A NUL as the first character ends wide output before anything is buffered: nothing is
// written, and no copy is made from or into a buffer that does not exist yet.
TEST(Stream, NulFirstEndsWideOutputWithNothingWritten) {
    icvhost::StreamSettings s = settings(InputForm::sjis, OutputForm::wide);
    s.stop_at_nul = true;
    // Fed whole, 'b' arrives in the same call as the NUL; with windows of one byte the stream has
    // stopped before 'b' is fed.
    for (size_t window : {size_t{0}, size_t{1}}) {
        const Outcome o = stream(s, Bytes{0, 'b'}, window);
        EXPECT_TRUE(o.ok);
        EXPECT_TRUE(o.out.empty());
    }
}

TEST(Stream, EachInputEndsOnItsOwn) {
    CollectingSink sink;
    CollectingListener listener;
    std::string error;
    auto s = icvhost::Stream::open(module(), settings(InputForm::sjis, OutputForm::utf32be,
                                                      ICV_REPLACE_INVALID),
                                   sink, listener, error);
    ASSERT_TRUE(s) << error;
    // The casts are needed because a plain char may be signed, and 0x88 in braces would then be a
    // narrowing error. Joined across the two inputs, the bytes would form the kanji 0x88 0x9F.
    const char first[] = {'a', static_cast<char>(0x88)}, second[] = {static_cast<char>(0x9F)};
    s->begin();
    ASSERT_TRUE(s->feed(first, 2));
    ASSERT_TRUE(s->end());
    // begin() starts a new input on the same stream, so offsets and indexes count from zero again.
    // The output goes on in the same sink, and one flush after the last input is enough.
    s->begin();
    ASSERT_TRUE(s->feed(second, 1));
    ASSERT_TRUE(s->end());
    ASSERT_TRUE(s->flush());
    // The lead byte ending the first input is not joined to the second input's first byte.
    EXPECT_EQ(hex(sink.out), hex(be32({'a', 0xFFFD, 0xFFFD})));
    ASSERT_EQ(listener.faults.size(), 2u);
    EXPECT_EQ(listener.faults[0].offset, 1u);
    EXPECT_EQ(listener.faults[1].offset, 0u);
    EXPECT_EQ(listener.faults[1].index, 0u);
}

// A sink that fails ends the conversion, and is not written to again: its failure has been
// told once.
TEST(Stream, FailingSinkStopsTheConversion) {
    Bytes in;
    for (int i = 0; i < 300000; ++i)
        in.push_back(static_cast<uint8_t>('a' + i % 26));
    for (OutputForm to : {OutputForm::utf8, OutputForm::utf32be, OutputForm::wide}) {
        CollectingSink sink;
        sink.fail_after_ = 1000;
        CollectingListener listener;
        std::string error;
        auto s = icvhost::Stream::open(module(), settings(InputForm::sjis, to), sink,
                                       listener, error);
        ASSERT_TRUE(s);
        s->begin();
        bool ok = s->feed(reinterpret_cast<const char *>(in.data()), in.size());
        ok = ok && s->end();
        // flush() is called even though feed or end has failed: it must report failure as well,
        // and must not try the sink again, which would raise `failed_writes` to 2.
        ok = s->flush() && ok;
        EXPECT_FALSE(ok);
        EXPECT_EQ(sink.failed_writes, 1);
    }
}

TEST(Stream, NamesOfTheForms) {
    InputForm in;
    OutputForm out;
    for (const char *name : {"SJIS", "sjis", "PCK", "Shift_JIS", "shift-jis", "MS_KANJI"}) {
        ASSERT_TRUE(icvhost::find_input_form(name, in)) << name;
        EXPECT_EQ(in, InputForm::sjis);
    }
    for (const char *name : {"WCHAR_T-pck", "WCHAR-T-PCK", "shiftjis"}) {
        ASSERT_TRUE(icvhost::find_input_form(name, in)) << name;
        // The first letter tells "shiftjis" apart from the two spellings of the wide form.
        EXPECT_EQ(in, name[0] == 's' ? InputForm::sjis : InputForm::wide);
    }
    // CP932 is an input form of its own and not another name for Shift_JIS, since the two mappings
    // differ in some cells.
    for (const char *name : {"cp932", "CP-932", "windows31j", "MS932", "sjis-win"}) {
        ASSERT_TRUE(icvhost::find_input_form(name, in)) << name;
        EXPECT_EQ(in, InputForm::cp932);
    }
    for (const char *name : {"EUC-KR", "UTF-7", "UCS-2BE"})
        EXPECT_FALSE(icvhost::find_input_form(name, in)) << name;
    ASSERT_TRUE(icvhost::find_input_form("utf8", in));
    EXPECT_EQ(in, InputForm::utf8);
    ASSERT_TRUE(icvhost::find_input_form("UTF-16be", in));
    EXPECT_EQ(in, InputForm::utf16be);
    // The EUC-JP family's input forms.
    for (const auto &[name, form] : {std::pair{"EUC-JP", InputForm::euc}, {"eucjp", InputForm::euc},
                                     {"wchar_t-eucJP", InputForm::euc_wide},
                                     {"ISO-2022-JP", InputForm::iso2022jp}, {"jis", InputForm::iso2022jp},
                                     {"csISO2022JP", InputForm::iso2022jp}}) {
        ASSERT_TRUE(icvhost::find_input_form(name, in)) << name;
        EXPECT_EQ(in, form) << name;
    }
    ASSERT_TRUE(icvhost::find_output_form("utf-16le", out));
    EXPECT_EQ(out, OutputForm::utf16le);
    ASSERT_TRUE(icvhost::find_output_form("utf8", out));
    EXPECT_EQ(out, OutputForm::utf8);
    ASSERT_TRUE(icvhost::find_output_form("UTF32BE", out));
    EXPECT_EQ(out, OutputForm::utf32be);
    ASSERT_TRUE(icvhost::find_output_form("UTF-16", out));  // no byte order: with a mark
    EXPECT_EQ(out, OutputForm::utf16);
    ASSERT_TRUE(icvhost::find_output_form("ucs2", out));
    EXPECT_EQ(out, OutputForm::utf16le);
    ASSERT_TRUE(icvhost::find_output_form("shift_jis", out));
    EXPECT_EQ(out, OutputForm::sjis);
    // CP932 is accepted as an input form but not as an output form.
    EXPECT_FALSE(icvhost::find_output_form("CP932", out));
}

// The code page 932 cells the host converts itself are exactly those where the module's
// mapping and Microsoft's published table disagree.
TEST(Stream, Cp932CellsAreWhereBothTablesDisagree) {
    // Keyed by code, so `found` comes out in ascending order. The host's list is compared with it
    // by position and must be sorted the same way.
    std::map<uint32_t, uint32_t> cp932;
    std::ifstream f(ICV_CP932_PATH);
    for (std::string line; std::getline(f, line);) {
        // Drops the comment after '#'. On a line without one, find gives npos and substr keeps the
        // line whole.
        line = line.substr(0, line.find('#'));
        unsigned code, value;
        // Both fields must be read. A line with a code but no value, or one left empty by the cut
        // above, is skipped.
        if (sscanf(line.c_str(), "%x %x", &code, &value) == 2)
            cp932[code] = value;
    }
    // Guards against a table that is missing or barely read, for which few or no differences would
    // be found.
    ASSERT_GT(cp932.size(), 7000u);
    std::vector<icvhost::Cp932Cell> found;
    for (const auto &[code, value] : cp932) {
        // The same numbering as in Reference::units_of: 0x889F becomes 0x85F, 0xEB40 becomes
        // 0x2ABD, and single bytes keep their value.
        const uint32_t unit = code < 0x100      ? code
                              : code <= 0x9FFC ? code - 0x8040
                                               : code - 0xC083;
        const Conversion c = convert_whole(0, units({unit}));
        // Cells the module refuses, or does not turn into exactly one UTF-32 value, are not
        // disagreements and are left out.
        if (c.result == failed || c.out.size() != 4)
            continue;
        // Puts the UTF-32BE value together. The first byte is widened to unsigned before the
        // shift, since as a promoted int a value from 0x80 up would reach the sign bit.
        const uint32_t here = static_cast<uint32_t>(c.out[0]) << 24 | c.out[1] << 16 |
                              c.out[2] << 8 | c.out[3];
        if (here != value)
            found.push_back({static_cast<uint16_t>(code), unit, here, value});
    }
    const auto &listed = icvhost::cp932_cells;
    // An ASSERT, because the loop below indexes both lists by the same position.
    ASSERT_EQ(found.size(), std::size(listed));
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].code, listed[i].code);
        EXPECT_EQ(found[i].unit, listed[i].unit);
        EXPECT_EQ(found[i].here, listed[i].here);
        EXPECT_EQ(found[i].cp932, listed[i].cp932);
    }
    // The manual page names each cell with both values, on a line of its own.
    std::ifstream manual(ICV_MANUAL_PATH);
    // The extra parentheses around the first argument keep this from being parsed as the
    // declaration of a function.
    const std::string page((std::istreambuf_iterator<char>(manual)),
                           std::istreambuf_iterator<char>());
    for (const icvhost::Cp932Cell &d : found) {
        // Eight bytes hold "0x" or "U+" with four hex digits and the terminating NUL, with one to
        // spare.
        char code[8], here[8], there[8];
        snprintf(code, sizeof code, "0x%04X", d.code);
        snprintf(here, sizeof here, "U+%04X", static_cast<unsigned>(d.here));
        snprintf(there, sizeof there, "U+%04X", static_cast<unsigned>(d.cp932));
        // The newline before and the tab after tie the match to a line that starts with the code,
        // so a mention of it in running text does not count.
        const size_t at = page.find(std::string("\n") + code + "\t");
        ASSERT_NE(at, std::string::npos) << code;
        // `at` is the position of the newline before the entry, so the line starts at at + 1 and
        // the length leaves out both newlines. Both values must be on this line, not just
        // somewhere on the page.
        const std::string line = page.substr(at + 1, page.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(here), std::string::npos) << line;
        EXPECT_NE(line.find(there), std::string::npos) << line;
    }
}

}  // namespace
