// One check for any table of cases that goes through a streaming interface: the case is fed
// whole, then split at every edge (once at each position, then in windows of every size),
// then placed at every alignment of a padded buffer, and every result must equal the whole
// one. A test then only says what the whole result must be.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace icvtest {

// Positions, ascending, at which the input is cut into windows.
using Edges = std::vector<size_t>;

// The edges of windows of `window` bytes over `size` bytes.
inline Edges window_edges(size_t size, size_t window) {
    Edges e;
    for (size_t at = window; at < size; at += window)
        e.push_back(at);
    return e;
}

// `feed(data, size, edges)` converts the input cut at `edges` and returns a result that
// compares with ==. Returns the whole result, every other one having been checked against it.
template <class Feed>
auto expect_same_wherever_cut(const std::vector<uint8_t> &in, Feed feed, size_t alignments = 64) {
    const auto whole = feed(in.data(), in.size(), Edges{});
    for (size_t at = 1; at < in.size(); ++at)
        EXPECT_TRUE(feed(in.data(), in.size(), Edges{at}) == whole) << "cut at " << at;
    for (size_t window = 1; window + 1 < in.size(); ++window)
        EXPECT_TRUE(feed(in.data(), in.size(), window_edges(in.size(), window)) == whole)
            << "windows of " << window;
    // Padding both sides, so that a read outside the case meets bytes of no character.
    constexpr uint8_t pad = 0xA5;
    std::vector<uint8_t> buffer(alignments + in.size() + 64);
    for (size_t offset = 1; offset < alignments; ++offset) {
        std::fill(buffer.begin(), buffer.end(), pad);
        if (!in.empty())
            memcpy(buffer.data() + offset, in.data(), in.size());
        EXPECT_TRUE(feed(buffer.data() + offset, in.size(), Edges{}) == whole)
            << "at alignment " << offset;
    }
    return whole;
}

}  // namespace icvtest
