// One input after another through one conversion, as pckconv converts the files it is given:
// each ISO-2022-JP input starts in ASCII, whatever set the input before ended in, between two
// Japanese forms and toward Unicode alike.
#include <gtest/gtest.h>

#include "chain.h"
#include "support.h"

using namespace icvtest;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

class CollectingSink final : public icvhost::Sink {
  public:
    bool write(const char *data, size_t size) override {
        out.insert(out.end(), data, data + size);
        return true;
    }
    Bytes out;
};

class NoFaults final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &) override { ADD_FAILURE() << "a fault was told"; }
};

std::shared_ptr<icvhost::Module> module_for(InputForm from, OutputForm to) {
    std::string error;
    const icvhost::ModuleNames names = icvhost::module_names(from, to);
    auto m = icvhost::Module::load(ICV_MODULE_DIR, names.from, names.to, error);
    EXPECT_TRUE(m) << error;
    return m;
}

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
        auto c = icvhost::Chain::open(module_for(s.from, OutputForm::utf32be),
                                      module_for(InputForm::utf32be, s.to), s, sink, listener,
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
    auto stream = icvhost::Stream::open(module_for(s.from, s.to), s, sink, listener, error);
    ASSERT_TRUE(stream) << error;
    EXPECT_EQ(hex(convert_both(*stream, sink)), hex(text("a\xE5\xAE\x89" "aX")));
}

}  // namespace
