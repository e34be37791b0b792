// Opening and closing handles, the control requests and the one-shot string conversion.
#include <gtest/gtest.h>

#include "support.h"

using namespace icvtest;

namespace {

// Tests the life of a handle, the control requests and the one-shot string conversion by calling
// the exported functions and then reading the handle's fields, the argument and errno. The control
// tests go through ctl and mostly take a fresh handle per request, so that no flag carries over
// from the one before. The string tests go through iconvstr, which runs the call inside
// guarded_output and turns the lengths it leaves behind into a StrRun. Expected lengths are bytes
// left over, not bytes used.
TEST(Handle, OpenSetsUpBigEndianOutputWithoutMark) {
    // Address 1 is no readable object, so the open can succeed only if it does not read through
    // its second argument.
    icv_state *cd = _icv_open_attr(0x12345 | ICV_ILLEGAL_DISCARD, reinterpret_cast<void *>(1));
    ASSERT_NE(cd, reinterpret_cast<icv_state *>(-1));
    EXPECT_EQ(cd->out_set, 0);
    EXPECT_EQ(cd->aux_state, 0u);
    EXPECT_EQ(cd->bom_written, 1);
    EXPECT_EQ(cd->little_endian, 0);
    EXPECT_EQ(cd->nonid_count, 0u);
    // The whole value has to come back, so opening stores the flags without masking or checking
    // them.
    EXPECT_EQ(cd->flags, 0x12345 | ICV_ILLEGAL_DISCARD);
    EXPECT_EQ(cd->replacement, 0xFFFDu);
    EXPECT_EQ(cd->trivial, 0);
    EXPECT_EQ(cd->string_mode, 0);
    EXPECT_EQ(cd->escbuf, nullptr);
    _icv_close(cd);

    cd = __icv_open_attr(-1);
    ASSERT_NE(cd, reinterpret_cast<icv_state *>(-1));
    EXPECT_EQ(cd->flags, -1);
    EXPECT_EQ(cd->bom_written, 0);  // the family allocator leaves the output state to its caller
    EXPECT_EQ(cd->replacement, 0u);
    _icv_close(cd);
}

TEST(Handle, CloseOfNullSetsEbadf) {
    // Cleared first, so that the EBADF below can only come from the close.
    errno = 0;
    _icv_close(nullptr);
    EXPECT_EQ(errno, EBADF);
}

int ctl(icv_state *cd, int request, int *arg) { return _icv_iconvctl(cd, request, arg); }

TEST(Handle, GetBehaviorReportsTheFlagsUnchecked) {
    for (int flags : {0, ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX, 0x7FFF0000, -1}) {
        Handle h(flags);
        int arg = 12345;
        // The request both returns the flags and stores them, so with flags of -1 it returns -1
        // although nothing failed.
        EXPECT_EQ(ctl(h.cd, ICV_CTL_GET_BEHAVIOR, &arg), flags);
        EXPECT_EQ(arg, flags);
    }
    icv_state *cd = _icv_open();
    // Starts at 1 so that the 0 expected below must have been written by the call.
    int arg = 1;
    EXPECT_EQ(ctl(cd, ICV_CTL_GET_BEHAVIOR, &arg), 0);
    EXPECT_EQ(arg, 0);
    _icv_close(cd);
}

TEST(Handle, DiscardRequests) {
    // One request on a fresh handle: the flags and argument going in, then the flags and argument
    // expected afterwards.
    struct Row {
        int flags, request, arg, flags_after, arg_after;
    };
    // The get rows pass in 5 or 7, which is neither possible answer, so an untouched argument
    // would show. The behavior row stores -2 as it is, without masking.
    const Row rows[] = {
        // Setting discarding replaces every other bit; clearing it keeps them.
        {ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX, ICV_CTL_SET_DISCARD, 1, 0x0900, 1},
        {ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX | ICV_DISCARD_ANY,
         ICV_CTL_SET_DISCARD, 0, ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX, 0},
        {ICV_NON_IDENTICAL_DISCARD, ICV_CTL_GET_DISCARD, 7, ICV_NON_IDENTICAL_DISCARD, 1},
        {ICV_ILLEGAL_DISCARD, ICV_CTL_GET_DISCARD, 7, ICV_ILLEGAL_DISCARD, 1},
        {ICV_ILLEGAL_REPLACE_HEX, ICV_CTL_GET_DISCARD, 7, ICV_ILLEGAL_REPLACE_HEX, 0},
        {0, ICV_CTL_SET_BEHAVIOR, -2, -2, -2},
        {ICV_NON_IDENTICAL_TRANSLITERATE, ICV_CTL_GET_TRANSLITERATE, 5,
         ICV_NON_IDENTICAL_TRANSLITERATE, 1},
        {ICV_NON_IDENTICAL_DISCARD, ICV_CTL_GET_TRANSLITERATE, 5, ICV_NON_IDENTICAL_DISCARD, 0},
        {3, ICV_CTL_GET_TRIVIAL, 5, 3, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("request " + std::to_string(r.request));
        Handle h(r.flags);
        int arg = r.arg;
        EXPECT_EQ(ctl(h.cd, r.request, &arg), 0);
        EXPECT_EQ(h.cd->flags, r.flags_after);
        EXPECT_EQ(arg, r.arg_after);
    }
}

TEST(Handle, SetTransliterateIsNotSupported) {
    Handle h;
    int on = 1;
    // The assignment sets the flag in the variable before its address is passed, so the handle
    // starts with the transliterate bit on.
    ASSERT_EQ(ctl(h.cd, ICV_CTL_SET_BEHAVIOR, &(on = ICV_NON_IDENTICAL_TRANSLITERATE)), 0);
    for (int arg : {0, 1}) {
        errno = 0;
        EXPECT_EQ(ctl(h.cd, ICV_CTL_SET_TRANSLITERATE, &arg), -1);
        EXPECT_EQ(errno, ENOTSUP);
    }
    // The refused requests, even the one with argument 0, must have left the bit set.
    int got = 0;
    EXPECT_EQ(ctl(h.cd, ICV_CTL_GET_TRANSLITERATE, &got), 0);
    EXPECT_EQ(got, 1);
}

TEST(Handle, UnknownRequestsChangeNothing) {
    for (int request : {0, 8, 100, -1, INT32_MIN}) {
        Handle h(ICV_REPLACE_INVALID);
        int arg = 42;
        // An errno value no call would set: an unknown request returns 0 and leaves errno alone,
        // so the caller gets no sign that it was ignored.
        errno = 1234;
        EXPECT_EQ(ctl(h.cd, request, &arg), 0);
        EXPECT_EQ(arg, 42);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(h.cd->flags, ICV_REPLACE_INVALID);
    }
}

// _icv_iconvstr on a copy of the input, with guard bytes after the output room.
struct StrRun {
    size_t result;
    int error;
    // What the call left: input bytes not consumed and output bytes still free.
    size_t inlen, outlen;
    Bytes out;
};

StrRun iconvstr(const Bytes &input, size_t room, int flags) {
    Bytes in = input;
    StrRun r{};
    // Must hold the full length before the call, which lowers it in place.
    r.inlen = in.size();
    const Output o = guarded_output(room, [&](char **op, size_t *ol) {
        const size_t result =
            _icv_iconvstr(reinterpret_cast<char *>(in.data()), &r.inlen, *op, ol, flags);
        *op += room - *ol;  // the output array itself does not move; its length tells
        return result;
    });
    EXPECT_TRUE(o.intact);
    r.result = static_cast<size_t>(o.result);
    r.error = o.error;
    r.out = o.out;
    // Worked out from the bytes captured: with room 9 and two characters written, 9 - 8 leaves 1.
    r.outlen = room - o.out.size();
    return r;
}

TEST(IconvStr, StopsBeforeNulUnlessIgnoreNull) {
    const Bytes in = units({0x41, 0x42, 0, 0x43});
    StrRun r = iconvstr(in, 64, 0);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.inlen, 8u);  // the NUL and what follows stay unconsumed
    EXPECT_EQ(hex(r.out), hex(be32({0x41, 0x42})));

    r = iconvstr(in, 64, ICV_IGNORE_NULL);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.inlen, 0u);
    EXPECT_EQ(hex(r.out), hex(be32({0x41, 0x42, 0, 0x43})));
}

TEST(IconvStr, DropsEveryBitButIgnoreNullAndReplaceInvalid) {
    const Bytes in = units({0x41, 0x80, 0x42});
    // The two discard bits would have skipped the unit 0x80 had they been honoured. Instead the
    // call stops in front of it, with 8 of the 12 input bytes left.
    StrRun r = iconvstr(in, 64, ICV_IGNORE_NULL | ICV_ILLEGAL_DISCARD | ICV_NON_IDENTICAL_DISCARD);
    EXPECT_EQ(r.result, failed);
    EXPECT_EQ(r.error, EILSEQ);
    EXPECT_EQ(r.inlen, 8u);
    EXPECT_EQ(hex(r.out), hex(be32({0x41})));

    r = iconvstr(in, 64, ICV_REPLACE_INVALID);
    EXPECT_EQ(r.result, 4u);  // four replacement characters U+FFFD
    EXPECT_EQ(r.inlen, 0u);
    EXPECT_EQ(hex(r.out), hex(be32({0x41, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x42})));
}

TEST(IconvStr, ShortOutputAndIncompleteInput) {
    const Bytes in = units({0x41, 0x42, 0x43});
    // Two characters fill 8 of the 9 bytes. The third needs 4, so it stays unconsumed and the odd
    // byte stays unused.
    StrRun r = iconvstr(in, 9, 0);
    EXPECT_EQ(r.result, failed);
    EXPECT_EQ(r.error, E2BIG);
    EXPECT_EQ(r.inlen, 4u);
    EXPECT_EQ(r.outlen, 1u);
    EXPECT_EQ(hex(r.out), hex(be32({0x41, 0x42})));

    r = iconvstr(units({0x41}) + Bytes{1, 2}, 64, 0);
    EXPECT_EQ(r.result, failed);
    EXPECT_EQ(r.error, EINVAL);
    EXPECT_EQ(r.inlen, 2u);

    r = iconvstr({}, 64, 0);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.inlen, 0u);
    EXPECT_EQ(r.outlen, 64u);
}

TEST(IconvStr, CountsNonIdenticalConversionsOfThisStringOnly) {
    // The second round would give 4 instead of 2 if the count outlived a call.
    for (int i = 0; i < 2; ++i) {
        StrRun r = iconvstr(units({gap_unit, 0x41, gap_unit}), 64, 0);
        EXPECT_EQ(r.result, 2u);
    }
}

TEST(IconvStr, TakesTheInputLengthAsAnOffset) {
    // The caller's input length is lowered by exactly what was consumed, whatever it held.
    Bytes in = units({0x41, 0, 0x42});
    Bytes out(64);
    size_t inlen = in.size(), outlen = out.size();
    EXPECT_EQ(_icv_iconvstr(reinterpret_cast<char *>(in.data()), &inlen,
                            reinterpret_cast<char *>(out.data()), &outlen, 0),
              0u);
    // Only the first unit is consumed before the NUL: 12 - 4 bytes of input and 64 - 4 bytes of
    // room remain.
    EXPECT_EQ(inlen, 8u);
    EXPECT_EQ(outlen, 60u);
}

}  // namespace
