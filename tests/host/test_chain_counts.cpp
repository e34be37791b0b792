// Between two Japanese forms a character the first stage loses (a code without identical
// counterpart it replaces with U+FFFD, or illegal input replaced) reaches the second stage as
// U+FFFD, which no output form has. It is one lost character: the output carries the output
// form's replacement for it once, and it is counted and told once, as the first stage counts
// and tells it on its own (toward UTF-32BE), whichever the output form and the policy for
// characters without identical counterpart. A character only the output form lacks is the
// second stage's loss, counted and told once too.
#include <gtest/gtest.h>

#include "chain.h"
#include "stream_run.h"
#include "support.h"

using namespace icvtest;
using icvhost::FaultKind;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

// What the command-line tool counts: the handled faults, by kind.
class CountingListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &f) override {
        if (!f.handled)
            ++failures;
        else if (f.kind == FaultKind::non_identical)
            ++non_identical;
        else
            ++lost;
    }
    size_t non_identical = 0, lost = 0, failures = 0;
};

icvhost::StreamSettings settings_for(InputForm from, OutputForm to, int flags) {
    icvhost::StreamSettings s;
    s.from = from;
    s.to = to;
    s.flags = flags;
    s.plain_replacement = true;  // as the command-line tool converts
    s.tell_non_identical = !(flags & ICV_NON_IDENTICAL_ANY);
    return s;
}

struct Counted {
    bool ok = false;
    Bytes out;
    uint64_t count = 0;  // non_identical(), what --stats says
    size_t told_non_identical = 0, told_lost = 0, failures = 0;
};

template <class Conversion>
Counted finish(Conversion &c, const Bytes &in, CollectingSink &sink, CountingListener &l) {
    c.begin();
    bool ok = c.feed(reinterpret_cast<const char *>(in.data()), in.size()) && c.end();
    ok = c.flush() && ok;
    return {ok, sink.out, c.non_identical(), l.non_identical, l.lost, l.failures};
}

Counted chain(InputForm from, OutputForm to, int flags, const Bytes &in) {
    CollectingSink sink;
    CountingListener listener;
    std::string error;
    auto c = icvhost::Chain::open(load_module(from, OutputForm::utf32be),
                                  load_module(InputForm::utf32be, to),
                                  settings_for(from, to, flags), sink, listener, error);
    EXPECT_TRUE(c) << error;
    return c ? finish(*c, in, sink, listener) : Counted{};
}

// The first stage alone, toward UTF-32BE.
Counted first_stage(InputForm from, int flags, const Bytes &in) {
    CollectingSink sink;
    CountingListener listener;
    std::string error;
    auto s = icvhost::Stream::open(load_module(from, OutputForm::utf32be),
                                   settings_for(from, OutputForm::utf32be, flags), sink, listener,
                                   error);
    EXPECT_TRUE(s) << error;
    return s ? finish(*s, in, sink, listener) : Counted{};
}

Bytes text(const char *t) { return Bytes(t, t + strlen(t)); }

const Bytes geta_euc = {0xA2, 0xAE};
const Bytes geta_iso = Bytes{0x1B, '$', 'B', 0x22, 0x2E, 0x1B, '(', 'B'};

struct Case {
    const char *name;
    InputForm from;
    OutputForm to;
    int flags;
    Bytes in;
    Bytes out;
    uint64_t second_losses;  // characters only the output form lacks
};

// JIS 9-1 (Shift_JIS 85 40, EUC-JP A9 A1), a cell without a character; an illegal byte;
// JIS X 0212 0x3021, which Shift_JIS lacks.
const Bytes empty_sjis = {0x85, 0x40}, empty_euc = {0xA9, 0xA1}, x0212 = {0x8F, 0xB0, 0xA1};

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"EmptyCellToEuc", InputForm::sjis, OutputForm::euc, 0, text("a") + empty_sjis + text("b"),
         text("a") + geta_euc + text("b"), 0},
        {"EmptyCellToSjis", InputForm::sjis, OutputForm::sjis, 0,
         text("a") + empty_sjis + text("b"), text("a?b"), 0},
        {"EmptyCellToIso", InputForm::sjis, OutputForm::iso2022jp, 0,
         text("a") + empty_sjis + text("b"), text("a") + geta_iso + text("b"), 0},
        {"EmptyCellToWide", InputForm::euc, OutputForm::wide, 0, text("a") + empty_euc,
         units({'a', '?'}), 0},
        {"IllegalReplacedToEuc", InputForm::sjis, OutputForm::euc, ICV_REPLACE_INVALID,
         text("a") + Bytes{0xFF} + text("b"), text("a") + geta_euc + text("b"), 0},
        {"IllegalReplacedToSjis", InputForm::euc, OutputForm::sjis, ICV_REPLACE_INVALID,
         text("a") + Bytes{0xFF} + text("b"), text("a?b"), 0},
        // The first stage's replacement stays whatever the policy for the second's losses.
        {"IllegalReplacedUnderDiscard", InputForm::sjis, OutputForm::euc,
         ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_DISCARD, text("a") + Bytes{0xFF} + text("b"),
         text("a") + geta_euc + text("b"), 0},
        {"IllegalReplacedUnderHex", InputForm::euc, OutputForm::sjis,
         ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_REPLACE_HEX, text("a") + Bytes{0xFF} + text("b"),
         text("a?b"), 0},
        {"BothStages", InputForm::euc, OutputForm::sjis, ICV_REPLACE_INVALID,
         text("a") + empty_euc + Bytes{0xFF} + x0212 + text("b"), text("a???b"), 1},
    };
    return table;
}

class ChainCounts : public ::testing::TestWithParam<Case> {};

TEST_P(ChainCounts, EachLostCharacterCountsOnce) {
    const Case &c = GetParam();
    const Counted got = chain(c.from, c.to, c.flags, c.in);
    const Counted alone = first_stage(c.from, c.flags, c.in);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(hex(got.out), hex(c.out));
    EXPECT_EQ(got.count, alone.count + c.second_losses);
    EXPECT_EQ(got.told_lost, alone.told_lost);
    const bool told = !(c.flags & ICV_NON_IDENTICAL_ANY);
    EXPECT_EQ(got.told_non_identical, alone.told_non_identical + (told ? c.second_losses : 0));
    EXPECT_EQ(got.failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainCounts, ::testing::ValuesIn(cases()),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
