// The way back through the stream: Unicode input decoded and converted by the modules toward
// PCK. A table of cases (bad subparts, cut characters, characters without counterpart,
// replacement text, byte-order marks, every input form) whose result, faults and counts must
// not depend on where the input is cut; the same text in every Unicode form gives the same
// Shift_JIS; and Shift_JIS with bad bytes, through the forward stream with hexadecimal
// policies and back with restoration, comes back byte for byte, in windows of many sizes.
// Unicode to Unicode too: every pair of forms against glibc, the faults under each policy.
#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <iterator>

#include "every_edge.h"
#include "file_io.h"
#include "stream.h"
#include "stream_run.h"
#include "support.h"

using namespace icvtest;
using icvhost::FaultKind;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

using Outcome = StreamOutcomeWithLosses<SeenFault>;

// The modules between the forms, each loaded once for the whole run.
Outcome stream_cut(const icvhost::StreamSettings &st, const uint8_t *data, size_t size,
                   const Edges &edges) {
    static std::map<std::pair<int, int>, std::shared_ptr<icvhost::Module>> loaded;
    auto &m = loaded[{static_cast<int>(st.from), static_cast<int>(st.to)}];
    if (!m)
        m = load_module(st.from, st.to);
    return run_stream_in_windows<Outcome>(
        [&](icvhost::Sink &sink, icvhost::Listener &listener, std::string &error) {
            return icvhost::Stream::open(m, st, sink, listener, error);
        },
        data, size, edges, AfterStop::stop_feeding);
}

Outcome stream(const icvhost::StreamSettings &st, const Bytes &in, size_t window = 0) {
    return stream_cut(st, in.data(), in.size(),
                      window ? window_edges(in.size(), window) : Edges{});
}

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

using Case = StreamCase<SeenFault>;

constexpr auto ill = FaultKind::illegal;
constexpr auto cut = FaultKind::incomplete;
constexpr auto ni = FaultKind::non_identical;

const Case cases[] = {
    {"kana and kanji", InputForm::utf8, OutputForm::sjis, 0, false,
     bytes("a\xE3\x81\x82\xE6\x97\xA5"), true, bytes("a\x82\xA0\x93\xFA"), {}},
    {"wide output", InputForm::utf8, OutputForm::wide, 0, false, bytes("a\xE3\x81\x82"), true,
     units({0x61, pck::code_unit(0x82A0)}), {}},
    {"a byte-order mark is skipped", InputForm::utf8, OutputForm::sjis, 0, false,
     bytes("\xEF\xBB\xBFx"), true, bytes("x"), {}},
    {"a second mark is a character without counterpart", InputForm::utf8, OutputForm::sjis, 0,
     false, bytes("\xEF\xBB\xBF\xEF\xBB\xBFx"), true, bytes("?x"), {}},
    {"UTF-16LE with its mark", InputForm::utf16le, OutputForm::sjis, 0, false,
     Bytes{0xFF, 0xFE, 0x42, 0x30, 'z', 0}, true, bytes("\x82\xA0z"), {}},
    {"UTF-32BE", InputForm::utf32be, OutputForm::sjis, 0, false, Bytes{0, 0, 0x30, 0x42}, true,
     bytes("\x82\xA0"), {}},
    {"illegal input fails at its offset", InputForm::utf8, OutputForm::sjis, 0, false,
     bytes("ab\xC0\xAF"), false, bytes("ab"), {{ill, false, 2, 2, bytes("\xC0")}}},
    {"one text per maximal bad subpart", InputForm::utf8, OutputForm::sjis,
     ICV_ILLEGAL_REPLACE_HEX, false, bytes("\xE6\x97!\xED\xA0\x80"), true,
     bytes("IL--E6IL--97!IL--EDIL--A0IL--80"),
     {{ill, true, 0, 0, bytes("\xE6\x97")},
      {ill, true, 3, 2, bytes("\xED")},
      {ill, true, 4, 3, bytes("\xA0")},
      {ill, true, 5, 4, bytes("\x80")}}},
    {"replaced illegal input: one ? per byte", InputForm::utf8, OutputForm::sjis,
     ICV_REPLACE_INVALID, false, bytes("\xF0\x9F\x98!"), true, bytes("??" "?!"),
     {{ill, true, 0, 0, bytes("\xF0\x9F\x98")}}},
    {"wide output of hex text", InputForm::utf8, OutputForm::wide, ICV_ILLEGAL_REPLACE_HEX, false,
     bytes("\xFF"), true, units({'I', 'L', '-', '-', 'F', 'F'}), {{ill, true, 0, 0, bytes("\xFF")}}},
    {"cut at the end of the input", InputForm::utf8, OutputForm::sjis, 0, false,
     bytes("x\xE3\x81"), false, bytes("x"), {{cut, false, 1, 1, bytes("\xE3\x81")}}},
    {"cut and replaced", InputForm::utf16be, OutputForm::sjis, ICV_REPLACE_INVALID, false,
     Bytes{0, 'x', 0xD8, 0x3D}, true, bytes("x?"), {{cut, true, 2, 1, Bytes{0xD8, 0x3D}}}},
    {"a lone surrogate in UTF-16", InputForm::utf16le, OutputForm::sjis, ICV_ILLEGAL_DISCARD,
     false, Bytes{0x00, 0xDC, 'y', 0}, true, bytes("y"), {{ill, true, 0, 0, Bytes{0x00, 0xDC}}}},
    {"without counterpart: ? and counted", InputForm::utf8, OutputForm::sjis, 0, false,
     bytes("\xE2\x82\xAC."), true, bytes("?."), {}},
    {"without counterpart under --strict: fails at its bytes", InputForm::utf8, OutputForm::sjis,
     0, true, bytes("ok\xE2\x82\xAC"), false, bytes("ok"), {{ni, false, 2, 2, bytes("\xE2\x82\xAC")}}},
    {"without counterpart as text of its own bytes", InputForm::utf16be, OutputForm::sjis,
     ICV_NON_IDENTICAL_REPLACE_HEX, false, Bytes{0x20, 0xAC}, true, bytes("NI--20NI--AC"), {}},
    {"without counterpart dropped", InputForm::utf8, OutputForm::wide, ICV_NON_IDENTICAL_DISCARD,
     false, bytes("\xE2\x82\xAC" "b"), true, units({'b'}), {}},
    {"replacement text restored raw", InputForm::utf8, OutputForm::sjis, ICV_RESTORE_HEX_ANY,
     false, bytes("IL--FFx NI--81NI--40 IL--4a IL-"), true, bytes("\xFFx \x81\x40 IL--4a IL-"),
     {}},
    {"restored in UTF-16 too", InputForm::utf16le, OutputForm::sjis, ICV_ILLEGAL_RESTORE_HEX,
     false, Bytes{'I', 0, 'L', 0, '-', 0, '-', 0, '8', 0, '0', 0}, true, Bytes{0x80}, {}},
    {"a bad subpart breaks a text", InputForm::utf8, OutputForm::sjis,
     ICV_RESTORE_HEX_ANY | ICV_ILLEGAL_DISCARD, false, bytes("IL--\xFF" "80"), true,
     bytes("IL--80"), {{ill, true, 4, 4, bytes("\xFF")}}},
};

// Each case whole and wherever cut: its result, output and faults.
template <size_t N>
void expect_cases_wherever_cut(const Case (&table)[N]) {
    for (const Case &c : table) {
        SCOPED_TRACE(c.name);
        const icvhost::StreamSettings st = stream_settings(c.from, c.to, c.flags, c.strict);
        const Outcome whole = expect_same_wherever_cut(
            c.in, [&](const uint8_t *d, size_t n, const Edges &e) { return stream_cut(st, d, n, e); });
        EXPECT_EQ(whole.ok, c.ok);
        EXPECT_EQ(hex(whole.out), hex(c.out));
        EXPECT_TRUE(whole.faults == c.faults) << whole.faults.size() << " faults";
    }
}

TEST(ReverseStream, CasesWhereverCut) { expect_cases_wherever_cut(cases); }

Bytes iconv_to(const char *to, const Bytes &utf8) {
    iconv_t cd = iconv_open(to, "UTF-8");
    Bytes out(utf8.size() * 4 + 16);
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(utf8.data()));
    char *op = reinterpret_cast<char *>(out.data());
    size_t il = utf8.size(), ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// The seed text (Japanese prose and ASCII) in every Unicode form gives one Shift_JIS text, the
// same as glibc's CP932 encoder on it, and the same wide characters as framing that Shift_JIS.
TEST(ReverseStream, EveryFormGivesTheSameShiftJis) {
    const Bytes utf8 = read_file(ICV_SEED_PATH);
    ASSERT_GT(utf8.size(), 1000u);
    const Bytes want = iconv_to("CP932", utf8);
    const struct {
        InputForm form;
        const char *name;
    } forms[] = {{InputForm::utf8, "UTF-8"},       {InputForm::utf16le, "UTF-16LE"},
                 {InputForm::utf16be, "UTF-16BE"}, {InputForm::utf32le, "UTF-32LE"},
                 {InputForm::utf32be, "UTF-32BE"}};
    const Outcome framed = stream(stream_settings(InputForm::sjis, OutputForm::wide), want);
    for (const auto &f : forms) {
        SCOPED_TRACE(f.name);
        const Bytes in = f.form == InputForm::utf8 ? utf8 : iconv_to(f.name, utf8);
        for (size_t window : {0, 1, 3, 4093}) {
            const Outcome got = stream(stream_settings(f.form, OutputForm::sjis), in, window);
            EXPECT_TRUE(got.ok);
            EXPECT_TRUE(got.out == want) << "window " << window;
            EXPECT_EQ(got.non_identical, 0u);
        }
        EXPECT_TRUE(stream(stream_settings(f.form, OutputForm::wide), in).out == framed.out);
    }
}

// Shift_JIS with bad bytes of every kind (a lone 0x80 and 0xA0, 0xFD-0xFF, a lead before a
// non-trail, a lead cut by the end), characters without Unicode counterpart and text that
// looks like a replacement text's start, to UTF-8 with hexadecimal policies and back with
// restoration: the same bytes, in windows of many sizes. (Text with the NEC-selected IBM
// extensions comes back with the codes the duplicate rule chooses instead; the module's tests
// cover those.)
TEST(ReverseStream, ShiftJisComesBackByteForByte) {
    Bytes sjis = iconv_to("CP932", read_file(ICV_SEED_PATH));
    ASSERT_FALSE(sjis.empty());
    const Bytes bad = {0x80, 'a', 0xA0, 0xFD, 0xFE, 0xFF, 0x81, 0x20, 0x85, 0x40,
                       0xF0, 0x40, 0x82, 0xA0, 'I', 'L', '-', '-'};
    sjis.insert(sjis.begin(), bad.begin(), bad.end());
    sjis.insert(sjis.end(), bad.begin(), bad.end());
    sjis.push_back(0x81);
    const Outcome there = stream(
        stream_settings(InputForm::sjis, OutputForm::utf8,
                 ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX | ICV_REPLACE_INVALID),
        sjis);
    ASSERT_TRUE(there.ok);
    for (size_t window : {0, 1, 2, 5, 7, 64, 1000}) {
        const Outcome back =
            stream(stream_settings(InputForm::utf8, OutputForm::sjis, ICV_RESTORE_HEX_ANY), there.out,
                   window);
        EXPECT_TRUE(back.ok);
        EXPECT_TRUE(back.out == sjis) << "window " << window;
        EXPECT_TRUE(back.faults.empty());
    }
}

// Settings no conversion can carry are refused when the stream is opened.
TEST(ReverseStream, RefusedPairs) {
    using icvhost::Refusal;
    EXPECT_EQ(icvhost::refused_settings(InputForm::utf8, OutputForm::utf16le, 0), Refusal::none);
    EXPECT_EQ(icvhost::refused_settings(InputForm::sjis, OutputForm::sjis, 0),
              Refusal::sjis_needs_unicode);
    EXPECT_EQ(icvhost::refused_settings(InputForm::utf8, OutputForm::wide, ICV_RESTORE_HEX_ANY),
              Refusal::restore_needs_unicode);
    EXPECT_EQ(icvhost::refused_settings(InputForm::utf32le, OutputForm::sjis, ICV_RESTORE_HEX_ANY),
              Refusal::none);
}

// From Unicode to Unicode: decoded and encoded by the host, no module converting between.
// Valid text in every pair of forms against glibc, and the faults of the input under each
// policy, written in the output form; every case wherever cut.
const char *iconv_name(InputForm f) {
    switch (f) {
    case InputForm::utf16le: return "UTF-16LE";
    case InputForm::utf16be: return "UTF-16BE";
    case InputForm::utf32le: return "UTF-32LE";
    case InputForm::utf32be: return "UTF-32BE";
    default: return "UTF-8";
    }
}
const char *iconv_name(OutputForm f) {
    switch (f) {
    case OutputForm::utf16le: return "UTF-16LE";
    case OutputForm::utf16be: return "UTF-16BE";
    case OutputForm::utf32le: return "UTF-32LE";
    case OutputForm::utf32be: return "UTF-32BE";
    default: return "UTF-8";
    }
}
constexpr InputForm unicode_inputs[] = {InputForm::utf8, InputForm::utf16le, InputForm::utf16be,
                                        InputForm::utf32le, InputForm::utf32be};
constexpr OutputForm unicode_outputs[] = {OutputForm::utf8, OutputForm::utf16le,
                                          OutputForm::utf16be, OutputForm::utf32le,
                                          OutputForm::utf32be};

Bytes in_form(const char *form, const Bytes &utf8) {
    return std::string(form) == "UTF-8" ? utf8 : iconv_to(form, utf8);
}

TEST(UnicodeToUnicode, EveryPairAgainstGlibcWhereverCut) {
    // ASCII, Latin-1, kana, kanji, half-width kana, a character beyond the BMP, U+FFFF, a
    // mark that is not at the start (a character like any other), NUL, CR LF.
    const Bytes text = bytes(std::string("a\xC3\xA9\xE3\x81\x82\xE6\x97\xA5\xEF\xBD\xB6"
                                         "\xF0\x9F\x98\x80\xEF\xBF\xBF\xEF\xBB\xBF") +
                             '\0' + "\r\n\xF4\x8F\xBF\xBF");
    for (InputForm from : unicode_inputs)
        for (OutputForm to : unicode_outputs) {
            SCOPED_TRACE(std::string(iconv_name(from)) + " to " + iconv_name(to));
            const icvhost::StreamSettings st = stream_settings(from, to);
            const Outcome whole = expect_same_wherever_cut(
                in_form(iconv_name(from), text),
                [&](const uint8_t *d, size_t n, const Edges &e) { return stream_cut(st, d, n, e); },
                8);
            EXPECT_TRUE(whole.ok);
            EXPECT_EQ(hex(whole.out), hex(in_form(iconv_name(to), text)));
            EXPECT_TRUE(whole.faults.empty());
        }
}

// The Japanese seed text, repeated past the size of the stream's pieces, in windows that cut
// its characters anywhere.
TEST(UnicodeToUnicode, SeedTextAgainstGlibc) {
    const Bytes seed = read_file(ICV_SEED_PATH);
    Bytes text;
    while (text.size() < 200000)
        text.insert(text.end(), seed.begin(), seed.end());
    for (InputForm from : unicode_inputs)
        for (OutputForm to : unicode_outputs) {
            SCOPED_TRACE(std::string(iconv_name(from)) + " to " + iconv_name(to));
            const Bytes in = in_form(iconv_name(from), text), out = in_form(iconv_name(to), text);
            for (size_t window : {size_t{0}, size_t{4093}, size_t{65537}}) {
                const Outcome o = stream(stream_settings(from, to), in, window);
                EXPECT_TRUE(o.ok);
                EXPECT_TRUE(o.out == out) << "window " << window;
            }
        }
}

Bytes utf16le(const std::string &ascii) {
    Bytes b;
    for (char c : ascii) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    return b;
}

const Case unicode_cases[] = {
    {"a byte-order mark of the input form is skipped", InputForm::utf16be, OutputForm::utf8, 0,
     false, Bytes{0xFE, 0xFF, 0x30, 0x42}, true, bytes("\xE3\x81\x82"), {}},
    {"a mark of the other byte order is no mark", InputForm::utf32le, OutputForm::utf8,
     ICV_ILLEGAL_DISCARD, false, Bytes{0, 0, 0xFE, 0xFF, 'x', 0, 0, 0}, true, bytes("x"),
     {{ill, true, 0, 0, Bytes{0, 0, 0xFE, 0xFF}}}},
    {"illegal input fails at its offset with its bytes", InputForm::utf8, OutputForm::utf16le, 0,
     false, bytes("ab\xC0\xAF"), false, utf16le("ab"), {{ill, false, 2, 2, bytes("\xC0")}}},
    // One fault per maximal bad subpart, one U+FFFD per byte of it, as for every input.
    {"illegal input replaced: U+FFFD per byte", InputForm::utf8, OutputForm::utf16be,
     ICV_REPLACE_INVALID, false, bytes("\xF0\x9F\x98!\xED\xA0\x80"), true,
     Bytes{0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0, '!', 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD},
     {{ill, true, 0, 0, bytes("\xF0\x9F\x98")},
      {ill, true, 4, 2, bytes("\xED")},
      {ill, true, 5, 3, bytes("\xA0")},
      {ill, true, 6, 4, bytes("\x80")}}},
    {"illegal input dropped", InputForm::utf8, OutputForm::utf8, ICV_ILLEGAL_DISCARD, false,
     bytes("a\xE0\x80" "b"), true, bytes("ab"),
     {{ill, true, 1, 1, bytes("\xE0")}, {ill, true, 2, 2, bytes("\x80")}}},
    {"illegal input as text of each byte", InputForm::utf8, OutputForm::utf8,
     ICV_ILLEGAL_REPLACE_HEX, false, bytes("\xE6\x97!"), true, bytes("IL--E6IL--97!"),
     {{ill, true, 0, 0, bytes("\xE6\x97")}}},
    {"the text in the output form", InputForm::utf16le, OutputForm::utf16le,
     ICV_ILLEGAL_REPLACE_HEX, false, Bytes{0x00, 0xDC, 'y', 0}, true, utf16le("IL--00IL--DCy"),
     {{ill, true, 0, 0, Bytes{0x00, 0xDC}}}},
    {"a UTF-32 value beyond Unicode", InputForm::utf32be, OutputForm::utf8, ICV_REPLACE_INVALID,
     false, Bytes{0, 0x11, 0, 0, 0, 0, 0, 'z'}, true,
     bytes("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"),
     {{ill, true, 0, 0, Bytes{0, 0x11, 0, 0}}}},
    {"cut at the end of the input fails", InputForm::utf8, OutputForm::utf32be, 0, false,
     bytes("x\xE3\x81"), false, Bytes{0, 0, 0, 'x'}, {{cut, false, 1, 1, bytes("\xE3\x81")}}},
    {"cut and replaced", InputForm::utf16be, OutputForm::utf8, ICV_REPLACE_INVALID, false,
     Bytes{0, 'x', 0xD8, 0x3D}, true, bytes("x\xEF\xBF\xBD"), {{cut, true, 2, 1, Bytes{0xD8, 0x3D}}}},
    {"a cut UTF-32 unit", InputForm::utf32le, OutputForm::utf16le, ICV_REPLACE_INVALID, false,
     Bytes{'x', 0, 0, 0, 'y', 0}, true, Bytes{'x', 0, 0xFD, 0xFF}, {{cut, true, 4, 1, Bytes{'y', 0}}}},
    {"replacement text restored raw", InputForm::utf8, OutputForm::utf16le, ICV_RESTORE_HEX_ANY,
     false, bytes("aIL--FF"), true, Bytes{'a', 0, 0xFF}, {}},
};

TEST(UnicodeToUnicode, FaultsWhereverCut) { expect_cases_wherever_cut(unicode_cases); }

}  // namespace
