// Unicode input named without a byte order: UTF-16 and UTF-32 are read in the order of their
// byte-order mark, which is removed, and little-endian without one; UCS-2 (little-endian, no
// surrogates) and UCS-4 (big-endian) keep a leading U+FEFF as a character. A table of cases
// whose output and faults must not depend on where the input is cut (a mark cut across
// windows included), each input again against glibc's iconv under the same name, and a new
// input after a marked one reading its own mark.
#include <gtest/gtest.h>

#include <map>

#include "codec_support.h"
#include "every_edge.h"
#include "stream.h"
#include "stream_run.h"
#include "support.h"

using namespace icvtest;
using icvhost::FaultKind;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

// A fault as the tests compare it. `offset` counts bytes of the input, its mark included, while
// `index` counts the characters before the fault, without the mark: in FE FF 00 61 DC 00 the lone
// surrogate has offset 4 and index 1.
struct SeenFault {
    FaultKind kind;
    uint64_t offset, index;
    Bytes bytes;
    bool operator==(const SeenFault &) const = default;
};

class CollectingListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &f) override {
        // The bytes are copied during the call, so the record does not depend on how long the
        // fault's pointer stays valid. A null pointer gives an empty list.
        faults.push_back(
            {f.kind, f.offset, f.index, f.bytes ? Bytes(f.bytes, f.bytes + f.length) : Bytes{}});
    }
    std::vector<SeenFault> faults;
};

// All that one run shows: success, output and faults in order. Two ways of cutting an input agree
// only when all three are equal. A default one, with `ok` false, stands for a run that could not
// start.
struct Outcome {
    bool ok = false;
    Bytes out;
    std::vector<SeenFault> faults;
    bool operator==(const Outcome &) const = default;
};

// Loads the module for a pair of forms on first use and keeps it in a static map until the process
// ends, since the cases ask for the same pairs many times. A failed load is reported here but does
// not stop the test; it leaves a null entry, so the next call tries again and callers must check
// for null.
std::shared_ptr<icvhost::Module> module_for(InputForm from, OutputForm to) {
    static std::map<std::pair<int, int>, std::shared_ptr<icvhost::Module>> loaded;
    auto &m = loaded[{static_cast<int>(from), static_cast<int>(to)}];
    if (!m) {
        const icvhost::ModuleNames names = icvhost::module_names(from, to);
        std::string error;
        m = icvhost::Module::load(ICV_MODULE_DIR, names.from, names.to, error);
        EXPECT_TRUE(m) << error;
    }
    return m;
}

icvhost::StreamSettings settings(InputForm from, OutputForm to, int flags) {
    icvhost::StreamSettings s;
    s.from = from;
    s.to = to;
    s.flags = flags;
    return s;
}

// The inputs, one after another on one stream, each cut at `edges`.
Outcome stream_cut(const icvhost::StreamSettings &st, const std::vector<Bytes> &inputs,
                   const Edges &edges) {
    // The stream is given the sink and the listener by reference. Locals are destroyed in reverse
    // order, so declaring these two before the stream lets them outlive it.
    CollectingSink sink;
    CollectingListener listener;
    std::string error;
    const std::shared_ptr<icvhost::Module> m = module_for(st.from, st.to);
    if (!m)
        return {};
    auto s = icvhost::Stream::open(m, st, sink, listener, error);
    EXPECT_TRUE(s) << error;
    if (!s)
        return {};
    bool ok = true;
    for (const Bytes &in : inputs) {
        // Called for each input, even after a failure, but then `ok` keeps the rest of the input
        // from being fed and ended.
        s->begin();
        size_t at = 0;
        for (size_t k = 0; ok && at < in.size(); ++k) {
            // Edges are positions from the start of the input, not lengths, and what follows the
            // last one goes in as one piece. Edges {1, 3} cut six bytes into pieces of 1, 2 and 3.
            // An edge past the end is clipped, so the same edges serve inputs of different
            // lengths: two bytes become 1 and 1.
            const size_t next = k < edges.size() ? std::min(edges[k], in.size()) : in.size();
            ok = s->feed(reinterpret_cast<const char *>(in.data()) + at, next - at);
            at = next;
        }
        ok = ok && s->end();
    }
    // flush stands on the left of && so that it runs even after a failure. Output made before the
    // fault must still reach the sink: the case that fails at DC 00 expects its "a".
    ok = s->flush() && ok;
    return {ok, sink.out, listener.faults};
}

// A literal passed here ends at its first NUL, as it becomes a std::string from a pointer. Inputs
// and outputs that hold zero bytes are therefore written as Bytes lists.
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One row of the table: an input, the forms and flags to convert it with, and the exact success,
// output and faults wanted. With flags of 0 a fault ends the run, so such rows have `ok` false and
// only the output before the fault.
struct Case {
    const char *name;
    InputForm from;
    OutputForm to;
    int flags;
    Bytes in;
    bool ok;
    Bytes out;
    std::vector<SeenFault> faults;
};

constexpr auto ill = FaultKind::illegal;
constexpr auto cut = FaultKind::incomplete;

// "\xE3\x81\x82" is U+3042, 0x82A0 in Shift_JIS.
const Case cases[] = {
    {"UTF-16, little-endian mark", InputForm::utf16, OutputForm::utf8, 0,
     Bytes{0xFF, 0xFE, 0x42, 0x30, 'a', 0}, true, bytes("\xE3\x81\x82" "a"), {}},
    {"UTF-16, big-endian mark", InputForm::utf16, OutputForm::utf8, 0,
     Bytes{0xFE, 0xFF, 0x30, 0x42, 0, 'a'}, true, bytes("\xE3\x81\x82" "a"), {}},
    {"UTF-16 without a mark is little-endian", InputForm::utf16, OutputForm::utf8, 0,
     Bytes{0x42, 0x30, 'a', 0}, true, bytes("\xE3\x81\x82" "a"), {}},
    {"UTF-16: only the first mark is one", InputForm::utf16, OutputForm::utf16be, 0,
     Bytes{0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFE}, true, Bytes{0xFE, 0xFF, 0xFF, 0xFE}, {}},
    {"UTF-16: FF FE 00 00 is a mark and a NUL", InputForm::utf16, OutputForm::utf32be, 0,
     Bytes{0xFF, 0xFE, 0, 0}, true, Bytes{0, 0, 0, 0}, {}},
    {"UTF-16, big-endian: a fault's offset counts the mark", InputForm::utf16, OutputForm::utf8,
     0, Bytes{0xFE, 0xFF, 0, 'a', 0xDC, 0}, false, bytes("a"), {{ill, 4, 1, Bytes{0xDC, 0}}}},
    {"UTF-16, big-endian: a cut pair at the end", InputForm::utf16, OutputForm::utf8,
     ICV_REPLACE_INVALID, Bytes{0xFE, 0xFF, 0xD8, 0x3D, 0xDE}, true, bytes("\xEF\xBF\xBD"),
     {{cut, 2, 0, Bytes{0xD8, 0x3D, 0xDE}}}},
    {"UTF-16: a lone mark byte", InputForm::utf16, OutputForm::utf8, ICV_REPLACE_INVALID,
     Bytes{0xFE}, true, bytes("\xEF\xBF\xBD"), {{cut, 0, 0, Bytes{0xFE}}}},
    {"UTF-16 to Shift_JIS, big-endian mark", InputForm::utf16, OutputForm::sjis, 0,
     Bytes{0xFE, 0xFF, 0x30, 0x42}, true, Bytes{0x82, 0xA0}, {}},
    {"UTF-32, little-endian mark", InputForm::utf32, OutputForm::utf8, 0,
     Bytes{0xFF, 0xFE, 0, 0, 0x42, 0x30, 0, 0}, true, bytes("\xE3\x81\x82"), {}},
    {"UTF-32, big-endian mark", InputForm::utf32, OutputForm::utf8, 0,
     Bytes{0, 0, 0xFE, 0xFF, 0, 0, 0x30, 0x42}, true, bytes("\xE3\x81\x82"), {}},
    {"UTF-32 without a mark is little-endian", InputForm::utf32, OutputForm::utf8, 0,
     Bytes{0x42, 0x30, 0, 0}, true, bytes("\xE3\x81\x82"), {}},
    {"UTF-32: FF FE alone is no mark", InputForm::utf32, OutputForm::utf8, ICV_ILLEGAL_DISCARD,
     Bytes{0xFF, 0xFE, 0x42, 0x30, 'a', 0, 0, 0}, true, bytes("a"),
     {{ill, 0, 0, Bytes{0xFF, 0xFE, 0x42, 0x30}}}},
    {"UTF-32, big-endian: a cut unit", InputForm::utf32, OutputForm::utf8, 0,
     Bytes{0, 0, 0xFE, 0xFF, 0, 0, 0}, false, Bytes{}, {{cut, 4, 0, Bytes{0, 0, 0}}}},
    {"UCS-2 is little-endian and keeps a mark", InputForm::ucs2, OutputForm::utf8, 0,
     Bytes{0xFF, 0xFE, 0x42, 0x30}, true, bytes("\xEF\xBB\xBF\xE3\x81\x82"), {}},
    {"UCS-2: FE FF is U+FFFE", InputForm::ucs2, OutputForm::utf16be, 0, Bytes{0xFE, 0xFF}, true,
     Bytes{0xFF, 0xFE}, {}},
    {"UCS-2: a surrogate pair is two illegal units", InputForm::ucs2, OutputForm::utf8,
     ICV_ILLEGAL_DISCARD, Bytes{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0}, true, bytes("ab"),
     {{ill, 2, 1, Bytes{0x3D, 0xD8}}, {ill, 4, 2, Bytes{0x00, 0xDE}}}},
    {"UCS-2: a surrogate fails where it stands", InputForm::ucs2, OutputForm::sjis, 0,
     Bytes{0x42, 0x30, 0x3D, 0xD8}, false, Bytes{0x82, 0xA0}, {{ill, 2, 1, Bytes{0x3D, 0xD8}}}},
    {"UCS-4 is big-endian and keeps a mark", InputForm::ucs4, OutputForm::utf8, 0,
     Bytes{0, 0, 0xFE, 0xFF, 0, 0, 0x30, 0x42}, true, bytes("\xEF\xBB\xBF\xE3\x81\x82"), {}},
    {"UCS-4: a value past U+10FFFF is illegal", InputForm::ucs4, OutputForm::utf8,
     ICV_ILLEGAL_DISCARD, Bytes{0x41, 0, 0, 0, 0, 0, 0, 'a'}, true, bytes("a"),
     {{ill, 0, 0, Bytes{0x41, 0, 0, 0}}}},
};

TEST(MarkedInput, WhereverCut) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const icvhost::StreamSettings st = settings(c.from, c.to, c.flags);
        // Agreement between the cuts alone would not show an error common to all of them, so the
        // outcome handed back is also checked against the row.
        const Outcome whole = expect_same_wherever_cut(
            c.in,
            [&](const uint8_t *d, size_t n, const Edges &e) {
                return stream_cut(st, {Bytes(d, d + n)}, e);
            },
            8);
        EXPECT_EQ(whole.ok, c.ok);
        EXPECT_EQ(hex(whole.out), hex(c.out));
        EXPECT_TRUE(whole.faults == c.faults) << whole.faults.size() << " faults";
    }
}

// Each input starts afresh: its own mark, or none, gives its order.
TEST(MarkedInput, EachInputItsOwnMark) {
    // The second input has no mark and follows a big-endian one. Were that order carried over, 62
    // 00 would be read as U+6200 and not as "b".
    const std::vector<Bytes> inputs = {Bytes{0xFE, 0xFF, 0, 'a'}, Bytes{'b', 0},
                                       Bytes{0xFF, 0xFE, 'c', 0}, Bytes{0xFE, 0xFF, 0, 'd'}};
    // 0 stands for no cuts. Windows of 1 part the two bytes of each mark, and windows of 3 cut
    // inside the character after it. The edges are made for four bytes, the longest input.
    for (size_t window : {0, 1, 3}) {
        const Outcome o = stream_cut(settings(InputForm::utf16, OutputForm::utf8, 0), inputs,
                                     window ? window_edges(4, window) : Edges{});
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(hex(o.out), hex(bytes("abcd"))) << "windows of " << window;
    }
}

// The same bytes read by glibc's iconv under the same name, the seed text in both orders with
// and without a mark among them.
TEST(MarkedInput, AsGlibcReadsThem) {
    Bytes text = seed_text_utf8();
    ASSERT_FALSE(text.empty());
    // A character past U+FFFF, which UCS-2 has no unit for, and text after it.
    const Bytes tail = bytes("\xF0\x9F\x98\x80 end");
    // In UTF-16 this character is the pair D83D DE00. Read as UCS-2, it must stop both converters
    // at the same place, with equal output before it and no " end".
    text.insert(text.end(), tail.begin(), tail.end());
    // `glibc` is the name the input is read under; `le` and `be` are only used to make that input.
    // UCS-2 has its input made as UTF-16, which can write the surrogates that UCS-2 must refuse.
    struct Name {
        const char *glibc;
        InputForm form;
        const char *le, *be;  // glibc's names of the byte orders
    };
    for (const Name &n : {Name{"UTF-16", InputForm::utf16, "UTF-16LE", "UTF-16BE"},
                          Name{"UTF-32", InputForm::utf32, "UTF-32LE", "UTF-32BE"},
                          Name{"UCS-2", InputForm::ucs2, "UTF-16LE", "UTF-16BE"},
                          Name{"UCS-4", InputForm::ucs4, "UTF-32LE", "UTF-32BE"}}) {
        // `order` is a copy of one of the two pointers in `n`, so comparing it with `n.le` as a
        // pointer is enough to tell which it is.
        for (const char *order : {n.le, n.be}) {
            // glibc takes UCS-4 values up to 0x7FFFFFFF, which are no characters here.
            if (n.form == InputForm::ucs4 && order == n.le)
                continue;
            // The names that state a byte order write no mark, so the mark is made separately and
            // put in front only when wanted.
            const IconvResult body = iconv_convert("UTF-8", order, text);
            ASSERT_TRUE(body.ok) << order;
            // EF BB BF is U+FEFF in UTF-8. Converted to `order` it gives the mark in the right
            // width and order, such as FF FE for UTF-16LE.
            const IconvResult mark = iconv_convert("UTF-8", order, bytes("\xEF\xBB\xBF"));
            for (const bool marked : {false, true}) {
                SCOPED_TRACE(std::string(n.glibc) + " as " + order + (marked ? " marked" : ""));
                Bytes in = marked ? mark.out : Bytes{};
                in.insert(in.end(), body.out.begin(), body.out.end());
                // Big-endian text without a mark is misread under "UTF-16" and "UTF-32", and both
                // sides must misread it alike. glibc falls back on the machine's own order there,
                // so the comparison presumes a little-endian machine.
                const IconvResult want = iconv_convert(n.glibc, "UTF-8", in);
                // 4093 is one more than a multiple of 4, so the first window already ends inside a
                // unit, whether units are 2 or 4 bytes wide.
                const Outcome got =
                    stream_cut(settings(n.form, OutputForm::utf8, 0), {in}, window_edges(in.size(), 4093));
                EXPECT_EQ(got.ok, want.ok);
                EXPECT_TRUE(got.out == want.out);
            }
        }
    }
}

// The names, as iconv(1) users write them.
TEST(MarkedInput, Names) {
    const std::pair<const char *, InputForm> names[] = {
        {"UTF-16", InputForm::utf16}, {"utf16", InputForm::utf16}, {"UTF-32", InputForm::utf32},
        {"utf_32", InputForm::utf32}, {"UCS-2", InputForm::ucs2},  {"ucs4", InputForm::ucs4}};
    for (const auto &[name, form] : names) {
        // Starts as a form that no row expects, so a lookup that returns true without setting `f`
        // fails the comparison.
        InputForm f = InputForm::wide;
        EXPECT_TRUE(icvhost::find_input_form(name, f)) << name;
        EXPECT_EQ(f, form) << name;
    }
}

}  // namespace
