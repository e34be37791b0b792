// The bridge's routes for the family's byte forms, under names of their own: EUC-JP bytes
// (PCKCONV-EUC-JP...) and ISO-2022-JP bytes (PCKCONV-ISO-2022-JP...) into glibc, and glibc's
// INTERNAL back to them and to the EUC wide form (WCHAR_T-EUCJP). iconv(3) through them, with
// GCONV_PATH pointing at the build tree, against pckconv on the same input at every input
// piece and output room; glibc's contract at E2BIG, the flush and the reset; exact positions
// of illegal and cut input and of a later step's refusal; ISO-2022-JP's designation and
// escape echo across calls; glibc's iconv(1), Python and Perl's Text::Iconv on real text
// against glibc's own EUC-JP and ISO-2022-JP.
#include <gtest/gtest.h>
#include <iconv.h>

#include <map>
#include <random>

#include "gconv_harness.h"
#include "support.h"

using namespace icvtest;

namespace {

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// pckconv on `in` with the given options; its output (stdout) whatever its status.
Bytes pckconv(std::vector<std::string> options, const Bytes &in) {
    TempDir dir;
    const std::string input = dir.file("in", in), output = dir.path + "/out";
    std::vector<std::string> args = {PCKCONV_PATH, "-s"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(input);
    EXPECT_NE(run_to_file(args, output), -1);
    return read_all(output);
}

struct Form {
    const char *bridge;   // the bridge's name
    const char *pckconv;  // the same form for pckconv
    Bytes text;           // mixed text with every kind of fault
    size_t first_non_identical, first_illegal;
};

// ASCII, code set 1, code set 2 (katakana), code set 3, a user-defined cell, an empty cell
// (no counterpart) at 10, then illegal bytes from 13: a lead byte before ASCII, FF, and a
// C1 control and code set 3 after them.
const Form euc = {
    "PCKCONV-EUC-JP", "EUC-JP",
    bytes("A\xB0\xA1\x8E\xB1\x8F\xB0\xA1\xF5\xA1\xA9\xA1" "B\xA1" "A\xFF\x85\x8F\xB0\xA1" "C"),
    10, 13};

// ASCII, JIS X 0208 after ESC $ B, a pair without counterpart at 6, an offending byte at 8
// (echo of ESC $ B), a control in the two-byte set, Roman's yen, an unknown escape sequence,
// ESC $ @, the first byte of a pair whose second byte is a control, and back to ASCII.
const Form iso = {
    "PCKCONV-ISO-2022-JP", "ISO-2022-JP",
    bytes("A\x1B$B\x30\x21\x29\x21\x80\x30\x22\n\x1B(J\x5C\x1B(Bz\x1B(X\x1B$@\x30\x21\x30\n"
          "\x1B(BE"),
    6, 8};

struct Policy {
    const char *suffix;
    std::vector<std::string> options;  // pckconv's for the same policy
    bool illegal_fails, non_identical_fails;
};
const Policy policies[] = {
    {"", {}, true, false},
    {"-STRICT", {"--strict"}, true, true},
    {"-DISCARD", {"--illegal=discard"}, false, false},
    {"-HEX", {"--illegal=hex"}, false, false},
    {"-REPLACE", {"--illegal=replace"}, false, false},
    {"-NI-DISCARD", {"--non-identical=discard"}, true, false},
    {"-NI-HEX", {"--non-identical=hex"}, true, false},
    {"-ALL-HEX", {"--illegal=hex", "--non-identical=hex"}, false, false},
};

// What the bridge must give for a form, a policy and a target: pckconv's output, on the text
// before the place where the policy fails, and that place.
struct Expected {
    Bytes out;
    bool fails;
    size_t stop;
};
Expected expected(const Form &f, const Policy &p, const std::string &to) {
    size_t stop = f.text.size();
    if (p.illegal_fails)
        stop = f.first_illegal;
    if (p.non_identical_fails)
        stop = std::min(stop, f.first_non_identical);
    std::vector<std::string> options = {"-f", f.pckconv, "-t", to};
    options.insert(options.end(), p.options.begin(), p.options.end());
    return {pckconv(options, Bytes(f.text.begin(), f.text.begin() + static_cast<long>(stop))),
            stop != f.text.size(), stop};
}

std::string name_of(const Form &f, const Policy &p) { return std::string(f.bridge) + p.suffix; }

TEST(GconvFamily, BytesInMatchPckconvAtEveryPieceAndRoom) {
    for (const Form *f : {&euc, &iso}) {
        for (const Policy &p : policies) {
            // UTF-32BE and UTF-8 straight from the bridge, UTF-16LE through INTERNAL.
            for (const char *to : {"UTF-32BE", "UTF-8", "UTF-16LE"}) {
                const Expected want = expected(*f, p, to);
                for (size_t piece : {1, 2, 3, 5, 4096}) {
                    for (size_t room : {1, 3, 4, 7, 13, 97, 4096}) {
                        const std::string name = name_of(*f, p);
                        SCOPED_TRACE(name + " to " + to + ", piece " + std::to_string(piece) +
                                     ", room " + std::to_string(room));
                        const Glibc got = through_glibc(to, name.c_str(), f->text, piece, room);
                        ASSERT_TRUE(got.opened);
                        EXPECT_FALSE(got.stored_past_room);
                        EXPECT_EQ(hex(got.out), hex(want.out));
                        EXPECT_EQ(got.error, want.fails ? EILSEQ : 0);
                        EXPECT_EQ(got.consumed, want.fails ? want.stop : f->text.size());
                    }
                }
            }
        }
    }
}

// //IGNORE (iconv -c) drops what fails, as pckconv -c does, and still ends with EILSEQ.
TEST(GconvFamily, IgnoreDropsWhatFailsAndStillReportsIt) {
    for (const Form *f : {&euc, &iso}) {
        for (const char *to : {"UTF-8//IGNORE", "UTF-32BE//IGNORE", "UTF-16LE//IGNORE"}) {
            SCOPED_TRACE(std::string(f->bridge) + " to " + to);
            const std::string target(to, strchr(to, '/'));
            const Glibc got = through_glibc(to, f->bridge, f->text, 4096, 4096);
            EXPECT_EQ(got.error, EILSEQ);
            EXPECT_EQ(hex(got.out), hex(pckconv({"-f", f->pckconv, "-t", target, "-c"}, f->text)));
        }
    }
}

// A character cut by the end of the input is left for the caller, whatever came before.
TEST(GconvFamily, CutCharacterAtTheEndIsLeftForTheCaller) {
    const std::pair<const char *, Bytes> cases[] = {
        {"PCKCONV-EUC-JP-HEX", bytes("A\xB0")},
        {"PCKCONV-EUC-JP-HEX", bytes("A\x8E")},
        {"PCKCONV-EUC-JP-HEX", bytes("A\x8F")},
        {"PCKCONV-EUC-JP-HEX", bytes("A\x8F\xB0")},
        {"PCKCONV-ISO-2022-JP-HEX", bytes("A\x1B")},
        {"PCKCONV-ISO-2022-JP-HEX", bytes("A\x1B$")},
        {"PCKCONV-ISO-2022-JP-HEX", bytes("\x1B$BA")},
    };
    for (const auto &[name, in] : cases) {
        for (size_t piece : {1, 4096}) {
            SCOPED_TRACE(std::string(name) + " " + hex(in));
            const Glibc got = through_glibc("UTF-32BE", name, in, piece, 4096);
            EXPECT_EQ(got.error, EINVAL);
            const size_t whole = in[0] == 0x1B && in.size() > 3 ? 3 : 1;
            EXPECT_EQ(got.consumed, whole);
            EXPECT_EQ(hex(got.out), hex(whole == 1 ? be32({'A'}) : Bytes{}));
        }
    }
}

bool starts_with(const Bytes &whole, const Bytes &part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// glibc's contract: a call writes output only for input it consumed. After every call of a
// caller that keeps what it got and goes on into the same buffer, what was written is the
// output of the input consumed, but for part of the last character's, which follows next.
TEST(GconvFamily, EachCallWritesOnlyTheOutputOfTheInputItConsumed) {
    for (const Form *f : {&euc, &iso}) {
        for (const char *suffix : {"-HEX", "-ALL-HEX", "-REPLACE", "-DISCARD", "-NI-HEX", ""}) {
            const std::string name = std::string(f->bridge) + suffix;
            for (const char *to : {"UTF-32BE", "UTF-8", "UTF-16BE"}) {
                // The output of the first n bytes; ended by a line feed, a lead byte at the end
                // is illegal, as it is in the text, instead of cut.
                std::map<std::pair<size_t, bool>, Bytes> done;
                auto output_of = [&](size_t n, bool ended = false) -> const Bytes & {
                    auto it = done.find({n, ended});
                    if (it == done.end()) {
                        Bytes part(f->text.begin(), f->text.begin() + static_cast<long>(n));
                        if (ended)
                            part.push_back('\n');
                        it = done.emplace(std::pair{n, ended},
                                          through_glibc(to, name.c_str(), part, 4096, 4096).out)
                                 .first;
                    }
                    return it->second;
                };
                for (size_t room = 1; room <= 100; ++room) {
                    SCOPED_TRACE(name + " to " + to + ", room " + std::to_string(room));
                    iconv_t cd = iconv_open(to, name.c_str());
                    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
                    Bytes out;
                    size_t consumed = 0, room_now = room;
                    Bytes buffer(std::max<size_t>(room, 8) + guard_bytes);
                    for (int calls = 0; calls < 1000; ++calls) {
                        ASSERT_LE(room_now + guard_bytes, buffer.size()) << "no progress";
                        std::fill(buffer.begin(), buffer.end(), guard);
                        char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(f->text.data())) +
                                   consumed;
                        size_t il = f->text.size() - consumed;
                        char *op = reinterpret_cast<char *>(buffer.data());
                        size_t ol = room_now;
                        const size_t r = iconv(cd, &ip, &il, &op, &ol);
                        const int error = r == static_cast<size_t>(-1) ? errno : 0;
                        const size_t wrote = room_now - ol;
                        out.insert(out.end(), buffer.begin(),
                                   buffer.begin() + static_cast<long>(wrote));
                        consumed = f->text.size() - il;
                        ASSERT_TRUE(std::all_of(buffer.begin() + static_cast<long>(room_now),
                                                buffer.end(), [](uint8_t b) { return b == guard; }))
                            << "stored past the room, call " << calls;
                        ASSERT_TRUE(starts_with(output_of(consumed, true), out))
                            << "call " << calls;
                        // The character that waits began at most 3 bytes before.
                        ASSERT_TRUE(starts_with(out, output_of(consumed < 3 ? 0 : consumed - 3)))
                            << "call " << calls;
                        if (error != E2BIG)
                            break;
                        room_now = wrote == 0 ? room_now * 2 : room;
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
}

// One call of iconv(3) into `room` bytes: its result and errno, the output appended.
struct Call {
    size_t result;
    int error;
};
Call call(iconv_t cd, const Bytes *in, Bytes &out, size_t room, size_t *in_left = nullptr) {
    Bytes buffer(room + guard_bytes, guard);
    char *op = reinterpret_cast<char *>(buffer.data());
    size_t ol = room;
    size_t r;
    if (in == nullptr) {
        r = iconv(cd, nullptr, nullptr, &op, &ol);
    } else {
        // An empty input still needs a pointer: a null one asks for the flush.
        char none = 0;
        char *ip = in->empty() ? &none
                               : reinterpret_cast<char *>(const_cast<uint8_t *>(in->data()));
        size_t il = in->size();
        r = iconv(cd, &ip, &il, &op, &ol);
        if (in_left != nullptr)
            *in_left = il;
    }
    const int error = r == static_cast<size_t>(-1) ? errno : 0;
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(room), buffer.end(),
                            [](uint8_t b) { return b == guard; }))
        << "stored past the room";
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(room - ol));
    return {r, error};
}

// An illegal byte's hex text (with ISO-2022-JP's echo of the sequence in force) longer than
// the room: the byte is consumed, and the rest of its text goes out in the next call or the
// flush, or is dropped by a reset.
TEST(GconvFamily, RestOfATextGoesOutNextOrInTheFlushOrIsDroppedByAReset) {
    const std::pair<const char *, Bytes> cases[] = {
        {"PCKCONV-EUC-JP-HEX", bytes("\xFF")},
        {"PCKCONV-ISO-2022-JP-HEX", bytes("\x1B$B\x80")},
        {"PCKCONV-ISO-2022-JP-NI-HEX", bytes("\x1B$B\x29\x21")},
    };
    for (const auto &[name, in] : cases) {
        for (const char *to : {"UTF-32BE", "UTF-8", "UTF-16BE"}) {
            const Bytes whole = through_glibc(to, name, in, 4096, 4096).out;
            for (int way = 0; way < 3; ++way) {
                SCOPED_TRACE(std::string(name) + " to " + to + ", way " + std::to_string(way));
                iconv_t cd = iconv_open(to, name);
                ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
                Bytes out;
                size_t left = 0;
                // One character of room for UTF-32BE, half of one for UTF-16 (glibc's step
                // after INTERNAL) and two bytes of text for UTF-8.
                const size_t room = std::string(to) == "UTF-32BE" ? 4 : 2;
                const Call first = call(cd, &in, out, room, &left);
                EXPECT_EQ(first.error, E2BIG);
                EXPECT_EQ(left, 0u) << "the byte is consumed";
                EXPECT_FALSE(out.empty());
                if (way == 2) {
                    EXPECT_EQ(iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
                    const Bytes begun = out;
                    const Bytes a = bytes("a");
                    EXPECT_EQ(call(cd, &a, out, 64).result, 0u);
                    EXPECT_EQ(hex(out), hex(begun + through_glibc(to, name, a, 4096, 4096).out));
                } else {
                    int calls = 0;
                    const Bytes none;
                    while (call(cd, way == 0 ? &none : nullptr, out, room).error == E2BIG)
                        ASSERT_LT(++calls, 100);
                    EXPECT_GT(calls, 0);
                    EXPECT_EQ(call(cd, nullptr, out, 64).result, 0u);
                    EXPECT_EQ(hex(out), hex(whole)) << "all of it, nothing twice";
                }
                iconv_close(cd);
            }
        }
    }
}

// ISO-2022-JP's designation and the sequence that made it (for the echo) carry from one call
// to the next; the flush and the reset go back to ASCII and an empty history.
TEST(GconvFamily, Iso2022jpStateCarriesAcrossCallsUntilAFlushOrReset) {
    for (int end : {0, 1, 2}) {  // the next call, the flush, the reset
        SCOPED_TRACE(end);
        iconv_t cd = iconv_open("UTF-8", "PCKCONV-ISO-2022-JP-HEX");
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
        Bytes out;
        const Bytes designate = bytes("\x1B$B"), pair = bytes("\x30\x21");
        const Bytes offending = bytes("\x80");
        EXPECT_EQ(call(cd, &designate, out, 64).result, 0u);
        EXPECT_TRUE(out.empty());
        if (end == 1) {
            EXPECT_EQ(call(cd, nullptr, out, 64).result, 0u);
        } else if (end == 2) {
            EXPECT_EQ(iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
        }
        EXPECT_EQ(call(cd, &pair, out, 64).result, 0u);
        EXPECT_EQ(call(cd, &offending, out, 64).result, 0u);
        const std::string got(out.begin(), out.end());
        EXPECT_EQ(got, end == 0 ? "\xE4\xBA\x9CIL--1BIL--24IL--42IL--80" : "0!IL--80");
        iconv_close(cd);
    }
}

// A later step's refusal points at the bytes of the character it refused, whatever the
// characters before it gave: nothing, one character or many.
TEST(GconvFamily, LaterStepsErrorPointsAtTheRefusedCharacter) {
    struct Case {
        const char *name, *to;
        Bytes in;
        size_t position;
    };
    // JIS X 0212 (code set 3) is not in Shift_JIS, nor NEC's row 13 in glibc's EUC-JP.
    const Case cases[] = {
        {"PCKCONV-EUC-JP-NI-DISCARD", "SJIS", bytes("A\xA9\xA1\xA9\xA1\x8F\xB0\xA1" "B"), 5},
        {"PCKCONV-EUC-JP-HEX", "SJIS", bytes("\xFF" "A\xFF\x8F\xB0\xA1"), 3},
        {"PCKCONV-EUC-JP-NI-HEX", "SJIS", bytes("\xA9\xA1\x8F\xB0\xA1"), 2},
        {"PCKCONV-EUC-JP", "SJIS", bytes("AB\xB0\xA1\x8F\xB0\xA1"), 4},
        {"PCKCONV-ISO-2022-JP-HEX", "EUC-JP", bytes("A\x1B$B\x80\x30\x21\x2D\x21"), 7},
        // The designation after the dropped pair gives nothing and goes with it.
        {"PCKCONV-ISO-2022-JP-NI-DISCARD", "EUC-JP", bytes("\x1B$B\x29\x21\x1B$B\x2D\x21"), 8},
    };
    for (const Case &c : cases) {
        for (size_t piece : {1, 3, 4096}) {
            for (size_t room : {5, 64, 4096}) {
                SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece) +
                             ", room " + std::to_string(room));
                const Glibc got = through_glibc(c.to, c.name, c.in, piece, room);
                EXPECT_EQ(got.error, EILSEQ);
                EXPECT_EQ(got.consumed, c.position);
            }
        }
    }
}

// ---- The way back: glibc's INTERNAL to EUC-JP bytes, EUC wide characters, ISO-2022-JP ----

struct Back {
    const char *bridge, *pckconv;
};
const Back backs[] = {
    {"PCKCONV-EUC-JP", "EUC-JP"},
    {"WCHAR_T-EUCJP", "wchar_t-eucJP"},
    {"PCKCONV-ISO-2022-JP", "ISO-2022-JP"},
};

// ASCII, kana, kanji, half-width katakana, JIS X 0212, the Private Use Area (user-defined
// rows), the yen sign, U+008E (a single shift as a byte), the euro sign (no cell anywhere), a
// supplementary character, and a kanji at the end, so that ISO-2022-JP's flush has work.
const Bytes back_text = bytes("A\xE3\x81\x82\xE6\x97\xA5\xEF\xBD\xB1\xE4\xB8\x82\xEE\x80\x80"
                              "\xC2\xA5~\xC2\x8E\xE2\x82\xAC" "B\xF0\x9F\x98\x80\xE3\x82\xA2"
                              "C\xE6\x9C\xAC");

// The UTF-8 characters of a text, by their byte offsets.
std::vector<size_t> utf8_starts(const Bytes &text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i)
        if ((text[i] & 0xC0) != 0x80)
            starts.push_back(i);
    return starts;
}

// Where pckconv --strict fails first on the text: the first character it fails at alone.
size_t strict_stop(const Back &b) {
    const std::vector<size_t> starts = utf8_starts(back_text);
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : back_text.size();
        const Bytes one(back_text.begin() + static_cast<long>(starts[k]),
                        back_text.begin() + static_cast<long>(end));
        TempDir dir;
        const std::string input = dir.file("in", one);
        if (run_to_file({PCKCONV_PATH, "-s", "-f", "UTF-8", "-t", b.pckconv, "--strict", input},
                        "/dev/null") != 0)
            return starts[k];
    }
    return back_text.size();
}

TEST(GconvFamily, BackMatchesPckconvAtEveryPieceAndRoom) {
    const std::pair<const char *, const char *> names[] = {
        {"", "--non-identical=replace"}, {"-NI-DISCARD", "--non-identical=discard"},
        {"-STRICT", "--non-identical=replace"}};
    for (const Back &b : backs) {
        const size_t stop = strict_stop(b);
        ASSERT_LT(stop, back_text.size());
        for (const auto &[suffix, option] : names) {
            const bool strict = std::string(suffix) == "-STRICT";
            const size_t end = strict ? stop : back_text.size();
            const Bytes upto(back_text.begin(), back_text.begin() + static_cast<long>(end));
            Bytes want = pckconv({"-f", "UTF-8", "-t", b.pckconv, option}, upto);
            // pckconv ends what it wrote in ASCII; after a failure the caller flushes.
            const Bytes to_ascii = bytes("\x1B(B");
            if (strict && want.size() >= 3 &&
                std::equal(to_ascii.begin(), to_ascii.end(), want.end() - 3))
                want.resize(want.size() - 3);
            const std::string name = std::string(b.bridge) + suffix;
            for (size_t piece : {1, 2, 3, 5, 64}) {
                for (size_t room : {1, 2, 3, 4, 5, 8, 13, 4096}) {
                    SCOPED_TRACE(name + ", piece " + std::to_string(piece) + ", room " +
                                 std::to_string(room));
                    const Glibc got = through_glibc(name.c_str(), "UTF-8", back_text, piece, room);
                    ASSERT_TRUE(got.opened);
                    EXPECT_FALSE(got.stored_past_room);
                    EXPECT_EQ(hex(got.out), hex(want));
                    EXPECT_EQ(got.error, strict ? EILSEQ : 0);
                    EXPECT_EQ(got.consumed, strict ? stop : back_text.size());
                }
            }
        }
    }
}

// ISO-2022-JP out: the set in force carries across calls; a character and the sequence in
// front of it go out whole or not at all (E2BIG, nothing stored past the room); the flush
// ends in ASCII, or fails with E2BIG and keeps the set when ESC ( B does not fit; the reset
// goes back to ASCII without writing. glibc's own ISO-2022-JP, driven the same way, gives the
// same bytes.
TEST(GconvFamily, Iso2022jpOutKeepsTheSetAndEndsInAscii) {
    const Bytes a_kanji = bytes("a\xE6\x97\xA5"), kanji = bytes("\xE6\x9C\xAC"), a = bytes("a");
    for (const char *name : {"PCKCONV-ISO-2022-JP", "ISO-2022-JP"}) {
        SCOPED_TRACE(name);
        const bool ours = name[0] == 'P';
        iconv_t cd = iconv_open(name, "UTF-8");
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
        Bytes out;
        size_t left = 0;
        Call c = call(cd, &a_kanji, out, 4, &left);  // "a", then ESC $ B and two bytes: 5
        EXPECT_EQ(c.error, E2BIG);
        EXPECT_EQ(left, 3u);
        if (ours) {
            // glibc's own writes the sequence alone and keeps the set; here it waits for room
            // for the character.
            EXPECT_EQ(hex(out), hex(bytes("a")));
        }
        const Bytes rest(a_kanji.begin() + 1, a_kanji.end());
        EXPECT_EQ(call(cd, &rest, out, 5).result, 0u);
        EXPECT_EQ(call(cd, &kanji, out, 2).result, 0u);  // no sequence: the set is in force
        c = call(cd, nullptr, out, 2);
        EXPECT_EQ(c.error, E2BIG);
        EXPECT_EQ(call(cd, nullptr, out, 3).result, 0u);
        EXPECT_EQ(hex(out), hex(bytes("a\x1B$BF|K\\\x1B(B")));
        // After a reset nothing closes the set; the next character starts from ASCII.
        out.clear();
        EXPECT_EQ(call(cd, &kanji, out, 64).result, 0u);
        EXPECT_EQ(iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(call(cd, &a, out, 64).result, 0u);
        EXPECT_EQ(call(cd, nullptr, out, 64).result, 0u);
        EXPECT_EQ(hex(out), hex(bytes("\x1B$BK\\a")));
        iconv_close(cd);
    }
}

// Names as clients spell them: glibc ignores case.
TEST(GconvFamily, NamesInAnyCase) {
    for (const char *name :
         {"pckconv-euc-jp-hex", "Pckconv-Iso-2022-Jp-All-Hex", "wchar_t-eucjp"}) {
        SCOPED_TRACE(name);
        iconv_t in = iconv_open("UTF-8", name);
        const bool back_only = std::string(name) == "wchar_t-eucjp";
        iconv_t out = iconv_open(name, "UTF-8");
        EXPECT_NE(in, reinterpret_cast<iconv_t>(-1));
        if (!back_only) {
            EXPECT_EQ(out, reinterpret_cast<iconv_t>(-1)) << "no way back under a hex policy";
        } else {
            EXPECT_NE(out, reinterpret_cast<iconv_t>(-1));
        }
        if (in != reinterpret_cast<iconv_t>(-1))
            iconv_close(in);
        if (out != reinterpret_cast<iconv_t>(-1))
            iconv_close(out);
    }
}

// The programs below load the bridge into processes of their own, which a bridge built with
// a sanitizer's runtime cannot be loaded into: they run in the builds without one.
#ifndef ICV_SANITIZED
constexpr const char *edict = "/usr/share/edict/edict";

// Real text: the EUC-JP dictionary of Debian's edict package, the first 4 MB, and its
// ISO-2022-JP form as glibc writes it (without the JIS X 0212 characters).
struct RealText {
    TempDir dir;
    std::string euc, utf8, iso, iso_utf8;
    bool ok = false;
    RealText() {
        std::ifstream f(edict, std::ios::binary);
        if (!f)
            return;
        Bytes head(4 << 20);
        f.read(reinterpret_cast<char *>(head.data()), static_cast<long>(head.size()));
        head.resize(static_cast<size_t>(f.gcount()));
        while (!head.empty() && head.back() != '\n')
            head.pop_back();
        euc = dir.file("edict.euc", head);
        utf8 = dir.path + "/edict.utf8";
        iso = dir.path + "/edict.jis";
        iso_utf8 = dir.path + "/edict.jis.utf8";
        const char *plain = getenv("GCONV_PATH");
        const std::string saved = plain ? plain : "";
        unsetenv("GCONV_PATH");  // glibc's own converters, as they are
        ok = run_to_file({"iconv", "-f", "EUC-JP", "-t", "UTF-8", euc}, utf8) == 0 &&
             run_to_file({"iconv", "-c", "-f", "UTF-8", "-t", "ISO-2022-JP", utf8}, iso) >= 0 &&
             run_to_file({"iconv", "-f", "ISO-2022-JP", "-t", "UTF-8", iso}, iso_utf8) == 0;
        setenv("GCONV_PATH", saved.c_str(), 1);
    }
};

TEST(GconvFamily, RealTextAgainstGlibcsOwnConverters) {
    RealText t;
    if (!t.ok)
        GTEST_SKIP() << edict << " is not installed (Debian package edict)";
    const std::string out = t.dir.path + "/out", glibc = t.dir.path + "/glibc";
    // EUC-JP in, to UTF-8 straight and to UTF-16LE through INTERNAL; and back.
    EXPECT_EQ(run_to_file({"iconv", "-f", "PCKCONV-EUC-JP", "-t", "UTF-8", t.euc}, out), 0);
    EXPECT_TRUE(read_all(out) == read_all(t.utf8));
    EXPECT_EQ(run_to_file({"iconv", "-f", "PCKCONV-EUC-JP", "-t", "UTF-16LE", t.euc}, out), 0);
    EXPECT_EQ(run_to_file({"iconv", "-f", "UTF-8", "-t", "UTF-16LE", t.utf8}, glibc), 0);
    EXPECT_TRUE(read_all(out) == read_all(glibc));
    EXPECT_EQ(run_to_file({"iconv", "-f", "UTF-8", "-t", "PCKCONV-EUC-JP-STRICT", t.utf8}, out), 0);
    EXPECT_TRUE(read_all(out) == read_all(t.euc));
    // The EUC wide form back: what pckconv writes.
    EXPECT_EQ(run_to_file({"iconv", "-f", "UTF-8", "-t", "WCHAR_T-EUCJP", t.utf8}, out), 0);
    EXPECT_EQ(run_to_file({PCKCONV_PATH, "-s", "-f", "UTF-8", "-t", "wchar_t-eucJP", t.utf8},
                          glibc),
              0);
    EXPECT_TRUE(read_all(out) == read_all(glibc));
    // ISO-2022-JP in reads glibc's as glibc does; out is glibc's byte for byte.
    EXPECT_EQ(run_to_file({"iconv", "-f", "PCKCONV-ISO-2022-JP", "-t", "UTF-8", t.iso}, out), 0);
    EXPECT_TRUE(read_all(out) == read_all(t.iso_utf8));
    EXPECT_EQ(
        run_to_file({"iconv", "-f", "UTF-8", "-t", "PCKCONV-ISO-2022-JP-STRICT", t.iso_utf8}, out),
        0);
    EXPECT_GT(read_all(out).size(), 1000000u);
    EXPECT_TRUE(read_all(out) == read_all(t.iso));
    // Python's iso2022_jp writes what reads here as the same text.
    const std::string py = t.dir.path + "/py";
    ASSERT_EQ(run_to_file({"python3", "-c",
                           "import sys; sys.stdout.buffer.write(open(sys.argv[1], encoding="
                           "'utf-8').read().encode('iso2022_jp'))",
                           t.iso_utf8},
                          py),
              0);
    EXPECT_EQ(run_to_file({"iconv", "-f", "PCKCONV-ISO-2022-JP", "-t", "UTF-8", py}, out), 0);
    EXPECT_TRUE(read_all(out) == read_all(t.iso_utf8));
}

// Damaged real text: iconv -c through the bridge drops what pckconv -c drops, -HEX writes
// what pckconv --illegal=hex writes, and without a policy
// iconv(3) stops at the first damaged byte, with what pckconv gives the text before it.
TEST(GconvFamily, DamagedRealTextDropsAndStopsWherePckconvDoes) {
    RealText t;
    if (!t.ok)
        GTEST_SKIP() << edict << " is not installed (Debian package edict)";
    for (const auto &[from, clean] :
         {std::pair{"EUC-JP", t.euc}, std::pair{"ISO-2022-JP", t.iso}}) {
        SCOPED_TRACE(from);
        Bytes text = read_all(clean);
        text.resize(std::min<size_t>(text.size(), 1 << 20));
        while (!text.empty() && text.back() != '\n')
            text.pop_back();
        std::mt19937 rng(11);
        for (int i = 0; i < 300; ++i)
            text[rng() % text.size()] = static_cast<uint8_t>(0x80 | rng() % 0x80);
        const std::string damaged = t.dir.file("damaged", text), out = t.dir.path + "/out";
        const std::string name = std::string("PCKCONV-") + from;
        // The exit status is that of glibc's own converter on the same file.
        EXPECT_EQ(run_to_file({"iconv", "-c", "-f", name, "-t", "UTF-8", damaged}, out),
                  run_to_file({"iconv", "-c", "-f", from, "-t", "UTF-8", damaged}, "/dev/null"));
        EXPECT_TRUE(read_all(out) == pckconv({"-f", from, "-t", "UTF-8", "-c"}, text));
        EXPECT_EQ(run_to_file({"iconv", "-f", name + "-HEX", "-t", "UTF-8", damaged}, out), 0);
        EXPECT_TRUE(read_all(out) == pckconv({"-f", from, "-t", "UTF-8", "--illegal=hex"}, text));
        const Glibc got = through_glibc("UTF-8", name.c_str(), text, 1 << 16, 1 << 16);
        EXPECT_EQ(got.error, EILSEQ);
        const Bytes head(text.begin(), text.begin() + static_cast<long>(got.consumed));
        const Bytes before = pckconv({"-f", from, "-t", "UTF-8"}, head);
        EXPECT_TRUE(got.out == before);
    }
}

// Perl's Text::Iconv converts a whole string, growing its output buffer at each E2BIG, so the
// replacement texts of many damaged bytes run into the end of its buffer again and again.
TEST(GconvFamily, PerlTextIconvConvertsThroughTheByteForms) {
    if (run_to_file({"perl", "-MText::Iconv", "-e", "1"}, "/dev/null") != 0)
        GTEST_SKIP() << "Perl's Text::Iconv is not installed (Debian package "
                        "libtext-iconv-perl, which scripts/deps.sh installs)";
    std::mt19937 rng(5);
    Bytes damaged_euc, damaged_iso;
    const Bytes euc_piece = euc.text, iso_piece = iso.text, seed = read_all(ICV_SEED_PATH);
    for (int i = 0; i < 3000; ++i) {
        damaged_euc.insert(damaged_euc.end(), euc_piece.begin(), euc_piece.end());
        damaged_iso.insert(damaged_iso.end(), iso_piece.begin(), iso_piece.end());
        damaged_euc.push_back(static_cast<uint8_t>('a' + rng() % 26));
    }
    const char *script =
        "use Text::Iconv; my $c = Text::Iconv->new($ARGV[0], $ARGV[1]) or exit 3;"
        "open(my $f, '<:raw', $ARGV[2]) or exit 4; local $/; my $in = <$f>;"
        "my $out = $c->convert($in); defined $out or exit 5;"
        "binmode STDOUT; print $out; exit 0;";
    TempDir dir;
    const std::string output = dir.path + "/out";
    struct Case {
        const char *from, *to;
        const Bytes &in;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"PCKCONV-EUC-JP-ALL-HEX", "UTF-8", damaged_euc,
         {"-f", "EUC-JP", "-t", "UTF-8", "--illegal=hex", "--non-identical=hex"}},
        {"PCKCONV-ISO-2022-JP-ALL-HEX", "UTF-16LE", damaged_iso,
         {"-f", "ISO-2022-JP", "-t", "UTF-16LE", "--illegal=hex", "--non-identical=hex"}},
        {"UTF-8", "PCKCONV-ISO-2022-JP", seed,
         {"-f", "UTF-8", "-t", "ISO-2022-JP", "--non-identical=replace"}},
        {"UTF-8", "PCKCONV-EUC-JP", seed,
         {"-f", "UTF-8", "-t", "EUC-JP", "--non-identical=replace"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        const std::string input = dir.file("in", c.in);
        EXPECT_EQ(run_to_file({"perl", "-e", script, c.from, c.to, input}, output), 0);
        const Bytes got = read_all(output), want = pckconv(c.options, c.in);
        EXPECT_GT(got.size(), 1000u);
        EXPECT_TRUE(got == want);
    }
}
#endif  // ICV_SANITIZED

}  // namespace
