// The glibc bridge: iconv(3) through the bridge, with GCONV_PATH pointing at the build tree,
// against the module itself (and, for other targets, glibc's own UTF-32BE converter after
// it), at every input piece and output room; glibc's contract at E2BIG, the flush and the
// reset; positions of a later step's errors; the names clients spell; the memory a
// descriptor costs; glibc's iconv(1) against pckconv, and Perl's Text::Iconv; many
// descriptors in many threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "gconv_harness.h"
#include "support.h"

using namespace icvtest;

namespace {

struct Named {
    const char *name;
    int flags;
};
const Named named[] = {
    {"WCHAR_T-PCK", 0},
    {"WCHAR_T-PCK-DISCARD", ICV_ILLEGAL_DISCARD},
    {"WCHAR_T-PCK-HEX", ICV_ILLEGAL_REPLACE_HEX},
    {"WCHAR_T-PCK-REPLACE", ICV_REPLACE_INVALID},
    {"WCHAR_T-PCK-NI-DISCARD", ICV_NON_IDENTICAL_DISCARD},
    {"WCHAR_T-PCK-NI-HEX", ICV_NON_IDENTICAL_REPLACE_HEX},
    {"WCHAR_T-PCK-ALL-HEX", ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX},
};

// Text every target can hold: ASCII, katakana, JIS X 0208 kanji, and units that need the
// policies (illegal ones and one without an identical counterpart).
Bytes mixed() {
    return units({0x41, 0x85F, 0xB1, 0x80, 0x42, 0xEB40 - 0xC083, 0x1FBD, 0x13F, 0x43, 0x85F});
}

TEST(Gconv, Iconv3MatchesTheModuleAtEveryPieceAndRoom) {
    const Bytes in = mixed();
    for (const Named &n : named) {
        const Conversion want = convert_whole(n.flags, in);
        for (const char *to : {"UTF-32BE", "UTF-8", "EUC-JP", "SJIS", "UCS-4"}) {
            // Other targets: glibc's own converter after the module's UTF-32BE.
            const Glibc expect = std::string(to) == "UTF-32BE" || std::string(to) == "UCS-4"
                                     ? Glibc{want.out, 0, 0, true}
                                     : through_glibc(to, "UTF-32BE", want.out, 1 << 20, 1 << 20);
            for (size_t piece : {4, 5, 8, 64, 4096}) {
                for (size_t room : {1, 3, 4, 8, 13, 24, 97, 4096}) {
                    SCOPED_TRACE(std::string(n.name) + " to " + to + ", piece " +
                                 std::to_string(piece) + ", room " + std::to_string(room));
                    const Glibc got = through_glibc(to, n.name, in, piece, room);
                    ASSERT_TRUE(got.opened);
                    EXPECT_EQ(hex(got.out), hex(expect.out));
                    EXPECT_EQ(got.error, want.result == failed ? EILSEQ : expect.error);
                    if (want.result == failed) {
                        EXPECT_EQ(got.consumed, want.consumed);
                    }
                }
            }
        }
    }
}

TEST(Gconv, StrictFailsAtTheFirstCharacterWithoutCounterpart) {
    const Bytes in = units({0x41, 0x42, 0xEB40 - 0xC083, 0x43});
    const Glibc got = through_glibc("UTF-8", "WCHAR_T-PCK-STRICT", in, 4096, 4096);
    EXPECT_EQ(got.error, EILSEQ);
    EXPECT_EQ(got.consumed, 8u);
    EXPECT_EQ(std::string(got.out.begin(), got.out.end()), "AB");
}

// //IGNORE (iconv -c) drops such a character as it drops illegal input, instead of stopping in
// front of it at every call, which left iconv -c converting forever.
TEST(Gconv, StrictUnderIgnoreDropsTheCharacterAndGoesOn) {
    const Bytes in = units({0x41, 0x42, 0xEB40 - 0xC083, 0x43, 0xEB40 - 0xC083, 0x44});
    for (const char *to : {"UTF-8//IGNORE", "UTF-32BE//IGNORE", "UTF-16LE//IGNORE"}) {
        SCOPED_TRACE(to);
        const Glibc got = through_glibc(to, "WCHAR_T-PCK-STRICT", in, 4096, 4096);
        const Glibc want = through_glibc(to, "UTF-8", Bytes{'A', 'B', 'C', 'D'}, 4096, 4096);
        EXPECT_EQ(got.error, EILSEQ);
        EXPECT_EQ(hex(got.out), hex(want.out));
    }
}

TEST(Gconv, IgnoreDropsIllegalInputAndStillReportsIt) {
    const Glibc got = through_glibc("UTF-32BE//IGNORE", "WCHAR_T-PCK", mixed(), 4096, 4096);
    EXPECT_EQ(got.error, EILSEQ);
    EXPECT_EQ(hex(got.out), hex(convert_whole(ICV_ILLEGAL_DISCARD, mixed()).out));
}

TEST(Gconv, IncompleteTailIsLeftForTheCaller) {
    const Bytes in = units({0x41}) + Bytes{0x5F, 0x08};
    const Glibc got = through_glibc("UTF-32BE", "WCHAR_T-PCK", in, 4096, 4096);
    EXPECT_EQ(got.error, EINVAL);
    EXPECT_EQ(got.consumed, 4u);
    EXPECT_EQ(hex(got.out), hex(be32({0x41})));
}

TEST(Gconv, IrreversibleCountIsTheNonIdenticalCount) {
    iconv_t cd = iconv_open("UTF-8", "WCHAR_T-PCK");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    Bytes in = units({0xEB40 - 0xC083, 0x41, 0x500});
    char *ip = reinterpret_cast<char *>(in.data());
    size_t il = in.size();
    char out[64], *op = out;
    size_t ol = sizeof out;
    EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 2u);
    iconv_close(cd);
}

TEST(Gconv, ManyDescriptorsInManyThreads) {
    std::mt19937 rng(3);
    Bytes in;
    for (int i = 0; i < 5000; ++i)
        append_unit(in, rng() % 3 ? 0x20 + rng() % 0x5F : 0x85F + rng() % 0x3D);
    const Bytes want = through_glibc("UTF-8", "WCHAR_T-PCK-HEX", in, 4096, 4096).out;
    std::vector<std::thread> pool;
    std::vector<int> mismatches(8);
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            for (int cycle = 0; cycle < 50; ++cycle)
                if (through_glibc("UTF-8", "WCHAR_T-PCK-HEX", in, 256 + t, 100 + cycle).out !=
                    want)
                    ++mismatches[t];
        });
    for (std::thread &t : pool)
        t.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

// The module's output for `in` in the form `to`: glibc's own converter from UTF-32BE after
// the module.
Bytes in_form(const char *to, int flags, const Bytes &in) {
    const Bytes utf32 = convert_whole(flags, in).out;
    if (std::string(to) == "UTF-32BE")
        return utf32;
    return through_glibc(to, "UTF-32BE", utf32, 1 << 20, 1 << 20).out;
}

bool starts_with(const Bytes &whole, const Bytes &part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Ways the bridge's output leaves it: straight to UTF-32BE, straight to UTF-8, and through
// INTERNAL to one of glibc's own steps.
const char *const forms[] = {"UTF-32BE", "UTF-8", "UTF-16BE"};

// glibc's contract: a call writes output only for input it consumed. After every call of a
// caller that keeps what it got and goes on into the same buffer, what was written is the
// output of the units consumed, but for part of the last one's, which follows next.
TEST(Gconv, EachCallWritesOnlyTheOutputOfTheInputItConsumed) {
    const uint32_t gap = 0xEB40 - 0xC083;
    const Bytes in = units({0x41, gap, 0x85F, 0xB1, 0x80, 0x42, 0x80, 0x43});
    std::vector<Named> names(std::begin(named), std::end(named));
    names.push_back({"WCHAR_T-PCK-STRICT", 0});  // stops before the unit without counterpart
    for (const Named &n : names) {
        for (const char *to : forms) {
            std::map<size_t, Bytes> done;  // output of the first k bytes of input
            auto output_of = [&](size_t bytes) -> const Bytes & {
                auto it = done.find(bytes);
                if (it == done.end())
                    it = done.emplace(bytes, in_form(to, n.flags, Bytes(in.begin(),
                                                     in.begin() + static_cast<long>(bytes))))
                             .first;
                return it->second;
            };
            for (size_t room = 1; room <= 100; ++room) {
                SCOPED_TRACE(std::string(n.name) + " to " + to + ", room " + std::to_string(room));
                iconv_t cd = iconv_open(to, n.name);
                ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
                Bytes out;
                size_t consumed = 0, room_now = room;
                // One buffer for every call, with guard bytes past the room given.
                Bytes buffer(std::max<size_t>(room, 8) + guard_bytes);
                for (int calls = 0; calls < 1000; ++calls) {
                    ASSERT_LE(room_now + guard_bytes, buffer.size()) << "no progress";
                    std::fill(buffer.begin(), buffer.end(), guard);
                    char *ip =
                        reinterpret_cast<char *>(const_cast<uint8_t *>(in.data())) + consumed;
                    size_t il = in.size() - consumed;
                    char *op = reinterpret_cast<char *>(buffer.data());
                    size_t ol = room_now;
                    const size_t r = iconv(cd, &ip, &il, &op, &ol);
                    const int error = r == static_cast<size_t>(-1) ? errno : 0;
                    const size_t wrote = room_now - ol;
                    out.insert(out.end(), buffer.begin(),
                               buffer.begin() + static_cast<long>(wrote));
                    consumed = in.size() - il;
                    ASSERT_TRUE(std::all_of(buffer.begin() + static_cast<long>(room_now),
                                            buffer.end(), [](uint8_t b) { return b == guard; }))
                        << "stored past the room, call " << calls;
                    ASSERT_TRUE(starts_with(output_of(consumed), out)) << "call " << calls;
                    ASSERT_TRUE(starts_with(out, output_of(consumed < 4 ? 0 : consumed - 4)))
                        << "call " << calls;
                    if (error != E2BIG)
                        break;
                    room_now = wrote == 0 ? room_now * 2 : room;  // no room for one character
                }
                Bytes tail(256);
                char *op = reinterpret_cast<char *>(tail.data());
                size_t ol = tail.size();
                EXPECT_EQ(iconv(cd, nullptr, nullptr, &op, &ol), 0u);
                out.insert(out.end(), tail.begin(), tail.begin() + static_cast<long>(256 - ol));
                EXPECT_EQ(hex(out), hex(output_of(consumed)));
                iconv_close(cd);
            }
        }
    }
}

// An illegal unit under -HEX gives 24 characters; 8 bytes of room take only some of them.
struct Partial {
    iconv_t cd;
    Bytes out;
};

Partial begin_partial(const char *to, const Bytes &in) {
    Partial p{iconv_open(to, "WCHAR_T-PCK-HEX"), {}};
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
    size_t il = in.size();
    Bytes buffer(8);
    char *op = reinterpret_cast<char *>(buffer.data());
    size_t ol = buffer.size();
    EXPECT_EQ(iconv(p.cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(il, in.size() - 4) << "the unit is consumed";
    p.out.assign(buffer.begin(), buffer.begin() + static_cast<long>(8 - ol));
    EXPECT_FALSE(p.out.empty());
    return p;
}

// One call into `room` bytes, by iconv with no input left or by the flush call; appends what
// it wrote and returns its result.
size_t go_on(Partial &p, bool flush, size_t room) {
    Bytes buffer(room);
    char *op = reinterpret_cast<char *>(buffer.data());
    size_t ol = room;
    char none = 0, *ip = &none;
    size_t il = 0;
    const size_t r =
        flush ? iconv(p.cd, nullptr, nullptr, &op, &ol) : iconv(p.cd, &ip, &il, &op, &ol);
    p.out.insert(p.out.end(), buffer.begin(), buffer.begin() + static_cast<long>(room - ol));
    return r;
}

TEST(Gconv, RestOfAUnitGoesOutInTheNextCallOrTheFlush) {
    const Bytes in = units({0xFFFFFFFF});
    for (const char *to : forms) {
        for (bool flush : {false, true}) {
            SCOPED_TRACE(std::string(to) + (flush ? ", flush" : ", next call"));
            Partial p = begin_partial(to, in);
            size_t r;
            int calls = 0;
            while ((r = go_on(p, flush, 8)) == static_cast<size_t>(-1) && errno == E2BIG)
                ASSERT_LT(++calls, 100);
            EXPECT_EQ(r, 0u);
            EXPECT_GT(calls, 0);
            EXPECT_EQ(hex(p.out), hex(in_form(to, ICV_ILLEGAL_REPLACE_HEX, in)));
            EXPECT_EQ(go_on(p, true, 64), 0u);
            EXPECT_EQ(hex(p.out), hex(in_form(to, ICV_ILLEGAL_REPLACE_HEX, in))) << "nothing twice";
            iconv_close(p.cd);
        }
    }
}

TEST(Gconv, ResetWithoutRoomDropsTheRest) {
    for (const char *to : forms) {
        SCOPED_TRACE(to);
        Partial p = begin_partial(to, units({0xFFFFFFFF}));
        EXPECT_EQ(iconv(p.cd, nullptr, nullptr, nullptr, nullptr), 0u);
        const Bytes begun = p.out;
        Bytes a = units({0x41});
        char *ip = reinterpret_cast<char *>(a.data());
        size_t il = a.size();
        Bytes buffer(64);
        char *op = reinterpret_cast<char *>(buffer.data());
        size_t ol = buffer.size();
        EXPECT_EQ(iconv(p.cd, &ip, &il, &op, &ol), 0u);
        EXPECT_EQ(hex(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(64 - ol))),
                  hex(in_form(to, 0, a)));
        EXPECT_EQ(go_on(p, true, 64), 0u);
        EXPECT_EQ(hex(p.out), hex(begun));
        iconv_close(p.cd);
    }
}

// A later step's refusal points at the unit that gave the refused character, whatever the
// units before it gave: nothing, one character or many.
TEST(Gconv, LaterStepsErrorPointsAtTheOffendingUnit) {
    const uint32_t gap = 0xEB40 - 0xC083, no_sjis = 0xFBBF - 0xC083;  // U+91E4: not in SJIS
    struct Case {
        const char *name;
        Bytes in;
        size_t position;
    };
    const Case cases[] = {
        {"WCHAR_T-PCK-NI-DISCARD", units({0x41, gap, gap, no_sjis, 0x42}), 12},
        {"WCHAR_T-PCK-DISCARD", units({0x80, 0x41, 0x80, 0x80, no_sjis}), 16},
        {"WCHAR_T-PCK-HEX", units({0x80, 0x41, 0x80, no_sjis, 0x42}), 12},
        {"WCHAR_T-PCK-NI-HEX", units({gap, no_sjis}), 4},
        {"WCHAR_T-PCK", units({0x41, 0x42, no_sjis}), 8},
    };
    for (const Case &c : cases) {
        for (size_t piece : {4, 8, 4096}) {
            for (size_t room : {5, 64, 4096}) {
                SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece) +
                             ", room " + std::to_string(room));
                const Glibc got = through_glibc("SJIS", c.name, c.in, piece, room);
                EXPECT_EQ(got.error, EILSEQ);
                EXPECT_EQ(got.consumed, c.position);
            }
        }
    }
}

// Every valid unit and a sample of illegal ones, straight to UTF-8, as glibc encodes the
// module's UTF-32BE.
TEST(Gconv, EveryUnitToUtf8AsGlibcEncodesIt) {
    Bytes in;
    for (uint32_t u = 0; u <= 0x3C79; ++u)
        append_unit(in, u);
    for (uint32_t u : {0x80u, 0xA0u, 0xE0u, 0x3C7Au, 0x10000u, 0xFFFFFFFFu})
        append_unit(in, u);
    const int flags = ICV_ILLEGAL_REPLACE_HEX;
    const Glibc got = through_glibc("UTF-8", "WCHAR_T-PCK-HEX", in, in.size(), 1 << 22);
    EXPECT_EQ(got.error, 0);
    EXPECT_TRUE(got.out == in_form("UTF-8", flags, in));
}

// Every name with "-" for "_", as vim asks for it, and in lower case.
TEST(Gconv, NamesAsClientsSpellThem) {
    for (const Named &n : named) {
        std::string spelled = n.name;
        std::replace(spelled.begin(), spelled.end(), '_', '-');
        std::transform(spelled.begin(), spelled.end(), spelled.begin(), ::tolower);
        SCOPED_TRACE(spelled);
        const Glibc got = through_glibc("UTF-8", spelled.c_str(), mixed(), 4096, 4096);
        ASSERT_TRUE(got.opened);
        EXPECT_EQ(hex(got.out), hex(through_glibc("UTF-8", n.name, mixed(), 4096, 4096).out));
    }
    iconv_t strict = iconv_open("UTF-8", "wchar-t-pck-strict");
    ASSERT_NE(strict, reinterpret_cast<iconv_t>(-1));
    iconv_close(strict);
}

#ifndef ICV_SANITIZED
// What a descriptor allocates, after a first one has loaded the modules.
double bytes_per_descriptor(const char *to, const char *from) {
    iconv_t first = iconv_open(to, from);
    if (first == reinterpret_cast<iconv_t>(-1))
        return -1;
    constexpr int count = 200;
    std::vector<iconv_t> cds;
    cds.reserve(count);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < count; ++i)
        cds.push_back(iconv_open(to, from));
    const size_t after = mallinfo2().uordblks;
    for (iconv_t cd : cds)
        iconv_close(cd);
    iconv_close(first);
    return static_cast<double>(after - before) / count;
}

// A descriptor through the bridge costs what one through glibc's own CP932 converter costs,
// whatever the policy: one character of room per step.
TEST(Gconv, DescriptorCostsWhatGlibcsOwnCost) {
    for (const char *to : {"UTF-32BE", "UTF-8", "EUC-JP", "UTF-16LE"}) {
        const double glibc = bytes_per_descriptor(to, "CP932");
        for (const char *from : {"WCHAR_T-PCK", "WCHAR_T-PCK-HEX", "WCHAR_T-PCK-ALL-HEX"}) {
            SCOPED_TRACE(std::string(from) + " to " + to);
            const double ours = bytes_per_descriptor(to, from);
            EXPECT_GT(ours, 0);
            EXPECT_LE(ours, glibc + 16);
        }
    }
}
#endif

#ifndef ICV_SANITIZED
// glibc's iconv(1) through the bridge against pckconv on a file larger than iconv's buffers.
TEST(Gconv, GlibcIconvProgramMatchesPckconv) {
    std::mt19937 rng(17);
    Bytes in;
    for (int i = 0; i < 300000; ++i) {
        const uint32_t pick = rng() % 100;
        append_unit(in, pick < 40   ? 0x20 + rng() % 0x5F
                        : pick < 50 ? 0xA1 + rng() % 63
                        : pick < 98 ? static_cast<uint32_t>(__get_pckwchar(
                                          2, static_cast<int>(0x88 + rng() % 0x10),
                                          static_cast<int>(0x9F + rng() % 0x5D)))
                        : pick < 99 ? 0x80
                                    : 0xEB40 - 0xC083);
    }
    char dir[] = "/tmp/pck-gconv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string input = std::string(dir) + "/in", a = std::string(dir) + "/a",
                      b = std::string(dir) + "/b";
    {
        std::ofstream f(input, std::ios::binary);
        f.write(reinterpret_cast<const char *>(in.data()), static_cast<long>(in.size()));
    }
    const std::pair<const char *, std::vector<std::string>> pairs[] = {
        {"WCHAR_T-PCK-HEX", {"--illegal=hex"}},
        {"WCHAR_T-PCK-ALL-HEX", {"--illegal=hex", "--non-identical=hex"}},
        {"WCHAR_T-PCK-DISCARD", {"-c"}},
        {"WCHAR_T-PCK-REPLACE", {"--illegal=replace"}},
        {"WCHAR_T-PCK-NI-DISCARD", {"--non-identical=discard"}},
        {"WCHAR_T-PCK", {}},
    };
    for (const auto &[name, options] : pairs) {
        SCOPED_TRACE(name);
        const int glibc = run_to_file({"iconv", "-f", name, "-t", "UTF-32BE", input}, a);
        std::vector<std::string> args = {PCKCONV_PATH, "-s", "-f", "wchar_t-PCK", "-t",
                                         "UTF-32BE"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input);
        const int ours = run_to_file(args, b);
        EXPECT_TRUE(read_all(a) == read_all(b));
        const bool handles_illegal = options.size() > 0 && options[0] != "--non-identical=discard";
        EXPECT_EQ(glibc == 0, handles_illegal);
        EXPECT_NE(ours, -1);
    }
    const std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

// A real client beyond iconv(1): Perl's Text::Iconv, which converts a whole string with an
// output buffer it grows at each E2BIG, so the replacement text of many illegal units runs
// into the end of its buffer again and again.
TEST(Gconv, PerlTextIconvConvertsThroughTheBridge) {
    if (run_to_file({"perl", "-MText::Iconv", "-e", "1"}, "/dev/null") != 0)
        GTEST_SKIP() << "Perl's Text::Iconv is not installed (Debian package "
                        "libtext-iconv-perl, which scripts/deps.sh installs)";
    std::mt19937 rng(5);
    Bytes legal, with_illegal;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t pick = rng() % 10;
        const uint32_t unit = pick < 4   ? 0x20 + rng() % 0x5F
                              : pick < 5 ? 0xA1 + rng() % 63
                                         : 0x85F + rng() % 0x5D;
        append_unit(legal, unit);
        append_unit(with_illegal, unit);
        if (rng() % 3 == 0)
            append_unit(with_illegal, 0x80 + rng() % 0x20);
    }
    char dir[] = "/tmp/pck-perl-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string input = std::string(dir) + "/in", output = std::string(dir) + "/out";
    const char *script =
        "use Text::Iconv; my $c = Text::Iconv->new($ARGV[0], $ARGV[1]) or exit 3;"
        "open(my $f, '<:raw', $ARGV[2]) or exit 4; local $/; my $in = <$f>;"
        "my $out = $c->convert($in); defined $out or exit 5;"
        "binmode STDOUT; print $out; exit 0;";
    struct Case {
        const char *from, *to;
        int flags;
        const Bytes &in;
    };
    const Case cases[] = {
        {"WCHAR_T-PCK-HEX", "UTF-8", ICV_ILLEGAL_REPLACE_HEX, with_illegal},
        {"wchar-t-pck-all-hex", "UTF-16LE",
         ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX, with_illegal},
        {"WCHAR_T-PCK-REPLACE", "UTF-32BE", ICV_REPLACE_INVALID, with_illegal},
        {"WCHAR_T-PCK", "EUC-JP", 0, legal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        {
            std::ofstream f(input, std::ios::binary);
            f.write(reinterpret_cast<const char *>(c.in.data()), static_cast<long>(c.in.size()));
        }
        EXPECT_EQ(run_to_file({"perl", "-e", script, c.from, c.to, input}, output), 0);
        const Bytes got = read_all(output);
        const Bytes want = in_form(c.to, c.flags, c.in);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    const std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

// Other real clients, where they are installed: vim asks for "++enc=wchar_t-pck-hex" as
// "wchar-t-pck-hex", and groff's preconv writes what is not ASCII as \[uXXXX].
std::string write_temp(const Bytes &in, std::string &dir) {
    char tmpl[] = "/tmp/pck-client-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "";
    const std::string input = dir + "/in";
    std::ofstream f(input, std::ios::binary);
    f.write(reinterpret_cast<const char *>(in.data()), static_cast<long>(in.size()));
    return input;
}

Bytes client_text() {
    return units({0x41, 0x85F, 0x80, 0xB1, 0x42, 0xFFFFFFFF, 0x43});
}

TEST(Gconv, VimReadsThroughTheBridgeUnderItsOwnSpelling) {
    if (run_to_file({"vim", "--version"}, "/dev/null") != 0)
        GTEST_SKIP() << "vim is not installed";
    std::string dir;
    const std::string input = write_temp(client_text(), dir), output = dir + "/out";
    EXPECT_EQ(run_to_file({"vim", "-u", "NONE", "-i", "NONE", "-N", "-n", "-es",
                           "+e ++enc=wchar_t-pck-hex " + input, "+w! ++enc=utf-8 " + output,
                           "+q!"},
                          "/dev/null"),
              0);
    Bytes want = in_form("UTF-8", ICV_ILLEGAL_REPLACE_HEX, client_text());
    want.push_back('\n');  // vim ends the last line
    EXPECT_EQ(hex(read_all(output)), hex(want));
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(Gconv, PreconvReadsThroughTheBridge) {
    if (run_to_file({"preconv", "--version"}, "/dev/null") != 0)
        GTEST_SKIP() << "groff's preconv is not installed";
    std::string dir;
    const std::string input = write_temp(client_text(), dir), output = dir + "/out";
    EXPECT_EQ(run_to_file({"preconv", "-e", "WCHAR_T-PCK-HEX", input}, output), 0);
    std::string want = ".lf 1 " + input + "\n";
    const Bytes utf32 = convert_whole(ICV_ILLEGAL_REPLACE_HEX, client_text()).out;
    for (size_t i = 0; i + 3 < utf32.size(); i += 4) {
        const uint32_t u = static_cast<uint32_t>(utf32[i + 2]) << 8 | utf32[i + 3];
        char escaped[16];
        snprintf(escaped, sizeof escaped, "\\[u%04X]", u);
        want += u < 0x80 ? std::string(1, static_cast<char>(u)) : std::string(escaped);
    }
    const Bytes got = read_all(output);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}
#endif

}  // namespace
