// The PCK and EUC wide-character readers called directly, as a sibling converter calls them,
// and their reverse mappings.
#include <gtest/gtest.h>

#include <memory>

#include "support.h"

using namespace icvtest;

namespace {

using Reader = ssize_t (*)(uint16_t *, char **, size_t *, char **, size_t *, icv_state *);

// What one call did, seen from the caller: the result and errno, the code if one was stored, and
// how far each side moved.
struct Read {
    ssize_t result;
    int error;
    uint16_t code;
    size_t in_moved, out_moved, inleft, outleft;
    Bytes out;
};

// One reader call on `in` with `room` bytes of output.
Read read_one(Reader reader, int flags, const Bytes &in, size_t room = 64) {
    Handle h(flags);
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
    Read r{};
    r.inleft = in.size();
    // A marker that no row expects as a code, so a test can tell that the reader left the code
    // unwritten.
    r.code = 0xBEEF;
    const Output o = guarded_output(room, [&](char **op, size_t *ol) {
        return reader(&r.code, &ip, &r.inleft, op, ol, h.cd);
    });
    EXPECT_TRUE(o.intact);
    r.result = o.result;
    r.error = o.error;
    r.in_moved = static_cast<size_t>(ip - reinterpret_cast<const char *>(in.data()));
    // The position and the count of input left must move together, also when the call fails.
    EXPECT_EQ(r.in_moved, in.size() - r.inleft);
    r.out = o.out;
    r.out_moved = o.out.size();
    // Worked out from the room and the committed bytes, not taken from the count the reader
    // updated.
    r.outleft = room - r.out_moved;
    return r;
}

TEST(PckReader, UnitValuesAndCodes) {
    struct Row {
        uint32_t unit;
        int code;  // -1: illegal
    };
    // Each lead byte spans 0x100 units. For leads 0x81 to 0x9F the unit is 0x100 + (lead - 0x81) *
    // 0x100 + (trail - 0x40), so 0x9FFC is 0x1F00 + 0xBC = 0x1FBC. Leads from 0xE0 go on at
    // 0x1FBD, which puts the last code, 0xFCFC, at 0x1FBD + 0x1C00 + 0xBC = 0x3C79. 0x13F falls on
    // trail 0x7F, which does not exist.
    const Row rows[] = {
        {0x41, 0x41},     {0x00, 0x00},     {0x7F, 0x7F},     {0xA1, 0xA1},
        {0xDF, 0xDF},     {0x100, 0x8140},  {0x1FBC, 0x9FFC}, {0x1FBD, 0xE040},
        {0x3C79, 0xFCFC}, {0x3C7A, -1},     {0x13F, -1},      {0x1BD, -1},
        {0x1FF, -1},      {0x200, 0x8240},  {0x80, -1},       {0xA0, -1},
        {0xE0, -1},       {0xFF, -1},       {0x10041, -1},    {0x7FFFFFFF, -1},
        {0x80000041, -1}, {0xFFFFFFFF, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.unit);
        // The second unit is there to show that one call takes four bytes and no more, though
        // further input is waiting.
        const Read r = read_one(__read_pckwchar, 0, units({row.unit, 0x41}));
        if (row.code < 0) {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.error, EILSEQ);
            // A refused unit stays in the input, and the code keeps its marker, so the caller can
            // decide how to go on.
            EXPECT_EQ(r.in_moved, 0u);
            EXPECT_EQ(r.code, 0xBEEF);
        } else {
            EXPECT_EQ(r.result, 4);
            EXPECT_EQ(r.code, row.code);
            EXPECT_EQ(r.in_moved, 4u);
            EXPECT_EQ(r.out_moved, 0u);
        }
    }
}

// These units lie between the last trail of lead 0x81 and the first of 0x82. 0x1BD would come to
// 0x81FD, and 0x1C2 would spill over to 0x8202; neither has a trail byte from 0x40 to 0xFC.
TEST(PckReader, EveryValueFrom0x1BDTo0x1FFIsIllegal) {
    for (uint32_t unit = 0x1BD; unit <= 0x1FF; ++unit)
        EXPECT_EQ(read_one(__read_pckwchar, 0, units({unit})).result, -1) << unit;
}

// A result of 0 means that input was dealt with but no character was produced, so the caller must
// not use the code. As errno stays at EILSEQ on this successful path, only the result tells
// success from failure.
TEST(PckReader, IllegalUnitUnderDiscardIsConsumedWithEilseqSet) {
    const Read r = read_one(__read_pckwchar, ICV_ILLEGAL_DISCARD, units({0x80, 0x41}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.in_moved, 4u);
    EXPECT_EQ(r.out_moved, 0u);
    EXPECT_EQ(r.error, EILSEQ);
    EXPECT_EQ(r.code, 0xBEEF);
}

TEST(PckReader, IncompleteInput) {
    // Lengths short of the four bytes a unit takes.
    for (size_t len : {1u, 2u, 3u}) {
        const Bytes in(len, 0x41);
        Read r = read_one(__read_pckwchar, 0, in);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_EQ(r.in_moved, 0u);

        // The whole remainder is consumed for a single replacement, not one for each byte left.
        r = read_one(__read_pckwchar, ICV_REPLACE_INVALID, in);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.inleft, 0u);
        EXPECT_EQ(r.in_moved, len);
        EXPECT_EQ(hex(r.out), hex(be32({0xFFFD})));

        // The replacement needs four bytes. When it does not fit, the input must not move, or a
        // retry with more room would lose the remainder.
        r = read_one(__read_pckwchar, ICV_REPLACE_INVALID, in, 3);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, E2BIG);
        EXPECT_EQ(r.in_moved, 0u);
    }
}

// No byte left is incomplete input too, for both readers: EINVAL, or one replacement. Where
// the replacement's text would name the byte before the input position (its hexadecimal
// form as U+FFFD), nothing before the input is read: the input here starts a heap block, so
// AddressSanitizer would see such a read. The replacement is then counted and writes nothing.
TEST(Readers, NoInputLeftIsIncompleteInput) {
    struct Row {
        const char *name;
        int flags;
        uint32_t replacement;
        ssize_t result;
        int error;
        Bytes out;
        uint64_t counted;
    };
    const Row rows[] = {
        {"refused", 0, 0xFFFD, -1, EINVAL, {}, 0},
        {"replaced", ICV_REPLACE_INVALID, 0xFFFD, 0, 0, be32({0xFFFD}), 1},
        {"another replacement", ICV_REPLACE_INVALID, 0x3F, 0, 0, be32({0x3F}), 0},
        {"replacement as hex text names no byte",
         ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX, 0xFFFD, 0, 0, {}, 1},
        {"hex text bit, another replacement",
         ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX, 0x3F, 0, 0, be32({0x3F}), 0},
        {"replacement discarded as non-identical",
         ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_DISCARD, 0xFFFD, 0, 0, {}, 1},
    };
    for (Reader reader : {Reader{__read_pckwchar}, Reader{__read_eucwchar}}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            Handle h(row.flags);
            h.cd->replacement = row.replacement;
            const std::unique_ptr<char[]> block(new char[1]);
            char *ip = block.get();
            size_t il = 0;
            uint16_t code = 0xBEEF;
            // Eight bytes have room for two replacements, so a second one written by mistake would
            // show in the output.
            const Output o = guarded_output(8, [&](char **op, size_t *ol) {
                return reader(&code, &ip, &il, op, ol, h.cd);
            });
            EXPECT_EQ(o.result, row.result);
            // errno is compared on failure only, because a successful call may leave a value in
            // it, as the discard test above shows.
            if (row.result == -1) {
                EXPECT_EQ(o.error, row.error);
            }
            EXPECT_EQ(hex(o.out), hex(row.out));
            EXPECT_TRUE(o.intact);
            EXPECT_EQ(ip, block.get());
            EXPECT_EQ(il, 0u);
            EXPECT_EQ(code, 0xBEEF);
            EXPECT_EQ(h.cd->nonid_count, row.counted);
        }
    }
}

TEST(PckReader, RestorationNeedsTheWholeTextPresent) {
    // 0x49 followed by 16 more bytes is a plain "I"; with 20 the recogniser is consulted.
    Read r = read_one(__read_pckwchar, ICV_ILLEGAL_RESTORE_HEX, wide_text("IL--4"));
    EXPECT_EQ(r.result, 4);
    EXPECT_EQ(r.code, 0x49);

    // The non-identical bit restores an IL text too: for wide characters either bit covers both
    // prefixes. Six units, 24 bytes, give the single byte 0x41, which leaves 63 of the 64 bytes of
    // room.
    r = read_one(__read_pckwchar, ICV_NON_IDENTICAL_RESTORE_HEX, wide_text("IL--41"));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(hex(r.out), "41 ");
    EXPECT_EQ(r.in_moved, 24u);
    EXPECT_EQ(r.outleft, 63u);

    // The recogniser is called with the position past the first unit, so on failure the reader has
    // to give that unit back as well. The text is then whole for a retry.
    r = read_one(__read_pckwchar, ICV_NON_IDENTICAL_RESTORE_HEX, wide_text("IL--41"), 0);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, E2BIG);
    EXPECT_EQ(r.in_moved, 0u);

    // Only the whole unit 0x49 starts a text: other bits set make it illegal here anyway, and
    // a text that is not recognised leaves the "I" to be read as a character.
    r = read_one(__read_pckwchar, ICV_ILLEGAL_RESTORE_HEX, wide_text("IX--41"));
    EXPECT_EQ(r.result, 4);
    EXPECT_EQ(r.code, 0x49);
    EXPECT_EQ(r.in_moved, 4u);
}

// A first argument of 0 or 1 uses the first byte alone, cut to eight bits; the others here, even
// 0xFFFFFFFF, form a double-byte code. A lead such as 0xA0 gives -1.
TEST(PckReverse, GetPckwchar) {
    EXPECT_EQ(__get_pckwchar(0, 0xA5, 0x99), 0xA5);
    EXPECT_EQ(__get_pckwchar(1, 0x1A5, 0), 0xA5);
    EXPECT_EQ(__get_pckwchar(2, 0x81, 0x40), 0x100);
    EXPECT_EQ(__get_pckwchar(2, 0xE0, 0x40), 0x1FBD);
    EXPECT_EQ(__get_pckwchar(2, 0xA0, 0x40), -1);
    // 0x100 + 0x3F, a unit the reader refuses, so the caller must pass a trail byte that is well
    // formed.
    EXPECT_EQ(__get_pckwchar(2, 0x81, 0x7F), 0x13F);  // the trail byte is not checked
    EXPECT_EQ(__get_pckwchar(0xFFFFFFFF, 0xFC, 0xFC), 0x3C79);
}

// Over every well-formed Shift_JIS code, single bytes included, the reverse mapping gives the
// unit from which the reader gives the code back, and the reader's codes map back.
TEST(PckReverse, ExactInverseOfTheReaderOverEveryCode) {
    Handle h;
    // A plain character writes no output, so a null output position with no room is enough for the
    // reader to return 4.
    auto read = [&](int32_t unit, uint16_t *code) {
        const Bytes in = units({static_cast<uint32_t>(unit)});
        char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
        size_t il = 4, ol = 0;
        char *op = nullptr;
        return __read_pckwchar(code, &ip, &il, &op, &ol, h.cd);
    };
    int characters = 0;
    for (int b = 0; b < 0x100; ++b) {
        uint16_t code = 0;
        const bool single = b <= 0x7F || (b >= 0xA1 && b <= 0xDF);
        if (!single)
            continue;
        ASSERT_EQ(read(__get_pckwchar(0, b, 0), &code), 4);
        EXPECT_EQ(code, b);
        ++characters;
    }
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (lead >= 0xA0 && lead <= 0xDF)
            continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F)
                continue;
            uint16_t code = 0;
            const int32_t unit = __get_pckwchar(2, lead, trail);
            ASSERT_EQ(read(unit, &code), 4) << lead << " " << trail;
            ASSERT_EQ(code, lead << 8 | trail);
            ++characters;
        }
    }
    // 128 codes up to 0x7F, 63 from 0xA1 to 0xDF, and 60 lead bytes with 188 trails each. The
    // total guards against a loop that skips codes unnoticed.
    EXPECT_EQ(characters, 128 + 63 + 11280);
}

TEST(EucReader, UnitValuesByCodeSet) {
    struct Row {
        uint32_t unit;
        int code;  // -1: illegal
    };
    // Bits 28 and 29 choose the code set, and two-byte sets pack seven bits of each byte: 0xA1A1
    // is 0x21 << 7 | 0x21 = 0x10A1 under 0x30000000. Under 0x20000000 the second byte comes back
    // without its high bit, as in 0xB021. With neither bit set, 0x85 becomes 0x1085, and
    // 0x0FE00041 and 0xC0000041 still read as 0x41.
    const Row rows[] = {
        {0x41, 0x0041},       {0x85, 0x1085},       {0xFF, 0x10FF},
        {0x100, -1},          {0x300010A1, 0xA1A1}, {0x30003F7F, -1},
        {0x30003F7E, 0xFEFE}, {0x30001020, -1},     {0x30204021, -1},
        {0x10000031, 0xB1},   {0x100000A1, -1},     {0x10000020, -1},
        {0x20001821, 0xB021}, {0x20003F7E, 0xFE7E}, {0x20001800, -1},
        {0x00200041, 0x0041}, {0x80000041, 0x0041}, {0x80000085, -1},
        {0x0FE00041, 0x0041}, {0xC0000041, 0x0041}, {0x00004000, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.unit);
        const Read r = read_one(__read_eucwchar, 0, units({row.unit}));
        if (row.code < 0) {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.error, EILSEQ);
            EXPECT_EQ(r.in_moved, 0u);
        } else {
            EXPECT_EQ(r.result, 4);
            EXPECT_EQ(r.code, row.code);
        }
    }
}

TEST(EucReader, SamePoliciesAndRestorationAsThePckReader) {
    // The room of 96 bytes is exactly the four texts of the unit, so an exact fit has to succeed.
    Read r = read_one(__read_eucwchar, ICV_ILLEGAL_REPLACE_HEX, units({0x100}), 96);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(hex(r.out), hex(hex_utf32("IL--00") + hex_utf32("IL--01") + hex_utf32("IL--00") +
                              hex_utf32("IL--00")));
    r = read_one(__read_eucwchar, 0, Bytes{0x41, 0});
    EXPECT_EQ(r.error, EINVAL);
    // As in the PCK reader, the illegal bit restores an NI text.
    r = read_one(__read_eucwchar, ICV_ILLEGAL_RESTORE_HEX, wide_text("NI--A0"));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(hex(r.out), "A0 ");
    // The trigger compares the whole unit: 0x00200049 is an "I" but starts no text.
    r = read_one(__read_eucwchar, ICV_ILLEGAL_RESTORE_HEX,
                 units({0x00200049}) + wide_text("L--41"));
    EXPECT_EQ(r.result, 4);
    EXPECT_EQ(r.code, 0x49);
}

// Set 2 ignores the second byte, so 0x55 leaves no trace in 0x10000031. Any value other than 0, 1
// or 2, here -7, is handled as 3.
TEST(EucReverse, GetEucwchar) {
    EXPECT_EQ(__get_eucwchar(1, 0xA1, 0xA1), 0x300010A1);
    EXPECT_EQ(__get_eucwchar(2, 0xB1, 0x55), 0x10000031);
    EXPECT_EQ(__get_eucwchar(3, 0xB0, 0xA1), 0x20001821);
    EXPECT_EQ(__get_eucwchar(-7, 0xB0, 0xA1), 0x20001821);
    EXPECT_EQ(__get_eucwchar(0, 0x85, 0), 0x85);
    EXPECT_EQ(__get_eucwchar(0, 0x185, 0), 0x85);
}

// Over every well-formed EUC character of every code set.
TEST(EucReverse, ExactInverseOfTheReaderOverEveryCode) {
    Handle h;
    auto read = [&](int32_t unit) {
        const Bytes in = units({static_cast<uint32_t>(unit)});
        char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
        size_t il = 4, ol = 0;
        char *op = nullptr;
        uint16_t code = 0;
        // EXPECT and not ASSERT, since the fatal macros return without a value and this lambda
        // returns the code.
        EXPECT_EQ(__read_eucwchar(&code, &ip, &il, &op, &ol, h.cd), 4) << unit;
        return code;
    };
    int characters = 0;
    // Set 0 takes all 256 byte values. Those from 0x80 come back raised by 0x1000, which keeps
    // 0xA1 here apart from 0xA1 in set 2.
    for (int b = 0; b < 0x100; ++b, ++characters)
        ASSERT_EQ(read(__get_eucwchar(0, b, 0)), b < 0x80 ? b : b + 0x1000);
    for (int b = 0xA1; b <= 0xFE; ++b, ++characters)
        ASSERT_EQ(read(__get_eucwchar(2, b, 0)), b);
    for (int b1 = 0xA1; b1 <= 0xFE; ++b1)
        for (int b2 = 0xA1; b2 <= 0xFE; ++b2, characters += 2) {
            // The same two bytes go through sets 1 and 3. Clearing the high bit of the second byte
            // keeps the codes distinct: 0xB0A1 in set 1, 0xB021 in set 3.
            ASSERT_EQ(read(__get_eucwchar(1, b1, b2)), b1 << 8 | b2);
            ASSERT_EQ(read(__get_eucwchar(3, b1, b2)), b1 << 8 | (b2 & 0x7F));
        }
    EXPECT_EQ(characters, 256 + 94 + 2 * 94 * 94);
}

}  // namespace
