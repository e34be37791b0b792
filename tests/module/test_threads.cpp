// Many threads, each converting on a handle of its own and through _icv_iconvstr, give the
// results of a single-threaded run. Under ThreadSanitizer this also shows that handles share
// nothing writable.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support.h"

using namespace icvtest;

namespace {

Bytes corpus() {
    std::mt19937 rng(99);
    Bytes in;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t pick = rng() % 10;
        const uint32_t u = pick < 4 ? 0x20 + rng() % 0x5F
                           : pick < 6 ? 0xA1 + rng() % 63
                           : pick < 9 ? 0x100 + rng() % (0x3C7A - 0x100)
                                      : 0x80;
        append_unit(in, u);
    }
    return in;
}

// Converts in chunks of random size on one handle; the chunks depend on `seed`.
Bytes convert_chunked(const Bytes &in, unsigned seed, uint64_t &count) {
    std::mt19937 rng(seed);
    Handle h(ICV_ILLEGAL_REPLACE_HEX);
    Conversion run;
    for (size_t at = 0; at < in.size();) {
        const size_t len = std::min(in.size() - at, 4 * (1 + rng() % 500));
        call(h.cd, in.data() + at, len, len * 24 + 64, run);
        if (run.result == failed)
            break;
        at += len;
    }
    count = h.cd->nonid_count;
    return run.out;
}

Bytes convert_string(const Bytes &in) {
    Bytes copy = in, out(in.size() * 4 + 64);
    size_t inlen = copy.size(), outlen = out.size();
    _icv_iconvstr(reinterpret_cast<char *>(copy.data()), &inlen,
                  reinterpret_cast<char *>(out.data()), &outlen, ICV_REPLACE_INVALID);
    out.resize(out.size() - outlen);
    return out;
}

TEST(Threads, HandlesOfTheirOwnGiveTheSingleThreadedResults) {
    const Bytes in = corpus();
    uint64_t want_count = 0;
    const Bytes want = convert_chunked(in, 1, want_count);
    const Bytes want_string = convert_string(in);
    constexpr int threads = 8;
    std::vector<Bytes> got(threads), got_string(threads);
    std::vector<uint64_t> counts(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            got[t] = convert_chunked(in, 100 + static_cast<unsigned>(t), counts[t]);
            got_string[t] = convert_string(in);
        });
    for (std::thread &t : pool)
        t.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(got[t], want);
        EXPECT_EQ(counts[t], want_count);
        EXPECT_EQ(got_string[t], want_string);
    }
}

}  // namespace
