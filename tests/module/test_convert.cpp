// The conversion loop through _icv_iconv: classes, policies reached from the loop and the
// reader, the reset call, cursors on failure, and every output room from 0 up.
#include <gtest/gtest.h>

#include "support.h"

using namespace icvtest;

namespace {

// One row of the table. expect_conversion runs it in one call, then unit by unit, then at each
// output room, so a row states what has to hold however the input and the output are split. On
// failure `out` is what was written before the failing unit: 0x41, 0x3C7A, 0x42 expects only the
// character for 0x41 and then EILSEQ.
struct Case {
    const char *name;
    int flags;
    // `out` need not be a multiple of four bytes long, since restored hex text gives back the raw
    // byte: "IL--41" becomes the single byte 0x41.
    Bytes in, out;    // PCK units, low byte first; expected UTF-32BE
    size_t result;    // the count on success; failed: errno == error
    int error;
    bool whole_only;  // needs several units seen together
};

// Counts and hex texts go by bytes, not by units. The illegal unit 0x13F has four bytes, so
// ICV_REPLACE_INVALID gives four U+FFFD and a count of 4, while a tail cut short gives one U+FFFD
// and a count of 1 even when three bytes are left. Hex texts follow the stored order, low byte
// first: 0x80 becomes IL--80 and then IL--00 three times. For an illegal unit, discard goes before
// hex and hex before replacement.
const Case cases[] = {
    {"ascii", 0, units({0x41}), be32({0x41}), 0, 0, false},
    {"nul outside string mode", 0, units({0}), be32({0}), 0, 0, false},
    {"katakana", 0, units({0xA1, 0xB1, 0xDF}), be32({0xFF61, 0xFF71, 0xFF9F}), 0, 0, false},
    {"kanji", 0, units({0x85F}), be32({0x4E9C}), 0, 0, false},
    {"mixed", 0, units({0x41, 0x85F, 0xB1, 0x1FBD}), be32({0x41, 0x4E9C, 0xFF71, 0x6F3E}), 0,
     0, false},
    {"illegal unit", 0, units({0x80}), {}, failed, EILSEQ, false},
    {"illegal after a character", 0, units({0x41, 0x3C7A, 0x42}), be32({0x41}), failed, EILSEQ,
     false},
    {"top bit set", 0, units({0x80000041}), {}, failed, EILSEQ, false},
    {"incomplete tail", 0, units({0x41}) + Bytes{0x42, 0x00}, be32({0x41}), failed, EINVAL,
     false},
    {"incomplete tail replaced", ICV_REPLACE_INVALID, units({0x41}) + Bytes{0x42, 0, 0},
     be32({0x41, 0xFFFD}), 1, 0, false},
    {"gap written as U+FFFD", 0, units({gap_unit}), be32({0xFFFD}), 1, 0, false},
    {"gap discarded", ICV_NON_IDENTICAL_DISCARD, units({gap_unit, 0x41}), be32({0x41}), 1, 0,
     false},
    {"gap transliterated", ICV_NON_IDENTICAL_TRANSLITERATE, units({gap_unit}), {}, 1, 0, false},
    {"gap as hex text of the whole unit", ICV_NON_IDENTICAL_REPLACE_HEX, units({gap_unit}),
     hex_utf32("NI--BD") + hex_utf32("NI--2A") + hex_utf32("NI--00") + hex_utf32("NI--00"), 1,
     0, false},
    {"empty cell written as U+FFFD", 0, units({empty_cell_unit, empty_cell_unit}),
     be32({0xFFFD, 0xFFFD}), 2, 0, false},
    {"empty cell discarded", ICV_NON_IDENTICAL_DISCARD, units({empty_cell_unit}), {}, 1, 0, false},
    {"illegal IBM code", 0, units({0x41, illegal_ibm_unit}), be32({0x41}), failed, EILSEQ, false},
    {"illegal IBM code discarded", ICV_ILLEGAL_DISCARD, units({illegal_ibm_unit, 0x41}),
     be32({0x41}), 0, 0, false},
    {"illegal IBM code as hex", ICV_ILLEGAL_REPLACE_HEX, units({illegal_ibm_unit}),
     hex_utf32("IL--6A") + hex_utf32("IL--2E") + hex_utf32("IL--00") + hex_utf32("IL--00"), 0,
     0, false},
    {"illegal unit as hex", ICV_ILLEGAL_REPLACE_HEX, units({0x80}),
     hex_utf32("IL--80") + hex_utf32("IL--00") + hex_utf32("IL--00") + hex_utf32("IL--00"), 0,
     0, false},
    {"illegal unit replaced", ICV_REPLACE_INVALID, units({0x13F}),
     be32({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}), 4, 0, false},
    {"discard wins over hex and replace",
     ICV_ILLEGAL_DISCARD | ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID, units({0x80, 0x41}),
     be32({0x41}), 0, 0, false},
    {"hex wins over replace", ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID, units({0xFF}),
     hex_utf32("IL--FF") + hex_utf32("IL--00") + hex_utf32("IL--00") + hex_utf32("IL--00"), 0,
     0, false},
    {"replacement counted as non-identical hex", ICV_REPLACE_INVALID |
     ICV_NON_IDENTICAL_REPLACE_HEX, units({0x41}) + Bytes{0x9C},
     be32({0x41}) + hex_utf32("NI--9C"), 1, 0, false},
    {"restored text", ICV_NON_IDENTICAL_RESTORE_HEX, wide_text("IL--41"), Bytes{0x41}, 0, 0,
     true},
    {"restored text between characters", ICV_ILLEGAL_RESTORE_HEX, wide_text("xNI--FFy"),
     be32({'x'}) + Bytes{0xFF} + be32({'y'}), 0, 0, true},
    {"lower-case digit is no text", ICV_ILLEGAL_RESTORE_HEX, wide_text("IL--4a"),
     hex_utf32("IL--4a"), 0, 0, false},
    {"text too short to restore", ICV_ILLEGAL_RESTORE_HEX, wide_text("IL--4"),
     hex_utf32("IL--4"), 0, 0, false},
    {"text not restored without a restore bit", 0, wide_text("IL--41"), hex_utf32("IL--41"),
     0, 0, false},
};

// The result and output of the single call are checked against the row. Its errno and consumed
// length then serve as the reference for the split runs, because the table has no column for
// consumed input.
void expect_conversion(const Case &c) {
    const Conversion whole = convert_whole(c.flags, c.in);
    EXPECT_EQ(whole.result, c.result);
    // The row's error is compared only for a failing row; on success the column is a filler 0.
    if (c.result == failed) {
        EXPECT_EQ(whole.error, c.error);
    }
    EXPECT_EQ(hex(whole.out), hex(c.out));
    EXPECT_TRUE(whole.guards_intact);

    // Restored text such as "IL--41" spans six units, and a call that sees one of them cannot
    // recognise it, so those rows skip this part.
    if (!c.whole_only) {
        SCOPED_TRACE("unit by unit");
        const Conversion each = convert_units(c.flags, c.in);
        EXPECT_EQ(each.result, c.result);
        EXPECT_EQ(each.error, whole.error);
        EXPECT_EQ(hex(each.out), hex(c.out));
        EXPECT_EQ(each.consumed, whole.consumed);
    }

    // Every room from 0 up: nothing past the room is touched, an E2BIG publishes a prefix,
    // and resuming with more room gives the same output.
    for (size_t room = 0; room <= c.out.size() + 4; ++room) {
        // Going four bytes past the expected size covers rooms that end inside a character, the
        // exact fit and some spare room. For one UTF-32BE character that means rooms 0 to 8.
        SCOPED_TRACE("room " + std::to_string(room));
        Conversion first;
        const Conversion resumed = convert_resumed(c.flags, c.in, room, &first);
        EXPECT_TRUE(first.guards_intact);
        if (first.result == failed && first.error == E2BIG) {
            // This has to be an ASSERT and come first: std::equal reads as many bytes of c.out as
            // first.out holds, and would run past its end if first.out were longer.
            ASSERT_LE(first.out.size(), c.out.size());
            EXPECT_TRUE(std::equal(first.out.begin(), first.out.end(), c.out.begin()));
        }
        EXPECT_EQ(hex(resumed.out), hex(c.out));
        EXPECT_EQ(resumed.error, whole.error);
        EXPECT_EQ(resumed.consumed, whole.consumed);
        // A character sent to the non-identical handler, and a replacement character that was
        // written before a later one of the same unit ran out of room, are counted again
        // when the unit is retried.
        if ((c.flags & (ICV_NON_IDENTICAL_ANY | ICV_REPLACE_INVALID)) == 0) {
            // In the row "illegal unit replaced", a room of 8 bytes holds two of the four U+FFFD,
            // so the retry can take the count above 4. Rows with such flags therefore have only
            // their output, error and consumed length compared.
            EXPECT_EQ(resumed.result, c.result);
        }
    }
}

TEST(Convert, Cases) {
    // A failed ASSERT in expect_conversion returns from that call only, so the rows after it still
    // run.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_conversion(c);
    }
}

TEST(Convert, FailureLeavesAllFourCursorsAtTheFailingCharacter) {
    // One input fails on an illegal unit and the other on a three-byte tail, each after one good
    // unit.
    for (const Bytes &in : {units({0x41, 0x80}), units({0x41}) + Bytes{0x41, 0, 0}}) {
        Handle h;
        uint8_t out[16];
        char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
        size_t il = in.size();
        char *op = reinterpret_cast<char *>(out);
        size_t ol = sizeof out;
        EXPECT_EQ(_icv_iconv(h.cd, &ip, &il, &op, &ol), failed);
        // The good unit takes four bytes in and gives four bytes out, so both positions move by 4
        // and both lengths shrink by 4. What is left of the input is 4 bytes in the first case and
        // 3 in the second.
        EXPECT_EQ(ip, reinterpret_cast<const char *>(in.data()) + 4);
        EXPECT_EQ(il, in.size() - 4);
        EXPECT_EQ(op, reinterpret_cast<char *>(out) + 4);
        EXPECT_EQ(ol, sizeof out - 4);
    }
}

TEST(Convert, ThreeBytesOfRoomFailWithE2bigAndMoveNothing) {
    // 0x85F converts to U+4E9C, which needs four bytes, so three is the largest room that still
    // fails. A character is written whole or not at all, and its input stays unread for a retry.
    const Bytes in = units({0x85F});
    Handle h;
    uint8_t out[3];
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
    size_t il = in.size();
    char *op = reinterpret_cast<char *>(out);
    size_t ol = sizeof out;
    EXPECT_EQ(_icv_iconv(h.cd, &ip, &il, &op, &ol), failed);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(ip, reinterpret_cast<const char *>(in.data()));
    EXPECT_EQ(il, 4u);
    EXPECT_EQ(op, reinterpret_cast<char *>(out));
    EXPECT_EQ(ol, 3u);
}

TEST(Convert, ResetCallWritesNothingAndKeepsTheCount) {
    Handle h(ICV_NON_IDENTICAL_DISCARD);
    Conversion run;
    const Bytes in = units({gap_unit});
    call(h.cd, in.data(), in.size(), 64, run);
    EXPECT_EQ(run.result, 1u);

    // Each field gets a value other than the one the reset call must leave, so the checks below
    // cannot pass on a call that does nothing.
    h.cd->bom_written = 0;
    h.cd->little_endian = 1;
    h.cd->replacement = 0x3F;
    char sentinel[4] = {1, 2, 3, 4};
    char *op = sentinel;
    size_t il = 99, ol = 4;
    EXPECT_EQ(_icv_iconv(h.cd, nullptr, &il, &op, &ol), 0u);
    EXPECT_EQ(il, 99u);
    EXPECT_EQ(ol, 4u);
    EXPECT_EQ(op, sentinel);
    EXPECT_EQ(h.cd->bom_written, 1);
    EXPECT_EQ(h.cd->little_endian, 0);
    EXPECT_EQ(h.cd->replacement, 0xFFFDu);
    EXPECT_EQ(h.cd->nonid_count, 1u);

    // A pointer to a null input position counts as a reset just as a null pointer does. The result
    // is 0 although the handle's count stands at 1.
    char *null_position = nullptr;
    EXPECT_EQ(_icv_iconv(h.cd, &null_position, &il, &op, &ol), 0u);

    call(h.cd, in.data(), in.size(), 64, run);
    EXPECT_EQ(run.result, 2u);  // the count runs on since open
}

TEST(Convert, EmptyInputReturnsTheCountAndChangesNothing) {
    Handle h;
    // With a preset count, the 7 returned can only come from the handle. A valid input position
    // with no bytes left is thus an ordinary call that returns the count, not a reset, which
    // returns 0.
    h.cd->nonid_count = 7;
    char in[1], out[4];
    char *ip = in, *op = out;
    size_t il = 0, ol = sizeof out;
    EXPECT_EQ(_icv_iconv(h.cd, &ip, &il, &op, &ol), 7u);
    EXPECT_EQ(ip, in);
    EXPECT_EQ(op, out);
    EXPECT_EQ(ol, sizeof out);
}

TEST(Convert, GapCountsRunOnAcrossCalls) {
    // One handle serves both calls, and each result is the total since open rather than the gaps
    // of that call: 1, then 2.
    Handle h;
    const Bytes in = units({gap_unit});
    Conversion run;
    call(h.cd, in.data(), in.size(), 64, run);
    EXPECT_EQ(run.result, 1u);
    call(h.cd, in.data(), in.size(), 64, run);
    EXPECT_EQ(run.result, 2u);
}

// A handle whose output state asks for a byte-order mark and little-endian order, as a
// sibling's handle might: the mark goes first, once, and only when it fits with the value.
TEST(Convert, ByteOrderMarkAndLittleEndianOutput) {
    // The mark and the two characters take four bytes each, so the outcome changes at 8 and at 12
    // bytes of room.
    for (size_t room = 0; room <= 12; ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        Handle h;
        h.cd->bom_written = 0;
        h.cd->little_endian = 1;
        const Bytes in = units({0x41, 0x42});
        Conversion run;
        call(h.cd, in.data(), in.size(), room, run);
        EXPECT_TRUE(run.guards_intact);
        const Bytes all = {0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0, 0x42, 0, 0, 0};
        // Rooms 4 to 7 could hold the mark alone, yet nothing is written, because the mark goes
        // out only together with the first character.
        if (room < 8) {
            EXPECT_EQ(run.result, failed);
            EXPECT_EQ(run.error, E2BIG);
            EXPECT_TRUE(run.out.empty());
            EXPECT_EQ(h.cd->bom_written, 0);  // the mark is tried again next time
        } else if (room < 12) {
            // Rooms 8 to 11 take the mark and 0x41 but not 0x42.
            EXPECT_EQ(hex(run.out), hex(Bytes(all.begin(), all.begin() + 8)));
            EXPECT_EQ(h.cd->bom_written, 1);
        } else {
            EXPECT_EQ(hex(run.out), hex(all));
        }
    }
}

// The writer sets bom_written to 1 only when it was 0: any other nonzero value a caller put
// there stays, through the loop's own writes, the hex writers and the replacement writer.
TEST(Convert, MarkStateOtherThanZeroIsLeftAsItWas) {
    for (int32_t state : {2, -1, 0x7FFFFFFF}) {
        SCOPED_TRACE(state);
        Handle h(ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID);
        h.cd->bom_written = state;
        // The input reaches each writer in turn: 0x41 and 0x85F go through the loop's own writes,
        // the gap becomes U+FFFD, 0x80 becomes hex text, and the single byte at the end goes to
        // the replacement writer.
        const Bytes in = units({0x41, gap_unit, 0x80, 0x85F}) + Bytes{0x41};
        Conversion run;
        call(h.cd, in.data(), in.size(), 512, run);
        EXPECT_EQ(hex(run.out), hex(be32({0x41, 0xFFFD}) + hex_utf32("IL--80") +
                                    hex_utf32("IL--00") + hex_utf32("IL--00") +
                                    hex_utf32("IL--00") + be32({0x4E9C, 0xFFFD})));
        char *ip = nullptr;
        // The hex writer is also called directly, without the loop around it, on the same handle,
        // so the state check below covers both ways in.
        const Output o = guarded_output(64, [&](char **op, size_t *ol) {
            return __replace_hex_utf32(0x41, &ip, op, ol, h.cd, HEX_ILLEGAL);
        });
        EXPECT_EQ(hex(o.out), hex(hex_utf32("IL--41")));
        EXPECT_EQ(h.cd->bom_written, state);
    }
}

// Big-endian output with a mark, for completeness of the writer's two orders.
TEST(Convert, ByteOrderMarkBigEndian) {
    Handle h;
    h.cd->bom_written = 0;
    h.cd->little_endian = 2;  // anything but exactly 1 is big-endian
    const Bytes in = units({0x85F});
    Conversion run;
    call(h.cd, in.data(), in.size(), 16, run);
    // The mark U+FEFF comes out as 00 00 FE FF, in the same byte order as the U+4E9C after it.
    EXPECT_EQ(hex(run.out), hex(Bytes{0, 0, 0xFE, 0xFF, 0, 0, 0x4E, 0x9C}));
}

}  // namespace
