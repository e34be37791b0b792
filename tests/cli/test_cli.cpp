// End-to-end tests of the pckconv binary: both input forms, the policy options against one
// _icv_iconv call with the same bits at every buffer size, standard streams, messages, exit
// statuses, output files and faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "file_io.h"
#include "support.h"
#include "tool_run.h"

extern char **environ;

using namespace icvtest;

namespace {

struct Result {
    int status;
    Bytes out;
    std::string err;
};

// A scratch directory removed at the end of each test.
class Cli : public ScratchDirTest {
  protected:
    Cli() : ScratchDirTest("pckconv-test") {}
    std::string file(const std::string &name, const Bytes &data) const {
        write_file(path(name), data);
        return path(name);
    }

    // Runs pckconv with the arguments, `input` on standard input and `stdout_path` (or a
    // pipe) as standard output. Unless the arguments name the forms, pckconv reads wide
    // characters and writes UTF-32BE, the module's own input and output, which the tests
    // compare with the module's.
    Result run(std::vector<std::string> args, const Bytes &input = {},
               const char *stdout_path = nullptr, const char *program = PCKCONV_PATH) const {
        const bool own_program = std::string(program) == PCKCONV_PATH;
        if (own_program && std::find_if(args.begin(), args.end(), [](const std::string &a) {
                               return a == "-t" || a.rfind("--to-code", 0) == 0;
                           }) == args.end())
            args.insert(args.begin(), {"-t", "UTF-32BE"});
        if (own_program && std::find_if(args.begin(), args.end(), [](const std::string &a) {
                               return a == "-f" || a.rfind("--from-code", 0) == 0;
                           }) == args.end())
            args.insert(args.begin(), {"-f", "wchar_t-PCK"});
        const std::string in_path = path("stdin"), out_path = path("stdout"),
                          err_path = path("stderr");
        write_file(in_path, input);
        Result r{};
        r.status = run_with_files(program, std::move(args), in_path,
                                  stdout_path ? stdout_path : out_path, err_path);
        if (!stdout_path)
            r.out = read_file(out_path);
        const Bytes err = read_file(err_path);
        r.err.assign(err.begin(), err.end());
        return r;
    }
};

// What one _icv_iconv call with ample room makes of the input: the committed output, and
// whether it failed.
Conversion module_result(int flags, const Bytes &in) { return convert_whole(flags, in); }

struct Policy {
    std::vector<std::string> options;
    int flags;
};

const Policy policies[] = {
    {{}, 0},
    {{"-c"}, ICV_ILLEGAL_DISCARD},
    {{"--illegal=hex"}, ICV_ILLEGAL_REPLACE_HEX},
    {{"--illegal=replace"}, ICV_REPLACE_INVALID},
    {{"--incomplete=replace"}, ICV_REPLACE_INVALID},
    {{"--non-identical=discard"}, ICV_NON_IDENTICAL_DISCARD},
    {{"--non-identical=hex", "--illegal=hex"},
     ICV_NON_IDENTICAL_REPLACE_HEX | ICV_ILLEGAL_REPLACE_HEX},
    {{"--non-identical=transliterate"}, ICV_NON_IDENTICAL_TRANSLITERATE},
    {{"--restore-hex", "-c"}, ICV_RESTORE_HEX_ANY | ICV_ILLEGAL_DISCARD},
    {{"--restore-hex", "--illegal=hex", "--non-identical=hex"},
     ICV_RESTORE_HEX_ANY | ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX},
};

Bytes mixed_input() {
    return units({0x41, 0x85F, 0xB1, 0x80, 0x500, 0xEB40 - 0xC083, 0x3C79}) +
           wide_text("IL--41xNI--FFNI--") + units({0x13F, 0x42, 0xEEED - 0xC083}) +
           wide_text("IL--4") + Bytes{0x43, 0x00};
}

TEST_F(Cli, OutputEqualsOneModuleCallAtEveryBufferSize) {
    const Bytes in = mixed_input();
    const std::string input = file("in.wide", in);
    for (const Policy &p : policies) {
        const Conversion want = module_result(p.flags, in);
        // The input holds a character without identical counterpart, a loss unless a
        // --non-identical policy is given.
        const bool lossy = (p.flags & ICV_ILLEGAL_ANY) != 0 || !(p.flags & ICV_NON_IDENTICAL_ANY);
        for (size_t buffer : {1, 2, 3, 4, 5, 7, 9, 13, 23, 24, 25, 64, 65536}) {
            SCOPED_TRACE(p.options.empty() ? "default" : p.options[0]);
            SCOPED_TRACE("buffer " + std::to_string(buffer));
            std::vector<std::string> args = p.options;
            args.push_back("--buffer-size=" + std::to_string(buffer));
            args.push_back("-s");
            args.push_back(input);
            const Result r = run(args);
            EXPECT_EQ(hex(r.out), hex(want.out));
            EXPECT_EQ(r.status, want.result == failed || lossy ? 1 : 0) << r.err;
        }
    }
}

// The same through a pipe, where the tool reads in buffers instead of mapping the file.
TEST_F(Cli, PipedInputEqualsOneModuleCallAtEveryBufferSize) {
    const Bytes in = mixed_input();
    const std::string input = file("in.wide", in);
    for (const Policy &p : policies) {
        const Conversion want = module_result(p.flags, in);
        for (size_t buffer : {1, 3, 4, 7, 24, 25, 65536}) {
            SCOPED_TRACE("buffer " + std::to_string(buffer));
            std::string command = "cat '" + input + "' | '" PCKCONV_PATH "' -f wchar_t-PCK -t UTF-32BE -s --buffer-size=" +
                                  std::to_string(buffer);
            for (const std::string &o : p.options)
                command += " " + o;
            const Result r = run({"-c", command}, {}, nullptr, "/bin/sh");
            EXPECT_EQ(hex(r.out), hex(want.out));
        }
    }
}

// Shift_JIS input is faithful to the file's bytes: a bad byte is one fault, its texts and
// messages carry that byte, and a character without identical counterpart is its own bytes.
TEST_F(Cli, ShiftJisFaultsCarryTheFilesBytes) {
    struct Row {
        Bytes sjis;
        std::vector<std::string> options;
        Bytes out;
        int status;
        const char *message;  // part of standard error
    };
    const Row rows[] = {
        {{0x41, 0x88, 0x9F, 0xB1, 0xED, 0x40, 0xFA, 0x5C}, {},
         be32({0x41, 0x4E9C, 0xFF71, 0x7E8A, 0x7E8A}), 0, ""},
        {{0x41, 0x80, 0x42}, {}, be32({0x41}), 1,
         "cannot convert: illegal input at byte offset 1 (character 1): 80\n"},
        {{0x41, 0x81, 0x0A}, {"-c"}, be32({0x41, 0x0A}), 1, "1 illegal, 0 incomplete"},
        {{0x41, 0x81, 0x0A}, {"-c"}, be32({0x41, 0x0A}), 1,
         "illegal input at byte offset 1 (character 1) dropped: 81\n"},
        {{0x81, 0x7F}, {"--illegal=hex"}, hex_utf32("IL--81") + be32({0x7F}), 1,
         "illegal input at byte offset 0 (character 0) written as IL--81: 81\n"},
        {{0x41, 0xFF, 0x42}, {"--illegal=replace"}, be32({0x41, 0xFFFD, 0x42}), 1,
         "1 illegal, 0 incomplete"},
        {{0x41, 0xFF, 0x42}, {"--illegal=replace"}, be32({0x41, 0xFFFD, 0x42}), 1,
         "illegal input at byte offset 1 (character 1) replaced by U+FFFD: FF\n"},
        {{0x41, 0x88}, {}, be32({0x41}), 1,
         "incomplete character at end of input at byte offset 1 (character 1): 88\n"},
        {{0x41, 0x88}, {"--incomplete=replace"}, be32({0x41, 0xFFFD}), 1,
         "0 illegal, 1 incomplete"},
        {{0x41, 0xEE, 0xED}, {}, be32({0x41}), 1,
         "illegal input at byte offset 1 (character 1): EE ED\n"},
        {{0xEE, 0xED, 0x41}, {"--illegal=hex"},
         hex_utf32("IL--EE") + hex_utf32("IL--ED") + be32({0x41}), 1,
         "at byte offset 0 (character 0) written as IL--EEIL--ED: EE ED\n"},
        {{0xEB, 0x40}, {"--stats"}, be32({0xFFFD}), 1, "non-identical conversions: 1"},
        {{0xEB, 0x40, 0x80}, {"--stats"}, be32({0xFFFD}), 1, "non-identical conversions: 1"},
        {{0x41, 0xEB, 0x40, 0x42}, {"--non-identical=hex", "--stats"},
         be32({0x41}) + hex_utf32("NI--EB") + hex_utf32("NI--40") + be32({0x42}), 0,
         "non-identical conversions: 1"},
        {{0x41, 0xEB, 0x40, 0x42}, {"--non-identical=discard"}, be32({0x41, 0x42}), 0, ""},
        {{0x41, 0xEB, 0x40, 0x42}, {"--strict"}, be32({0x41}), 1,
         "cannot convert: character without identical counterpart at byte offset 1 "
         "(character 1): EB 40\n"},
        {{'x', 'I', 'L', '-', '-', '8', '0', 'y'}, {"--restore-hex"},
         be32({'x'}) + Bytes{0x80} + be32({'y'}), 0, "1 byte restored raw"},
    };
    for (const Row &row : rows) {
        for (const char *buffer : {"--buffer-size=1", "--buffer-size=3", "--buffer-size=65536"}) {
            SCOPED_TRACE(hex(row.sjis));
            SCOPED_TRACE(buffer);
            std::vector<std::string> args = {"-f", "SJIS", buffer};
            args.insert(args.end(), row.options.begin(), row.options.end());
            const Result r = run(args, row.sjis);
            EXPECT_EQ(r.status, row.status) << r.err;
            EXPECT_EQ(hex(r.out), hex(row.out));
            EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        }
    }
}

// --restore-hex gives back exactly the bytes that --illegal=hex replaced, whatever they were.
TEST_F(Cli, RestoringReplacedTextGivesTheFilesBytes) {
    Bytes sjis;
    for (int b = 0; b < 256; ++b) {
        sjis.push_back(static_cast<uint8_t>(b));
        sjis.push_back('.');
    }
    const std::string kept = path("kept.wide");
    Result r = run({"-f", "SJIS", "-t", "wchar_t-PCK", "--illegal=hex", "-o", kept, "-s"}, sjis);
    ASSERT_EQ(r.status, 1) << r.err;
    r = run({"--restore-hex", "-t", "UTF-8", "-s", kept});
    ASSERT_EQ(r.status, 0) << r.err;
    // What was valid Shift_JIS comes back as UTF-8; every byte that was not is itself again.
    const Result direct = run({"-f", "SJIS", "-t", "UTF-8", "--illegal=hex", "-s"}, sjis);
    std::string want(direct.out.begin(), direct.out.end());
    for (size_t at; (at = want.find("IL--")) != std::string::npos;)
        want.replace(at, 6, 1, static_cast<char>(std::stoi(want.substr(at + 4, 2), nullptr, 16)));
    EXPECT_EQ(hex(r.out), hex(Bytes(want.begin(), want.end())));
}

// The bundled sample as Shift_JIS and as the wide characters of the same text, through the
// module's own reverse mapping: the two forms give the same characters, and the sample's one
// bad byte is one text for Shift_JIS input but four, one per unit byte, for wide input.
TEST_F(Cli, BundledSampleInBothForms) {
    const Bytes sjis = read_file(ICV_SAMPLE_PATH);
    ASSERT_FALSE(sjis.empty());
    Bytes wide;
    for (size_t i = 0; i < sjis.size(); ++i) {
        const int b = sjis[i];
        const bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        const uint32_t u = lead ? static_cast<uint32_t>(__get_pckwchar(2, b, sjis[++i]))
                                : static_cast<uint32_t>(b);
        wide = wide + units({u});
    }
    const Result from_bytes = run({"-f", "SJIS", "--illegal=hex", "-s", ICV_SAMPLE_PATH});
    const Result from_wide = run({"--illegal=hex", "-s", file("sample.wide", wide)});
    EXPECT_EQ(from_bytes.status, 1);
    EXPECT_EQ(from_wide.status, 1);
    EXPECT_EQ(hex(from_wide.out), hex(module_result(ICV_ILLEGAL_REPLACE_HEX, wide).out));
    const Bytes four = hex_utf32("IL--80") + hex_utf32("IL--00") + hex_utf32("IL--00") +
                       hex_utf32("IL--00");
    const Bytes one = hex_utf32("IL--80");
    std::string expected(from_wide.out.begin(), from_wide.out.end());
    const size_t at = expected.find(std::string(four.begin(), four.end()));
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, four.size(), std::string(one.begin(), one.end()));
    EXPECT_EQ(hex(from_bytes.out), hex(Bytes(expected.begin(), expected.end())));
}

TEST_F(Cli, LargeInputThroughSmallBuffersAndStandardStreams) {
    std::mt19937 rng(5);
    Bytes sjis;
    for (int i = 0; i < 200000; ++i) {
        if (rng() % 3 == 0) {
            sjis.push_back(static_cast<uint8_t>(0x20 + rng() % 0x5F));
        } else {
            sjis.push_back(0x88 + rng() % 0x10);
            sjis.push_back(0x9F + rng() % 0x5D);
        }
    }
    const Result whole = run({"-f", "PCK"}, sjis);
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (const char *buffer : {"--buffer-size=4095", "--buffer-size=4097", "--buffer-size=1000"}) {
        const Result r = run({"-f", "PCK", buffer, "-"}, sjis);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == whole.out) << buffer;
    }
}

TEST_F(Cli, OutputFileOnlyOnSuccess) {
    const std::string good = file("good", units({0x41, 0x85F}));
    const std::string bad = file("bad", units({0x41, 0x80}));
    const std::string target = path("out");
    write_file(target, Bytes{'o', 'l', 'd'});

    Result r = run({"-o", target, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("was not written"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(target), (Bytes{'o', 'l', 'd'}));

    r = run({"-o", target, good});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(read_file(target)), hex(be32({0x41, 0x4E9C})));

    // Several files convert in turn into one output.
    r = run({"-o", target, good, "-", good}, units({0x42}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(read_file(target)), hex(be32({0x41, 0x4E9C, 0x42, 0x41, 0x4E9C})));

    const std::string listing = "ls -A '" + dir_ + "' | grep -c pckconv > '" + path("n") + "'";
    ASSERT_EQ(system(listing.c_str()) >> 8, 1);  // no temporary file is left behind
}

// "-o -" is standard output, as for iconv(1), not a file named "-".
TEST_F(Cli, DashAsOutputIsStandardOutput) {
    const std::string good = file("good", units({0x41, 0x85F}));
    const Result r = run({"-o", "-", good});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(r.out), hex(be32({0x41, 0x4E9C})));
}

TEST_F(Cli, FaultsAreReportedWithNonZeroStatus) {
    Result r = run({path("missing")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing: cannot open: No such file or directory"), std::string::npos)
        << r.err;

    r = run({dir_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("read error: Is a directory"), std::string::npos) << r.err;

    const std::string input = file("in", units({0x41}));
    r = run({input}, {}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("write error: No space left on device"), std::string::npos) << r.err;

    r = run({"-o", "/nonexistent-dir/out", input});
    EXPECT_EQ(r.status, 1);
    // Refused as the shell's redirection is, with the kernel's reason.
    EXPECT_NE(r.err.find("/nonexistent-dir/out: cannot write output: No such file or directory"),
              std::string::npos)
        << r.err;

    // Input truncated in the middle of a unit.
    r = run({file("cut", units({0x41, 0x85F}) + Bytes{0x5F, 0x08})});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(hex(r.out), hex(be32({0x41, 0x4E9C})));
    EXPECT_NE(r.err.find("incomplete character at end of input at byte offset 8 (character 2): "
                         "5F 08"),
              std::string::npos)
        << r.err;

    // A reader that goes away: the tool ends quietly, by SIGPIPE (status 141 in the shell).
    std::mt19937 rng(1);
    Bytes big;
    for (int i = 0; i < 100000; ++i)
        append_unit(big, 0x41 + rng() % 26);
    const std::string big_file = file("big", big);
    r = run({"-c", "set -o pipefail; '" PCKCONV_PATH "' -f wchar_t-PCK -t UTF-32BE '" + big_file + "' | head -c 1 >/dev/null"},
            {}, nullptr, "/bin/bash");
    EXPECT_EQ(r.status, 141);
    EXPECT_EQ(r.err, "");

    r = run({"--module-dir", dir_, input});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load conversion module"), std::string::npos) << r.err;
}

TEST_F(Cli, UsageErrorsHaveTheirOwnStatus) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--illegal=maybe"},
                                               {"-t", "wchar_t-eucJP", "--restore-hex"},
                                               {"-f", "EUC-KR"},
                                               {"--illegal=fail", "--incomplete=replace"},
                                               {"--strict", "--non-identical=hex"},
                                               {"-f", "EUC-JP", "-t", "wchar_t-PCK",
                                                "--restore-hex"},
                                               {"-f", "SJIS", "-t", "wchar_t-PCK",
                                                "--restore-hex"},
                                               {"--no-such-option"},
                                               {"-o"},
                                               {"-o", ""},
                                               {"--module-dir="},
                                               {"--buffer-size=0"},
                                               {"--illegal=replace", "--incomplete=fail"},
                                               {"-f", "UTF-8", "-t", "UTF-16LE", "--strict"},
                                               {"-f", "UTF-16BE", "-t", "UTF-8",
                                                "--non-identical=hex"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("Try 'pckconv --help'"), std::string::npos) << r.err;
    }
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    r = run({"-l"});
    EXPECT_EQ(r.status, 0);
    const std::string list(r.out.begin(), r.out.end());
    EXPECT_NE(list.find("SJIS, PCK, SHIFT_JIS, SHIFT-JIS, MS_KANJI"), std::string::npos) << list;
    EXPECT_NE(list.find("UTF-16LE"), std::string::npos) << list;
    // Help, version and list that do not reach standard output are a failure, not success.
    for (const char *option : {"--help", "--version", "-l"}) {
        r = run({option}, {}, "/dev/full");
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_NE(r.err.find("write error: No space left on device"), std::string::npos)
            << r.err;
    }
    r = run({"--incomplete=replace", "--illegal=fail"});
    EXPECT_NE(r.err.find("also replaces illegal input"), std::string::npos) << r.err;
}

// The status says the same whatever the output form: 0 when clean, 1 for a failure or a
// loss, 2 for usage.
TEST_F(Cli, ExitStatusIsTheSameForEveryOutputForm) {
    for (const char *to : {"UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE",
                           "wchar_t-PCK"}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(run({"-f", "SJIS", "-t", to}, {'a', 0x88, 0x9F}).status, 0);
        EXPECT_EQ(run({"-f", "SJIS", "-t", to}, {'a', 0x80}).status, 1);
        EXPECT_EQ(run({"-f", "SJIS", "-t", to, "-c", "-s"}, {'a', 0x80}).status, 1);
        EXPECT_EQ(run({"-f", "SJIS", "-t", to}, {'a', 0x88}).status, 1);
        EXPECT_EQ(run({"-f", "SJIS", "-t", to}, {'a'}, "/dev/full").status, 1);
        EXPECT_EQ(run({"-f", "SJIS", "-t", to, "--illegal=sometimes"}).status, 2);
    }
    // A character without an identical counterpart is converted, not lost, whatever its
    // policy: the status stays 0, as the manual page says.
    for (const char *policy : {"keep", "discard", "hex", "transliterate"})
        EXPECT_EQ(run({"-f", "SJIS", "-t", "UTF-8", std::string("--non-identical=") + policy},
                      {'a', 0xEB, 0x40})
                      .status,
                  0)
            << policy;
    for (const char *to : {"UTF-8", "UTF-16BE", "UTF-32LE"}) {
        EXPECT_EQ(run({"-t", to}, units({0x41, 0x85F})).status, 0);
        EXPECT_EQ(run({"-t", to, "--strict"}, units({0x41, 0xEB40 - 0xC083})).status, 1);
    }
}

// Unicode to Unicode: a mark of the input form skipped, the text in the output form, a bad
// subpart failing with its own offset and bytes and, under a policy, converted with status 1.
TEST_F(Cli, UnicodeToUnicode) {
    Result r = run({"-f", "UTF-8", "-t", "UTF-16BE"}, {0xEF, 0xBB, 0xBF, 'a', 0xE6, 0x97, 0xA5});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == (Bytes{0, 'a', 0x65, 0xE5})) << r.err;
    r = run({"-f", "UTF-16LE", "-t", "UTF-8"}, {'a', 0, 0x00, 0xDC, 'b', 0});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("illegal input at byte offset 2 (character 1): 00 DC"),
              std::string::npos)
        << r.err;
    r = run({"-f", "UTF-16LE", "-t", "UTF-8", "--illegal=hex"}, {'a', 0, 0x00, 0xDC, 'b', 0});
    EXPECT_EQ(r.status, 1);
    const Bytes hex_text{'a', 'I', 'L', '-', '-', '0', '0', 'I', 'L', '-', '-', 'D', 'C', 'b'};
    EXPECT_TRUE(r.out == hex_text) << std::string(r.out.begin(), r.out.end());
}

// Shift_JIS fed as wide characters fails at once, with a hint.
TEST_F(Cli, TextGivenAsWideCharactersGetsAHint) {
    Result r = run({}, {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("at byte offset 0 (character 0): 93 FA 96 7B (this looks like text"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-f SJIS"), std::string::npos) << r.err;
    r = run({}, units({0x41, 0x80}));
    EXPECT_EQ(r.err.find("-f SJIS"), std::string::npos) << r.err;
    // Dropped or replaced, such input still gets the hint, once.
    for (const char *policy : {"-c", "--illegal=hex", "--illegal=replace"}) {
        r = run({policy}, {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0x8C, 0xEA});
        EXPECT_EQ(r.status, 1) << policy;
        EXPECT_NE(r.err.find("93 FA 96 7B (this looks like text"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("-f SJIS"), r.err.rfind("-f SJIS")) << r.err;
    }
}

// Memory follows what the input needs, not the largest buffer asked for: a 16-byte pipe read
// with a buffer of 1 GiB, in every output form, stays small.
TEST_F(Cli, LargeBufferOnSmallInputAllocatesLittle) {
    for (const char *to : {"UTF-8", "UTF-32BE", "wchar_t-PCK"}) {
        SCOPED_TRACE(to);
        const std::string command = "printf '0123456789abcdef' | exec '" PCKCONV_PATH
                                    "' -f SJIS -t " + std::string(to) +
                                    " --buffer-size=1073741824 > /dev/null";
        pid_t pid;
        const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv),
                              environ),
                  0);
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident KiB";  // a GiB would show
    }
}

TEST_F(Cli, NulEndsTheConversionOnlyWhenAsked) {
    const Bytes in = units({0x41, 0, 0x42});
    EXPECT_EQ(hex(run({}, in).out), hex(be32({0x41, 0, 0x42})));
    EXPECT_EQ(hex(run({"--stop-at-nul"}, in).out), hex(be32({0x41})));
    EXPECT_EQ(hex(run({"--stop-at-nul", "--keep-nul"}, in).out), hex(be32({0x41, 0, 0x42})));
    const Bytes sjis = {'A', 0x88, 0x9F, 0, 'B'};
    for (const char *to : {"UTF-8", "UTF-16BE", "wchar_t-PCK"}) {
        SCOPED_TRACE(to);
        const Result r = run({"-f", "SJIS", "-t", to, "--stop-at-nul"}, sjis);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(hex(r.out), hex(std::string(to) == "UTF-8"      ? Bytes{'A', 0xE4, 0xBA, 0x9C}
                                  : std::string(to) == "UTF-16BE" ? Bytes{0, 'A', 0x4E, 0x9C}
                                                                  : units({'A', 0x85F})));
    }
}

}  // namespace
