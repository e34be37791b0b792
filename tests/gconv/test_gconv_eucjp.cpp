// The glibc bridge for the EUC wide form (EUCJP-BRIDGE, names WCHAR_T-EUCJP...): iconv(3)
// through it, with GCONV_PATH pointing at the build tree, against the EUC module itself
// (and, for other targets, glibc's own converter after the module's UTF-32BE) at every input
// piece and output room; strict, //IGNORE and a cut tail as for the PCK bridge; glibc's
// iconv(1) through it against pckconv on real text.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "icv_host.h"
#include "gconv_harness.h"
#include "support.h"

using namespace icvtest;

namespace {

// The EUC module itself, one call with ample room: its output, and how far it got.
struct Reference {
    Bytes out;
    bool failed = false;
    size_t consumed = 0;
};
Reference module_whole(int flags, const Bytes &in) {
    std::string error;
    static const auto m = icvhost::Module::load(ICV_MODULE_DIR, "wchar_t-eucJP", "UTF-32BE", error);
    EXPECT_TRUE(m) << error;
    Reference r;
    if (!m)
        return r;
    auto conv = icvhost::Converter::open(m, flags);
    Bytes copy = in;
    r.out.resize(in.size() * 24 + 64);
    char *ip = reinterpret_cast<char *>(copy.data());
    size_t il = copy.size();
    char *op = reinterpret_cast<char *>(r.out.data());
    size_t ol = r.out.size();
    r.failed = conv->convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1);
    r.out.resize(r.out.size() - ol);
    r.consumed = copy.size() - il;
    return r;
}

struct Named {
    const char *name;
    int flags;
};
const Named named[] = {
    {"WCHAR_T-EUCJP", 0},
    {"WCHAR_T-EUCJP-DISCARD", ICV_ILLEGAL_DISCARD},
    {"WCHAR_T-EUCJP-HEX", ICV_ILLEGAL_REPLACE_HEX},
    {"WCHAR_T-EUCJP-REPLACE", ICV_REPLACE_INVALID},
    {"WCHAR_T-EUCJP-NI-DISCARD", ICV_NON_IDENTICAL_DISCARD},
    {"WCHAR_T-EUCJP-NI-HEX", ICV_NON_IDENTICAL_REPLACE_HEX},
    {"WCHAR_T-EUCJP-ALL-HEX", ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX},
};

constexpr uint32_t set1 = 0x30000000, set2 = 0x10000000, set3 = 0x20000000;

// ASCII, code set 1 kanji, katakana, code set 3, a user-defined cell, an empty cell (no
// identical counterpart) and an illegal unit.
Bytes mixed() {
    return units({0x41, set1 + 0x30 * 0x80 + 0x21, set2 + 0x31, 0x42, set3 + 0x30 * 0x80 + 0x21,
                  set1 + 0x75 * 0x80 + 0x21, set1 + 0x29 * 0x80 + 0x21, 0x300010FF, 0x43,
                  set1 + 0x30 * 0x80 + 0x22});
}

TEST(GconvEucjp, Iconv3MatchesTheModuleAtEveryPieceAndRoom) {
    const Bytes in = mixed();
    for (const Named &n : named) {
        const Reference want = module_whole(n.flags, in);
        for (const char *to : {"UTF-32BE", "UTF-8", "UTF-16LE"}) {
            const bool own = std::string(to) == "UTF-32BE";
            const Glibc expect = own ? Glibc{want.out, 0, 0, true}
                                     : through_glibc(to, "UTF-32BE", want.out, 1 << 20, 1 << 20);
            for (size_t piece : {4, 5, 8, 4096}) {
                for (size_t room : {1, 4, 13, 97, 4096}) {
                    SCOPED_TRACE(std::string(n.name) + " to " + to + ", piece " +
                                 std::to_string(piece) + ", room " + std::to_string(room));
                    const Glibc got = through_glibc(to, n.name, in, piece, room);
                    ASSERT_TRUE(got.opened);
                    EXPECT_EQ(hex(got.out), hex(expect.out));
                    EXPECT_EQ(got.error, want.failed ? EILSEQ : expect.error);
                    if (want.failed) {
                        EXPECT_EQ(got.consumed, want.consumed);
                    }
                }
            }
        }
    }
}

TEST(GconvEucjp, StrictIgnoreAndACutTail) {
    const Bytes with_empty_cell = units({0x41, 0x42, set1 + 0x29 * 0x80 + 0x21, 0x43});
    const Glibc strict = through_glibc("UTF-8", "WCHAR_T-EUCJP-STRICT", with_empty_cell, 4096, 4096);
    EXPECT_EQ(strict.error, EILSEQ);
    EXPECT_EQ(strict.consumed, 8u);
    EXPECT_EQ(std::string(strict.out.begin(), strict.out.end()), "AB");

    const Glibc ignore = through_glibc("UTF-32BE//IGNORE", "WCHAR_T-EUCJP", mixed(), 4096, 4096);
    EXPECT_EQ(ignore.error, EILSEQ);
    EXPECT_EQ(hex(ignore.out), hex(module_whole(ICV_ILLEGAL_DISCARD, mixed()).out));

    const Bytes cut = units({0x41}) + Bytes{0xA1, 0x10};
    const Glibc tail = through_glibc("UTF-32BE", "WCHAR_T-EUCJP", cut, 4096, 4096);
    EXPECT_EQ(tail.error, EINVAL);
    EXPECT_EQ(tail.consumed, 4u);
    EXPECT_EQ(hex(tail.out), hex(be32({0x41})));
}

// glibc's iconv(1) through the bridge, on the wide form of real text, against pckconv.
TEST(GconvEucjp, GlibcIconvProgramMatchesPckconv) {
    const char *edict = "/usr/share/edict/edict";
    if (!std::ifstream(edict))
        GTEST_SKIP() << edict << " is not installed (Debian package edict)";
#ifdef ICV_SANITIZED
    GTEST_SKIP() << "a sanitized bridge cannot be loaded into glibc's iconv(1)";
#endif
    const std::string dir = testing::TempDir();
    const std::string wide = dir + "/edict.weuc", here = dir + "/edict.here", there = dir + "/edict.glibc";
    const std::string pckconv = PCKCONV_PATH;
    const std::string make = "head -c 2000000 " + std::string(edict) + " | iconv -c -f EUC-JP -t UTF-8 2>/dev/null | " +
                             pckconv + " -f UTF-8 -t wchar_t-eucJP > " + wide;
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(std::system((pckconv + " -f wchar_t-eucJP -t UTF-8 " + wide + " > " + here).c_str()), 0);
    ASSERT_EQ(std::system(("iconv -f WCHAR_T-EUCJP -t UTF-8 " + wide + " > " + there).c_str()), 0);
    ASSERT_EQ(std::system(("cmp -s " + here + " " + there).c_str()), 0);
    ASSERT_EQ(std::system(("iconv -f WCHAR_T-EUCJP -t EUC-JP " + wide + " | iconv -f EUC-JP -t UTF-8 | cmp -s - " +
                           here).c_str()),
              0);
}

}  // namespace
