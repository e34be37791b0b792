// The open calls when the allocator fails. This program replaces malloc for the whole process
// (the module's calls included) with one that can be told to fail, forwarding to the C
// library's allocator otherwise.
#include <gtest/gtest.h>

#include "support.h"

extern "C" void *__libc_malloc(size_t size);

namespace {
bool fail_allocation = false;
}

extern "C" void *malloc(size_t size) {
    if (fail_allocation)
        return nullptr;
    return __libc_malloc(size);
}

namespace {

using namespace icvtest;

struct FailingAllocator {
    FailingAllocator() { fail_allocation = true; }
    ~FailingAllocator() { fail_allocation = false; }
};

TEST(AllocationFailure, OpenCallsReturnAllOnesWithEnomem) {
    icv_state *const all_ones = reinterpret_cast<icv_state *>(-1);
    icv_state *a, *b, *c;
    int e1, e2, e3;
    {
        FailingAllocator failing;
        errno = 0;
        a = _icv_open();
        e1 = errno;
        errno = 0;
        b = _icv_open_attr(ICV_REPLACE_INVALID, nullptr);
        e2 = errno;
        errno = 0;
        c = __icv_open_attr(0);
        e3 = errno;
    }
    EXPECT_EQ(a, all_ones);
    EXPECT_EQ(b, all_ones);
    EXPECT_EQ(c, all_ones);
    EXPECT_EQ(e1, ENOMEM);
    EXPECT_EQ(e2, ENOMEM);
    EXPECT_EQ(e3, ENOMEM);
}

TEST(AllocationFailure, IconvstrFailsWithEnomemAndTouchesNothing) {
    Bytes in = units({0x41});
    Bytes out(16, guard);
    size_t inlen = in.size(), outlen = out.size();
    size_t result;
    int error;
    {
        FailingAllocator failing;
        errno = 0;
        result = _icv_iconvstr(reinterpret_cast<char *>(in.data()), &inlen,
                               reinterpret_cast<char *>(out.data()), &outlen, 0);
        error = errno;
    }
    EXPECT_EQ(result, failed);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(inlen, 4u);
    EXPECT_EQ(outlen, 16u);
    EXPECT_EQ(out, Bytes(16, guard));
}

}  // namespace
