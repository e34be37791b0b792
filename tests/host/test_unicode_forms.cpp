// The re-encoding of UTF-32BE: every scalar value against glibc iconv in every form, the
// stopping rules as a table of cases, and each kernel against the scalar form over random and
// real text at every length and every room near the edges, with guard bytes past the room.
#include <gtest/gtest.h>

#include <memory>

#include "codec_support.h"
#include "unicode_forms.h"

namespace {

using icvhost::EncodeResult;
using icvhost::Kernel;
using icvhost::UnicodeForm;
using icvtest::Bytes;

constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 32;

struct FormName {
    UnicodeForm form;
    const char *name;  // as glibc iconv knows it
};
constexpr FormName forms[] = {{UnicodeForm::utf8, "UTF-8"},
                              {UnicodeForm::utf16le, "UTF-16LE"},
                              {UnicodeForm::utf16be, "UTF-16BE"},
                              {UnicodeForm::utf32le, "UTF-32LE"},
                              {UnicodeForm::utf32be, "UTF-32BE"}};

struct Encoded {
    EncodeResult r{};
    Bytes out;  // the bytes stored
    bool guards_intact = true;
};

// One call through kernel k with `room` bytes of output followed by guard bytes. The input is
// copied to a buffer of its own exact size, so that AddressSanitizer sees any read past it.
Encoded encode(Kernel k, UnicodeForm form, const uint8_t *in, size_t len, size_t room) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
    std::copy(in, in + len, exact.get());
    Bytes buffer(room + guard_bytes, guard);
    Encoded e;
    e.r = icvhost::encode_utf32be_with(k, form, exact.get(), len, buffer.data(), room);
    e.out.assign(buffer.begin(), buffer.begin() + static_cast<long>(e.r.written));
    for (size_t i = room; i < buffer.size(); ++i)
        e.guards_intact = e.guards_intact && buffer[i] == guard;
    return e;
}

Bytes be32(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
    return b;
}

// Every scalar value, in order, in one call: the same bytes as glibc iconv gives.
TEST(UnicodeForms, EveryScalarValueMatchesIconv) {
    std::vector<uint32_t> values;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF)
            values.push_back(c);
    Bytes in;
    in.reserve(values.size() * 4);
    for (uint32_t c : values)
        for (int s = 24; s >= 0; s -= 8)
            in.push_back(static_cast<uint8_t>(c >> s));
    for (const FormName &f : forms) {
        const icvtest::IconvResult want = icvtest::iconv_convert("UTF-32BE", f.name, in);
        ASSERT_TRUE(want.ok) << f.name;
        for (Kernel k : icvtest::runnable_kernels()) {
            SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + " " + f.name);
            const Encoded got = encode(k, f.form, in.data(), in.size(), want.out.size());
            EXPECT_EQ(got.r.read, in.size());
            EXPECT_EQ(got.r.written, want.out.size());
            EXPECT_TRUE(got.out == want.out);
            EXPECT_TRUE(got.guards_intact);
        }
    }
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char *name;
    Bytes in;
    size_t room;
    size_t read;     // and the bytes written are those of the characters read
};

const Case cases[] = {
    {"empty", {}, 8, 0},
    {"stops before a high surrogate", be32({0x41, 0xD800, 0x41}), 16, 4},
    {"stops before a low surrogate", be32({0x3042, 0xDFFF}), 16, 4},
    {"surrogate neighbours are characters", be32({0xD7FF, 0xE000}), 16, 8},
    {"stops above 10FFFF", be32({0x10FFFF, 0x110000}), 16, 4},
    {"stops before a unit with the top bit set", be32({0x41, 0x80000041}), 16, 4},
    {"stops before a unit cut short", be32({0x41, 0x42}) + Bytes{0, 0, 0}, 16, 8},
    {"a unit of one byte is cut short", Bytes{0}, 16, 0},
    {"stops when the next character does not fit", be32({0x41, 0x3042}), 3, 4},
    {"a supplementary character fits whole or not at all", be32({0x20000}), 3, 0},
};

TEST(UnicodeForms, Cases) {
    for (Kernel k : icvtest::runnable_kernels()) {
        for (const FormName &f : forms) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + " " + f.name + ": " + c.name);
                // The room of the case is for UTF-8; the other forms get what they need for
                // the same characters, so the case stops in the same place.
                const Bytes taken(c.in.begin(), c.in.begin() + static_cast<long>(c.read));
                const icvtest::IconvResult want = icvtest::iconv_convert("UTF-32BE", f.name, taken);
                ASSERT_TRUE(want.ok);
                const size_t room = f.form == UnicodeForm::utf8 ? c.room : want.out.size() + 1;
                const Encoded got = encode(k, f.form, c.in.data(), c.in.size(), room);
                EXPECT_EQ(got.r.read, c.read);
                EXPECT_TRUE(got.out == want.out);
                EXPECT_TRUE(got.guards_intact);
            }
        }
    }
}

// Random scalar values with runs of ASCII, two-, three- and four-byte characters, as
// Japanese text has them, and a few units that are no scalar value.
Bytes random_utf32(std::mt19937 &rng, size_t chars, bool faults) {
    std::vector<uint32_t> v;
    std::uniform_int_distribution<int> kind(0, 9), run(1, 40);
    while (v.size() < chars) {
        const int k = kind(rng), len = run(rng);
        for (int i = 0; i < len; ++i) {
            uint32_t c;
            if (k < 3)
                c = rng() % 0x80;
            else if (k < 4)
                c = 0x80 + rng() % 0x780;
            else if (k < 9)
                c = 0x800 + rng() % 0xF800;
            else
                c = 0x10000 + rng() % 0x100000;
            if (c >= 0xD800 && c <= 0xDFFF)
                c -= 0x1000;
            v.push_back(c);
        }
    }
    v.resize(chars);
    if (faults)
        for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i)
            v[rng() % v.size()] = rng() % 2 ? 0xD800 + rng() % 0x800 : 0x110000 + rng() % 1000;
    Bytes b;
    for (uint32_t c : v)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(c >> s));
    return b;
}

// A kernel agrees with the scalar form on `in`: at every length up to `edge` bytes and the last
// `edge` lengths, and at every room up to `edge` and the last `edge` rooms of what the whole
// takes.
void expect_same_as_scalar(Kernel k, UnicodeForm form, const Bytes &in, size_t edge) {
    auto check = [&](size_t len, size_t room) {
        const Encoded want = encode(Kernel::scalar, form, in.data(), len, room);
        const Encoded got = encode(k, form, in.data(), len, room);
        ASSERT_EQ(got.r.read, want.r.read) << "len " << len << " room " << room;
        ASSERT_EQ(got.r.written, want.r.written) << "len " << len << " room " << room;
        ASSERT_TRUE(got.out == want.out) << "len " << len << " room " << room;
        ASSERT_TRUE(got.guards_intact) << "len " << len << " room " << room;
    };
    const size_t full = in.size() * 4 / (form == UnicodeForm::utf8 ? 3 : 4) + 16;
    for (size_t n = 0; n <= in.size(); ++n)
        if (n <= edge || n + edge >= in.size())
            check(n, n * 4);
    const size_t need = encode(Kernel::scalar, form, in.data(), in.size(), full).r.written;
    for (size_t room = 0; room <= need + 1; ++room)
        if (room <= edge || room + edge >= need)
            check(in.size(), room);
}

TEST(UnicodeForms, KernelsMatchPlainOnRandomText) {
    std::mt19937 rng(12);
    for (Kernel k : icvtest::runnable_kernels()) {
        for (const FormName &f : forms) {
            SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + " " + f.name);
            for (int round = 0; round < 30; ++round)
                expect_same_as_scalar(k, f.form, random_utf32(rng, 200 + rng() % 400, round % 2),
                                     260);
        }
    }
}

TEST(UnicodeForms, KernelsMatchPlainOnJapaneseProse) {
    const icvtest::IconvResult text =
        icvtest::iconv_convert("UTF-8", "UTF-32BE", icvtest::seed_text_utf8());
    ASSERT_TRUE(text.ok && text.out.size() > 1000);
    for (Kernel k : icvtest::runnable_kernels()) {
        for (const FormName &f : forms) {
            SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + " " + f.name);
            expect_same_as_scalar(k, f.form, text.out, 300);
            // Every start character within a block, so every mix meets the block edges.
            for (size_t at = 0; at < 70 * 4; at += 4)
                expect_same_as_scalar(k, f.form, Bytes(text.out.begin() + static_cast<long>(at),
                                                      text.out.end()), 3);
        }
    }
}

TEST(UnicodeForms, DispatchMatchesIconvOnProse) {
    const icvtest::IconvResult text =
        icvtest::iconv_convert("UTF-8", "UTF-32BE", icvtest::seed_text_utf8());
    ASSERT_TRUE(text.ok);
    for (const FormName &f : forms) {
        const icvtest::IconvResult want = icvtest::iconv_convert("UTF-32BE", f.name, text.out);
        Bytes out(want.out.size());
        const EncodeResult r =
            icvhost::encode_utf32be(f.form, text.out.data(), text.out.size(), out.data(), out.size());
        EXPECT_EQ(r.read, text.out.size()) << f.name;
        EXPECT_TRUE(out == want.out) << f.name;
    }
}

}  // namespace
