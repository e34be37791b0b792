// The fused stage's AVX2 kernel for dense text (fused_dense_avx2), which takes the framed
// form's place with AVX2 and AVX-512: against the character-at-a-time form, call by call
// (bytes taken, bytes written, characters, output), in input and output buffers of exactly
// the size given, on dense text made of every kind of byte the kernel treats apart, at every
// start and length around its 32-byte blocks and its lists of eight blocks, and at every room
// near the ends. Last, the framed form's vector look-up kernels against the scalar one.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fused_sjis.h"
#include "kernels/kernels.h"
#include "pck_facts.h"
#include "support.h"

#if defined(ICV_CODECS_X86)
namespace {

using icvhost::FusedResult;
using icvhost::FusedSjis;
using icvhost::UnicodeForm;
using icvtest::Bytes;
using icvtest::operator+;

std::shared_ptr<icvhost::Module> module() {
    static std::shared_ptr<icvhost::Module> m = [] {
        std::string error;
        auto loaded = icvhost::Module::load(ICV_MODULE_DIR, "wchar_t-PCK", "UTF-32BE", error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }();
    return m;
}

constexpr UnicodeForm forms[] = {UnicodeForm::utf8, UnicodeForm::utf16le, UnicodeForm::utf16be};

const FusedSjis &stage(size_t form, bool stop_at_nul, bool cp932 = false) {
    static std::unique_ptr<FusedSjis> built[3][2][2];
    auto &s = built[form][stop_at_nul][cp932];
    if (!s)
        s = FusedSjis::build(module(), 0, forms[form], stop_at_nul, cp932);
    EXPECT_TRUE(s);
    return *s;
}

bool have_avx2() { return icvhost::kernel_supported(icvhost::Kernel::avx2); }

// One call on a copy of in[0..len-1] in a buffer of exactly len bytes, into exactly `room`
// bytes: AddressSanitizer sees any read or write past either.
struct Call {
    FusedResult r{};
    Bytes out;
};
Call call(const FusedSjis &s, bool dense, const uint8_t *in, size_t len, size_t room) {
    std::unique_ptr<uint8_t[]> input(new uint8_t[len]);
    std::copy(in, in + len, input.get());
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    Call c;
    c.r = dense ? icvhost::fused_dense_avx2(s.dense_table(), input.get(), len, out.get(), room)
                : icvhost::fused_sjis_one_at_a_time(s.table(), input.get(), len, out.get(), room);
    c.out.assign(out.get(), out.get() + c.r.written);
    return c;
}

::testing::AssertionResult same(const Call &got, const Call &want) {
    if (got.r.read != want.r.read || got.r.written != want.r.written ||
        got.r.chars != want.r.chars || got.out != want.out)
        return ::testing::AssertionFailure()
               << "read " << got.r.read << "/" << want.r.read << " written " << got.r.written
               << "/" << want.r.written << " chars " << got.r.chars << "/" << want.r.chars;
    return ::testing::AssertionSuccess();
}

// Dense Shift_JIS: double-byte characters with trail bytes of both halves (0x40-0x7E and
// 0x80-0xFC) from every row, the user-defined rows (F0-F9) and the IBM extension rows
// (FA-FC), half-width katakana, short ASCII runs, and now and then (when `stops`) a byte or
// pair the kernel must stop at or leave to the table: 0x80, 0xA0, 0xFD-0xFF alone, NUL, a lead
// byte before 0x7F, before a byte below 0x40, before 0xFD-0xFF (0x9FFD and 0xFCFF lie just
// past their ranges' last units), and codes the table does not answer.
Bytes dense_text(std::mt19937 &rng, size_t size, bool stops) {
    static const uint8_t leads[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x87, 0x88, 0x89, 0x93, 0x98,
                                    0x99, 0x9F, 0xE0, 0xEA, 0xEB, 0xED, 0xEE, 0xEF, 0xF0, 0xF5,
                                    0xF9, 0xFA, 0xFB, 0xFC};
    static const Bytes odd[] = {{0x80}, {0xA0}, {0xFD}, {0xFE}, {0xFF}, {0x00}, {0x81, 0x7F},
                                {0x88, 0x3F}, {0xE0, 0x0A}, {0x81, 0xFD}, {0x9F, 0xFD},
                                {0x9F, 0xFF}, {0xFC, 0xFD}, {0xFC, 0xFF}, {0x85, 0x40},
                                {0xEB, 0x40}, {0x81, 0xAD}, {0xFC, 0xFC}};
    Bytes t;
    while (t.size() < size) {
        const unsigned kind = rng() % 64;
        if (kind < 40) {
            const uint8_t lead = leads[rng() % std::size(leads)];
            unsigned trail = 0x40 + rng() % (0xFD - 0x40);
            if (trail == 0x7F)
                trail = 0x80;
            t.push_back(lead);
            t.push_back(static_cast<uint8_t>(trail));
        } else if (kind < 48) {
            t.push_back(static_cast<uint8_t>(0xA1 + rng() % (0xE0 - 0xA1)));
        } else if (kind < 60 || !stops) {
            for (unsigned n = 1 + rng() % 3; n > 0; --n)
                t.push_back(static_cast<uint8_t>(0x20 + rng() % 0x5F));
        } else {
            const Bytes &s = odd[rng() % std::size(odd)];
            t.insert(t.end(), s.begin(), s.end());
        }
    }
    t.resize(size);
    return t;
}

// The converted prefix of the one-at-a-time form, grown by each stop skipped: text that runs
// through many blocks before it stops.
Bytes convertible(const FusedSjis &s, const Bytes &text) {
    Bytes kept;
    size_t i = 0;
    while (i < text.size()) {
        const Call c = call(s, false, text.data() + i, text.size() - i, 4 * (text.size() - i) + 4);
        kept.insert(kept.end(), text.begin() + static_cast<long>(i),
                    text.begin() + static_cast<long>(i + c.r.read));
        i += c.r.read + 1;
    }
    return kept;
}

TEST(FusedDense, MatchesTheOneAtATimeFormAtEveryStartAndLength) {
    if (!have_avx2())
        GTEST_SKIP() << "no AVX2 here";
    std::mt19937 rng(2023);
    for (size_t form = 0; form < 3; ++form) {
        for (bool nul : {false, true}) {
            const FusedSjis &s = stage(form, nul);
            const Bytes clean = convertible(s, dense_text(rng, 700, false));
            const Bytes stopping = dense_text(rng, 700, true);
            for (const Bytes *text : {&clean, &stopping}) {
                for (size_t start = 0; start < 70; ++start) {
                    const size_t most = std::min<size_t>(text->size() - start, 300);
                    for (size_t len = 0; len <= most; len += len < 100 ? 1 : 7) {
                        const uint8_t *p = text->data() + start;
                        const size_t room = 3 * len + 4;
                        ASSERT_TRUE(same(call(s, true, p, len, room), call(s, false, p, len, room)))
                            << "form " << form << " nul " << nul << " start " << start << " len " << len;
                    }
                }
            }
        }
    }
}

TEST(FusedDense, MatchesTheOneAtATimeFormAtEveryRoom) {
    if (!have_avx2())
        GTEST_SKIP() << "no AVX2 here";
    std::mt19937 rng(7);
    for (size_t form = 0; form < 3; ++form) {
        const FusedSjis &s = stage(form, false);
        // Longer than a list of eight blocks, with ASCII blocks among the dense ones.
        Bytes text = convertible(s, dense_text(rng, 600, false));
        text.insert(text.begin() + 300, 100, 'a');
        text.insert(text.end(), 70, 'z');
        // Blocks of half-width katakana alone, three bytes each in UTF-8: the most a block
        // writes.
        for (int k = 0; k < 100; ++k)
            text.push_back(static_cast<uint8_t>(0xA1 + k % 63));
        text = text + convertible(s, dense_text(rng, 300, false));
        const Call whole = call(s, false, text.data(), text.size(), 4 * text.size());
        ASSERT_EQ(whole.r.read, text.size());
        for (size_t room = 0; room <= whole.r.written + 8; ++room) {
            if (room > 200 && room + 200 < whole.r.written && room % 13 != 0)
                continue;
            ASSERT_TRUE(same(call(s, true, text.data(), text.size(), room),
                             call(s, false, text.data(), text.size(), room)))
                << "form " << form << " room " << room;
        }
    }
}

// A lead byte in every place of the blocks and of the input: at a block's last byte (its
// trail the next block's first), the input's last byte, and before each kind of byte that is
// no trail byte.
TEST(FusedDense, LeadBytesAtBlockAndInputEnds) {
    if (!have_avx2())
        GTEST_SKIP() << "no AVX2 here";
    const Bytes afters[] = {{0x9F}, {0x40}, {0x7E}, {0x7F}, {0xFC}, {0xFD}, {0xFF}, {0x3F}, {0x00}};
    for (size_t form = 0; form < 3; ++form) {
        for (bool nul : {false, true}) {
            const FusedSjis &s = stage(form, nul);
            for (size_t ascii = 0; ascii < 36; ++ascii) {
                for (const uint8_t lead : {0x88, 0x9F, 0xE0, 0xFC}) {
                    for (const Bytes &after : afters) {
                        Bytes text(ascii, 'x');
                        // Dense before and after, so that the blocks take the place.
                        for (int k = 0; k < 20; ++k)
                            text = text + Bytes{0x82, 0xA0, 0xB1};
                        text.push_back(lead);
                        text = text + after;
                        for (int k = 0; k < 20; ++k)
                            text = text + Bytes{0x93, 0xFA, 'q'};
                        for (size_t len = text.size() - 40; len <= text.size(); ++len) {
                            const size_t room = 3 * len + 4;
                            ASSERT_TRUE(same(call(s, true, text.data(), len, room),
                                             call(s, false, text.data(), len, room)))
                                << "form " << form << " ascii " << ascii << " lead " << int(lead)
                                << " after " << int(after[0]) << " len " << len;
                        }
                    }
                }
            }
        }
    }
}

// Read as code page 932, the ten cells convert to its own characters in the dense blocks too.
TEST(FusedDense, CodePage932CellsInDenseBlocks) {
    if (!have_avx2())
        GTEST_SKIP() << "no AVX2 here";
    std::mt19937 rng(932);
    const Bytes cells[] = {{0x81, 0x5F}, {0x81, 0x60}, {0x81, 0x61}, {0x81, 0x7C}, {0x81, 0x91},
                           {0x81, 0x92}, {0x81, 0xCA}, {0xFA, 0x55}, {0xEE, 0xF9}, {0x81, 0x50}};
    for (size_t form = 0; form < 3; ++form) {
        const FusedSjis &s = stage(form, false, true);
        Bytes text;
        for (int k = 0; k < 200; ++k) {
            const Bytes piece = dense_text(rng, 3, false);
            text = text + piece + cells[rng() % std::size(cells)];
        }
        for (size_t start = 0; start < 40; ++start) {
            const size_t len = text.size() - start;
            ASSERT_TRUE(same(call(s, true, text.data() + start, len, 3 * len),
                             call(s, false, text.data() + start, len, 3 * len)))
                << "form " << form << " start " << start;
        }
    }
}

// A code the table does not answer after every number of characters of a list of eight
// blocks: at every place of the groups of four whose entries are stored together, as the
// last character listed, and just before the padding that fills the last group.
TEST(FusedDense, UnitNotConvertedAtEveryPlaceOfTheList) {
    if (!have_avx2())
        GTEST_SKIP() << "no AVX2 here";
    std::mt19937 rng(85);
    for (size_t form = 0; form < 3; ++form) {
        const FusedSjis &s = stage(form, false);
        const Bytes clean = convertible(s, dense_text(rng, 900, false));
        size_t at = 0;
        for (size_t chars = 0; chars < 260 && at < 700; ++chars) {
            Bytes text(clean.begin(), clean.begin() + static_cast<long>(at));
            text = text + Bytes{0x85, 0x40} + Bytes(clean.begin() + static_cast<long>(at), clean.end());
            ASSERT_EQ(call(s, false, text.data(), text.size(), 3 * text.size()).r.read, at);
            for (size_t len : {text.size(), at + 2, at + 40}) {
                const size_t room = 3 * len + 4;
                ASSERT_TRUE(same(call(s, true, text.data(), len, room), call(s, false, text.data(), len, room)))
                    << "form " << form << " chars " << chars << " len " << len;
            }
            at += icvhost::fused_lead(clean[at]) ? 2 : 1;
        }
    }
}

// Every index's entry for the dense kernel: for a single byte or a lead byte before a byte
// 0x40-0xFC, the entry of the scalar re-encoding of its unit's value, or, for a unit the
// stage does not convert, the mark that no character's entry carries; the mark for every
// other index, but the padding's, of no bytes.
TEST(FusedDense, UnitEntriesAreTheValuesOrTheMark) {
    for (size_t form = 0; form < 3; ++form) {
        for (bool nul : {false, true}) {
            const icvhost::FusedTable &t = stage(form, nul).dense_table();
            size_t characters = 0;
            for (uint32_t x = 0; x < icvhost::fused_dense_entries; ++x) {
                const uint32_t e = t.unit_entries[x];
                if (x == icvhost::fused_dense_pad) {
                    ASSERT_EQ(e, 0u);
                    continue;
                }
                uint32_t u = x;
                if (x >= 0x100) {
                    const unsigned lead = x >> 8 < 0x20 ? 0x80 | x >> 8 : 0xC0 | x >> 8;
                    ASSERT_EQ(icvhost::fused_dense_index(lead, x & 0xFF), x);
                    if ((x & 0xFF) < 0x40 || (x & 0xFF) > 0xFC) {
                        ASSERT_EQ(e, icvhost::fused_dense_none) << "index " << x;
                        continue;
                    }
                    u = pck::double_unit(lead, x & 0xFF);
                }
                const bool converted = t.units[u] != 0 || (u == 0 && !nul);
                if (!converted) {
                    ASSERT_EQ(e, icvhost::fused_dense_none) << "index " << x;
                    continue;
                }
                ++characters;
                ASSERT_EQ(e, icvhost::fused_encode(forms[form], t.units[u])) << "index " << x;
                ASSERT_EQ(e & icvhost::fused_dense_none, 0u) << "index " << x;
                ASSERT_GE(e >> 24, 1u);
                ASSERT_LE(e >> 24, 3u);
            }
            // Every unit the stage converts has its index (ASCII, katakana, and the
            // double-byte characters of the table).
            size_t units = 0;
            for (uint32_t u = 0; u < icvhost::fused_unit_entries; ++u)
                units += t.units[u] != 0 || (u == 0 && !nul);
            EXPECT_EQ(characters, units);
        }
    }
}

// The stage's framed form is this kernel with AVX2, and where AVX-512 runs too.
TEST(FusedDense, IsTheFramedFormWithAvx2AndAvx512) {
    if (!have_avx2())
        GTEST_SKIP() << "no AVX2 here";
    std::mt19937 rng(11);
    const FusedSjis &s = stage(0, false);
    const Bytes text = dense_text(rng, 5000, true);
    for (const icvhost::Kernel kernel : {icvhost::Kernel::avx2, icvhost::Kernel::avx512}) {
        if (!icvhost::kernel_supported(kernel))
            continue;
        Bytes a(3 * text.size()), b(3 * text.size());
        const FusedResult x =
            s.convert_framed_with(kernel, text.data(), text.size(), a.data(), a.size());
        const FusedResult y = icvhost::fused_dense_avx2(s.dense_table(), text.data(),
                                                        text.size(), b.data(), b.size());
        EXPECT_EQ(x.read, y.read);
        EXPECT_EQ(x.chars, y.chars);
        ASSERT_EQ(x.written, y.written);
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(x.written), b.begin()));
    }
}

// The vector kernels of the framed form's look-up (fused_units_with), which the stream no
// longer takes where AVX2 runs but the benchmarks still compare: against the scalar one, on
// the units the framing makes of dense text with and without stops, at every length and every
// room near the end, in buffers of exactly that size.
TEST(FusedDense, VectorUnitKernelsMatchTheScalarOne) {
    using icvhost::FusedUnitsResult;
    using icvhost::Kernel;
    std::mt19937 rng(17);
    for (size_t form = 0; form < 3; ++form) {
        for (bool nul : {false, true}) {
            const FusedSjis &s = stage(form, nul);
            for (const bool stops : {false, true}) {
                // The units of the text, framed past each byte the framing stops at; with
                // `stops`, some of them are units the table does not answer.
                const Bytes text = dense_text(rng, 900, stops);
                std::vector<uint32_t> units(text.size());
                size_t count = 0;
                for (size_t i = 0; i < text.size();) {
                    const icvhost::FrameResult f =
                        icvhost::frame_sjis_scalar(text.data() + i, text.size() - i,
                                                   units.data() + count, units.size() - count);
                    count += f.written;
                    i += f.read + 1;
                }
                ASSERT_GT(count, text.size() / 2);
                for (const Kernel kernel : {Kernel::avx2, Kernel::avx512}) {
                    if (!icvhost::kernel_supported(kernel))
                        continue;
                    for (size_t n = 0; n <= count; n += n < 80 ? 1 : 13) {
                        std::unique_ptr<uint32_t[]> in(new uint32_t[n]);
                        std::copy(units.begin(), units.begin() + static_cast<long>(n), in.get());
                        for (size_t room = 0; room <= 3 * n + 3;
                             room += room + 8 < 3 * n ? 7 : 1) {
                            std::unique_ptr<uint8_t[]> a(new uint8_t[room]);
                            std::unique_ptr<uint8_t[]> b(new uint8_t[room]);
                            const FusedUnitsResult x = icvhost::fused_units_with(
                                kernel, s.table(), in.get(), n, a.get(), room);
                            const FusedUnitsResult y =
                                icvhost::fused_units_scalar(s.table(), in.get(), n, b.get(), room);
                            ASSERT_EQ(x.read, y.read)
                                << "form " << form << " n " << n << " room " << room;
                            ASSERT_EQ(x.written, y.written)
                                << "form " << form << " n " << n << " room " << room;
                            ASSERT_TRUE(std::equal(a.get(), a.get() + x.written, b.get()));
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
#endif
