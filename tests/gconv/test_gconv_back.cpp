// The way back through glibc: iconv(3) from UTF-8 (and so through glibc's own step to
// INTERNAL) to PCK and WCHAR_T-PCK under each policy name, against one call of the module
// toward PCK, at every input piece and output room; E2BIG, the flush and the reset; the
// position of a strict failure; the irreversible count; glibc's iconv(1) against pckconv;
// Perl's Text::Iconv and vim writing through the bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "icv_host.h"
#include "gconv_harness.h"
#include "support.h"

using namespace icvtest;

namespace {

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ASCII, kana, kanji, a full-width form, U+00A6 (which only this mapping has), U+20AC (which
// PCK lacks) and a supplementary character (which PCK lacks too).
const Bytes text = bytes("A\xE3\x81\x82\xE6\x97\xA5\xEF\xBC\xA1\xC2\xA6-\xE2\x82\xAC"
                         "B\xF0\x9F\x98\x80\xEF\xBD\xB1");

struct Named {
    const char *name;
    const char *module_to;  // the module it must agree with
    int flags;
    bool strict;
};
const Named named[] = {
    {"PCK", "PCK", 0, false},
    {"PCK-NI-DISCARD", "PCK", ICV_NON_IDENTICAL_DISCARD, false},
    {"PCK-STRICT", "PCK", 0, true},
    {"WCHAR_T-PCK", "wchar_t-PCK", 0, false},
    {"wchar-t-pck-ni-discard", "wchar_t-PCK", ICV_NON_IDENTICAL_DISCARD, false},
    {"WCHAR_T-PCK-STRICT", "wchar_t-PCK", 0, true},
};

Bytes utf8_to_utf32be(const Bytes &in) {
    iconv_t cd = iconv_open("UTF-32BE", "UTF-8");
    Bytes out(in.size() * 4 + 8);
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
    char *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// One call of the module toward PCK with the name's bits on the whole text.
struct Want {
    Bytes out;
    uint64_t nonid;
};
Want module_whole(const Named &n, const Bytes &utf8) {
    std::string error;
    auto m = icvhost::Module::load(ICV_MODULE_DIR, "UTF-32BE", n.module_to, error);
    EXPECT_TRUE(m) << error;
    auto conv = icvhost::Converter::open(m, n.flags);
    Bytes in = utf8_to_utf32be(utf8), out(in.size() * 8 + 64);
    char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    EXPECT_NE(conv->convert(&ip, &il, &op, &ol), static_cast<size_t>(-1));
    out.resize(out.size() - ol);
    return {out, conv->non_identical()};
}

TEST(GconvBack, Iconv3MatchesTheModuleAtEveryPieceAndRoom) {
    // Where the strict names stop: at U+20AC, 13 bytes into the text.
    const size_t strict_stop = 13;
    for (const Named &n : named) {
        const Bytes upto(text.begin(), text.begin() + static_cast<long>(strict_stop));
        const Want want = module_whole(n, n.strict ? upto : text);
        for (size_t piece : {1, 2, 3, 5, 64}) {
            for (size_t room : {1, 2, 3, 4, 5, 8, 13, 4096}) {
                SCOPED_TRACE(std::string(n.name) + ", piece " + std::to_string(piece) +
                             ", room " + std::to_string(room));
                const Glibc got = through_glibc(n.name, "UTF-8", text, piece, room);
                ASSERT_TRUE(got.opened);
                EXPECT_FALSE(got.stored_past_room) << "stored past the room";
                if (got.error == 0) {
                    EXPECT_EQ(got.flush_result, 0u);
                    EXPECT_TRUE(got.flushed.empty()) << "the flush wrote something";
                }
                EXPECT_EQ(hex(got.out), hex(want.out));
                if (n.strict) {
                    EXPECT_EQ(got.error, EILSEQ);
                    EXPECT_EQ(got.consumed, strict_stop);
                } else {
                    EXPECT_EQ(got.error, 0);
                    // iconv(3) reports the count only from calls that succeed: those that
                    // end with E2BIG or at a cut character lose theirs.
                    if (piece >= text.size() && room >= 4096) {
                        EXPECT_EQ(got.irreversible, want.nonid);
                    }
                }
            }
        }
    }
}

// E2BIG: a two-byte code with one byte of room is not consumed, nothing is stored past the
// room, and the same call with room goes on from there.
TEST(GconvBack, FullOutputConsumesNothingOfTheCharacter) {
    iconv_t cd = iconv_open("PCK", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    Bytes in = bytes("a\xE6\x97\xA5"), out(4, 0xA5);
    char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = 2;
    EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(il, 3u);
    EXPECT_EQ(ol, 1u);
    EXPECT_EQ(out[2], 0xA5);  // within the room a byte may have been stored, past it none
    ol = 3;
    EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + 3)), hex(bytes("a\x93\xFA")));
    // The reset writes nothing and leaves the descriptor usable.
    EXPECT_EQ(iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
    iconv_close(cd);
}

// //IGNORE (iconv -c) drops what the strict name fails at and still reports EILSEQ.
TEST(GconvBack, IgnoreDropsAndStillReports) {
    iconv_t cd = iconv_open("PCK-STRICT//IGNORE", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    Bytes in = bytes("a\xE2\x82\xAC" "b"), out(16);
    char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + static_cast<long>(out.size() - ol))), hex(bytes("ab")));
    iconv_close(cd);
}

// The programs below load the bridge into processes of their own, which a bridge built with
// a sanitizer's runtime cannot be loaded into: they run in the builds without one.
#ifndef ICV_SANITIZED
// A text larger than iconv(1)'s buffers: the seed text many times, with U+20AC now and then.
Bytes big_text() {
    const Bytes seed = read_all(ICV_SEED_PATH);
    Bytes in;
    for (int i = 0; i < 40; ++i) {
        in.insert(in.end(), seed.begin(), seed.end());
        const Bytes euro = bytes("\xE2\x82\xAC\n");
        in.insert(in.end(), euro.begin(), euro.end());
    }
    return in;
}

TEST(GconvBack, GlibcIconvProgramMatchesPckconv) {
    TempDir dir;
    const std::string input = dir.file("in", big_text()), a = dir.path + "/a", b = dir.path + "/b";
    const std::pair<const char *, std::vector<std::string>> pairs[] = {
        // The bridge's plain names write "?" as pckconv's replace policy does (without a
        // policy pckconv would also end with status 1 for the euro signs).
        {"PCK", {"-t", "SJIS", "--non-identical=replace"}},
        {"PCK-NI-DISCARD", {"-t", "SJIS", "--non-identical=discard"}},
        {"WCHAR_T-PCK", {"-t", "wchar_t-PCK", "--non-identical=replace"}},
    };
    for (const auto &[name, options] : pairs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run_to_file({"iconv", "-f", "UTF-8", "-t", name, input}, a), 0);
        std::vector<std::string> args = {PCKCONV_PATH, "-s", "-f", "UTF-8"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input);
        EXPECT_EQ(run_to_file(args, b), 0);
        const Bytes ours = read_all(b);
        EXPECT_GT(ours.size(), 30000u);
        EXPECT_TRUE(read_all(a) == ours);
    }
}

// Perl's Text::Iconv converts a whole string, growing its output buffer at each E2BIG.
TEST(GconvBack, PerlTextIconvWritesThroughTheBridge) {
    if (run_to_file({"perl", "-MText::Iconv", "-e", "1"}, "/dev/null") != 0)
        GTEST_SKIP() << "Perl's Text::Iconv is not installed (Debian package "
                        "libtext-iconv-perl, which scripts/deps.sh installs)";
    TempDir dir;
    const std::string input = dir.file("in", big_text()), output = dir.path + "/out",
                      ours = dir.path + "/ours";
    const char *script =
        "use Text::Iconv; my $c = Text::Iconv->new($ARGV[0], $ARGV[1]) or exit 3;"
        "open(my $f, '<:raw', $ARGV[2]) or exit 4; local $/; my $in = <$f>;"
        "my $out = $c->convert($in); defined $out or exit 5;"
        "binmode STDOUT; print $out; exit 0;";
    for (const char *to : {"PCK", "wchar_t-pck"}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(run_to_file({"perl", "-e", script, "UTF-8", to, input}, output), 0);
        const std::string form = to[0] == 'P' ? "SJIS" : "wchar_t-PCK";
        EXPECT_EQ(run_to_file({PCKCONV_PATH, "-s", "-f", "UTF-8", "-t", form,
                               "--non-identical=replace", input},
                              ours),
                  0);
        EXPECT_TRUE(read_all(output) == read_all(ours));
    }
}

// vim writes a buffer through the bridge: ":w ++enc=wchar_t-pck", which vim asks glibc for as
// "wchar-t-pck", and ":w ++enc=pck".
TEST(GconvBack, VimWritesThroughTheBridge) {
    if (run_to_file({"vim", "--version"}, "/dev/null") != 0)
        GTEST_SKIP() << "vim is not installed (scripts/deps.sh installs it)";
    TempDir dir;
    const Bytes lines = bytes("abc \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n\xEF\xBD\xB1\xEF\xBD\xB2\n");
    const std::string input = dir.file("in", lines), ours = dir.path + "/ours";
    for (const char *enc : {"wchar_t-pck", "pck"}) {
        SCOPED_TRACE(enc);
        const std::string output = dir.path + "/out-" + enc;
        EXPECT_EQ(run_to_file({"vim", "-u", "NONE", "-i", "NONE", "-N", "-n", "-es",
                               "+e ++enc=utf-8 " + input,
                               std::string("+w! ++enc=") + enc + " " + output, "+q!"},
                              "/dev/null"),
                  0);
        const std::string form = enc[0] == 'p' ? "SJIS" : "wchar_t-PCK";
        EXPECT_EQ(run_to_file({PCKCONV_PATH, "-s", "-f", "UTF-8", "-t", form, input}, ours), 0);
        EXPECT_EQ(hex(read_all(output)), hex(read_all(ours)));
    }
}

#endif  // ICV_SANITIZED

}  // namespace
