// The EUC wide-character converters, both ways: every unit of the four code sets against the
// listing made from the published tables, every character back to its unit, and the
// policies at both ends.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "sibling_support.h"

using namespace sibling;

namespace {

const Converter &from_euc() {
    static Converter c(ICV_EUC_TO_UTF32_PATH);
    return c;
}
const Converter &to_euc() {
    static Converter c(ICV_UTF32_TO_EUC_PATH);
    return c;
}

struct Entry {
    uint32_t unit, value;
};

const std::vector<Entry> &listing() {
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> e;
        std::ifstream f(ICV_EUC_LISTING_PATH);
        std::string unit, value;
        while (f >> unit >> value)
            e.push_back({static_cast<uint32_t>(std::stoul(unit, nullptr, 16)),
                         static_cast<uint32_t>(std::stoul(value, nullptr, 16))});
        return e;
    }();
    return entries;
}

uint32_t be_at(const Bytes &b, size_t i) {
    return uint32_t{b[i]} << 24 | uint32_t{b[i + 1]} << 16 | uint32_t{b[i + 2]} << 8 | b[i + 3];
}
uint32_t le_at(const Bytes &b, size_t i) {
    return uint32_t{b[i]} | uint32_t{b[i + 1]} << 8 | uint32_t{b[i + 2]} << 16 |
           uint32_t{b[i + 3]} << 24;
}

constexpr uint32_t geta_unit = 0x3000112E;  // GETA MARK, code set 1 A2 AE

TEST(EucWideListing, HasEveryUnitOfTheFourSets) {
    ASSERT_NE(from_euc().lib, nullptr) << dlerror();
    ASSERT_NE(to_euc().lib, nullptr) << dlerror();
    EXPECT_EQ(listing().size(), 256u + 94 + 2 * 94 * 94);
}

// One test, every unit: each converts on its own (the units are independent, so one call
// over the whole listing gives each its own four bytes), and each U+FFFD is counted.
TEST(EucWideToUtf32, EveryUnitGivesTheListedValue) {
    std::vector<uint32_t> units;
    uint64_t empty = 0;
    for (const Entry &e : listing()) {
        units.push_back(e.unit);
        empty += e.value == 0xFFFD;
    }
    const Outcome run = convert(from_euc(), le32(units));
    ASSERT_NE(run.result, failed) << run.error;
    ASSERT_EQ(run.out.size(), 4 * units.size());
    for (size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(be_at(run.out, 4 * i), listing()[i].value) << std::hex << units[i];
    EXPECT_EQ(run.result, empty);
    // The same units one call each, so that the bulk loop and the reader are both checked.
    Session s(from_euc(), 0);
    for (const Entry &e : listing()) {
        const Bytes in = le32({e.unit});
        Outcome one;
        s.call(in.data(), 2, 16, one);  // a cut unit: incomplete, nothing moves
        ASSERT_EQ(one.result, failed);
        ASSERT_EQ(one.error, EINVAL);
        ASSERT_EQ(one.consumed, 0u);
        s.call(in.data(), 4, 16, one);
        ASSERT_EQ(one.out, be32({e.value})) << std::hex << e.unit;
    }
}

// Every value comes back to its unit; where a value stands in several cells, to the first
// of them in the order code set 0, 2, 1, 3.
TEST(Utf32ToEucWide, EveryValueComesBackToItsFirstUnit) {
    std::map<uint32_t, uint32_t> first;
    std::vector<uint32_t> values;
    for (const Entry &e : listing())
        if (e.value != 0xFFFD) {
            first.emplace(e.value, e.unit);
            values.push_back(e.value);
        }
    const Outcome run = convert(to_euc(), be32(values));
    ASSERT_NE(run.result, failed) << run.error;
    ASSERT_EQ(run.result, 0u);
    ASSERT_EQ(run.out.size(), 4 * values.size());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(le_at(run.out, 4 * i), first[values[i]]) << std::hex << values[i];
    // Forward again: the identity on every value.
    const Outcome back = convert(from_euc(), run.out);
    EXPECT_EQ(back.out, be32(values));
}

// The cells that no value is written to: the NEC symbols of row 13 that row 2 has, and the
// IBM extensions of code set 3 (with JIS X 0212's NUMERO SIGN) that row 13 has.
TEST(Utf32ToEucWide, TwentyThreeCellsAreNotWrittenBack) {
    std::map<uint32_t, std::vector<uint32_t>> cells;
    for (const Entry &e : listing())
        if (e.value != 0xFFFD)
            cells[e.value].push_back(e.unit);
    size_t later = 0;
    for (auto &[v, units] : cells) {
        later += units.size() - 1;
        if (units.size() > 1) {
            const uint32_t set = units[0] >> 28, row = ((units[0] >> 7) & 0x7F) - 0x20;
            EXPECT_TRUE(set == 3 && (row == 2 || row == 13)) << std::hex << v;
        }
    }
    EXPECT_EQ(later, 23u);
}



class FromEucWide : public testing::TestWithParam<Case> {};

TEST_P(FromEucWide, Policy) {
    expect_case(from_euc(), GetParam(), false);
}

const Bytes kanji = le32({0x30001821});  // code set 1 B0 A1, U+4E9C
const Bytes empty_cell = le32({0x30001521});  // 10-1: no character

INSTANTIATE_TEST_SUITE_P(
    Cases, FromEucWide,
    testing::Values(
        Case{"illegal_unit_fails", 0, kanji + le32({0x30003F7F}) + kanji, failed, EILSEQ,
             be32({0x4E9C}), 4},
        Case{"illegal_unit_dropped", ICV_ILLEGAL_DISCARD, kanji + le32({0x100}) + kanji, 0, 0,
             be32({0x4E9C, 0x4E9C}), 12},
        Case{"illegal_unit_as_hex", ICV_ILLEGAL_REPLACE_HEX, le32({0x100}), 0, 0,
             text_be32("IL--00IL--01IL--00IL--00"), 4},
        Case{"illegal_unit_replaced", ICV_REPLACE_INVALID, le32({0x100}), 4, 0,
             be32({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}), 4},
        Case{"cut_unit_fails", 0, kanji + Bytes{0x41, 0}, failed, EINVAL, be32({0x4E9C}), 4},
        Case{"cut_unit_replaced", ICV_REPLACE_INVALID, kanji + Bytes{0x41, 0}, 1, 0,
             be32({0x4E9C, 0xFFFD}), 6},
        Case{"empty_cell_written_and_counted", 0, empty_cell + kanji, 1, 0,
             be32({0xFFFD, 0x4E9C}), 8},
        Case{"empty_cell_dropped", ICV_NON_IDENTICAL_DISCARD, empty_cell, 1, 0, Bytes{}, 4},
        Case{"empty_cell_as_hex", ICV_NON_IDENTICAL_REPLACE_HEX, empty_cell, 1, 0,
             text_be32("NI--21NI--15NI--00NI--30"), 4},
        Case{"text_restored", ICV_ILLEGAL_RESTORE_HEX, text_le32("IL--A5x"), 0, 0,
             Bytes{0xA5} + be32({'x'}), 28},
        Case{"lower_case_text_kept", ICV_ILLEGAL_RESTORE_HEX, text_le32("IL--a5"), 0, 0,
             text_be32("IL--a5"), 24},
        Case{"set0_high_byte_is_c1", 0, le32({0x85, 0xA0}), 1, 0, be32({0x85, 0xFFFD}), 8},
        Case{"set2_past_katakana", 0, le32({0x10000021, 0x1000005F, 0x10000060}), 1, 0,
             be32({0xFF61, 0xFF9F, 0xFFFD}), 12},
        Case{"unexamined_bits", 0, le32({0x00200041, 0x80000041}), 0, 0, be32({0x41, 0x41}),
             8}),
    case_name);

class ToEucWide : public testing::TestWithParam<Case> {};

TEST_P(ToEucWide, Policy) {
    expect_case(to_euc(), GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToEucWide,
    testing::Values(
        Case{"no_cell_gets_geta", 0, be32({0x4E9C, 0x1F600, 0x41}), 1, 0,
             le32({0x30001821, geta_unit, 0x41}), 12},
        Case{"no_cell_dropped", ICV_NON_IDENTICAL_DISCARD, be32({0x20AC}), 1, 0, Bytes{}, 4},
        Case{"no_cell_as_hex", ICV_NON_IDENTICAL_REPLACE_HEX, be32({0x20AC}), 1, 0,
             text_le32("NI--00NI--00NI--20NI--AC"), 4},
        Case{"surrogate_fails", 0, be32({0x41, 0xD800}), failed, EILSEQ, le32({0x41}), 4},
        Case{"past_unicode_as_hex", ICV_ILLEGAL_REPLACE_HEX, be32({0x110000}), 0, 0,
             text_le32("IL--00IL--11IL--00IL--00"), 4},
        Case{"past_unicode_replaced", ICV_REPLACE_INVALID, be32({0x110000}), 4, 0,
             le32({geta_unit, geta_unit, geta_unit, geta_unit}), 4},
        Case{"cut_unit_fails", 0, be32({0x41}) + Bytes{0, 0}, failed, EINVAL, le32({0x41}), 4},
        Case{"cut_unit_replaced", ICV_REPLACE_INVALID, Bytes{0, 0, 0}, 1, 0, le32({geta_unit}),
             3},
        Case{"text_restored", ICV_NON_IDENTICAL_RESTORE_HEX, text_be32("NI--FF"), 0, 0,
             Bytes{0xFF}, 24},
        Case{"katakana_and_both_jis_sets", 0, be32({0xFF71, 0x3000, 0x4E02, 0xE3AC}), 0, 0,
             le32({0x10000031, 0x300010A1, 0x20001821, 0x20003AA1}), 16}),
    case_name);

// Every output room: a conversion that runs out resumes where it stopped, and nothing is
// stored past the room.
void expect_every_room_resumes(const Converter &conv, const Bytes &in, int flags) {
    const Outcome whole = convert(conv, in, flags, false);
    for (size_t room = 0; room <= whole.out.size(); ++room) {
        Session s(conv, flags);
        Outcome run;
        s.call(in.data(), in.size(), room, run);
        ASSERT_TRUE(run.intact) << room;
        if (run.result == failed) {
            ASSERT_EQ(run.error, E2BIG);
            s.call(in.data() + run.consumed, in.size() - run.consumed, 4096, run);
        }
        EXPECT_EQ(hex(run.out), hex(whole.out)) << room;
        EXPECT_TRUE(run.intact);
    }
}

TEST(EucWide, EveryOutputRoomResumes) {
    const int flags = ICV_NON_IDENTICAL_REPLACE_HEX | ICV_ILLEGAL_REPLACE_HEX;
    expect_every_room_resumes(
        to_euc(), be32({0x41, 0x4E9C, 0x20AC, 0xFF71, 0x4E02, 0x110000, 0x42}), flags);
    expect_every_room_resumes(
        from_euc(), le32({0x41, 0x30001821, 0x30001521, 0x10000031, 0x100, 0x20001822}), flags);
}

TEST(EucWide, OneShotStopsAtNul) {
    for (const Converter *c : {&from_euc(), &to_euc()}) {
        Bytes in = c == &from_euc() ? le32({0x41, 0, 0x42}) : be32({0x41, 0, 0x42});
        char out[64];
        size_t inlen = in.size(), outlen = sizeof out;
        EXPECT_EQ(c->iconvstr(reinterpret_cast<char *>(in.data()), &inlen, out, &outlen, 0), 0u);
        EXPECT_EQ(inlen, 8u);
        EXPECT_EQ(outlen, sizeof out - 4);
    }
}

}  // namespace
