// The stream with the EUC-JP family's input forms: EUC-JP bytes, EUC wide characters and
// ISO-2022-JP, each case checked whole and then cut at every edge and placed at every
// alignment (every_edge.h), where the result must not change. The cases show the three code
// sets and the user-defined rows, one replacement or text per offending byte with the input's
// own bytes told to the listener, the escape sequence echoed before an ISO-2022-JP byte's
// text, restoration, and ISO-2022-JP's designation carried across windows.
#include <gtest/gtest.h>

#include <random>

#include "every_edge.h"
#include "stream.h"
#include "stream_run.h"
#include "support.h"

using namespace icvtest;
using icvhost::FaultKind;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

using Outcome = StreamOutcome<SeenFaultAt>;

// One table row: what to feed the stream and what must come out of it. The random tests build the
// same type for its input half alone, leave the expected half as placeholders, and compare runs
// with each other instead.
struct Case {
    const char *name;
    InputForm from;
    int flags;
    bool strict;
    Bytes in;
    // Whether the run is expected to finish. When it is false, the output still has to match: it
    // is what was written before the stop, such as A and U+4E9C ahead of a bad 0x8E at offset 3.
    bool ok;
    Bytes out;  // UTF-32BE, with restored bytes raw; or the output form's bytes
    // Compared as a whole vector, so number, order, offsets and bytes all have to agree. An empty
    // list asserts that no fault was told.
    std::vector<SeenFaultAt> faults;
    // Kept last and defaulted so that rows decoding to UTF-32BE can leave it out. A row that sets
    // it has to spell out the fault list before it, even when that is empty.
    OutputForm to = OutputForm::utf32be;
};

// Opens a new stream for each call, so nothing carries over from one run to the next; the module
// alone is shared. Empty edges mean the whole input in one window, and this is the reference the
// cut runs are held against.
Outcome run(const Case &c, const std::shared_ptr<icvhost::Module> &m, const uint8_t *data,
            size_t size, const Edges &edges) {
    const icvhost::StreamSettings settings = stream_settings(c.from, c.to, c.flags, c.strict);
    return run_stream_in_windows<Outcome>(
        [&](icvhost::Sink &sink, icvhost::Listener &listener, std::string &error) {
            return icvhost::Stream::open(m, settings, sink, listener, error);
        },
        data, size, edges);
}

// Takes the bytes up to the terminating NUL, so a zero byte cannot be written this way. A literal
// with a hex escape before a letter such as b has to be split in two, because b would be read as
// one more hex digit.
Bytes text(const char *t) { return Bytes(t, t + strlen(t)); }
// Joins the UTF-32 forms of several byte texts with nothing between them, since a run of offending
// bytes gives one text after another.
Bytes texts(std::initializer_list<const char *> ts) {
    Bytes b;
    for (const char *t : ts)
        b = b + hex_utf32(t);
    return b;
}

constexpr uint8_t esc = 0x1B;
// Each sequence is three bytes long, and fault offsets count them: after one designation and one
// two-byte character, the next byte is at offset 5. The Roman set differs from ASCII at 0x5C and
// 0x7E, which read as U+00A5 and U+203E.
const Bytes to_jisx0208 = {esc, '$', 'B'}, to_ascii = {esc, '(', 'B'}, to_roman = {esc, '(', 'J'};
// A fault the conversion got past, hence the fixed true. Rows where the conversion stops write
// their fault out with false. The offset counts from the start of the input, not of a window, or
// it would change with the cuts.
const SeenFaultAt illegal(uint64_t at, Bytes b) { return {FaultKind::illegal, true, at, b}; }

// User-defined rows map in order from U+E000, 94 cells to a row: F5A1 is U+E000 and FEFE is 9 * 94
// + 93 = 939 further, U+E3AB. The same rows behind 0x8F go on at U+E3AC and end at U+E757. A wide
// unit holds row * 0x80 + cell in its low bits: 0x10A1 + 0x0F * 0x80 = 0x1821, row 0x30 and cell
// 0x21, with the high bits telling the code sets apart. The GETA MARK is A2 AE in EUC-JP and the
// same pair less 0x80, 22 2E, in ISO-2022-JP.
const Case cases[] = {
    {"EUC-JP: the three code sets and both user-defined areas", InputForm::euc, 0, false,
     {0x41, 0xB0, 0xA1, 0x8E, 0xB1, 0x8F, 0xB0, 0xA1, 0xF5, 0xA1, 0xFE, 0xFE, 0x8F, 0xF5, 0xA1,
      0x8F, 0xFE, 0xFE, 0x0A},
     true, be32({0x41, 0x4E9C, 0xFF71, 0x4E02, 0xE000, 0xE3AB, 0xE3AC, 0xE757, 0x0A}), {}},
    {"EUC-JP: C1 controls are single bytes", InputForm::euc, 0, false, {0x80, 0x9F}, true,
     be32({0x80, 0x9F}), {}},
    {"EUC-JP: one text per offending byte, the input's own bytes told", InputForm::euc,
     ICV_ILLEGAL_REPLACE_HEX, false, {0x41, 0xA0, 0xB0, 0x41, 0x8F, 0xB0, 0x0A, 0xFF}, true,
     be32({0x41}) + texts({"IL--A0", "IL--B0"}) + be32({0x41}) + texts({"IL--8F", "IL--B0"}) +
         be32({0x0A}) + texts({"IL--FF"}),
     {illegal(1, {0xA0}), illegal(2, {0xB0}), illegal(4, {0x8F}), illegal(5, {0xB0}),
      illegal(7, {0xFF})}},
    {"EUC-JP: an offending byte fails without a policy", InputForm::euc, 0, false,
     {0x41, 0xB0, 0xA1, 0x8E, 0xE0}, false, be32({0x41, 0x4E9C}),
     {{FaultKind::illegal, false, 3, {0x8E}}}},
    {"EUC-JP: a character cut by the end is one replacement", InputForm::euc,
     ICV_REPLACE_INVALID, false, {0x41, 0x8F, 0xB0}, true, be32({0x41, 0xFFFD}),
     {{FaultKind::incomplete, true, 1, {0x8F, 0xB0}}}},
    {"EUC-JP: an empty cell's text is of its own two bytes", InputForm::euc,
     ICV_NON_IDENTICAL_REPLACE_HEX, false, {0xA9, 0xA1, 0x41}, true,
     texts({"NI--A9", "NI--A1"}) + be32({0x41}), {}},
    {"EUC-JP: --strict stops at an empty cell", InputForm::euc, 0, true, {0x41, 0xA9, 0xA1},
     false, be32({0x41}), {{FaultKind::non_identical, false, 1, {0xA9, 0xA1}}}},
    {"EUC-JP: text restored raw", InputForm::euc, ICV_ILLEGAL_RESTORE_HEX, false,
     text("aIL--A0b"), true, be32({'a'}) + Bytes{0xA0} + be32({'b'}), {}},
    {"EUC wide characters", InputForm::euc_wide, 0, false,
     units({0x41, 0x300010A1 + 0x0F * 0x80, 0x10000031, 0x20001821}), true,
     be32({0x41, 0x4E9C, 0xFF71, 0x4E02}), {}},
    {"ISO-2022-JP: designations and the Roman set", InputForm::iso2022jp, 0, false,
     text("A") + to_jisx0208 + Bytes{0x30, 0x21, 0x0A, 0x30, 0x22} + to_roman + text("\\~") +
         to_ascii + text("\\~"),
     true, be32({'A', 0x4E9C, 0x0A, 0x5516, 0xA5, 0x203E, '\\', '~'}), {}},
    {"ISO-2022-JP: an offending byte's text echoes the sequence in force", InputForm::iso2022jp,
     ICV_ILLEGAL_REPLACE_HEX, false, to_jisx0208 + Bytes{0x30, 0x21, 0x80, 0x30, 0x21}, true,
     be32({0x4E9C}) + texts({"IL--1B", "IL--24", "IL--42", "IL--80"}) + be32({0x4E9C}),
     {illegal(5, {0x80})}},
    {"ISO-2022-JP: an unknown sequence's ESC is the offending byte", InputForm::iso2022jp,
     ICV_ILLEGAL_DISCARD, false, Bytes{esc, '(', 'I', 0x41}, true, be32({'(', 'I', 0x41}),
     {illegal(0, {esc})}},
    {"ISO-2022-JP: a pair cut by the end is incomplete", InputForm::iso2022jp,
     ICV_REPLACE_INVALID, false, to_jisx0208 + Bytes{0x30, 0x21, 0x30}, true,
     be32({0x4E9C, 0xFFFD}), {{FaultKind::incomplete, true, 5, {0x30}}}},
    {"ISO-2022-JP: a cut sequence fails without a policy", InputForm::iso2022jp, 0, false,
     text("A") + Bytes{esc, '$'}, false, be32({'A'}),
     {{FaultKind::incomplete, false, 1, {esc, '$'}}}},
    {"ISO-2022-JP: text restored in a one-byte set only", InputForm::iso2022jp,
     ICV_ILLEGAL_RESTORE_HEX, false,
     text("IL--80") + to_jisx0208 + text("IL") + to_ascii + text("IL--1B"), true,
     Bytes{0x80} + be32({0x658C}) + Bytes{0x1B}, {}},
    {"ISO-2022-JP: --strict stops at an empty cell", InputForm::iso2022jp, 0, true,
     to_jisx0208 + Bytes{0x30, 0x21, 0x29, 0x21, 0x30, 0x21}, false, be32({0x4E9C, 0xFFFD}),
     {{FaultKind::non_identical, false, 5, {0x29, 0x21}}}},
    // The way back, from UTF-8.
    {"to EUC-JP: the three code sets and both user-defined areas", InputForm::utf8, 0, false,
     text("A\xE4\xBA\x9C\xEF\xBD\xB1\xE4\xB8\x82\xEE\x80\x80\xEE\x8E\xAC\x0A"), true,
     {0x41, 0xB0, 0xA1, 0x8E, 0xB1, 0x8F, 0xB0, 0xA1, 0xF5, 0xA1, 0x8F, 0xF5, 0xA1, 0x0A}, {},
     OutputForm::euc},
    {"to EUC-JP: no cell gives the GETA MARK", InputForm::utf8, 0, false,
     text("a\xF0\x9F\x98\x80" "b"), true, {'a', 0xA2, 0xAE, 'b'}, {}, OutputForm::euc},
    {"to EUC-JP: no cell's text is of the input's own bytes", InputForm::utf8,
     ICV_NON_IDENTICAL_REPLACE_HEX, false, text("a\xF0\x9F\x98\x80"), true,
     text("aNI--F0NI--9FNI--98NI--80"), {}, OutputForm::euc},
    {"to EUC-JP: U+008E and U+008F, which would read as single shifts, have no cell",
     InputForm::utf8, 0, false, text("a\xC2\x8E\xC2\x8F" "b"), true, {'a', 0xA2, 0xAE, 0xA2, 0xAE, 'b'},
     {}, OutputForm::euc},
    {"to EUC-JP: U+008E's text is of its own bytes", InputForm::utf8, ICV_NON_IDENTICAL_REPLACE_HEX,
     false, text("\xC2\x8E"), true, text("NI--C2NI--8E"), {}, OutputForm::euc},
    {"to EUC-JP: --strict stops at U+008F", InputForm::utf8, 0, true, text("a\xC2\x8F"), false,
     {'a'}, {{FaultKind::non_identical, false, 1, {0xC2, 0x8F}}}, OutputForm::euc},
    {"to EUC wide characters", InputForm::utf8, 0, false, text("A\xE4\xBA\x9C"), true,
     units({0x41, 0x300010A1 + 0x0F * 0x80}), {}, OutputForm::euc_wide},
    {"to ISO-2022-JP: sets designated as needed, ASCII at the end", InputForm::utf8, 0, false,
     text("A\xE4\xBA\x9C\n\xC2\xA5~\xE4\xBA\x9C"), true,
     text("A") + to_jisx0208 + text("0!") + to_ascii + text("\n") + to_roman + text("\\") +
         to_ascii + text("~") + to_jisx0208 + text("0!") + to_ascii,
     {}, OutputForm::iso2022jp},
    {"to ISO-2022-JP: ESC and characters without a cell give the GETA MARK", InputForm::utf8, 0,
     false, text("\x1B\xEE\x80\x80"), true, to_jisx0208 + text("\".\".") + to_ascii, {},
     OutputForm::iso2022jp},
};

// The table is checked against the uncut outcome alone; the helper holds every cut and alignment
// to that same outcome, so together they pin all the runs to the row.
TEST(FamilyStream, CasesWhereverCut) {
    for (const Case &c : cases) {
        // Puts the row's name on each failure raised in this pass, those inside the helper
        // included.
        SCOPED_TRACE(c.name);
        const auto m = load_module(c.from, c.to);
        ASSERT_TRUE(m);
        const Outcome whole = expect_same_wherever_cut(
            c.in, [&](const uint8_t *d, size_t n, const Edges &e) { return run(c, m, d, n, e); });
        EXPECT_EQ(whole.ok, c.ok);
        EXPECT_EQ(hex(whole.out), hex(c.out));
        // Compared with == inside EXPECT_TRUE so that a mismatch prints the described faults.
        EXPECT_TRUE(whole.faults == c.faults) << describe_faults(whole.faults);
    }
}

// Random bytes of each family input form, leaning towards its own characters, under random
// policies: the outcome is the same whether the input comes whole or in windows of random
// sizes, and a failure is always told to the listener.
TEST(FamilyStream, RandomInputIsTheSameInAnyWindows) {
    // The fixed seed gives the same trials on every run, so a failure can be repeated. Adding or
    // removing a draw anywhere below changes all the trials after it.
    std::mt19937 rng(22);
    const int policies[] = {0,
                            ICV_ILLEGAL_DISCARD,
                            ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX,
                            ICV_REPLACE_INVALID,
                            ICV_ILLEGAL_REPLACE_HEX | ICV_RESTORE_HEX_ANY,
                            ICV_NON_IDENTICAL_DISCARD | ICV_ILLEGAL_DISCARD};
    // Building blocks of three bytes, of which a trial takes the first one, two or three. That
    // yields whole sequences and characters as well as cut ones, and restorable text when "IL-"
    // and "-80" happen to meet.
    const uint8_t pieces[][3] = {{0x1B, '$', 'B'}, {0x1B, '(', 'B'}, {0x1B, '(', 'J'}, {'I', 'L', '-'},
                                 {'-', '8', '0'}, {0x8E, 0xB1, 0x41}, {0x8F, 0xB0, 0xA1}, {0xB0, 0xA1, 0x30},
                                 {0x29, 0x21, 0x0A}, {0x80, 0xFF, 0xA0}};
    for (const InputForm from : {InputForm::euc, InputForm::euc_wide, InputForm::iso2022jp}) {
        const auto m = load_module(from, OutputForm::utf32be);
        ASSERT_TRUE(m);
        for (int trial = 0; trial < 300; ++trial) {
            // Every seventh trial is strict, starting with the first. The last three values are
            // placeholders that this test does not read.
            Case c{"random", from, policies[rng() % std::size(policies)], trial % 7 == 0, {}, true, {}, {}};
            // Zero is possible, so empty input is tried too. For wide input this is a byte budget,
            // giving at most 14 whole units.
            const size_t n = rng() % 60;
            if (from == InputForm::euc_wide) {
                // Units of every kind: the three sets, text, bits the reader does not look at,
                // illegal values, and a cut unit at the end now and then.
                const uint32_t kinds[] = {0x41, 'I', 'L', '-', '8', 0x300010A1, 0x30001521, 0x10000031,
                                          0x20001821, 0x00200041, 0x80000041, 0x85, 0xA0, 0x100,
                                          0x3000107F, 0x100000A1, 0};
                for (size_t k = 0; k < n / 4; ++k)
                    append_unit(c.in, kinds[rng() % std::size(kinds)]);
                if (rng() % 4 == 0)
                    c.in.push_back(0x41);
            }
            // The last piece may carry the input up to two bytes past n. Wide input is left out
            // because loose bytes would shift the units after them.
            while (c.in.size() < n && from != InputForm::euc_wide) {
                if (rng() % 3 == 0) {
                    c.in.push_back(static_cast<uint8_t>(rng()));
                } else {
                    const uint8_t *p = pieces[rng() % std::size(pieces)];
                    c.in.insert(c.in.end(), p, p + 1 + rng() % 3);
                }
            }
            const Outcome whole = run(c, m, c.in.data(), c.in.size(), Edges{});
            // Strict trials are skipped because strictness is a setting of the stream; the
            // converter is opened with the flags alone.
            if (from == InputForm::euc_wide && !c.strict) {
                // Wide input: what one call of the module under the caller's bits gives.
                auto conv = icvhost::Converter::open(m, c.flags);
                // The call takes non-const pointers, so it works on a copy. The worst growth
                // planned for is a text such as IL--A0 for one byte: six characters of four bytes,
                // 24 in all, plus some room to spare.
                Bytes in = c.in, out(24 * in.size() + 64);
                char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
                size_t il = in.size(), ol = out.size();
                const bool fine = conv->convert(&ip, &il, &op, &ol) != static_cast<size_t>(-1);
                // The call lowers ol by what it writes, so the difference is the length of the
                // output. It is also right after a failure, where the part written before the stop
                // is compared as well.
                out.resize(out.size() - ol);
                EXPECT_EQ(whole.ok, fine) << hex(c.in) << " flags " << c.flags;
                EXPECT_EQ(hex(whole.out), hex(out)) << hex(c.in) << " flags " << c.flags;
            }
            if (!whole.ok) {
                EXPECT_FALSE(whole.faults.empty()) << hex(c.in);
            }
            for (int k = 0; k < 4; ++k) {
                Edges edges;
                // Edges rise strictly and lie inside the input, never at 0 or at its end. Windows
                // before the last are one to seven bytes long, short enough to split sequences,
                // characters and texts. Input of one byte or none gets no edge, and the run then
                // repeats the whole one.
                for (size_t at = 1 + rng() % 5; at < c.in.size(); at += 1 + rng() % 7)
                    edges.push_back(at);
                const Outcome cut = run(c, m, c.in.data(), c.in.size(), edges);
                // Ends the test at the first difference; the message holds the input, the settings
                // and both outcomes, enough to make a table row from.
                ASSERT_TRUE(cut == whole) << hex(c.in) << " flags " << c.flags << " strict " << c.strict
                                          << "\n whole " << hex(whole.out) << describe_faults(whole.faults)
                                          << "\n cut   " << hex(cut.out) << describe_faults(cut.faults);
            }
        }
    }
}

// The way back: random UTF-8 (Japanese, ASCII, characters without a cell, ESC and stray
// bytes) to each family output form, whole and in windows of random sizes.
TEST(FamilyStream, RandomUnicodeToTheFamilyIsTheSameInAnyWindows) {
    std::mt19937 rng(1990);
    const int policies[] = {0, ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX,
                            ICV_NON_IDENTICAL_DISCARD | ICV_ILLEGAL_DISCARD, ICV_REPLACE_INVALID,
                            ICV_ILLEGAL_RESTORE_HEX};
    // "\xE3\x81" is a three-byte character without its last byte and "\x80" a stray continuation
    // byte. Drawn one after the other they make a well-formed character, so both readings turn up.
    const char *pieces[] = {"A", "\n", "\xE4\xBA\x9C", "\xEF\xBD\xB1", "\xE4\xB8\x82", "\xC2\xA5",
                            "~", "\x1B", "\xF0\x9F\x98\x80", "\xEE\x80\x80", "IL--41", "\xE3\x81", "\x80"};
    for (const OutputForm to : {OutputForm::euc, OutputForm::euc_wide, OutputForm::iso2022jp}) {
        const auto m = load_module(InputForm::utf8, to);
        ASSERT_TRUE(m);
        for (int trial = 0; trial < 150; ++trial) {
            // Every fifth trial is strict. The output form comes last and so needs the
            // placeholders before it.
            Case c{"random", InputForm::utf8, policies[rng() % std::size(policies)], trial % 5 == 0, {}, true,
                   {}, {}, to};
            if (to == OutputForm::euc_wide)
                c.flags &= ~ICV_RESTORE_HEX_ANY;  // refused: raw bytes would break the units
            // Counts pieces, not bytes: up to 23 of them, the longest six bytes, so at most 138
            // bytes.
            const size_t n = rng() % 24;
            for (size_t k = 0; k < n; ++k)
                c.in = c.in + text(pieces[rng() % std::size(pieces)]);
            // The reference for the cut runs below. Nothing here says whether the output itself is
            // right; the table's rows to the family forms do that.
            const Outcome whole = run(c, m, c.in.data(), c.in.size(), Edges{});
            for (int k = 0; k < 3; ++k) {
                Edges edges;
                // Edges built as in the test above, with slightly shorter steps, so that many fall
                // inside a character of three or four bytes.
                for (size_t at = 1 + rng() % 4; at < c.in.size(); at += 1 + rng() % 6)
                    edges.push_back(at);
                const Outcome cut = run(c, m, c.in.data(), c.in.size(), edges);
                ASSERT_TRUE(cut == whole) << hex(c.in) << " flags " << c.flags << "\n whole " << hex(whole.out)
                                          << describe_faults(whole.faults) << "\n cut   " << hex(cut.out)
                                          << describe_faults(cut.faults);
            }
        }
    }
}

}  // namespace
