// The host's stream run whole in windows of a given size, with the fused stage or without it
// (ICV_HOST_FUSED=0), for the fused-stage fuzzers that compare the two runs: the result, the
// output, the faults told (kind, handled, offset, index, length) and the count of
// non-identical conversions.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "stream.h"

namespace icvfuzz {

class FusedRunSink final : public icvhost::Sink {
  public:
    bool write(const char *data, size_t size) override {
        out.insert(out.end(), data, data + size);
        return true;
    }
    Bytes out;
};

class FusedRunListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &f) override {
        seen += std::to_string(static_cast<int>(f.kind)) + (f.handled ? "h" : "F") +
                std::to_string(f.offset) + "#" + std::to_string(f.index) + ":" +
                std::to_string(f.length) + ";";
    }
    std::string seen;
};

struct FusedRunOutcome {
    bool ok = false;
    Bytes out;
    std::string faults;
    uint64_t non_identical = 0;
    bool operator==(const FusedRunOutcome &) const = default;
};

// Opens a stream of `module` with `settings`, the fused stage allowed or not, and feeds it
// `size` bytes in windows of `window` until it stops, then ends and flushes it.
inline FusedRunOutcome run_stream(const std::shared_ptr<icvhost::Module> &module,
                                  const icvhost::StreamSettings &settings, const uint8_t *data,
                                  size_t size, size_t window, bool fused) {
    if (fused)
        unsetenv("ICV_HOST_FUSED");
    else
        setenv("ICV_HOST_FUSED", "0", 1);
    FusedRunSink sink;
    FusedRunListener listener;
    std::string error;
    auto s = icvhost::Stream::open(module, settings, sink, listener, error);
    unsetenv("ICV_HOST_FUSED");
    check(s != nullptr);
    s->begin();
    bool ok = true;
    for (size_t at = 0; ok && at < size && !s->stopped(); at += window)
        ok = s->feed(reinterpret_cast<const char *>(data) + at, std::min(window, size - at));
    ok = ok && s->end();
    ok = s->flush() && ok;
    return {ok, sink.out, listener.seen, s->non_identical()};
}

}  // namespace icvfuzz
