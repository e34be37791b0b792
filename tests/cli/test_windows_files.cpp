// pckconv on the files people bring from Windows and from other converters: code page 932
// names, byte-order marks written, the names and suffixes iconv(1) users type, hints when
// the input is Unicode rather than Shift_JIS, line endings, and files converted in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tool_run.h"

using namespace icvtest;

namespace {

using Bytes = std::string;

using Result = ToolResult;

class WindowsFiles : public ToolTest {
  protected:
    WindowsFiles() : ToolTest("pckconv-windows") {}
};

using Row = ToolRow;

// The code page 932 names take Windows' characters in the ten cells; the Shift_JIS names
// keep the module's.
TEST_F(WindowsFiles, CodePage932NamesMapTheWindowsCells) {
    const Row rows[] = {
        {{"-f", "CP932"}, "\x81\x60", "\xEF\xBD\x9E", 0, ""},                // U+FF5E
        {{"-f", "windows-31j"}, "\x81\x7C", "\xEF\xBC\x8D", 0, ""},          // U+FF0D
        {{"-f", "MS932"}, "\xFA\x55", "\xEF\xBF\xA4", 0, ""},                // U+FFE4
        {{"-f", "SJIS-WIN", "-t", "UTF-16BE"}, "a\x81\x91", Bytes("\0a\xFF\xE0", 4), 0, ""},
        {{"-f", "SJIS"}, "\x81\x60", "\xE3\x80\x9C", 0, ""},                 // U+301C
        {{}, "\x81\x60", "\xE3\x80\x9C", 0, ""},
        {{"-f", "csShiftJIS"}, "\x81\x60", "\xE3\x80\x9C", 0, ""},
        // Everything else as under the Shift_JIS names: an empty cell is still warned about.
        {{"-f", "CP932"}, "\x82\xF5", "\xEF\xBF\xBD", 1, "without identical counterpart"},
    };
    for (const Row &row : rows)
        expect_row(row, run(row.args, row.in));
}

// A byte-order mark: asked for with --bom in every Unicode form, always in UTF-16 and UTF-32
// without a byte order (little-endian, as iconv, uconv and Python write them), never for an
// empty output, and once for the whole output however many inputs.
TEST_F(WindowsFiles, ByteOrderMarks) {
    const Row rows[] = {
        {{"-t", "UTF-16"}, "a", Bytes("\xFF\xFE" "a\0", 4), 0, ""},
        {{"-t", "UTF-32"}, "a", Bytes("\xFF\xFE\0\0" "a\0\0\0", 8), 0, ""},
        {{"-t", "utf16"}, "", "", 0, ""},
        {{"--bom"}, "a", "\xEF\xBB\xBF" "a", 0, ""},
        {{"--bom", "-t", "UTF-16LE"}, "a", Bytes("\xFF\xFE" "a\0", 4), 0, ""},
        {{"--bom", "-t", "UTF-16BE"}, "a", Bytes("\xFE\xFF\0a", 4), 0, ""},
        {{"--bom", "-t", "UTF-32LE"}, "a", Bytes("\xFF\xFE\0\0" "a\0\0\0", 8), 0, ""},
        {{"--bom", "-t", "UTF-32BE"}, "a", Bytes("\0\0\xFE\xFF\0\0\0a", 8), 0, ""},
        {{"--bom"}, "", "", 0, ""},
        {{"-t", "UTF-16LE"}, "a", Bytes("a\0", 2), 0, ""},
        {{"-t", "UCS-2"}, "a", Bytes("a\0", 2), 0, ""},
        {{"-t", "UCS-4"}, "a", Bytes("\0\0\0a", 4), 0, ""},
    };
    for (const Row &row : rows)
        expect_row(row, run(row.args, row.in));
    write_text_file(path("one"), "a");
    write_text_file(path("two"), "b");
    expect_row({{"-t", "UTF-16", path("one"), path("two")}, "", Bytes("\xFF\xFE" "a\0b\0", 6), 0, ""},
          run({"-t", "UTF-16", path("one"), path("two")}));
}

// iconv's suffixes stand for the policies they ask for; options that contradict them, a
// suffix it does not know and a mark on wide output are usage errors.
TEST_F(WindowsFiles, IconvSuffixes) {
    const Row rows[] = {
        {{"-t", "UTF-8//IGNORE"}, "a\x80" "b", "ab", 1, "dropped"},
        {{"-t", "UTF-8//IGNORE"}, "a\x82\xF5" "b", "ab", 0, ""},
        {{"-t", "utf-8//translit"}, "\x82\xF5", "\xEF\xBF\xBD", 0, ""},
        {{"-t", "UTF-8//TRANSLIT//IGNORE"}, "\x82\xF5\x80", "\xEF\xBF\xBD", 1, "dropped"},
        {{"-t", "UTF-8//TRANSLIT"}, "a\x80", "a", 1, "illegal input"},
        {{"-t", "UTF-8//IGNORE", "--illegal=fail"}, "a", "", 2, "//IGNORE"},
        {{"-t", "UTF-8//TRANSLIT", "--strict"}, "a", "", 2, "//TRANSLIT"},
        {{"-t", "UTF-8//IGNORE", "--strict"}, "a", "", 2, "//IGNORE"},
        {{"-t", "UTF-8//FOLD"}, "a", "", 2, "suffixes"},
        {{"--bom", "-t", "wchar_t-PCK"}, "a", "", 2, "--bom"},
    };
    for (const Row &row : rows)
        expect_row(row, run(row.args, row.in));
}

// Unicode fed as Shift_JIS: the message about its first fault says what it looks like.
TEST_F(WindowsFiles, UnicodeInputIsNamed) {
    const struct {
        Bytes in;
        const char *said;
    } rows[] = {
        {"\xEF\xBB\xBF" "abc\n", "UTF-8 byte-order mark: it is UTF-8, not Shift_JIS"},
        {"ab\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\n", "looks like UTF-8, not Shift_JIS"},
        {Bytes("\xFF\xFE" "a\0", 4), "UTF-16 byte-order mark: it is UTF-16"},
        {Bytes("\xFE\xFF\0a", 4), "UTF-16 byte-order mark: it is UTF-16"},
        {Bytes("a\0b\0c\0\x80\0", 8), "looks like UTF-16, not Shift_JIS"},
    };
    for (const auto &row : rows) {
        const Result r = run({}, row.in);
        EXPECT_EQ(r.status, 1) << hex(row.in);
        EXPECT_NE(r.err.find(row.said), std::string::npos) << hex(row.in) << r.err;
        // Under a policy, the first warning says it, once.
        const Result kept = run({"--illegal=replace"}, row.in);
        EXPECT_NE(kept.err.find(row.said), std::string::npos) << hex(row.in) << kept.err;
        EXPECT_EQ(kept.err.find(row.said), kept.err.rfind(row.said)) << kept.err;
    }
    // Shift_JIS text gets no hint.
    const Result r = run({}, "\x88\x9F\x80");
    EXPECT_EQ(r.err.find("looks like"), std::string::npos) << r.err;
}

// --eol end to end: with marks, in UTF-16, after a policy's replacement, across reads of
// one byte; wide output and unknown values refused.
TEST_F(WindowsFiles, LineEnds) {
    const Row rows[] = {
        {{"--eol=lf"}, "a\r\nb\rc\n", "a\nb\nc\n", 0, ""},
        {{"--eol=crlf"}, "a\r\nb\rc\n", "a\r\nb\r\nc\r\n", 0, ""},
        {{"--eol=cr"}, "a\r\nb\rc\n", "a\rb\rc\r", 0, ""},
        {{"--eol=keep"}, "a\r\nb\rc\n", "a\r\nb\rc\n", 0, ""},
        {{"--eol=lf", "--buffer-size=1"}, "\x88\x9F\r\n\r\n", "\xE4\xBA\x9C\n\n", 0, ""},
        {{"--eol=crlf", "--bom", "-t", "UTF-16BE"}, "\n", Bytes("\xFE\xFF\0\r\0\n", 6), 0, ""},
        {{"--eol=lf", "--illegal=replace"}, "\x80\r\n", "\xEF\xBF\xBD\n", 1, "replaced"},
        {{"--eol=crlf", "-f", "SJIS", "-t", "wchar_t-PCK"}, "a", "", 2, "--eol"},
        {{"--eol=dos"}, "a", "", 2, "--eol takes"},
        // A restored byte is written as it is, and is no part of a line end around it.
        {{"--eol=crlf", "--restore-hex"}, "a\rIL--0D\nb", "a\r\n\r\r\nb", 0, "restored"},
        {{"--eol=lf", "--restore-hex", "-t", "UTF-16LE"}, "\rIL--0A\n",
         Bytes("\n\0\n\n\0", 5), 0, "restored"},
    };
    for (const Row &row : rows)
        expect_row(row, run(row.args, row.in));
}

// --in-place: each file replaced by its own conversion, its mode kept; a file that fails (bad
// input, missing) is left as it was, the others are still converted, and the status is 1.
TEST_F(WindowsFiles, InPlace) {
    const struct {
        const char *name;
        Bytes before, after;
    } files[] = {
        {"good", "\x88\x9F\r\n", "\xE4\xBA\x9C\n"},
        {"bad", "x\x80", "x\x80"},
        {"also-good", "\x82\xA0\r", "\xE3\x81\x82\n"},
        {"empty", "", ""},
    };
    std::vector<std::string> args{"--in-place", "--eol=lf"};
    for (const auto &f : files) {
        write_text_file(path(f.name), f.before);
        args.push_back(path(f.name));
    }
    chmod(path("also-good").c_str(), 0640);
    args.push_back(path("missing"));
    const Result r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto &f : files)
        EXPECT_EQ(hex(read_text_file(path(f.name))), hex(f.after)) << f.name;
    struct stat st;
    ASSERT_EQ(stat(path("also-good").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(stat(path("missing").c_str(), &st), 0);  // not created by the run
    EXPECT_NE(r.err.find("bad"), std::string::npos) << r.err;
    // Every file good: status 0; a second run over UTF-8 output fails and changes nothing.
    write_text_file(path("good"), "\x88\x9F");
    EXPECT_EQ(run({"--in-place", path("good"), path("empty")}).status, 0);
    EXPECT_EQ(read_text_file(path("good")), "\xE4\xBA\x9C");
    EXPECT_EQ(run({"--in-place", path("good")}).status, 1);
    EXPECT_EQ(read_text_file(path("good")), "\xE4\xBA\x9C");

    const Row usage[] = {
        {{"--in-place"}, "a", "", 2, "give at least one FILE"},
        {{"--in-place", "-o", path("x"), path("good")}, "a", "", 2, "-o"},
        {{"--in-place", "-"}, "a", "", 2, "standard input"},
    };
    for (const Row &row : usage)
        expect_row(row, run(row.args, row.in));
}

}  // namespace
