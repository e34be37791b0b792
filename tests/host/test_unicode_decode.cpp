// The decoding of the Unicode forms into UTF-32BE: every scalar value as glibc iconv encodes
// it in every form, the stops and the maximal bad subparts as a table of cases, and each
// kernel against the scalar form over random text (with bad bytes planted) at every length
// and every room near the edges, with guard bytes past the room.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>

#include "codec_support.h"
#include "unicode_decode.h"

namespace {

using icvhost::DecodeFault;
using icvhost::DecodeResult;
using icvhost::DecodeStop;
using icvhost::Kernel;
using icvhost::UnicodeForm;
using icvtest::Bytes;

constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 64;

struct FormName {
    UnicodeForm form;
    const char *name;  // as glibc iconv knows it
};
constexpr FormName forms[] = {{UnicodeForm::utf8, "UTF-8"},
                              {UnicodeForm::utf16le, "UTF-16LE"},
                              {UnicodeForm::utf16be, "UTF-16BE"},
                              {UnicodeForm::utf32le, "UTF-32LE"},
                              {UnicodeForm::utf32be, "UTF-32BE"}};

struct Decoded {
    DecodeResult r{};
    Bytes out;
    bool guards_intact = true;
    bool operator==(const Decoded &o) const {
        return r.read == o.r.read && r.written == o.r.written && out == o.out &&
               guards_intact == o.guards_intact;
    }
};

// One call through kernel k with `room` bytes of output followed by guard bytes; the input in
// a buffer of its own exact size, so that AddressSanitizer sees any read past it.
Decoded decode(Kernel k, UnicodeForm form, const uint8_t *in, size_t len, size_t room) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[len + 1]);
    std::copy(in, in + len, exact.get());
    Bytes buffer(room + guard_bytes, guard);
    Decoded d;
    d.r = icvhost::decode_to_utf32be_with(k, form, exact.get(), len, buffer.data(), room);
    d.out.assign(buffer.begin(), buffer.begin() + static_cast<long>(d.r.written));
    for (size_t i = room; i < buffer.size(); ++i)
        d.guards_intact = d.guards_intact && buffer[i] == guard;
    return d;
}

Bytes be32(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
    return b;
}

// Every scalar value, in order, in one call, in every form: UTF-32BE of the same values.
TEST(UnicodeDecode, EveryScalarValueAsIconvEncodesIt) {
    Bytes want;
    want.reserve(4 * 0x110000);
    for (uint32_t c = 0; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF)
            for (int s = 24; s >= 0; s -= 8)
                want.push_back(static_cast<uint8_t>(c >> s));
    for (const FormName &f : forms) {
        const icvtest::IconvResult in = icvtest::iconv_convert("UTF-32BE", f.name, want);
        ASSERT_TRUE(in.ok) << f.name;
        for (Kernel k : icvtest::runnable_kernels()) {
            SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + " " + f.name);
            const Decoded got = decode(k, f.form, in.out.data(), in.out.size(), want.size());
            EXPECT_EQ(got.r.read, in.out.size());
            EXPECT_TRUE(got.out == want);
            EXPECT_TRUE(got.guards_intact);
        }
    }
}

struct Case {
    const char *name;
    UnicodeForm form;
    Bytes in;
    size_t read;          // where the decoding stops (the characters before it are decoded)
    DecodeFault at_stop;  // what decode_fault says there (when read < in.size())
};

// 61 bytes of ASCII, then what a vector block's last bytes hold.
Bytes after_61(const Bytes &tail) {
    Bytes b = tail;
    b.insert(b.begin(), 61, 'a');
    return b;
}

const Case cases[] = {
    {"a broken sequence across a 64-byte block's end", UnicodeForm::utf8,
     after_61({0xE3, 0xE3, 0x81, 0x82, 'b', 'b', 'b', 'b', 'b', 'b', 'b', 'b'}), 61,
     {1, DecodeStop::illegal}},
    {"a sequence across a 64-byte block's end", UnicodeForm::utf8,
     after_61({'a', 0xE3, 0x81, 0x82, 'b', 'b', 'b', 'b', 'b', 'b', 'b', 'b'}), 73, {}},
    {"ASCII and kana", UnicodeForm::utf8, {'a', 0xE3, 0x81, 0x82}, 4, {}},
    {"overlong two-byte form: C0 and C1 begin nothing", UnicodeForm::utf8, {'a', 0xC0, 0xAF}, 1,
     {1, DecodeStop::illegal}},
    {"overlong three-byte form: E0 then 80 is a subpart of one", UnicodeForm::utf8,
     {0xE0, 0x80, 0x80}, 0, {1, DecodeStop::illegal}},
    {"encoded surrogate: ED then A0", UnicodeForm::utf8, {0xED, 0xA0, 0x80}, 0,
     {1, DecodeStop::illegal}},
    {"ED 9F BF is U+D7FF", UnicodeForm::utf8, {0xED, 0x9F, 0xBF}, 3, {}},
    {"past U+10FFFF: F4 90", UnicodeForm::utf8, {0xF4, 0x90, 0x80, 0x80}, 0,
     {1, DecodeStop::illegal}},
    {"F5 begins nothing", UnicodeForm::utf8, {0xF5, 0x80}, 0, {1, DecodeStop::illegal}},
    {"a lone continuation byte", UnicodeForm::utf8, {'x', 0x80, 'y'}, 1, {1, DecodeStop::illegal}},
    {"a sequence broken by ASCII: its two good bytes are one subpart", UnicodeForm::utf8,
     {0xE6, 0x97, 'A'}, 0, {2, DecodeStop::illegal}},
    {"four-byte sequence broken after three", UnicodeForm::utf8, {0xF0, 0x9F, 0x98, 'A'}, 0,
     {3, DecodeStop::illegal}},
    {"a sequence cut by the end", UnicodeForm::utf8, {'a', 0xE6, 0x97}, 1, {2, DecodeStop::cut}},
    {"a four-byte character", UnicodeForm::utf8, {0xF0, 0x9F, 0x98, 0x80}, 4, {}},
    {"UTF-16 pair", UnicodeForm::utf16le, {0x3D, 0xD8, 0x00, 0xDE}, 4, {}},
    {"UTF-16 lone low surrogate", UnicodeForm::utf16le, {'a', 0, 0x00, 0xDC, 'b', 0}, 2,
     {2, DecodeStop::illegal}},
    {"UTF-16 high surrogate before a non-surrogate", UnicodeForm::utf16be,
     {0xD8, 0x3D, 0x00, 0x41}, 0, {2, DecodeStop::illegal}},
    {"UTF-16 high surrogate cut by the end", UnicodeForm::utf16be, {0, 'a', 0xD8, 0x3D}, 2,
     {2, DecodeStop::cut}},
    {"UTF-16 odd byte at the end", UnicodeForm::utf16le, {'a', 0, 'b'}, 2, {1, DecodeStop::cut}},
    {"UTF-32 surrogate", UnicodeForm::utf32be, be32({0x41, 0xDFFF}), 4, {4, DecodeStop::illegal}},
    {"UTF-32 past U+10FFFF", UnicodeForm::utf32le, {0, 0, 0x11, 0}, 0, {4, DecodeStop::illegal}},
    {"UTF-32 unit cut by the end", UnicodeForm::utf32le, {'a', 0, 0, 0, 'b', 0}, 4,
     {2, DecodeStop::cut}},
};

TEST(UnicodeDecode, StopsAndBadSubparts) {
    for (Kernel k : icvtest::runnable_kernels()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + ": " + c.name);
            const Decoded got = decode(k, c.form, c.in.data(), c.in.size(), 4 * c.in.size() + 4);
            EXPECT_EQ(got.r.read, c.read);
            EXPECT_TRUE(got.guards_intact);
            if (c.read < c.in.size()) {
                const DecodeFault f =
                    icvhost::decode_fault(c.form, c.in.data() + c.read, c.in.size() - c.read);
                EXPECT_EQ(f.length, c.at_stop.length);
                EXPECT_EQ(f.stop, c.at_stop.stop);
            }
        }
    }
}

// Room for whole characters only: the decoding stops before one that does not fit.
TEST(UnicodeDecode, RoomStopsBeforeTheCharacterThatDoesNotFit) {
    const Bytes in = {'a', 0xE3, 0x81, 0x82, 'b'};
    for (Kernel k : icvtest::runnable_kernels()) {
        const Decoded got = decode(k, UnicodeForm::utf8, in.data(), in.size(), 7);
        EXPECT_EQ(got.r.read, 1u);
        EXPECT_EQ(got.r.written, 4u);
        EXPECT_TRUE(got.guards_intact);
    }
}

// Random text in every form: runs of ASCII, kana and kanji, other BMP and supplementary
// characters, and (when `faults`) bytes planted that break it.
Bytes random_text(std::mt19937 &rng, const FormName &f, size_t chars, bool faults) {
    Bytes utf32;
    std::uniform_int_distribution<int> kind(0, 9), run(1, 60);
    size_t n = 0;
    while (n < chars) {
        const int k = kind(rng), len = run(rng);
        for (int i = 0; i < len; ++i, ++n) {
            uint32_t c = k < 3   ? rng() % 0x80
                         : k < 4 ? 0x80 + rng() % 0x780
                         : k < 6 ? 0x3041 + rng() % 0xB0
                         : k < 9 ? 0x4E00 + rng() % 0x5200
                                 : 0x10000 + rng() % 0x100000;
            for (int s = 24; s >= 0; s -= 8)
                utf32.push_back(static_cast<uint8_t>(c >> s));
        }
    }
    Bytes text = icvtest::iconv_convert("UTF-32BE", f.name, utf32).out;
    if (faults)
        for (int i = 0; i < 6 && !text.empty(); ++i)
            text[rng() % text.size()] = static_cast<uint8_t>(rng() % 2 ? 0xED : rng());
    return text;
}

TEST(UnicodeDecode, EveryKernelAgreesWithTheScalarForm) {
    std::mt19937 rng(21);
    for (const FormName &f : forms) {
        for (int round = 0; round < 24; ++round) {
            const Bytes text = random_text(rng, f, 200 + rng() % 400, round % 2 == 1);
            for (size_t len = text.size() - 130; len <= text.size(); ++len) {
                const size_t rooms[] = {4 * len, 4 * (len / 3), 4 * (len / 3) + 3, 97};
                for (size_t room : rooms) {
                    const Decoded want = decode(Kernel::scalar, f.form, text.data(), len, room);
                    for (Kernel k : icvtest::runnable_kernels()) {
                        const Decoded got = decode(k, f.form, text.data(), len, room);
                        ASSERT_TRUE(got == want) << icvhost::kernel_name(k) << " " << f.name
                                                 << " length " << len << " room " << room;
                    }
                }
            }
        }
    }
}

// UTF-8 mixing ASCII with kana and kanji in runs of a few bytes, as manual pages do, so that
// sequences fall at every place of a vector window and across its end; with sequences the
// mixed windows leave to the scalar form (led by E0 or ED, two and four bytes) and with the
// faults a window must not take: a stray or missing continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF, a cut sequence. Every kernel against the scalar form at
// every length and from every start in the first 16 bytes.
TEST(UnicodeDecode, MixedAsciiAndKanaAtEveryPlaceOfAWindow) {
    const Bytes pieces[] = {{'a'}, {'<', '/'}, {' ', 'x', '.'}, {0xE3, 0x81, 0x82}, {0xE6, 0xBC, 0xA2},
                            {0xEF, 0xBC, 0x81}, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, {0xEE, 0x80, 0x80}};
    const Bytes others[] = {{0xE0, 0xA0, 0x80}, {0xED, 0x9F, 0xBF}, {0xC3, 0xA9}, {0xF0, 0x9F, 0x98, 0x80}};
    const Bytes faults[] = {{0x80}, {0xE3, 0x81}, {0xE3, 0x41, 0x82}, {0xE0, 0x9F, 0xBF}, {0xED, 0xA0, 0x80},
                            {0xF4, 0x90, 0x80, 0x80}, {0xC0, 0xAF}, {0xFF}, {0xE3}};
    std::mt19937 rng(2121);
    for (int round = 0; round < 60; ++round) {
        Bytes text;
        while (text.size() < 160) {
            const unsigned pick = rng() % 40;
            const Bytes &p = pick < 36 ? pieces[pick % std::size(pieces)]
                             : pick < 39 || round % 3 != 0 ? others[rng() % std::size(others)]
                                                          : faults[rng() % std::size(faults)];
            text.insert(text.end(), p.begin(), p.end());
        }
        for (size_t start = 0; start < 16; ++start) {
            for (size_t len = start; len <= text.size(); ++len) {
                const size_t n = len - start;
                const size_t rooms[] = {4 * n, 4 * (n / 2) + 1};
                for (size_t room : rooms) {
                    const Decoded want = decode(Kernel::scalar, UnicodeForm::utf8, text.data() + start, n, room);
                    for (Kernel k : icvtest::runnable_kernels())
                        ASSERT_TRUE(decode(k, UnicodeForm::utf8, text.data() + start, n, room) == want)
                            << icvhost::kernel_name(k) << " round " << round << " start " << start << " length "
                            << n << " room " << room;
                }
            }
        }
    }
}

// The seed text, Japanese prose in UTF-8, at every length near a block's edges.
TEST(UnicodeDecode, SeedTextThroughEveryKernel) {
    const Bytes seed = icvtest::seed_text_utf8();
    ASSERT_GT(seed.size(), 1000u);
    for (size_t len = 0; len < 600; ++len) {
        const Decoded want = decode(Kernel::scalar, UnicodeForm::utf8, seed.data(), len, 4 * len);
        for (Kernel k : icvtest::runnable_kernels())
            ASSERT_TRUE(decode(k, UnicodeForm::utf8, seed.data(), len, 4 * len) == want)
                << icvhost::kernel_name(k) << " length " << len;
    }
}

// A byte-order mark is recognised in its own form only.
TEST(UnicodeDecode, ByteOrderMarks) {
    const Bytes utf8 = {0xEF, 0xBB, 0xBF, 'a'}, le = {0xFF, 0xFE, 0, 0};
    EXPECT_TRUE(icvhost::byte_order_mark(UnicodeForm::utf8, utf8.data(), utf8.size()));
    EXPECT_TRUE(icvhost::byte_order_mark(UnicodeForm::utf16le, le.data(), 2));
    EXPECT_TRUE(icvhost::byte_order_mark(UnicodeForm::utf32le, le.data(), 4));
    EXPECT_FALSE(icvhost::byte_order_mark(UnicodeForm::utf16be, le.data(), 2));
    EXPECT_FALSE(icvhost::byte_order_mark(UnicodeForm::utf32le, le.data(), 3));
}

}  // namespace
