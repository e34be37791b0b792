// Conversion between two Japanese forms through two stages, each case checked whole and then
// cut at every edge and placed at every alignment (every_edge.h): the result, the faults told
// (at the input's own offsets and bytes, whichever stage found them) and the count of
// non-identical conversions must not change.
#include <gtest/gtest.h>

#include "chain.h"
#include "every_edge.h"
#include "stream_run.h"
#include "support.h"

using namespace icvtest;
using icvhost::FaultKind;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

using Outcome = StreamOutcome<SeenFault>;

using Case = StreamCase<SeenFault>;

Outcome run(const Case &c, const uint8_t *data, size_t size, const Edges &edges) {
    const icvhost::StreamSettings settings = stream_settings(c.from, c.to, c.flags, c.strict);
    return run_stream_in_windows<Outcome>(
        [&](icvhost::Sink &sink, icvhost::Listener &listener, std::string &error) {
            return icvhost::Chain::open(load_module(c.from, OutputForm::utf32be),
                                        load_module(InputForm::utf32be, c.to), settings, sink,
                                        listener, error);
        },
        data, size, edges);
}

Bytes text(const char *t) { return Bytes(t, t + strlen(t)); }

constexpr uint8_t esc = 0x1B;
const Bytes to_jisx0208 = {esc, '$', 'B'}, to_ascii = {esc, '(', 'B'}, to_roman = {esc, '(', 'J'};

// JIS X 0208 0x3021 (U+4E9C) in each form, and JIS X 0212 0x3021 (U+4E02), which Shift_JIS
// and ISO-2022-JP lack.
const Bytes kanji_euc = {0xB0, 0xA1}, kanji_sjis = {0x88, 0x9F}, kanji_jis = {0x30, 0x21};
const Bytes x0212_euc = {0x8F, 0xB0, 0xA1};

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"EucToSjis", InputForm::euc, OutputForm::sjis, 0, false,
         text("a") + kanji_euc + text("b"), true, text("a") + kanji_sjis + text("b"), {}, 0},
        {"SjisToIso", InputForm::sjis, OutputForm::iso2022jp, 0, false,
         text("a") + kanji_sjis + text("b"), true,
         text("a") + to_jisx0208 + kanji_jis + to_ascii + text("b"), {}, 0},
        {"IsoToEucThroughRoman", InputForm::iso2022jp, OutputForm::euc, 0, false,
         text("a") + to_jisx0208 + kanji_jis + to_roman + text("b") + to_ascii, true,
         text("a") + kanji_euc + text("b"), {}, 0},
        // A character the output form lacks: the module's replacement, counted.
        {"X0212ToSjisKept", InputForm::euc, OutputForm::sjis, 0, false,
         text("a") + x0212_euc + text("b"), true, text("a?b"), {}, 1},
        // Under --strict it stops there, told at its own offset, index and bytes.
        {"X0212ToSjisStrict", InputForm::euc, OutputForm::sjis, 0, true,
         text("a") + kanji_euc + x0212_euc + text("b"), false, text("a") + kanji_sjis,
         {{FaultKind::non_identical, false, 3, 2, x0212_euc}}, 0},
        // Its text names the input's own bytes, not the Unicode between the stages.
        {"X0212ToSjisHex", InputForm::euc, OutputForm::sjis, ICV_NON_IDENTICAL_REPLACE_HEX,
         false, text("a") + x0212_euc + text("b"), true, text("aNI--8FNI--B0NI--A1b"), {}, 1},
        // The first stage's faults at their own place; its text restored by the second.
        {"IllegalSjisToEucRestored", InputForm::sjis, OutputForm::euc,
         ICV_ILLEGAL_REPLACE_HEX | ICV_RESTORE_HEX_ANY, false, text("a") + Bytes{0xFF} +
         kanji_sjis, true, text("a") + Bytes{0xFF} + kanji_euc,
         {{FaultKind::illegal, true, 1, 1, {0xFF}}}, 0},
        {"IllegalEucToIsoFails", InputForm::euc, OutputForm::iso2022jp, 0, false,
         kanji_euc + Bytes{0xFF} + text("b"), false, to_jisx0208 + kanji_jis + to_ascii,
         {{FaultKind::illegal, false, 2, 1, {0xFF}}}, 0},
    };
    return table;
}

class ChainTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChainTest, WhereverCutGivesTheWholeResult) {
    const Case &c = GetParam();
    const Outcome whole = expect_same_wherever_cut(
        c.in, [&](const uint8_t *d, size_t n, const Edges &e) { return run(c, d, n, e); }, 8);
    EXPECT_EQ(whole.ok, c.ok);
    EXPECT_EQ(hex(whole.out), hex(c.out));
    EXPECT_TRUE(whole.faults == c.faults) << whole.faults.size() << " faults";
    EXPECT_EQ(whole.non_identical, c.non_identical);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ChainTest, ::testing::ValuesIn(cases()),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
