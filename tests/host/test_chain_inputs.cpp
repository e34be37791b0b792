// One input after another through one conversion, as pckconv converts the files it is given:
// each ISO-2022-JP input starts in ASCII, whatever set the input before ended in, between two
// Japanese forms and toward Unicode alike.
#include <gtest/gtest.h>

#include "chain.h"
#include "stream_run.h"
#include "support.h"

using namespace icvtest;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

class NoFaults final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &) override { ADD_FAILURE() << "a fault was told"; }
};

Bytes text(const char *t) { return Bytes(t, t + strlen(t)); }

// The first input ends with JIS X 0208 in force (0x3042, U+5B89); the second is ASCII.
const Bytes first_input = text("a\x1b$B0B"), second_input = text("aX");

template <class Conversion>
Bytes convert_both(Conversion &c, CollectingSink &sink) {
    for (const Bytes *in : {&first_input, &second_input}) {
        c.begin();
        EXPECT_TRUE(c.feed(reinterpret_cast<const char *>(in->data()), in->size()));
        EXPECT_TRUE(c.end());
    }
    EXPECT_TRUE(c.flush());
    return sink.out;
}

TEST(Iso2022jpInputs, EachStartsInAsciiBetweenJapaneseForms) {
    for (const bool strict : {false, true}) {
        icvhost::StreamSettings s;
        s.from = InputForm::iso2022jp;
        s.to = OutputForm::euc;
        s.strict = strict;
        CollectingSink sink;
        NoFaults listener;
        std::string error;
        auto c = icvhost::Chain::open(load_module(s.from, OutputForm::utf32be),
                                      load_module(InputForm::utf32be, s.to), s, sink, listener,
                                      error);
        ASSERT_TRUE(c) << error;
        EXPECT_EQ(hex(convert_both(*c, sink)), hex(text("a") + Bytes{0xB0, 0xC2} + text("aX")));
    }
}

TEST(Iso2022jpInputs, EachStartsInAsciiTowardUnicode) {
    icvhost::StreamSettings s;
    s.from = InputForm::iso2022jp;
    s.to = OutputForm::utf8;
    CollectingSink sink;
    NoFaults listener;
    std::string error;
    auto stream = icvhost::Stream::open(load_module(s.from, s.to), s, sink, listener, error);
    ASSERT_TRUE(stream) << error;
    EXPECT_EQ(hex(convert_both(*stream, sink)), hex(text("a\xE5\xAE\x89" "aX")));
}

}  // namespace
