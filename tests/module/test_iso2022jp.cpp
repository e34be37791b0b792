// The ISO-2022-JP converters, both ways: every JIS X 0208 character through to UTF-32BE and
// back, the set in force and the escape-sequence history across every window and every
// output room, the hex text with the echo of the sequence in force, the policies, and the
// agreement with glibc's ISO-2022-JP on real text.
#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <sstream>

#include "sibling_support.h"

using namespace sibling;

namespace {

// Checks the ISO-2022-JP decoder and encoder against a character listing, tables of expected
// cases, and glibc. The getters each load a converter on first use and share it between tests.
// Single conversions go through convert or expect_case, while Session keeps one handle open over
// several calls, so that the set in force must survive cut input and short output. The encoder
// owes a return to ASCII at the end of its text, which a closing call writes, so the expected
// encoder output often ends in esc_a.
const Converter &from_iso() {
    static Converter c(ICV_ISO2022JP_TO_UTF32_PATH);
    return c;
}
const Converter &to_iso() {
    static Converter c(ICV_UTF32_TO_ISO2022JP_PATH);
    return c;
}

const Bytes esc_b = {0x1B, '$', 'B'};   // JIS X 0208
const Bytes esc_at = {0x1B, '$', '@'};  // JIS X 0208 (1978)
const Bytes esc_a = {0x1B, '(', 'B'};   // ASCII
const Bytes esc_j = {0x1B, '(', 'J'};   // JIS X 0201 Roman
// The JIS X 0208 pair the encoder cases expect in place of a character that cannot be written.
// Being a two-byte character, it needs esc_b in force like any kanji.
const Bytes geta = {0x22, 0x2E};

// The characters of JIS X 0208 proper, from the listing: code set 1 rows 1-8 and 16-84.
struct Cell {
    // The bytes as they stand in the stream, each 0x20 above the row or cell number: 16-1 is 0x30
    // 0x21.
    uint8_t row_byte, cell_byte;
    uint32_t value;
};
const std::vector<Cell> &jisx0208() {
    // The listing is parsed on the first call only; later tests share the same vector.
    static const std::vector<Cell> cells = [] {
        std::vector<Cell> c;
        // If the listing cannot be opened the loop never runs and the vector stays empty, which
        // the size check in the round-trip test catches.
        std::ifstream f(ICV_EUC_LISTING_PATH);
        std::string unit, value;
        while (f >> unit >> value) {
            const uint32_t u = static_cast<uint32_t>(std::stoul(unit, nullptr, 16));
            const uint32_t v = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
            // The row byte sits in bits 7 to 13 and the cell byte in bits 0 to 6. For 0x30001821
            // the row byte is 0x30, giving row 16, and the cell byte is 0x21. A row byte below
            // 0x20 wraps to a huge unsigned number and fails the upper bound below.
            const uint32_t row = ((u >> 7) & 0x7F) - 0x20;
            // The top four bits select code set 1, and U+FFFD marks a unit without a character.
            // Row 13 is left out because the decoder reads it but the encoder does not write it,
            // so it could not make the round trip.
            if ((u >> 28) == 3 && v != 0xFFFD && row != 13 && row <= 84)
                c.push_back({static_cast<uint8_t>((u >> 7) & 0x7F), static_cast<uint8_t>(u & 0x7F),
                             v});
        }
        return c;
    }();
    return cells;
}

TEST(Iso2022Jp, EveryJisX0208CharacterBothWays) {
    ASSERT_NE(from_iso().lib, nullptr) << dlerror();
    ASSERT_NE(to_iso().lib, nullptr) << dlerror();
    ASSERT_EQ(jisx0208().size(), 6879u);
    // The same bytes serve as the decoder's input and as the encoder's expected output. With one
    // sequence in front and one at the end, the encoder must not repeat esc_b while the set stays
    // the same.
    Bytes iso = esc_b;
    std::vector<uint32_t> values;
    for (const Cell &c : jisx0208()) {
        iso.push_back(c.row_byte);
        iso.push_back(c.cell_byte);
        values.push_back(c.value);
    }
    iso = iso + esc_a;
    const Outcome decoded = convert(from_iso(), iso);
    ASSERT_NE(decoded.result, failed) << decoded.error;
    EXPECT_EQ(decoded.result, 0u);
    EXPECT_EQ(decoded.out, be32(values));
    const Outcome encoded = convert(to_iso(), be32(values));
    ASSERT_NE(encoded.result, failed) << encoded.error;
    EXPECT_EQ(encoded.result, 0u);
    EXPECT_EQ(encoded.out, iso);
}


// Decoding, one call without the closing call.
class FromIso2022Jp : public testing::TestWithParam<Case> {};

TEST_P(FromIso2022Jp, Case) {
    expect_case(from_iso(), GetParam(), false);
}

const Bytes kanji = {0x30, 0x21};  // 16-1, U+4E9C
const Bytes empty_cell = {0x29, 0x21};  // 9-1: no character

// Each case gives name, flags, input, result, errno, output and bytes consumed. A failure leaves
// the offending piece unconsumed but keeps the sequence before it: in bad_second_byte_fails the 3
// bytes consumed are esc_b alone. Hex text first repeats the sequence in force, even esc_a, so
// only a stream with no sequence yet gives a bare IL--80. An illegal byte repeats it each time,
// whereas the two bytes of an empty cell share one echo. Restored bytes go out raw, as one byte
// and not as a UTF-32 unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromIso2022Jp,
    testing::Values(
        Case{"sets_in_turn", 0,
             bytes("a") + esc_b + kanji + esc_j + bytes("\\~a") + esc_at + kanji + esc_a +
                 bytes("\\~"),
             0, 0, be32({'a', 0x4E9C, 0xA5, 0x203E, 'a', 0x4E9C, '\\', '~'}), 22},
        Case{"controls_in_two_byte_set", 0, esc_b + kanji + bytes("\n \x7F") + kanji, 0, 0,
             be32({0x4E9C, '\n', ' ', 0x7F, 0x4E9C}), 10},
        Case{"nec_row_13", 0, esc_b + Bytes{0x2D, 0x21}, 0, 0, be32({0x2460}), 5},
        Case{"high_byte_fails", 0, bytes("a\x80"), failed, EILSEQ, be32({'a'}), 1},
        Case{"high_byte_dropped", ICV_ILLEGAL_DISCARD, esc_b + kanji + Bytes{0x80} + kanji, 0,
             0, be32({0x4E9C, 0x4E9C}), 8},
        Case{"high_byte_replaced", ICV_REPLACE_INVALID, bytes("\x80"), 1, 0, be32({0xFFFD}), 1},
        Case{"hex_without_a_sequence", ICV_ILLEGAL_REPLACE_HEX, bytes("\x80"), 0, 0,
             text_be32("IL--80"), 1},
        Case{"hex_echoes_jisx0208", ICV_ILLEGAL_REPLACE_HEX, esc_b + kanji + Bytes{0xA5}, 0, 0,
             be32({0x4E9C}) + text_be32("IL--1BIL--24IL--42IL--A5"), 6},
        Case{"hex_echoes_each_byte", ICV_ILLEGAL_REPLACE_HEX, esc_a + Bytes{0x80, 0x81}, 0, 0,
             text_be32("IL--1BIL--28IL--42IL--80IL--1BIL--28IL--42IL--81"), 5},
        Case{"hex_echoes_roman", ICV_ILLEGAL_REPLACE_HEX, esc_j + Bytes{0xFF}, 0, 0,
             text_be32("IL--1BIL--28IL--4AIL--FF"), 4},
        Case{"bad_second_byte", ICV_ILLEGAL_REPLACE_HEX, esc_b + Bytes{0x30, 0x80}, 0, 0,
             text_be32("IL--1BIL--24IL--42IL--30IL--1BIL--24IL--42IL--80"), 5},
        Case{"bad_second_byte_fails", 0, esc_b + Bytes{0x30, 0x0A}, failed, EILSEQ, Bytes{},
             3},
        Case{"unknown_sequence", ICV_ILLEGAL_REPLACE_HEX, bytes("\x1B(Ia"), 0, 0,
             text_be32("IL--1B(Ia"), 4},
        Case{"unknown_sequence_fails", 0, bytes("a\x1B$(D"), failed, EILSEQ, be32({'a'}), 1},
        Case{"empty_cell_counted", 0, esc_b + empty_cell, 1, 0, be32({0xFFFD}), 5},
        Case{"empty_cell_dropped", ICV_NON_IDENTICAL_DISCARD, esc_b + empty_cell, 1, 0, Bytes{},
             5},
        Case{"empty_cell_hex_echo_once", ICV_NON_IDENTICAL_REPLACE_HEX, esc_b + empty_cell, 1, 0,
             text_be32("NI--1BNI--24NI--42NI--29NI--21"), 5},
        Case{"cut_sequence_fails", 0, bytes("a\x1B$"), failed, EINVAL, be32({'a'}), 1},
        Case{"cut_escape_byte_fails", 0, bytes("a\x1B"), failed, EINVAL, be32({'a'}), 1},
        Case{"cut_sequence_replaced", ICV_REPLACE_INVALID, bytes("a\x1B("), 1, 0,
             be32({'a', 0xFFFD}), 3},
        Case{"cut_pair_fails", 0, esc_b + kanji + Bytes{0x30}, failed, EINVAL, be32({0x4E9C}),
             5},
        Case{"cut_pair_replaced", ICV_REPLACE_INVALID, esc_b + Bytes{0x30}, 1, 0,
             be32({0xFFFD}), 4},
        Case{"text_restored", ICV_ILLEGAL_RESTORE_HEX, bytes("IL--A5b"), 0, 0,
             Bytes{0xA5} + be32({'b'}), 7},
        Case{"text_needs_its_bit", ICV_NON_IDENTICAL_RESTORE_HEX, bytes("IL--A5"), 0, 0,
             text_be32("IL--A5"), 6},
        Case{"text_restored_after_sequence", ICV_NON_IDENTICAL_RESTORE_HEX,
             esc_b + kanji + esc_a + bytes("NI--41"), 0, 0, be32({0x4E9C}) + Bytes{0x41}, 14}),
    case_name);

// Encoding, one call and then the closing call.
class ToIso2022Jp : public testing::TestWithParam<Case> {};

TEST_P(ToIso2022Jp, Case) {
    expect_case(to_iso(), GetParam(), true);
}

// Sequences appear only where the set has to change. The letter a exists in both ASCII and Roman,
// so it stays in Roman between the yen sign and the overline, and only the backslash forces esc_a.
// Hex text likewise stays in Roman, but after a kanji it is introduced by esc_j, while ordinary
// ASCII text there gets esc_a. An illegal unit counts once per byte, hence four getas and a result
// of 4, but a cut unit gives a single geta.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToIso2022Jp,
    testing::Values(
        Case{"ascii_needs_no_sequence", 0, text_be32("ab\n"), 0, 0, bytes("ab\n"), 12},
        Case{"kanji_ends_in_ascii", 0, be32({0x4E9C}), 0, 0, esc_b + kanji + esc_a, 4},
        Case{"ascii_after_kanji", 0, be32({0x4E9C, '\n'}), 0, 0,
             esc_b + kanji + esc_a + bytes("\n"), 8},
        Case{"yen_and_overline_in_roman", 0, be32({0xA5, 'a', 0x203E, '\\'}), 0, 0,
             esc_j + bytes("\\a~") + esc_a + bytes("\\"), 16},
        Case{"no_cell_gets_geta", 0, be32({'a', 0xE9, 'b'}), 1, 0,
             bytes("a") + esc_b + geta + esc_a + bytes("b"), 12},
        Case{"escape_is_not_written", 0, be32({0x1B, '$', 'B'}), 1, 0,
             esc_b + geta + esc_a + bytes("$B"), 12},
        Case{"nec_row_13_is_not_written", 0, be32({0x2460}), 1, 0, esc_b + geta + esc_a, 4},
        Case{"user_rows_are_not_written", 0, be32({0xE000}), 1, 0, esc_b + geta + esc_a, 4},
        Case{"halfwidth_katakana_is_not_written", 0, be32({0xFF71}), 1, 0,
             esc_b + geta + esc_a, 4},
        Case{"no_cell_dropped", ICV_NON_IDENTICAL_DISCARD, be32({0x4E9C, 0xE9, 0x4E9C}), 1, 0,
             esc_b + kanji + kanji + esc_a, 12},
        Case{"no_cell_as_hex_in_ascii", ICV_NON_IDENTICAL_REPLACE_HEX, be32({0xE9}), 1, 0,
             bytes("NI--00NI--00NI--00NI--E9"), 4},
        Case{"no_cell_as_hex_after_kanji", ICV_NON_IDENTICAL_REPLACE_HEX,
             be32({0x4E9C, 0xE9, 0x4E9C}), 1, 0,
             esc_b + kanji + esc_j + bytes("NI--00NI--00NI--00NI--E9") + esc_b + kanji + esc_a,
             12},
        Case{"hex_text_in_roman_needs_no_sequence", ICV_ILLEGAL_REPLACE_HEX,
             be32({0xA5, 0xD800}), 0, 0,
             esc_j + bytes("\\IL--00IL--00IL--D8IL--00") + esc_a, 8},
        Case{"illegal_fails", 0, be32({0x4E9C, 0x110000}), failed, EILSEQ, esc_b + kanji, 4},
        Case{"illegal_replaced", ICV_REPLACE_INVALID, be32({0x110000}), 4, 0,
             esc_b + geta + geta + geta + geta + esc_a, 4},
        Case{"cut_unit_fails", 0, be32({'a'}) + Bytes{0, 0}, failed, EINVAL, bytes("a"), 4},
        Case{"cut_unit_replaced", ICV_REPLACE_INVALID, be32({'a'}) + Bytes{0}, 1, 0,
             bytes("a") + esc_b + geta + esc_a, 5},
        Case{"text_restored", ICV_ILLEGAL_RESTORE_HEX, text_be32("IL--1B"), 0, 0, Bytes{0x1B},
             24}),
    case_name);

TEST(ToIso2022Jp, ClosingCallNeedsRoomForTheSequence) {
    Session s(to_iso(), 0);
    const Bytes in = be32({0x4E9C});
    Outcome run;
    s.call(in.data(), in.size(), 64, run);
    ASSERT_EQ(run.result, 0u);
    // The sequence takes three bytes, so room for two must fail without losing the pending return
    // to ASCII; the next flush has to be able to write it.
    s.flush(2, run);
    EXPECT_EQ(run.result, failed);
    EXPECT_EQ(run.error, E2BIG);
    EXPECT_TRUE(run.intact);
    s.flush(3, run);
    EXPECT_EQ(run.result, 0u);
    // The output gathers over the calls of the session, so this is the kanji from the first call
    // followed by the closing sequence.
    EXPECT_EQ(run.out, esc_b + kanji + esc_a);
    s.flush(3, run);  // nothing more to end
    EXPECT_EQ(run.out, esc_b + kanji + esc_a);
}

TEST(ToIso2022Jp, OneShotEndsInAscii) {
    Bytes in = be32({'a', 0x4E9C});
    char out[32];
    size_t inlen = in.size(), outlen = sizeof out;
    ASSERT_EQ(to_iso().iconvstr(reinterpret_cast<char *>(in.data()), &inlen, out, &outlen, 0),
              0u);
    EXPECT_EQ(inlen, 0u);
    // The one-shot call has no separate closing call, so it must add the final esc_a itself.
    const Bytes want = bytes("a") + esc_b + kanji + esc_a;
    EXPECT_EQ(Bytes(out, out + sizeof out - outlen), want);
    // Without room for the closing sequence the call fails.
    inlen = in.size();
    // The text takes 1 + 3 + 2 = 6 bytes, which fits in 7, but the closing sequence would bring it
    // to 9.
    outlen = 7;
    EXPECT_EQ(to_iso().iconvstr(reinterpret_cast<char *>(in.data()), &inlen, out, &outlen, 0),
              failed);
    EXPECT_EQ(errno, E2BIG);
}

// A stream that hands the converter its input in windows: each call gets the bytes from
// where the last one stopped up to the next edge; a call that fails with EINVAL (a cut
// sequence, pair or unit) is repeated with the next edge.
Outcome windowed(const Converter &c, const Bytes &in, int flags, const std::vector<size_t> &edges) {
    Session s(c, flags);
    Outcome run;
    size_t at = 0;
    for (size_t edge : edges) {
        // An edge that earlier calls have already passed would give an empty or negative window.
        if (edge <= at)
            continue;
        s.call(in.data() + at, edge - at, 4096, run);
        // The consumed count runs over the whole session, so it is a position in the input and not
        // the length of this window. If an edge cuts an escape sequence after its first byte, the
        // position stays on that byte and the next window offers it again with more behind it.
        at = run.consumed;
        if (run.result == failed && run.error != EINVAL)
            return run;
    }
    // Takes whatever lies past the last edge, possibly nothing. Here a cut piece is a real error,
    // since no more input follows.
    s.call(in.data() + at, in.size() - at, 4096, run);
    if (run.result != failed) {
        // The flush overwrites the result, so the conversion's own is kept and put back for the
        // caller.
        const size_t result = run.result;
        s.flush(16, run);
        run.result = result;
    }
    return run;
}

struct Text {
    const char *name;
    // A pointer to the getter, not a converter, so that building the table during static
    // initialization does not load a library; that waits until a test calls it.
    const Converter &(*conv)();
    int flags;
    Bytes in;
};
// googletest finds this by argument-dependent lookup and prints the name instead of a dump of the
// object's bytes.
void PrintTo(const Text &t, std::ostream *os) { *os << t.name; }
std::string text_name(const testing::TestParamInfo<Text> &param) { return param.param.name; }

// Built from the sequence constants above, which are initialized in order of definition within the
// file, so the table must stay below them. The first text has a line feed between two kanji with
// no new sequence, which checks that the two-byte set stays in force across it.
const Text state_texts[] = {
    {"decode", from_iso, 0,
     bytes("ab") + esc_b + kanji + Bytes{0x34, 0x41} + bytes("\n") + kanji + esc_j +
         bytes("\\x~") + esc_at + kanji + esc_a + bytes("\\z")},
    {"decode_with_echo", from_iso, ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX,
     esc_b + kanji + Bytes{0x80} + empty_cell + esc_j + Bytes{0xFE, 'a', 0x1B, 'x'} + esc_a +
         Bytes{0x81}},
    {"decode_restoring", from_iso, ICV_ILLEGAL_RESTORE_HEX,
     bytes("IL--41") + esc_b + kanji + esc_a + bytes("IL--42x")},
    {"encode", to_iso, 0, be32({'a', 0x4E9C, 0x3042, '\n', 0xA5, 'b', 0x203E, 0x4E9C, 'c'})},
    {"encode_with_replacements", to_iso, ICV_NON_IDENTICAL_REPLACE_HEX | ICV_ILLEGAL_REPLACE_HEX,
     be32({0x4E9C, 0xE9, 0xA5, 0x110000, 0x3042, 0xFF71, 'a'})},
};

class Iso2022JpState : public testing::TestWithParam<Text> {};

// One window edge anywhere, and a window for every byte. (Replacement text is restored only
// when a call has the whole of it, so the restoring text is left to the output rooms.)
TEST_P(Iso2022JpState, EveryWindowGivesTheWholeResult) {
    const Text &t = GetParam();
    // A window edge inside the text would leave its parts as ordinary characters, and the output
    // would rightly differ from that of a single call.
    if (t.flags & ICV_RESTORE_HEX_ANY)
        GTEST_SKIP() << "restoration needs the whole text in one call";
    const Outcome whole = convert(t.conv(), t.in, t.flags);
    ASSERT_NE(whole.result, failed) << whole.error;
    // The two ends are included: edge 0 is skipped, leaving one whole call, and the last edge
    // leaves an empty final call.
    for (size_t edge = 0; edge <= t.in.size(); ++edge) {
        const Outcome run = windowed(t.conv(), t.in, t.flags, {edge});
        EXPECT_EQ(hex(run.out), hex(whole.out)) << "edge " << edge;
        // A piece cut by the edge and offered again must not be counted twice.
        EXPECT_EQ(run.count, whole.count) << "edge " << edge;
        EXPECT_TRUE(run.intact);
    }
    std::vector<size_t> every(t.in.size());
    for (size_t i = 0; i < every.size(); ++i)
        every[i] = i + 1;
    const Outcome run = windowed(t.conv(), t.in, t.flags, every);
    EXPECT_EQ(hex(run.out), hex(whole.out)) << "a byte at a time";
}

// Every output room: the call stops with E2BIG at a character that did not fit, stores
// nothing past the room, keeps its state as of the last character written, and resumes.
TEST_P(Iso2022JpState, EveryOutputRoomResumes) {
    const Text &t = GetParam();
    const Outcome whole = convert(t.conv(), t.in, t.flags);
    // Starts at no room at all and ends at the size of the whole output, closing sequence
    // included, so the first stop falls at each possible place.
    for (size_t room = 0; room <= whole.out.size(); ++room) {
        Session s(t.conv(), t.flags);
        Outcome run;
        s.call(t.in.data(), t.in.size(), room, run);
        ASSERT_TRUE(run.intact) << room;
        // Each later call gets a little more room, so that it too may stop in the middle.
        for (size_t more = 8; run.result == failed; more += 8) {
            // The input is whole, so running out of room is the only failure allowed.
            ASSERT_EQ(run.error, E2BIG) << room;
            const size_t at = run.consumed;
            // The growing room also makes the loop end: one illegal byte after esc_b expands to 24
            // characters of hex text, or 96 bytes of UTF-32, which a fixed small room might never
            // hold.
            s.call(t.in.data() + at, t.in.size() - at, room + more, run);
            ASSERT_TRUE(run.intact) << room;
        }
        s.flush(16, run);
        // Counts may be higher when a non-identical character was retried.
        EXPECT_EQ(hex(run.out), hex(whole.out)) << "room " << room;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Iso2022JpState, testing::ValuesIn(state_texts),
                         text_name);

// glibc's ISO-2022-JP as a peer: what each writes, the other reads back to the same text.
Bytes glibc(const char *to, const char *from, const Bytes &in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    // The largest growth here is one input byte to one four-byte UTF-32 unit; the extra 64 bytes
    // leave room for escape sequences on short texts.
    Bytes out(in.size() * 4 + 64);
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
    size_t il = in.size();
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    // With null input iconv writes what is needed to return to the initial state, for ISO-2022-JP
    // the sequence back to ASCII. It must come before the output length is taken.
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || il != 0)
        return {};
    out.resize(out.size() - ol);
    return out;
}

TEST(Iso2022JpPeers, GlibcReadsOursAndWeReadGlibcs) {
    // Opened only to see whether the peer exists, so that a C library without it skips the test
    // and does not fail it.
    const iconv_t probe = iconv_open("ISO-2022-JP", "UTF-32BE");
    if (probe == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "this C library has no ISO-2022-JP";
    iconv_close(probe);
    std::ifstream f(ICV_SEED_TEXT_PATH, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const Bytes seed = glibc("UTF-32BE", "UTF-8", bytes(ss.str()));
    ASSERT_FALSE(seed.empty());
    // Half-width katakana has no place in ISO-2022-JP: the seed's few are left out.
    Bytes text;
    for (size_t i = 0; i + 4 <= seed.size(); i += 4) {
        const uint32_t v = uint32_t{seed[i + 2]} << 8 | seed[i + 3];
        // The value holds only the low 16 bits, so the plane byte is tested as well: U+1FF71 ends
        // in FF71 too but is no half-width katakana and is kept.
        if (seed[i + 1] != 0 || v < 0xFF61 || v > 0xFF9F)
            text.insert(text.end(), seed.begin() + static_cast<long>(i),
                        seed.begin() + static_cast<long>(i) + 4);
    }
    // Every JIS X 0208 character too, a line of twenty at a time with ASCII between.
    std::vector<uint32_t> all;
    for (size_t i = 0; i < jisx0208().size(); ++i) {
        all.push_back(jisx0208()[i].value);
        // The backslash and tilde mean other characters in Roman, so each line forces a real
        // return to ASCII. With 6879 characters the last group has only 19 and gets no ASCII after
        // it, so the text ends in the two-byte set and both encoders must write the closing
        // sequence.
        if (i % 20 == 19)
            for (uint32_t c : {' ', 'x', '\\', '~', '\n'})
                all.push_back(c);
    }
    text = text + be32(all);
    const Outcome ours = convert(to_iso(), text);
    // Zero means that nothing was replaced; a single geta would already break the comparison with
    // the text.
    ASSERT_EQ(ours.result, 0u);
    EXPECT_EQ(glibc("UTF-32BE", "ISO-2022-JP", ours.out), text);
    const Bytes theirs = glibc("ISO-2022-JP", "UTF-32BE", text);
    // Checked first, so that a failed glibc conversion is reported as such and not as a mismatch
    // in our decoder.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(convert(from_iso(), theirs).out, text);
    EXPECT_EQ(ours.out, theirs) << "the two write the same bytes";
}

}  // namespace
