// The glibc bridge: iconv(3) through the bridge, with GCONV_PATH pointing at the build tree,
// against the module itself (and, for other targets, glibc's own UTF-32BE converter after
// it), at every input piece and output room; glibc's iconv(1) against pckconv; many
// descriptors in many threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "support.h"

// Drives the conversion from several sides and compares what comes back. through_glibc plays the
// caller of iconv(3): it opens a named encoding, feeds the input in pieces and gathers output,
// final error and consumed bytes into a Glibc. Most tests set that against convert_whole, which
// runs the module directly with the flags that the encoding name stands for, or against fixed
// values. The last test works on whole processes instead: it spawns iconv(1) and pckconv on one
// input file and compares the files they write.
extern char **environ;

using namespace icvtest;

namespace {

// What one conversion through glibc gave. The main test fills it by position, so the order of the
// fields matters.
struct Glibc {
    Bytes out;
    int error = 0;  // errno of the call that ended the conversion, 0 for none
    // Input bytes that iconv took, summed over the pieces; a tail left in `pending` is not
    // counted.
    size_t consumed = 0;
    bool opened = true;
};

// Converts with iconv(3), feeding `piece` bytes of input at a time and giving `room` bytes
// of output (more when even one character does not fit), as a careful caller would.
Glibc through_glibc(const char *to, const char *from, const Bytes &in, size_t piece,
                    size_t room) {
    // `piece` and `room` must be at least 1: with a piece of 0 the input would never advance, and
    // a room of 0 stays 0 when doubled.
    Glibc g;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        g.opened = false;
        return g;
    }
    size_t fed = 0, room_now = room;
    // Bytes fed but not yet consumed. With a piece of 5, the first call takes 4 and leaves 1, so
    // the next call sees 6 bytes, takes 4 and leaves 2.
    Bytes pending;
    while (true) {
        const size_t take = std::min(piece, in.size() - fed);
        pending.insert(pending.end(), in.begin() + static_cast<long>(fed),
                       in.begin() + static_cast<long>(fed + take));
        fed += take;
        // Taken anew after the insert, which may have moved the vector's storage.
        char *ip = reinterpret_cast<char *>(pending.data());
        size_t il = pending.size();
        for (;;) {
            Bytes out(room_now);
            char *op = reinterpret_cast<char *>(out.data());
            size_t ol = out.size();
            const size_t r = iconv(cd, &ip, &il, &op, &ol);
            // errno means something only after a failure; a successful call may leave an old value
            // in it.
            const int error = r == static_cast<size_t>(-1) ? errno : 0;
            g.out.insert(g.out.end(), out.begin(), out.begin() + static_cast<long>(room_now - ol));
            if (error == E2BIG) {
                // With room 1 and a four-byte character the calls get 1, 2 and then 4 bytes; once
                // something is written the room drops back to 1, so the small size is tried again
                // at the next character.
                room_now = ol == room_now ? room_now * 2 : room;  // no progress: more room
                continue;
            }
            room_now = room;
            // EINVAL before the end only says that the piece cut a unit in two, and the next piece
            // completes it. After the last piece it is the real result.
            if (error == EILSEQ || (error == EINVAL && fed == in.size())) {
                g.error = error;
                g.consumed += pending.size() - il;
                iconv_close(cd);
                return g;
            }
            break;
        }
        g.consumed += pending.size() - il;
        // Keeps just the unconsumed tail, to go in front of the next piece.
        pending.erase(pending.begin(), pending.end() - static_cast<long>(il));
        if (fed == in.size())
            break;
    }
    Bytes tail(64);
    char *op = reinterpret_cast<char *>(tail.data());
    size_t ol = tail.size();
    // A null input asks iconv to return to its initial state and write any closing bytes that
    // needs. Conversions that ended in an error have returned before this.
    iconv(cd, nullptr, nullptr, &op, &ol);
    g.out.insert(g.out.end(), tail.begin(), tail.begin() + static_cast<long>(64 - ol));
    iconv_close(cd);
    return g;
}

// An encoding name and the module flags that must behave the same.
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
        // One direct run of the module is the standard for all targets, pieces and rooms below.
        const Conversion want = convert_whole(n.flags, in);
        for (const char *to : {"UTF-32BE", "UTF-8", "EUC-JP", "SJIS", "UCS-4"}) {
            // Other targets: glibc's own converter after the module's UTF-32BE.
            const Glibc expect = std::string(to) == "UTF-32BE" || std::string(to) == "UCS-4"
                                     ? Glibc{want.out, 0, 0, true}
                                     : through_glibc(to, "UTF-32BE", want.out, 1 << 20, 1 << 20);
            // Units are 4 bytes, so 4 feeds one at a time, 5 cuts them at shifting places, and 64
            // already holds the whole 40-byte input.
            for (size_t piece : {4, 5, 8, 64, 4096}) {
                for (size_t room : {1, 3, 4, 8, 13, 24, 97, 4096}) {
                    SCOPED_TRACE(std::string(n.name) + " to " + to + ", piece " +
                                 std::to_string(piece) + ", room " + std::to_string(room));
                    const Glibc got = through_glibc(to, n.name, in, piece, room);
                    ASSERT_TRUE(got.opened);
                    EXPECT_EQ(hex(got.out), hex(expect.out));
                    // Where the module stops, glibc must report EILSEQ, and the output compared
                    // above is what came before the stop.
                    EXPECT_EQ(got.error, want.result == failed ? EILSEQ : expect.error);
                    if (want.result == failed) {
                        // Compared with `want`, since expect.consumed is 0 or counts bytes of the
                        // UTF-32BE text.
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
    // The two units before the failing one, 4 bytes each.
    EXPECT_EQ(got.consumed, 8u);
    EXPECT_EQ(std::string(got.out.begin(), got.out.end()), "AB");
}

TEST(Gconv, IgnoreDropsIllegalInputAndStillReportsIt) {
    // The input must fit one piece and one room, as through_glibc stops at the first EILSEQ and
    // would miss the rest.
    const Glibc got = through_glibc("UTF-32BE//IGNORE", "WCHAR_T-PCK", mixed(), 4096, 4096);
    EXPECT_EQ(got.error, EILSEQ);
    EXPECT_EQ(hex(got.out), hex(convert_whole(ICV_ILLEGAL_DISCARD, mixed()).out));
}

TEST(Gconv, IncompleteTailIsLeftForTheCaller) {
    // One whole unit and the first two bytes of 0x85F in little-endian order: 4 bytes are consumed
    // and 2 stay.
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
    // iconv returns the number of irreversible conversions, which through_glibc drops, hence the
    // direct call. 0x41 has an exact counterpart; the other two units make the 2.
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
    // One slot for each thread, so no lock is needed; they are read only after the joins.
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

#ifndef ICV_SANITIZED
// glibc's iconv(1) through the bridge against pckconv on a file larger than iconv's buffers.
int run_to_file(std::vector<std::string> args, const std::string &out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(Gconv, GlibcIconvProgramMatchesPckconv) {
    std::mt19937 rng(17);
    Bytes in;
    for (int i = 0; i < 300000; ++i) {
        const uint32_t pick = rng() % 100;
        // Of 100 units about 40 are ASCII, 10 katakana, 48 two-byte characters, 1 illegal and 1
        // without a counterpart.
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
        // The inner scope closes the file, so all of it is written before the programs read it.
        std::ofstream f(input, std::ios::binary);
        f.write(reinterpret_cast<const char *>(in.data()), static_cast<long>(in.size()));
    }
    // Each name goes with the pckconv options for the same policy.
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
        std::vector<std::string> args = {PCKCONV_PATH, "-s", "-t", "UTF-32BE"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input);
        const int ours = run_to_file(args, b);
        // Also holds for runs that fail: both must have written the same bytes before stopping.
        EXPECT_TRUE(read_all(a) == read_all(b));
        // Without an option for illegal units the first 0x80 makes iconv fail. The size test comes
        // first because the last row has no options[0].
        const bool handles_illegal = options.size() > 0 && options[0] != "--non-identical=discard";
        EXPECT_EQ(glibc == 0, handles_illegal);
        EXPECT_NE(ours, -1);
    }
    // The checks in the loop are EXPECTs, so a mismatch still reaches this removal.
    const std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}
#endif

}  // namespace
