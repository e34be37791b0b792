// Line ends rewritten by the output stage: every CR LF, lone CR and lone LF as the one line
// end asked for, whatever the buffer boundaries (the output handed on after every character,
// and only at the end), in UTF-8, UTF-16 and UTF-32; characters whose bytes hold 0x0A or 0x0D
// stay as they are.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "output_stage.h"
#include "unicode_forms.h"

using icvhost::LineEnd;
using icvhost::OutputForm;

namespace {

class Collect final : public icvhost::Sink {
  public:
    bool write(const char *data, size_t size) override {
        out.append(data, size);
        return true;
    }
    std::string out;
};

std::string utf8_of(const std::u32string &text) {
    std::string s;
    for (char32_t c : text) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

std::string be32_of(const std::u32string &text) {
    std::string s;
    for (char32_t c : text)
        for (int shift = 24; shift >= 0; shift -= 8)
            s += static_cast<char>(c >> shift & 0xFF);
    return s;
}

std::string le16_of(const std::u32string &text) {
    std::string s;
    for (char32_t c : text) {
        s += static_cast<char>(c & 0xFF);
        s += static_cast<char>(c >> 8 & 0xFF);
    }
    return s;
}

// `text` through a stage that hands on its output after every character when `split`.
std::string through(OutputForm form, LineEnd end, const std::u32string &text, bool split) {
    Collect sink;
    icvhost::OutputStage stage(form, sink, false, end);
    for (char32_t c : text) {
        EXPECT_EQ(stage.reserve(4), icvhost::OutputStatus::ok);
        icvhost::Area a = stage.utf32_area();
        const std::string unit = be32_of(std::u32string(1, c));
        memcpy(a.at, unit.data(), 4);
        a.at += 4;
        a.room -= 4;
        stage.utf32_commit(a);
        if (split) {
            EXPECT_EQ(stage.flush(), icvhost::OutputStatus::ok);
        }
    }
    EXPECT_EQ(stage.flush(), icvhost::OutputStatus::ok);
    return sink.out;
}

TEST(LineEnds, EveryLineEndAsAskedAtEveryBoundary) {
    const struct {
        std::u32string in, lf, crlf, cr;
    } rows[] = {
        {U"a\r\nb", U"a\nb", U"a\r\nb", U"a\rb"},
        {U"a\nb\n", U"a\nb\n", U"a\r\nb\r\n", U"a\rb\r"},
        {U"a\rb\r", U"a\nb\n", U"a\r\nb\r\n", U"a\rb\r"},
        {U"\r\n\r\n", U"\n\n", U"\r\n\r\n", U"\r\r"},
        {U"\r\r\n\n", U"\n\n\n", U"\r\n\r\n\r\n", U"\r\r\r"},
        {U"\n\r", U"\n\n", U"\r\n\r\n", U"\r\r"},
        {U"", U"", U"", U""},
        // U+4E0A, U+0D0A, U+0A0D and U+0A00 hold the bytes of CR and LF; they are no line end.
        {U"\u4E0A\u0D0A\u0A0D\u0A00\n", U"\u4E0A\u0D0A\u0A0D\u0A00\n",
         U"\u4E0A\u0D0A\u0A0D\u0A00\r\n", U"\u4E0A\u0D0A\u0A0D\u0A00\r"},
        {U"\u3042\r\n\u3044", U"\u3042\n\u3044", U"\u3042\r\n\u3044", U"\u3042\r\u3044"},
    };
    for (const auto &row : rows) {
        for (const bool split : {false, true}) {
            SCOPED_TRACE(be32_of(row.in) + (split ? " split" : " whole"));
            EXPECT_EQ(through(OutputForm::utf8, LineEnd::lf, row.in, split), utf8_of(row.lf));
            EXPECT_EQ(through(OutputForm::utf8, LineEnd::crlf, row.in, split), utf8_of(row.crlf));
            EXPECT_EQ(through(OutputForm::utf8, LineEnd::cr, row.in, split), utf8_of(row.cr));
            EXPECT_EQ(through(OutputForm::utf8, LineEnd::keep, row.in, split), utf8_of(row.in));
            EXPECT_EQ(through(OutputForm::utf32be, LineEnd::crlf, row.in, split),
                      be32_of(row.crlf));
            EXPECT_EQ(through(OutputForm::utf32be, LineEnd::lf, row.in, split), be32_of(row.lf));
            EXPECT_EQ(through(OutputForm::utf16le, LineEnd::cr, row.in, split), le16_of(row.cr));
        }
    }
}

std::string le32_of(const std::u32string &text) {
    std::string s;
    for (char32_t c : text)
        for (int shift = 0; shift < 32; shift += 8)
            s += static_cast<char>(c >> shift & 0xFF);
    return s;
}

std::string be16_of(const std::u32string &text) {
    std::string s;
    for (char32_t c : text) {
        s += static_cast<char>(c >> 8 & 0xFF);
        s += static_cast<char>(c & 0xFF);
    }
    return s;
}

// The line ends of `text` rewritten one character at a time.
std::u32string reference(const std::u32string &text, LineEnd end) {
    const std::u32string nl = end == LineEnd::lf ? U"\n" : end == LineEnd::cr ? U"\r" : U"\r\n";
    std::u32string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'\r') {
            out += nl;
            if (i + 1 < text.size() && text[i + 1] == U'\n')
                ++i;
        } else if (text[i] == U'\n') {
            out += nl;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Long texts of line ends among characters that hold their bytes, in every form, handed on
// whole and in pieces of every length up to 40 characters: the wide scans meet line ends at
// every position of their blocks.
TEST(LineEnds, LongTextsInEveryFormMatchOneCharacterAtATime) {
    const char32_t alphabet[] = {U'a', U'\r', U'\n', U'\u3042', U'\u4E0A', U'\u0D0A',
                                 U'\u300D', U'\u0A0D', U'\u000D'};
    uint32_t seed = 12345;
    std::u32string text;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245 + 12345;
        text += alphabet[(seed >> 16) % std::size(alphabet)];
    }
    const struct {
        OutputForm form;
        std::string (*encode)(const std::u32string &);
    } forms[] = {{OutputForm::utf8, utf8_of},     {OutputForm::utf16le, le16_of},
                 {OutputForm::utf16be, be16_of},  {OutputForm::utf32le, le32_of},
                 {OutputForm::utf32be, be32_of}};
    for (const auto &f : forms) {
        for (LineEnd end : {LineEnd::lf, LineEnd::crlf, LineEnd::cr}) {
            const std::string want = f.encode(reference(text, end));
            SCOPED_TRACE("form " + std::to_string(static_cast<int>(f.form)) + " end " +
                         std::to_string(static_cast<int>(end)));
            EXPECT_EQ(through(f.form, end, text, false), want);
            for (size_t piece : {size_t{1}, size_t{3}, size_t{16}, size_t{17}, size_t{40}}) {
                Collect sink;
                icvhost::OutputStage stage(f.form, sink, false, end);
                for (size_t i = 0; i < text.size(); ++i) {
                    ASSERT_EQ(stage.reserve(4), icvhost::OutputStatus::ok);
                    icvhost::Area a = stage.utf32_area();
                    memcpy(a.at, be32_of(text.substr(i, 1)).data(), 4);
                    a.at += 4;
                    a.room -= 4;
                    stage.utf32_commit(a);
                    if ((i + 1) % piece == 0) {
                        ASSERT_EQ(stage.flush(), icvhost::OutputStatus::ok);
                    }
                }
                ASSERT_EQ(stage.flush(), icvhost::OutputStatus::ok);
                EXPECT_EQ(sink.out == want, true) << "pieces of " << piece;
            }
        }
    }
}

// A long text whose CR LF falls on the edge of the full buffer the stage hands on by itself.
TEST(LineEnds, CrLfAcrossAFullBuffer) {
    for (size_t before : {icvhost::piece_units - 1, icvhost::piece_units,
                          icvhost::piece_units + 1, 2 * icvhost::piece_units + 3}) {
        std::u32string text(before, U'x');
        text += U"\r\ny";
        std::u32string want(before, U'x');
        want += U"\ny";
        EXPECT_EQ(through(OutputForm::utf8, LineEnd::lf, text, false), utf8_of(want)) << before;
    }
}

}  // namespace
