// The policy handlers and the UTF-32 replacement writers called directly, and the round trip
// of replacement text back through the restoring reader.
#include <gtest/gtest.h>

#include <random>

#include "support.h"

using namespace icvtest;

namespace {

// __icv_illegal on the bytes `before`, which end at the input position.
Output illegal(icv_state *cd, const Bytes &before, int n, size_t room = 256) {
    // The position is one past the last byte of `before`: the handler reports bytes that have
    // already been read, so it reaches back from there.
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(before.data() + before.size()));
    // Compared again after the call. The handler leaves the input position and the count to its
    // caller, whether it succeeds or fails.
    size_t inleft = 17;
    char *const in_was = in;
    Output o = guarded_output(room, [&](char **op, size_t *ol) {
        return __icv_illegal(&in, &inleft, op, ol, cd, n);
    });
    EXPECT_EQ(in, in_was);
    EXPECT_EQ(inleft, 17u);
    return o;
}

// This handler takes the input position but no count of input left, so the position alone is
// checked afterwards.
Output non_identical(icv_state *cd, const Bytes &before, int n, size_t room = 256) {
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(before.data() + before.size()));
    char *const in_was = in;
    Output o = guarded_output(room, [&](char **op, size_t *ol) {
        return __icv_non_identical(&in, op, ol, cd, n);
    });
    EXPECT_EQ(in, in_was);
    return o;
}

// The bytes of 0x13F, low byte first, a unit the PCK reader refuses. The first two bytes differ,
// so a wrong byte order shows in the output.
const Bytes unit_3f01 = {0x3F, 0x01, 0x00, 0x00};

TEST(Illegal, PolicyByFlags) {
    struct Row {
        const char *name;
        int flags;
        uint32_t replacement;
        Bytes out;
        uint64_t counted;
    };
    const Bytes four_hex = hex_utf32("IL--3F") + hex_utf32("IL--01") + hex_utf32("IL--00") +
                           hex_utf32("IL--00");
    // The count follows the replacement, not what is written: four bytes replaced by U+FFFD count
    // 4 even when the non-identical policy then drops them, while 0x3F counts 0. The hexadecimal
    // row shows 00 four times because the input position does not move between replacements, so
    // each text names the unit's last byte.
    const Row rows[] = {
        {"hex, bytes in input order", ICV_ILLEGAL_REPLACE_HEX, 0xFFFD, four_hex, 0},
        {"discard wins", ICV_ILLEGAL_REPLACE_HEX | ICV_ILLEGAL_DISCARD, 0xFFFD, {}, 0},
        {"replacement per byte", ICV_REPLACE_INVALID, 0xFFFD,
         be32({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}), 4},
        {"another replacement is not counted", ICV_REPLACE_INVALID, 0x3F,
         be32({0x3F, 0x3F, 0x3F, 0x3F}), 0},
        {"replacement as non-identical hex of the byte before the position",
         ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX, 0xFFFD,
         hex_utf32("NI--00") + hex_utf32("NI--00") + hex_utf32("NI--00") + hex_utf32("NI--00"),
         4},
        {"replacement dropped as non-identical",
         ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_DISCARD, 0xFFFD, {}, 4},
        {"no policy bit", ICV_NON_IDENTICAL_REPLACE_HEX, 0xFFFD, {}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle h(r.flags);
        h.cd->replacement = r.replacement;
        const Output o = illegal(h.cd, unit_3f01, 4);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(hex(o.out), hex(r.out));
        EXPECT_EQ(h.cd->nonid_count, r.counted);
        EXPECT_TRUE(o.intact);
    }
}

// The hexadecimal bit is set, so a positive count would write text. INT32_MIN has no positive
// counterpart in an int, which would catch a handler that negates the count.
TEST(Illegal, NothingForACountOfZeroOrLess) {
    for (int n : {0, -1, INT32_MIN}) {
        Handle h(ICV_ILLEGAL_REPLACE_HEX);
        const Output o = illegal(h.cd, unit_3f01, n);
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(o.out.empty());
    }
}

TEST(Illegal, NoRoomForTheSecondTextFailsAndCommitsNothing) {
    Handle h(ICV_ILLEGAL_REPLACE_HEX);
    // A text takes six characters of four bytes, 24 in all. 40 bytes hold the first and leave 16,
    // too few for the second.
    const Output o = illegal(h.cd, unit_3f01, 4, 40);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(o.intact);
    // The raw buffer does hold the first text, yet the output position was not advanced past it.
    // `stored` shows what was written, `out` only what was committed.
    const Bytes first = hex_utf32("IL--3F");
    EXPECT_TRUE(std::equal(first.begin(), first.end(), o.stored.begin()));
}

// Every room from 0 up: the handler either fails with nothing committed or writes all.
TEST(Illegal, EveryRoomCommitsAllOrNothing) {
    const Bytes all = hex_utf32("IL--3F") + hex_utf32("IL--01") + hex_utf32("IL--00") +
                      hex_utf32("IL--00");
    // Rooms of 24, 48 and 72 bytes are the telling ones: a text ends exactly at the limit, and
    // still nothing may be committed. Only 96 is enough.
    for (size_t room = 0; room <= all.size(); ++room) {
        Handle h(ICV_ILLEGAL_REPLACE_HEX);
        const Output o = illegal(h.cd, unit_3f01, 4, room);
        EXPECT_TRUE(o.intact);
        if (room < all.size()) {
            EXPECT_EQ(o.result, -1);
            EXPECT_TRUE(o.out.empty());
        } else {
            EXPECT_EQ(hex(o.out), hex(all));
        }
    }
}

TEST(NonIdentical, PolicyByFlags) {
    struct Row {
        const char *name;
        int flags;
        Bytes out;
    };
    const Row rows[] = {
        {"transliterate alone drops", ICV_NON_IDENTICAL_TRANSLITERATE, {}},
        {"discard wins over hex", ICV_NON_IDENTICAL_DISCARD | ICV_NON_IDENTICAL_REPLACE_HEX, {}},
        {"hex per byte", ICV_NON_IDENTICAL_REPLACE_HEX, hex_utf32("NI--81") + hex_utf32("NI--40")},
        {"illegal bits do nothing here", ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle h(r.flags);
        // Two bytes make one character, so the count rises by 1, whereas the illegal handler
        // counts its U+FFFD replacements byte by byte.
        const Output o = non_identical(h.cd, Bytes{0x81, 0x40}, 2);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(hex(o.out), hex(r.out));
        EXPECT_EQ(h.cd->nonid_count, 1u);  // counted whatever the policy
    }
}

TEST(NonIdentical, CountedEvenWhenTheTextDoesNotFit) {
    Handle h(ICV_NON_IDENTICAL_REPLACE_HEX);
    // No text fits here, yet the count rises. It therefore counts calls of the handler, not
    // characters that were successfully dealt with.
    Output o = non_identical(h.cd, Bytes{0x81, 0x40}, 2, 0);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, E2BIG);
    EXPECT_EQ(h.cd->nonid_count, 1u);
    o = non_identical(h.cd, Bytes{0x81, 0x40}, 2);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(h.cd->nonid_count, 2u);  // the retry is counted again
}

// A handler whose earlier text failed for want of room fails, even when a shorter text after
// it still fitted: here only the first byte's text carries the escape-sequence echo.
TEST(NonIdentical, FailsWhenAnEarlierWriteFailedThoughTheLastFitted) {
    Handle h(ICV_NON_IDENTICAL_REPLACE_HEX);
    // The history ends with 0x81, the first byte of the character itself. Its four texts stand in
    // place of that byte's own, so 0x81 appears once in the full output.
    icv_escbuf history;
    __clearbuf(&history);
    for (int b : {0x1B, 0x24, 0x42, 0x81})
        __putbuf(&history, b);
    h.cd->escbuf = &history;
    // The echo needs four texts, 96 bytes, and is refused, while the text for 0x40 needs 24 and
    // fits in 48. Returning the last write's result would hide that the start was lost.
    const Output o = non_identical(h.cd, Bytes{0x81, 0x40}, 2, 48);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(o.intact);

    // The same history is used again without refilling, so the failed call must have left it in
    // place.
    const Output whole = non_identical(h.cd, Bytes{0x81, 0x40}, 2);
    EXPECT_EQ(hex(whole.out), hex(hex_utf32("NI--1B") + hex_utf32("NI--24") +
                                  hex_utf32("NI--42") + hex_utf32("NI--81") +
                                  hex_utf32("NI--40")));
}

TEST(Utf32Writers, HexTextForms) {
    Handle h;
    char *in = nullptr;
    struct Row {
        int byte, kind;
        const char *text;
    };
    // Only the low eight bits of the value are shown, as two upper-case digits: 0x1A5 gives A5.
    // The continuation bit alone gives the IL prefix and leaves NI as it is, and kind 7 gives NI.
    const Row rows[] = {
        {0xA5, HEX_ILLEGAL, "IL--A5"},
        {0x0A, HEX_ILLEGAL, "IL--0A"},
        {0xA5, HEX_NON_IDENTICAL, "NI--A5"},
        {0x00, HEX_CONTINUATION, "IL--00"},
        {0xFF, HEX_NON_IDENTICAL | HEX_CONTINUATION, "NI--FF"},
        {0x1A5, HEX_ILLEGAL, "IL--A5"},
        {0x3C, 7, "NI--3C"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        Output o = guarded_output(64, [&](char **op, size_t *ol) {
            return __replace_hex(r.byte, &in, op, ol, h.cd, r.kind);
        });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(hex(o.out), hex(hex_utf32(r.text)));
        o = guarded_output(64, [&](char **op, size_t *ol) {
            return __replace_hex_utf32(r.byte, &in, op, ol, h.cd, r.kind);
        });
        EXPECT_EQ(hex(o.out), hex(hex_utf32(r.text)));
    }
    // The expected texts above all come from hex_utf32, so its own output is pinned here against
    // literal bytes, high byte first.
    EXPECT_EQ(hex(hex_utf32("IL--A5")), "00 00 00 49 00 00 00 4C 00 00 00 2D 00 00 00 2D "
                                        "00 00 00 41 00 00 00 35 ");
    EXPECT_EQ(h.cd->nonid_count, 0u);  // hexadecimal text is never counted
}

TEST(Utf32Writers, ReplacementCharacter) {
    const Bytes before = {0x9C};
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(before.data() + 1));
    struct Row {
        int flags;
        uint32_t replacement;
        Bytes out;
        uint64_t counted;
    };
    // The hexadecimal policy touches U+FFFD only: that becomes a text naming 0x9C, the byte before
    // the position, while 0x3F is written as itself.
    const Row rows[] = {
        {0, 0xFFFD, be32({0xFFFD}), 1},
        {0, 0x3F, be32({0x3F}), 0},
        {ICV_NON_IDENTICAL_REPLACE_HEX, 0xFFFD, hex_utf32("NI--9C"), 1},
        {ICV_NON_IDENTICAL_REPLACE_HEX, 0x3F, be32({0x3F}), 0},
        {ICV_NON_IDENTICAL_TRANSLITERATE, 0xFFFD, {}, 1},
    };
    for (const Row &r : rows) {
        Handle h(r.flags);
        h.cd->replacement = r.replacement;
        const Output o = guarded_output(64, [&](char **op, size_t *ol) {
            return __replace_invalid(&in, op, ol, h.cd);
        });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(hex(o.out), hex(r.out));
        EXPECT_EQ(h.cd->nonid_count, r.counted);

        // Made after the count was checked, since it may count again on the same handle. With no
        // room, a row that writes nothing still succeeds.
        const Output full = guarded_output(0, [&](char **op, size_t *ol) {
            return __icv_invalid(&in, op, ol, h.cd);
        });
        EXPECT_EQ(full.result, r.out.empty() ? 0 : -1);
    }
}

// Replacement text presented again as wide-character input under a restore bit gives back
// the bytes of the units it replaced, for any mixture of illegal units and characters without
// an identical counterpart.
TEST(RoundTrip, HexTextRestoresTheOriginalUnits) {
    const uint32_t specials[] = {0x80,           0xA0,          0x13F,           0x3C7A,
                                 0x80000041,     0xFFFFFFFF,    gap_unit,        gap_last_unit,
                                 empty_cell_unit, illegal_ibm_unit, illegal_ibm_last_unit};
    // The seed is fixed and the standard lays down the generator's sequence, so a failing trial
    // comes back on every run.
    std::mt19937 rng(20261220);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes in;
        const int len = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i)
            append_unit(in, specials[rng() % std::size(specials)]);
        const Conversion replaced =
            convert_whole(ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX, in);
        ASSERT_NE(replaced.result, failed);
        // Each UTF-32BE code unit of the text becomes one wide character.
        Bytes wide;
        // The texts are ASCII, so the fourth byte of each unit is the whole character: 00 00 00 49
        // becomes the wide character 0x49.
        for (size_t i = 0; i + 3 < replaced.out.size(); i += 4)
            wide = wide + units({static_cast<uint32_t>(replaced.out[i + 3])});
        // Either bit alone must restore both IL and NI texts when the input is wide characters.
        for (int restore : {ICV_ILLEGAL_RESTORE_HEX, ICV_NON_IDENTICAL_RESTORE_HEX}) {
            const Conversion restored = convert_whole(restore, wide);
            ASSERT_NE(restored.result, failed);
            EXPECT_EQ(hex(restored.out), hex(in));
        }
    }
}

}  // namespace
