// The helpers kept for sibling converters, used as such a converter would: an escape-sequence
// history installed in the handle, and the replacement writers for byte, ISO-2022-JP and
// wide-character targets.
#include <gtest/gtest.h>

#include "support.h"

using namespace icvtest;

namespace {

// Builds a record by feeding the bytes, oldest first, through __putbuf. A handle stores just a
// pointer to such a record, so a test keeps the returned copy in a local while the writers use it.
icv_escbuf history_of(std::initializer_list<int> bytes) {
    icv_escbuf h;
    // The fill makes the zero checks on an empty history meaningful: they pass only if __clearbuf
    // really resets the record.
    memset(&h, 0x77, sizeof h);
    __clearbuf(&h);
    for (int b : bytes)
        __putbuf(&h, b);
    return h;
}

// Passes the length explicitly, so a sequence needs no terminator.
int cmp(icv_escbuf &h, std::initializer_list<char> seq) {
    const std::string s(seq);
    return __cmpbuf(&h, s.data(), s.size());
}

TEST(History, ClearPutAndCompare) {
    icv_escbuf h = history_of({});
    EXPECT_EQ(h.count, 0);
    for (unsigned char b : h.history)
        EXPECT_EQ(b, 0);

    // The compared window ends just before the newest byte, so it starts at count - 1 - length.
    // Here three bytes start at 4 - 1 - 3 = 0 and match, while four would start at -1 and give a
    // negative result.
    h = history_of({0x1B, 0x28, 0x4A, 0xA5});
    EXPECT_EQ(h.count, 4);
    EXPECT_EQ(cmp(h, {0x1B, 0x28, 0x4A}), 0);
    EXPECT_LT(cmp(h, {0x1B, 0x24, 0x28, 0x42}), 0);  // window would start at -1
    EXPECT_NE(cmp(h, {0x1B, 0x28, 0x42}), 0);

    h = history_of({0x1B, 0x28, 0x4A});  // the sequence as most recent bytes: no window
    EXPECT_LT(cmp(h, {0x1B, 0x28, 0x4A}), 0);

    // Ten puts into eight slots push out the two oldest bytes, and count stays at 8. The window
    // for 7, 8, 9 then starts at 8 - 1 - 3 = 4; seven bytes is the longest sequence that fits.
    h = history_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(h.count, 8);
    EXPECT_EQ(hex(Bytes(h.history, h.history + 8)), "03 04 05 06 07 08 09 0A ");
    EXPECT_EQ(cmp(h, {7, 8, 9}), 0);
    EXPECT_EQ(cmp(h, {3, 4, 5, 6, 7, 8, 9}), 0);
    EXPECT_LT(cmp(h, {2, 3, 4, 5, 6, 7, 8, 9}), 0);  // longer than what can precede
}

TEST(History, CompareNeverReadsPastTheRecord) {
    icv_escbuf h = history_of({1, 2, 3, 4, 5, 6, 7, 8});
    const char seq[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Both lengths are far larger than the record. The second has 3 in its low 32 bits, so
    // narrowing it would make it look valid; the shift needs a size_t wider than 32 bits.
    EXPECT_NE(__cmpbuf(&h, seq, SIZE_MAX), 0);
    EXPECT_NE(__cmpbuf(&h, seq, size_t{1} << 32 | 3), 0);
    EXPECT_EQ(__cmpbuf(&h, seq + 1, 0), 0);  // the empty sequence precedes anything
}

// The writers of the three forms that take the echo, with the output each gives for a text.
struct EchoWriter {
    const char *name;
    // One signature for all three writers: offending byte, input cursor, output cursor, room left,
    // handle, and the kind that selects the IL or NI prefix.
    ssize_t (*write)(int, char **, char **, size_t *, icv_state *, int);
    Bytes (*form)(const char *);
};
Bytes ascii_form(const char *t) { return Bytes(t, t + strlen(t)); }
// The order matters: the HexText test picks the ascii and wchar writers by index, 1 and 2.
const EchoWriter echo_writers[] = {
    {"utf32", __replace_hex_utf32, hex_utf32},
    {"ascii", __replace_hex_ascii, ascii_form},
    {"wchar", __replace_hex_wchar, wide_text},
};

// The echo is written by the module's own __replace_hex binding, UTF-32, whichever writer
// asks for it; the offending byte's own text is in the writer's form.
Bytes texts(const EchoWriter &w, std::initializer_list<const char *> list) {
    Bytes b;
    size_t i = 0;
    // Because i is raised before the test, only the last text takes the writer's own form. With
    // four texts the first three are UTF-32; a single text goes straight to w.form.
    for (const char *t : list)
        b = b + (++i < list.size() ? hex_utf32(t) : w.form(t));
    return b;
}

using Write = Output;

// Runs one writer call in a guarded buffer of the given room. The input cursor is null because the
// offending byte is passed by value.
Write write_hex(const EchoWriter &w, icv_state *cd, int byte, int kind, size_t room = 512) {
    char *in = nullptr;
    return guarded_output(room, [&](char **op, size_t *ol) {
        return w.write(byte, &in, op, ol, cd, kind);
    });
}

TEST(Echo, EscapeSequenceBeforeTheOffendingByte) {
    struct Row {
        const char *name;
        std::initializer_list<int> history;
        int kind;
        std::initializer_list<const char *> out;
    };
    // Each non-empty history ends with the offending byte 0xA5 itself, since the comparison looks
    // at what precedes the newest byte. The second row fills all eight slots.
    const Row rows[] = {
        {"ESC $ B, illegal", {0x41, 0x42, 0x43, 0x1B, 0x24, 0x42, 0xA5}, HEX_ILLEGAL,
         {"IL--1B", "IL--24", "IL--42", "IL--A5"}},
        {"ESC $ B, non-identical", {0x41, 0x42, 0x43, 0x44, 0x1B, 0x24, 0x42, 0xA5},
         HEX_NON_IDENTICAL, {"NI--1B", "NI--24", "NI--42", "NI--A5"}},
        {"ESC & @ ESC $ B echoes its tail", {0x1B, 0x26, 0x40, 0x1B, 0x24, 0x42, 0xA5},
         HEX_ILLEGAL, {"IL--1B", "IL--24", "IL--42", "IL--A5"}},
        {"ESC $ ( D", {0x1B, 0x24, 0x28, 0x44, 0xA5}, HEX_ILLEGAL,
         {"IL--1B", "IL--24", "IL--28", "IL--44", "IL--A5"}},
        {"ESC ( I", {0x1B, 0x28, 0x49, 0xA5}, HEX_ILLEGAL,
         {"IL--1B", "IL--28", "IL--49", "IL--A5"}},
        {"no sequence", {0x41, 0xA5}, HEX_ILLEGAL, {"IL--A5"}},
        {"empty history", {}, HEX_ILLEGAL, {"IL--A5"}},
        {"continuation takes no echo", {0x1B, 0x24, 0x42, 0xA5}, HEX_CONTINUATION, {"IL--A5"}},
    };
    for (const EchoWriter &w : echo_writers) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(w.name) + ": " + r.name);
            Handle h;
            icv_escbuf history = history_of(r.history);
            h.cd->escbuf = &history;
            const Write got = write_hex(w, h.cd, 0xA5, r.kind);
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(hex(got.out), hex(texts(w, r.out)));
            EXPECT_TRUE(got.intact);
        }
    }
}

TEST(Echo, RoomForTheEchoButNotTheTextCommitsNothing) {
    for (const EchoWriter &w : echo_writers) {
        SCOPED_TRACE(w.name);
        Handle h;
        icv_escbuf history = history_of({0x1B, 0x24, 0x42, 0xA5});
        h.cd->escbuf = &history;
        // Three echoed bytes, each a six-character text of 4-byte units, take 3 * 24 = 72 bytes.
        // The writer's own text brings the total to 96 for utf32 and wchar and 78 for ascii, so
        // ascii rooms 72 to 77 hold the echo but not the text.
        const size_t echo = 3 * 24;
        const size_t full = write_hex(w, h.cd, 0xA5, HEX_ILLEGAL).out.size();
        for (size_t room = 0; room < full; ++room) {
            const Write got = write_hex(w, h.cd, 0xA5, HEX_ILLEGAL, room);
            EXPECT_EQ(got.result, -1);
            EXPECT_EQ(got.error, E2BIG);
            EXPECT_TRUE(got.out.empty());
            EXPECT_TRUE(got.intact);
        }
        EXPECT_EQ(full, echo + w.form("IL--A5").size());
    }
}

TEST(Echo, DirectCallCommitsTheWholeEchoOrNothing) {
    Handle h;
    icv_escbuf history = history_of({0x1B, 0x24, 0x28, 0x44, 0xA5});
    h.cd->escbuf = &history;
    // Four echoed bytes need 4 * 24 = 96 bytes, so every smaller room must fail with the cursor
    // and the room left unchanged, even where some of the texts would fit.
    for (size_t room = 0; room <= 4 * 24; ++room) {
        Bytes buffer(room + guard_bytes, guard);
        char *in = nullptr;
        char *op = reinterpret_cast<char *>(buffer.data());
        size_t ol = room;
        const ssize_t r = __next_of_esc_seq(&in, &op, &ol, h.cd, HEX_NON_IDENTICAL);
        for (size_t i = room; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], guard);
        if (room < 4 * 24) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(op, reinterpret_cast<char *>(buffer.data()));
            EXPECT_EQ(ol, room);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(ol, 0u);
            EXPECT_EQ(hex(Bytes(buffer.begin(), buffer.begin() + 96)),
                      hex(hex_utf32("NI--1B") + hex_utf32("NI--24") + hex_utf32("NI--28") +
                          hex_utf32("NI--44")));
        }
    }
}

TEST(Echo, HandlersEchoBeforeEachIllegalByteButOnlyTheFirstNonIdenticalOne) {
    Handle h(ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX);
    icv_escbuf history = history_of({0x1B, 0x28, 0x4A, 0x81});
    h.cd->escbuf = &history;
    const Bytes before = {0x81, 0x40};
    // The handlers take a cursor already past the offending bytes and a count, and read back from
    // it: with a count of 2 they report 0x81 and 0x40.
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(before.data() + 2));
    size_t inleft = 0;
    Bytes out(1024);
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    ASSERT_EQ(__icv_illegal(&in, &inleft, &op, &ol, h.cd, 2), 0);
    const Bytes echo = hex_utf32("IL--1B") + hex_utf32("IL--28") + hex_utf32("IL--4A");
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + static_cast<long>(out.size() - ol))),
              hex(echo + hex_utf32("IL--81") + echo + hex_utf32("IL--40")));

    // Only the output cursor and room are rewound. The input cursor is reused, so the first call
    // must have left it past the two bytes.
    op = reinterpret_cast<char *>(out.data());
    ol = out.size();
    ASSERT_EQ(__icv_non_identical(&in, &op, &ol, h.cd, 2), 0);
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + static_cast<long>(out.size() - ol))),
              hex(hex_utf32("NI--1B") + hex_utf32("NI--28") + hex_utf32("NI--4A") +
                  hex_utf32("NI--81") + hex_utf32("NI--40")));
}

// Output of one writer call that takes only the output cursors and the handle.
Write write_plain(ssize_t (*f)(char **, size_t *, icv_state *), icv_state *cd, size_t room) {
    // Adapts the replacement writers, which need no byte, input cursor or kind, to the guarded
    // buffer.
    return guarded_output(room, [&](char **op, size_t *ol) { return f(op, ol, cd); });
}

TEST(ByteWriters, HexText) {
    Handle h;
    const EchoWriter &ascii = echo_writers[1];
    EXPECT_EQ(hex(write_hex(ascii, h.cd, 0xA5, HEX_ILLEGAL).out), "49 4C 2D 2D 41 35 ");
    EXPECT_EQ(hex(write_hex(ascii, h.cd, 0xA5, HEX_NON_IDENTICAL).out), "4E 49 2D 2D 41 35 ");
    // One byte short of the six needed. The writer stores as it goes and moves the cursor only on
    // success, so five bytes reach the buffer while out stays empty.
    const Write short_room = write_hex(ascii, h.cd, 0xA5, HEX_ILLEGAL, 5);
    EXPECT_EQ(short_room.result, -1);
    EXPECT_EQ(short_room.error, E2BIG);
    EXPECT_TRUE(short_room.out.empty());
    EXPECT_EQ(hex(short_room.stored), "49 4C 2D 2D 41 ");
    EXPECT_TRUE(short_room.intact);

    const EchoWriter &wide = echo_writers[2];
    EXPECT_EQ(hex(write_hex(wide, h.cd, 0x3C, HEX_NON_IDENTICAL).out),
              "4E 00 00 00 49 00 00 00 2D 00 00 00 2D 00 00 00 33 00 00 00 43 00 00 00 ");
    // Unlike the replacement writers, the hex writers leave the count alone, even for the
    // non-identical kind.
    EXPECT_EQ(h.cd->nonid_count, 0u);
}

TEST(ByteWriters, ReplacementCharacter) {
    struct Row {
        uint32_t r;
        const char *out;
    };
    // The value is written high byte first without leading zero bytes, and at most its low three
    // bytes count: 0x100 gives 01 00, and 0xFF8FA2AF loses its top byte.
    const Row rows[] = {{0x3F, "3F "},          {0x100, "01 00 "},     {0x8140, "81 40 "},
                        {0x8FA2AF, "8F A2 AF "}, {0xFF8FA2AF, "8F A2 AF "}, {0xFF, "FF "}};
    for (const Row &row : rows) {
        Handle h;
        h.cd->replacement = row.r;
        const Write w = write_plain(__replace_invalid_ascii, h.cd, 8);
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(hex(w.out), row.out);
        EXPECT_EQ(h.cd->nonid_count, 1u);
        const Write none = write_plain(__replace_invalid_ascii, h.cd, 0);
        EXPECT_EQ(none.result, -1);
        EXPECT_EQ(none.error, E2BIG);
        // A caller that retries after E2BIG therefore raises the count again.
        EXPECT_EQ(h.cd->nonid_count, 2u);  // counted before the room test
    }
}

TEST(Iso2022JpWriters, HexTextInTheRomanSet) {
    // Each of these sets needs the three-byte switch ESC ( J before the six-byte text, so 9 of 16
    // bytes are used and 7 remain. The writer leaves out_set as it was, although it has written a
    // switch.
    for (int out_set : {1, 2, -1}) {
        Handle h;
        h.cd->out_set = out_set;
        icv_escbuf history = history_of({0x1B, 0x24, 0x42, 0x0A});
        h.cd->escbuf = &history;  // never echoed by this writer
        char *in = nullptr;
        Bytes buffer(16);
        char *op = reinterpret_cast<char *>(buffer.data());
        size_t ol = 16;
        ASSERT_EQ(__replace_hex_iso2022jp(0x0A, &in, &op, &ol, h.cd, HEX_ILLEGAL), 0);
        EXPECT_EQ(hex(Bytes(buffer.begin(), buffer.begin() + 9)),
                  "1B 28 4A 49 4C 2D 2D 30 41 ");
        EXPECT_EQ(ol, 7u);
        EXPECT_EQ(h.cd->out_set, out_set);
    }
    // A new handle needs no switch, so the text alone takes 6 bytes and leaves 10.
    Handle h;
    char *in = nullptr;
    Bytes buffer(16);
    char *op = reinterpret_cast<char *>(buffer.data());
    size_t ol = 16;
    ASSERT_EQ(__replace_hex_iso2022jp(0x0A, &in, &op, &ol, h.cd, HEX_NON_IDENTICAL), 0);
    EXPECT_EQ(ol, 10u);
    EXPECT_EQ(hex(Bytes(buffer.begin(), buffer.begin() + 6)), "4E 49 2D 2D 30 41 ");
    // Nine bytes are needed from set 1, so each smaller room must fail without using any of it,
    // including rooms 3 to 8 where the switch alone would fit.
    for (size_t room = 0; room < 9; ++room) {
        Handle h1;
        h1.cd->out_set = 1;
        Bytes b(room + guard_bytes, guard);
        char *o = reinterpret_cast<char *>(b.data());
        size_t l = room;
        EXPECT_EQ(__replace_hex_iso2022jp(0x0A, &in, &o, &l, h1.cd, HEX_ILLEGAL), -1);
        EXPECT_EQ(l, room);
        for (size_t i = room; i < b.size(); ++i)
            EXPECT_EQ(b[i], guard);
    }
}

TEST(Iso2022JpWriters, ReplacementCharacter) {
    struct Row {
        uint32_t r;
        int out_set;
        const char *out;
    };
    // The switch is written only when the current set does not suit the character: 0x2122 goes out
    // bare in set 1 but after ESC $ B in set 0. 0x12345 keeps its low 16 bits, and 0x7F and 0xA5
    // write nothing yet still succeed and are counted.
    const Row rows[] = {
        {0x3F, 0, "3F "},           {0x3F, 2, "1B 28 4A 3F "},         {0x7F, 0, ""},
        {0xA5, 1, ""},              {0x2122, 1, "21 22 "},             {0x2122, 0, "1B 24 42 21 22 "},
        {0x12345, 0, "1B 24 42 23 45 "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.out);
        Handle h;
        h.cd->replacement = row.r;
        h.cd->out_set = row.out_set;
        const Write w = write_plain(__replace_invalid_iso2022jp, h.cd, 8);
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(hex(w.out), row.out);
        EXPECT_EQ(h.cd->nonid_count, 1u);
        EXPECT_EQ(h.cd->out_set, row.out_set);
    }
}

TEST(WideWriters, ReplacementCharacter) {
    Handle h;
    Write w = write_plain(__replace_invalid_wchar, h.cd, 8);
    EXPECT_EQ(w.result, 0);
    // U+FFFD as one 4-byte wide character, low byte first.
    EXPECT_EQ(hex(w.out), "FD FF 00 00 ");
    w = write_plain(__replace_invalid_wchar, h.cd, 3);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.error, E2BIG);
    EXPECT_TRUE(w.out.empty());
    EXPECT_EQ(hex(w.stored), "FD FF 00 ");
    EXPECT_TRUE(w.intact);
    // The failed call counted as well, as with the byte writer.
    EXPECT_EQ(h.cd->nonid_count, 2u);
}

}  // namespace
