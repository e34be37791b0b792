// Running the host's streams in the tests: a sink and a listener that keep what they are
// handed, the outcome a test compares (result, output, faults, counts), and one runner that
// feeds an icvhost::Stream or icvhost::Chain its input in windows cut at given edges, so that
// with every_edge.h a table of cases is checked wherever the input is cut.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "every_edge.h"
#include "stream.h"
#include "support.h"

namespace icvtest {

// A sink that keeps every byte it is handed.
class CollectingSink final : public icvhost::Sink {
  public:
    bool write(const char *data, size_t size) override {
        out.insert(out.end(), data, data + size);
        return true;
    }
    Bytes out;
};

// A fault as the listener was told it: its kind, whether a policy handled it, the offset and
// character index of its place in the input, and its bytes.
struct SeenFault {
    icvhost::FaultKind kind;
    bool handled;
    uint64_t offset, index;
    Bytes bytes;
    bool operator==(const SeenFault &) const = default;
    static SeenFault of(const icvhost::Fault &f) {
        return {f.kind, f.handled, f.offset, f.index,
                f.bytes ? Bytes(f.bytes, f.bytes + f.length) : Bytes{}};
    }
};

// The same without the character index, for tables that place a fault by its offset alone.
struct SeenFaultAt {
    icvhost::FaultKind kind;
    bool handled;
    uint64_t offset;
    Bytes bytes;
    bool operator==(const SeenFaultAt &) const = default;
    static SeenFaultAt of(const icvhost::Fault &f) {
        return {f.kind, f.handled, f.offset,
                f.bytes ? Bytes(f.bytes, f.bytes + f.length) : Bytes{}};
    }
};

// A listener that keeps every fault it is told, in order, as `Seen::of(fault)`.
template <class Seen = SeenFault>
class CollectingListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &f) override { faults.push_back(Seen::of(f)); }
    std::vector<Seen> faults;
};

// What a stream run gave: whether every call succeeded, the output, the faults told and the
// count of non-identical conversions. Compares with == for expect_same_wherever_cut.
template <class Seen = SeenFault>
struct StreamOutcome {
    using SeenType = Seen;
    bool ok = false;
    Bytes out;
    std::vector<Seen> faults;
    uint64_t non_identical = 0;
    bool operator==(const StreamOutcome &) const = default;
};

// The same with the stream's counts of input dropped or replaced and of bytes restored.
template <class Seen = SeenFault>
struct StreamOutcomeWithLosses : StreamOutcome<Seen> {
    uint64_t illegal = 0, incomplete = 0, restored = 0;
    bool operator==(const StreamOutcomeWithLosses &) const = default;
};

// The faults in a line for a failure message: kind, h(andled) or F(ailed), @offset (#index
// where kept), then the bytes.
template <class Seen>
std::string describe_faults(const std::vector<Seen> &faults) {
    std::string s;
    for (const Seen &f : faults) {
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "literal" + string&&.
        s += std::to_string(static_cast<int>(f.kind));
        s += f.handled ? "h@" : "F@";
        s += std::to_string(f.offset);
        if constexpr (requires { f.index; }) {
            s += '#';
            s += std::to_string(f.index);
        }
        s += ':';
        s += hex(f.bytes);
        s += ' ';
    }
    return s;
}

// One case of a table for a stream between two forms: the settings, the input and what the
// whole run must give. `non_identical`, the expected count, for the tables that check it.
template <class Seen = SeenFault>
struct StreamCase {
    const char *name;
    icvhost::InputForm from;
    icvhost::OutputForm to;
    int flags;
    bool strict;
    Bytes in;
    bool ok;
    Bytes out;
    std::vector<Seen> faults;  // in order
    uint64_t non_identical = 0;
};

// What the feeding loop does once the stream has stopped (a --strict stop): keep_feeding
// hands it the rest of the windows too, which it must ignore; stop_feeding stops there, as
// the tool does, which reads no further.
enum class AfterStop { keep_feeding, stop_feeding };

// Begins `s` (an icvhost::Stream or icvhost::Chain), feeds it the `size` bytes at `data` in
// windows that end at `edges` (the last window at the end), then ends and flushes it. True
// when every call succeeded; feeding stops at the first failure.
template <class S>
bool feed_in_windows(S &s, const uint8_t *data, size_t size, const Edges &edges,
                     AfterStop after_stop = AfterStop::keep_feeding) {
    s.begin();
    bool ok = true;
    size_t at = 0;
    for (size_t k = 0;
         ok && at < size && !(after_stop == AfterStop::stop_feeding && s.stopped()); ++k) {
        const size_t next = k < edges.size() ? edges[k] : size;
        ok = s.feed(reinterpret_cast<const char *>(data) + at, next - at);
        at = next;
    }
    ok = ok && s.end();
    ok = s.flush() && ok;
    return ok;
}

// Opens a stream with `open(sink, listener, error)`, which returns a std::unique_ptr to an
// icvhost::Stream or icvhost::Chain (null with `error` set on failure, which fails the test),
// runs it through feed_in_windows and returns its `Outcome` (a StreamOutcome or
// StreamOutcomeWithLosses).
template <class Outcome, class Open>
Outcome run_stream_in_windows(Open open, const uint8_t *data, size_t size, const Edges &edges,
                              AfterStop after_stop = AfterStop::keep_feeding) {
    CollectingSink sink;
    CollectingListener<typename Outcome::SeenType> listener;
    std::string error;
    auto s = open(sink, listener, error);
    EXPECT_TRUE(s) << error;
    if (!s)
        return {};
    Outcome o;
    o.ok = feed_in_windows(*s, data, size, edges, after_stop);
    o.out = sink.out;
    o.faults = listener.faults;
    o.non_identical = s->non_identical();
    if constexpr (requires { o.restored; }) {
        o.illegal = s->losses().illegal;
        o.incomplete = s->losses().incomplete;
        o.restored = s->losses().restored;
    }
    return o;
}

// The settings of a stream between two forms.
inline icvhost::StreamSettings stream_settings(icvhost::InputForm from, icvhost::OutputForm to,
                                               int flags = 0, bool strict = false) {
    icvhost::StreamSettings s;
    s.from = from;
    s.to = to;
    s.flags = flags;
    s.strict = strict;
    return s;
}

#ifdef ICV_MODULE_DIR
// The module between two forms, from the build's module directory; null (and the test
// failed) when it cannot be loaded.
inline std::shared_ptr<icvhost::Module> load_module(icvhost::InputForm from,
                                                    icvhost::OutputForm to) {
    std::string error;
    const icvhost::ModuleNames names = icvhost::module_names(from, to);
    auto m = icvhost::Module::load(ICV_MODULE_DIR, names.from, names.to, error);
    EXPECT_TRUE(m) << error;
    return m;
}
#endif

}  // namespace icvtest
