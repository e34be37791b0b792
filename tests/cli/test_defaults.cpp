// pckconv as users of iconv(1) and nkf expect it: Shift_JIS input by default, no character
// lost without a word, policies that do what their names say and never mistake one kind of
// input for another, contradictory options refused with a reason, and a module that cannot
// be found named with the option that finds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_run.h"

using namespace icvtest;

namespace {

using Bytes = std::string;

using Result = ToolResult;

// UTF-32BE of the code points.
Bytes be32(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8)
            b += static_cast<char>(v >> shift & 0xFF);
    return b;
}

// PCK wide units, little-endian.
Bytes units(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        for (int shift = 0; shift < 32; shift += 8)
            b += static_cast<char>(v >> shift & 0xFF);
    return b;
}

class CliDefaults : public ToolTest {
  protected:
    CliDefaults() : ToolTest("pckconv-defaults") {}
};

using Row = ToolRow;

// Shift_JIS is read unless -f says otherwise; the wide form is one -f away. A character
// without identical counterpart (the empty cells 82 F5 and 85 40, the lead byte EB) becomes
// U+FFFD, is reported at its first place with its bytes and counted, and the status is 1,
// unless a --non-identical policy is given; the old policy names do what they always did.
TEST_F(CliDefaults, ShiftJisByDefaultAndNoSilentLoss) {
    const char *first = "<stdin>: character without identical counterpart at byte offset 1 "
                        "(character 1) replaced by U+FFFD: 82 F5\n";
    const Row rows[] = {
        {{"-t", "UTF-32BE"}, "a\x88\x9F", be32({'a', 0x4E9C}), 0, "", "pckconv"},
        {{}, "a\x88\x9F", "a\xE4\xBA\x9C", 0, "", "pckconv"},
        {{"-f", "wchar_t-PCK", "-t", "UTF-32BE"}, units({'a', 0x85F}), be32({'a', 0x4E9C}), 0,
         "", "pckconv"},
        {{"-f", "PCK", "-t", "UTF-32BE"}, "\x88\x9F", be32({0x4E9C}), 0, "", "pckconv"},
        {{"-t", "UTF-32BE"}, "a\x82\xF5" "b\x85\x40\xEB\x40", be32({'a', 0xFFFD, 'b', 0xFFFD, 0xFFFD}),
         1, first, "byte offset 4"},
        {{"-t", "UTF-32BE"}, "a\x82\xF5" "b\x85\x40\xEB\x40", be32({'a', 0xFFFD, 'b', 0xFFFD, 0xFFFD}),
         1, "dropped or replaced: 0 illegal, 0 incomplete, 3 without identical counterpart", nullptr},
        {{"-t", "UTF-32BE", "-s"}, "a\x82\xF5", be32({'a', 0xFFFD}), 1, "", "pckconv"},
        {{"-t", "UTF-32BE", "--non-identical=replace"}, "a\x82\xF5", be32({'a', 0xFFFD}), 0, "",
         "pckconv"},
        {{"-t", "UTF-32BE", "--non-identical=keep"}, "a\x82\xF5", be32({'a', 0xFFFD}), 0, "",
         "pckconv"},
        {{"-t", "UTF-32BE", "--non-identical=discard"}, "a\x82\xF5" "b", be32({'a', 'b'}), 0, "",
         "pckconv"},
        {{"-t", "UTF-32BE", "--non-identical=transliterate"}, "a\x82\xF5" "b", be32({'a', 'b'}), 0,
         "", "pckconv"},
        {{"-t", "UTF-8", "--non-identical=hex"}, "a\x82\xF5", "aNI--82NI--F5", 0, "", "pckconv"},
        {{"-t", "UTF-32BE", "--non-identical=fail"}, "a\x82\xF5" "b", be32({'a'}), 1,
         "cannot convert: character without identical counterpart at byte offset 1", nullptr},
        {{"-t", "UTF-32BE", "--strict", "--non-identical=fail"}, "a\x82\xF5", be32({'a'}), 1,
         "cannot convert", nullptr},
        // Wide input: the unit's own bytes, the same count.
        {{"-f", "wchar_t-PCK", "-t", "UTF-32BE"}, units({'a', 0xEB40 - 0xC083}),
         be32({'a', 0xFFFD}), 1, "at byte offset 4 (character 1) replaced by U+FFFD: BD 2A 00 00",
         nullptr},
        // A replaced illegal byte is counted as illegal, not as non-identical.
        {{"-t", "UTF-32BE", "--illegal=replace"}, "a\x80", be32({'a', 0xFFFD}), 1,
         "1 illegal, 0 incomplete\n", "counterpart"},
    };
    for (const Row &row : rows)
        expect_row(row, run(row.args, row.in));
}

// The same holds for every other input form and for the way back from Unicode: a character
// without identical counterpart is warned about at its place, with its bytes, and sets the
// status, unless a policy is given.
TEST_F(CliDefaults, NoSilentLossInAnyForm) {
    const Row rows[] = {
        {{"-f", "EUC-JP"}, "a\xA9\xA1" "b", "a\xEF\xBF\xBD" "b", 1,
         "at byte offset 1 (character 1) replaced by U+FFFD: A9 A1\n", nullptr},
        {{"-f", "EUC-JP", "--non-identical=replace"}, "a\xA9\xA1", "a\xEF\xBF\xBD", 0, "",
         "pckconv"},
        // In JIS X 0208 after ESC $ B, the empty cell 29 21, then a kanji.
        {{"-f", "ISO-2022-JP"}, "a\x1B$B\x29\x21\x30\x21\x1B(Bb",
         "a\xEF\xBF\xBD\xE4\xBA\x9C" "b", 1, "(character 1) replaced by U+FFFD: 29 21\n",
         nullptr},
        {{"-f", "ISO-2022-JP", "-s"}, "\x1B$B\x29\x21\x1B(B", "\xEF\xBF\xBD", 1, "", "pckconv"},
        {{"-f", "ISO-2022-JP", "--non-identical=replace"}, "\x1B$B\x29\x21\x1B(B",
         "\xEF\xBF\xBD", 0, "", "pckconv"},
        // The euro sign has no PCK, EUC-JP or ISO-2022-JP code: ? and the same warning.
        {{"-f", "UTF-8"}, "a\xE2\x82\xAC" "b", "a?b", 1,
         "at byte offset 1 (character 1) replaced by ?: E2 82 AC\n", nullptr},
        {{"-f", "UTF-8", "-t", "wchar_t-PCK"}, "\xE2\x82\xAC", units({'?'}), 1,
         "replaced by ?: E2 82 AC", nullptr},
        {{"-f", "UTF-8", "-t", "EUC-JP"}, "a\xE2\x82\xAC", "a\xA2\xAE", 1,
         "replaced by the GETA MARK: E2 82 AC", nullptr},
        {{"-f", "UTF-8", "-t", "ISO-2022-JP"}, "a\xE2\x82\xAC", "a\x1B$B\x22\x2E\x1B(B", 1,
         "replaced by the GETA MARK: E2 82 AC", nullptr},
        {{"-f", "UTF-8", "--non-identical=replace"}, "a\xE2\x82\xAC", "a?", 0, "", "pckconv"},
        {{"-f", "UTF-8", "--non-identical=discard"}, "a\xE2\x82\xAC" "b", "ab", 0, "",
         "pckconv"},
    };
    for (const Row &row : rows)
        expect_row(row, run(row.args, row.in));
}

// The place named is the file's: its name and the offset in it, for each input in turn.
TEST_F(CliDefaults, FirstLossIsNamedInItsFile) {
    const std::string clean = path("clean.sjis"), lossy = path("lossy.sjis");
    write_text_file(clean, "abc\x88\x9F");
    write_text_file(lossy, "xyz\x88\x9F\x85\x40");
    const Result r = run({clean, lossy});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "abc\xE4\xBA\x9Cxyz\xE4\xBA\x9C\xEF\xBF\xBD");
    EXPECT_NE(r.err.find(lossy + ": character without identical counterpart at byte offset 5 "
                                 "(character 4) replaced by U+FFFD: 85 40"),
              std::string::npos)
        << r.err;
}

// Illegal and incomplete input replaced under a policy is U+FFFD, as the message says,
// whatever the non-identical policy: never dropped with it, never its "NI--XX" text, which
// --restore-hex would turn back into the byte. Only --illegal=hex writes text, "IL--XX".
TEST_F(CliDefaults, ReplacedIllegalInputIsTheReplacementCharacter) {
    const char *replaced = "illegal input at byte offset 1 (character 1) replaced by U+FFFD: 80\n";
    const Row rows[] = {
        {{"--illegal=replace", "--non-identical=discard"}, "a\x80" "b", "a\xEF\xBF\xBD" "b", 1,
         replaced, nullptr},
        {{"--illegal=replace", "--non-identical=hex"}, "a\x80" "b", "a\xEF\xBF\xBD" "b", 1, replaced,
         "NI--"},
        {{"--illegal=replace", "--non-identical=transliterate"}, "a\x80" "b", "a\xEF\xBF\xBD" "b", 1,
         replaced, nullptr},
        {{"--incomplete=replace", "--illegal=replace", "--non-identical=hex"}, "a\x88",
         "a\xEF\xBF\xBD", 1, "0 illegal, 1 incomplete", nullptr},
        {{"--illegal=replace", "--non-identical=hex"}, "\x80\x82\xF5", "\xEF\xBF\xBDNI--82NI--F5",
         1, "1 illegal, 0 incomplete\n", nullptr},
        {{"--illegal=hex", "--non-identical=hex"}, "a\x80" "b", "aIL--80b", 1,
         "written as IL--80: 80", nullptr},
        {{"--illegal=hex", "--non-identical=discard"}, "a\x80" "b", "aIL--80b", 1, "", nullptr},
        {{"--illegal=discard", "--non-identical=hex"}, "a\x80" "b", "ab", 1, "dropped: 80", nullptr},
        // Wide input: one U+FFFD for each byte of the unit.
        {{"-f", "wchar_t-PCK", "--illegal=replace", "--non-identical=hex"}, units({'a', 0x80}),
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 1, "replaced by U+FFFD: 80 00 00 00",
         nullptr},
        {{"-f", "wchar_t-PCK", "--incomplete=replace", "--illegal=discard",
          "--non-identical=discard"},
         units({'a'}) + "\x41\x00", "a\xEF\xBF\xBD", 1, "0 illegal, 1 incomplete", nullptr},
        // Wide output: the replacement is the unit 0xFFFD.
        {{"-t", "wchar_t-PCK", "--illegal=replace"}, "a\x80", units({'a', 0xFFFD}), 1,
         "replaced by the unit 0xFFFD: 80", nullptr},
    };
    for (const Row &row : rows)
        expect_row(row, run(row.args, row.in));
}

// Options that contradict each other, or that would change nothing, are usage errors that
// say why; the same policy given twice is no contradiction.
TEST_F(CliDefaults, UselessOrContradictoryOptionsAreRefusedWithAReason) {
    const std::pair<std::vector<std::string>, const char *> refused[] = {
        {{"--keep-nul"}, "--keep-nul only changes what --stop-at-nul does"},
        {{"-c", "--illegal=hex"}, "--illegal (or -c) given twice asks for different policies"},
        {{"--illegal=hex", "--illegal=replace"}, "given twice asks for different policies"},
        {{"--illegal=replace", "-c"}, "-c drops illegal input, --illegal says otherwise"},
        {{"--strict", "--non-identical=discard"}, "(or --strict) given twice asks for different"},
        {{"--non-identical=hex", "--strict"}, "drop --non-identical"},
        {{"--non-identical=replace", "--non-identical=hex"}, "asks for different policies"},
        {{"-t", "wchar_t-PCK", "--stats"}, "--stats would count nothing"},
        {{"-t", "wchar_t-PCK", "--non-identical=replace"}, "do not apply"},
        {{"-t", "wchar_t-PCK", "--eol=crlf"}, "writes the input's own units"},
        {{"--non-identical=maybe"}, "--non-identical takes replace, discard, hex or fail"},
    };
    for (const auto &[args, reason] : refused) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Try 'pckconv --help'"), std::string::npos) << r.err;
    }
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--stop-at-nul", "--keep-nul"},
             {"-c", "--illegal=discard", "-c"},
             {"--strict", "--non-identical=fail"},
             {"--non-identical=keep", "--non-identical=replace"}}) {
        const Result r = run(args, "a");
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
}

// -l says which names read bytes and which wide units, and which form is the default.
TEST_F(CliDefaults, ListShowsBytesAndWideUnits) {
    const Result r = run({"-l"});
    ASSERT_EQ(r.status, 0);
    // The names are too wide for the column: what they are follows, indented to it.
    const std::string names = "SJIS, PCK, SHIFT_JIS, SHIFT-JIS, MS_KANJI, CSSHIFTJIS\n";
    const size_t at = r.out.find(names);
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t about = r.out.find_first_not_of(' ', at + names.size());
    EXPECT_GT(about, at + names.size() + 2) << r.out;
    EXPECT_EQ(r.out.compare(about, 30, "bytes: Shift_JIS (the default)"), 0) << r.out;
    EXPECT_NE(r.out.find("wchar_t-PCK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wide: 32-bit little-endian units"), std::string::npos) << r.out;
    const Result help = run({"--help"});
    EXPECT_NE(help.out.find("SJIS (Shift_JIS bytes, the default"), std::string::npos) << help.out;
}

// A module that cannot be loaded is named, with the option that names another place: for a
// tool copied away from its installation, and for a --module-dir that holds none.
TEST_F(CliDefaults, MissingModuleNamesModuleDir) {
    const std::string lone = path("pckconv");
    const std::string copy = "cp '" PCKCONV_PATH "' '" + lone + "'";
    ASSERT_EQ(system(copy.c_str()), 0);
    Result r = run({}, "a", lone);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load conversion module"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--module-dir=DIR"), std::string::npos) << r.err;
    r = run({"--module-dir", dir_}, "a");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir_), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("check the directory given with --module-dir"), std::string::npos)
        << r.err;
}

}  // namespace
