// The three recognisers of hexadecimal replacement text, called directly with the input
// position just past the text's first unit.
#include <gtest/gtest.h>

#include "support.h"

using namespace icvtest;

namespace {

using Recogniser = ssize_t (*)(char **, size_t *, char **, size_t *, icv_state *);

// The outcome of one recogniser call. The result is 1 for a restored byte, 0 for input that is no
// text, and -1 for lack of room.
struct Restore {
    ssize_t result;
    int error;
    size_t in_moved, inleft;
    Bytes out;
};

// Calls the recogniser on `text` whose first unit is `unit` bytes long.
Restore restore(Recogniser r, const Bytes &text, size_t unit, icv_state *cd, size_t room = 4) {
    // The caller has already read the first unit, so the recogniser starts behind it. Movement is
    // measured from this point, not from the start of the text.
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(text.data())) + unit;
    size_t inleft = text.size() - unit;
    const Output o = guarded_output(room, [&](char **op, size_t *ol) {
        return r(&in, &inleft, op, ol, cd);
    });
    EXPECT_TRUE(o.intact);
    Restore res{};
    res.result = o.result;
    res.error = o.error;
    res.in_moved = static_cast<size_t>(in - reinterpret_cast<const char *>(text.data())) - unit;
    res.inleft = inleft;
    EXPECT_EQ(res.in_moved, text.size() - unit - inleft);
    res.out = o.out;
    return res;
}

// Widens ASCII text to two-byte units; the other byte of each unit is zero, placed first or last
// by the order asked for.
Bytes ucs2(const char *text, bool little) {
    Bytes b;
    for (const char *p = text; *p; ++p) {
        const uint8_t c = static_cast<uint8_t>(*p);
        const Bytes unit = little ? Bytes{c, 0} : Bytes{0, c};
        b.insert(b.end(), unit.begin(), unit.end());
    }
    return b;
}

Bytes bytes(const char *text) { return Bytes(text, text + strlen(text)); }

TEST(RestoreWide, TextsAndNonTexts) {
    Handle h;
    // 24 bytes less the first unit leave 20, and a recognised text uses up all of them.
    Restore r = restore(__restore_hex_wchar, wide_text("NI--FF"), 4, h.cd);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(hex(r.out), "FF ");
    EXPECT_EQ(r.in_moved, 20u);
    EXPECT_EQ(r.inleft, 0u);

    // One flaw in each: a lower-case digit, a letter that is no digit, a wrong dash, swapped
    // letters. In the last, 0x10034 has the low byte of "4" but is another unit, so the whole unit
    // has to be compared.
    for (const Bytes &text : {wide_text("IL--4a"), wide_text("IL--G0"), wide_text("IL-+41"),
                              wide_text("LI--41"), wide_text("IL--") + units({0x10034}) +
                                                       wide_text("1")}) {
        r = restore(__restore_hex_wchar, text, 4, h.cd);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.in_moved, 0u);
        EXPECT_TRUE(r.out.empty());
        // Input that is no text is not an error: errno stays clear and the caller reads the first
        // unit as an ordinary character.
        EXPECT_EQ(r.error, 0);
    }
}

TEST(RestoreUcs2, ByteOrderFollowsTheHandle) {
    Handle h;
    h.cd->little_endian = 1;
    const Bytes le = {0x49, 0x00, 0x4C, 0x00, 0x2D, 0x00, 0x2D, 0x00, 0x34, 0x00, 0x31, 0x00};
    Restore r = restore(__restore_hex_ucs, le, 2, h.cd);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(hex(r.out), "41 ");
    EXPECT_EQ(r.in_moved, 10u);

    // Read high byte first, the same bytes are units such as 0x4C00, so nothing is recognised and
    // the position stays put.
    h.cd->little_endian = 0;
    r = restore(__restore_hex_ucs, le, 2, h.cd);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.in_moved, 0u);

    const Bytes be = {0x00, 0x4E, 0x00, 0x49, 0x00, 0x2D, 0x00, 0x2D, 0x00, 0x41, 0x00, 0x30};
    r = restore(__restore_hex_ucs, be, 2, h.cd);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(hex(r.out), "A0 ");
}

TEST(RestoreBytes, EachTextNeedsItsOwnBit) {
    struct Row {
        const char *text;
        int flags;
        int byte;  // -1: not recognised
    };
    // Unlike the wide-character readers, which accept both prefixes under either bit, the byte
    // form needs the bit that belongs to the prefix. With no bit set even a well-formed text is
    // left alone.
    const Row rows[] = {
        {"IL--7F", ICV_NON_IDENTICAL_RESTORE_HEX, -1},
        {"IL--7F", ICV_ILLEGAL_RESTORE_HEX, 0x7F},
        {"NI--7F", ICV_ILLEGAL_RESTORE_HEX, -1},
        {"NI--7F", ICV_NON_IDENTICAL_RESTORE_HEX, 0x7F},
        {"NI--G0", ICV_NON_IDENTICAL_RESTORE_HEX, -1},
        {"IL--0a", ICV_ILLEGAL_RESTORE_HEX, -1},
        {"IL--A0", 0, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        Handle h(row.flags);
        const Restore r = restore(__restore_hex_ascii, bytes(row.text), 1, h.cd);
        EXPECT_EQ(r.result, row.byte < 0 ? 0 : 1);
        // Five bytes, since the first of the six was read before the call.
        EXPECT_EQ(r.in_moved, row.byte < 0 ? 0u : 5u);
        if (row.byte >= 0) {
            EXPECT_EQ(r.out, Bytes{static_cast<uint8_t>(row.byte)});
        }
    }
}

TEST(Restore, NoRoomFailsWithE2bigAndMovesNothing) {
    // Both bits are set so that the byte recogniser accepts its text and gets as far as the
    // missing room; otherwise it would return 0 instead of -1.
    Handle h(ICV_RESTORE_HEX_ANY);
    struct Row {
        Recogniser r;
        Bytes text;
        size_t unit;
    };
    const Row rows[] = {{__restore_hex_wchar, wide_text("IL--41"), 4},
                        {__restore_hex_ucs, ucs2("IL--41", false), 2},
                        {__restore_hex_ascii, bytes("IL--41"), 1}};
    for (const Row &row : rows) {
        const Restore r = restore(row.r, row.text, row.unit, h.cd, 0);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, E2BIG);
        EXPECT_EQ(r.in_moved, 0u);
    }
}

// Every byte, both kinds: the byte and wide-character hex writers' texts are read back by
// the recogniser of the same form, and so is the UCS-2 form of the same text.
TEST(Restore, WriterThenRecogniserOverEveryByte) {
    Handle h(ICV_RESTORE_HEX_ANY);
    for (int kind : {HEX_ILLEGAL, HEX_NON_IDENTICAL}) {
        for (int byte = 0; byte < 256; ++byte) {
            char *in = nullptr;
            Bytes text(24);
            char *op = reinterpret_cast<char *>(text.data());
            // The writer is told of six bytes, the exact length of the byte form, although the
            // buffer is larger. The surplus is cut off before the text is read back.
            size_t ol = 6;
            ASSERT_EQ(__replace_hex_ascii(byte, &in, &op, &ol, h.cd, kind), 0);
            text.resize(6);
            Restore r = restore(__restore_hex_ascii, text, 1, h.cd);
            ASSERT_EQ(r.result, 1);
            ASSERT_EQ(r.out, Bytes{static_cast<uint8_t>(byte)});

            // The byte form holds printable ASCII without a zero byte, so it can pass through a C
            // string to be widened in both byte orders.
            std::string chars(text.begin(), text.end());
            for (bool little : {false, true}) {
                h.cd->little_endian = little;
                r = restore(__restore_hex_ucs, ucs2(chars.c_str(), little), 2, h.cd);
                // Comparing the output covers recognition too, because a text that was not
                // recognised leaves it empty.
                ASSERT_EQ(r.out, Bytes{static_cast<uint8_t>(byte)});
            }

            Bytes wide(24);
            op = reinterpret_cast<char *>(wide.data());
            // Exactly six wide characters of four bytes, so the writer must succeed with no room
            // to spare.
            ol = 24;
            ASSERT_EQ(__replace_hex_wchar(byte, &in, &op, &ol, h.cd, kind), 0);
            r = restore(__restore_hex_wchar, wide, 4, h.cd);
            ASSERT_EQ(r.result, 1);
            ASSERT_EQ(r.out, Bytes{static_cast<uint8_t>(byte)});
        }
    }
}

}  // namespace
