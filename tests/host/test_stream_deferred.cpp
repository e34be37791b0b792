// The fused stages and the tables of values of EUC-JP and ISO-2022-JP input built only once
// a run's input reaches a given size (fused_after): the windows before go the ordinary way
// (the module converting every unit itself), the stage and the tables take over from the
// window that reaches the size, wherever that falls (inside a character cut by the window's end, before a fault, in
// a later input of the run), and the outcome is the same as with the stage built at open
// and as without it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "fused_test_support.h"
#include "stream_run.h"

namespace {

using icvhost::InputForm;
using icvhost::OutputForm;
using icvtest::Bytes;
using icvtest::operator+;

std::shared_ptr<icvhost::Module> module_for(InputForm from) {
    const icvhost::ModuleNames names = icvhost::module_names(from, OutputForm::utf8);
    std::string error;
    auto m = icvhost::Module::load(ICV_MODULE_DIR, names.from, names.to, error);
    EXPECT_TRUE(m) << error;
    return m;
}

struct Outcome {
    bool ok = false;
    Bytes out;
    std::vector<icvtest::SeenFault> faults;
    uint64_t non_identical = 0, illegal = 0;
    bool operator==(const Outcome &) const = default;
};

// Two inputs through one stream, each fed in windows of `window` bytes.
Outcome run(const std::shared_ptr<icvhost::Module> &module, icvhost::StreamSettings settings,
            const Bytes &first, const Bytes &second, size_t window, bool fused) {
    if (!fused)
        setenv("ICV_HOST_FUSED", "0", 1);
    icvtest::CollectingSink sink;
    icvtest::CollectingListener<> listener;
    std::string error;
    auto s = icvhost::Stream::open(module, settings, sink, listener, error);
    unsetenv("ICV_HOST_FUSED");
    EXPECT_TRUE(s) << error;
    if (!s)
        return {};
    bool ok = true;
    for (const Bytes *in : {&first, &second}) {
        s->begin();
        for (size_t at = 0; ok && at < in->size() && !s->stopped(); at += window)
            ok = s->feed(reinterpret_cast<const char *>(in->data()) + at,
                         std::min(window, in->size() - at));
        ok = ok && s->end();
    }
    ok = s->flush() && ok;
    return {ok, sink.out, listener.faults, s->non_identical(), s->losses().illegal};
}

TEST(StreamDeferred, FusedStageBuiltLaterGivesTheSame) {
    const Bytes seed = icvtest::read_file(ICV_SEED_TEXT_PATH);
    struct Case {
        InputForm from;
        Bytes text, bad;  // the text, and a fault of its form placed in it
    };
    const Case cases[] = {
        {InputForm::sjis, icvtest::iconv_from_utf8("CP932", seed), {0xFF, 0x85, 0x40}},
        {InputForm::cp932, icvtest::iconv_from_utf8("CP932", seed), {0xFF}},
        {InputForm::euc, icvtest::iconv_from_utf8("EUC-JP", seed), {0xFF, 0xA9, 0xA1}},
        {InputForm::iso2022jp, icvtest::iconv_from_utf8("ISO-2022-JP", seed), {0xFF}},
    };
    for (Case c : cases) {
        ASSERT_GT(c.text.size(), 500u);
        while (c.text.size() < 3000)
            c.text = c.text + c.text;
        const std::shared_ptr<icvhost::Module> module = module_for(c.from);
        ASSERT_TRUE(module);
        // A fault near the start and near the end; the second input ends in a cut character.
        const Bytes head(c.text.begin(), c.text.begin() + 3000);
        const Bytes first = Bytes(head.begin(), head.begin() + 101) + c.bad +
                            Bytes(head.begin() + 101, head.end()) + c.bad + Bytes{'x'};
        const Bytes second = head + Bytes{c.text[0] >= 0x80 ? c.text[0] : uint8_t{0x88}};
        for (const int flags : {ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID,
                                ICV_ILLEGAL_DISCARD | ICV_NON_IDENTICAL_REPLACE_HEX}) {
            for (const OutputForm to : {OutputForm::utf8, OutputForm::utf16le, OutputForm::utf32be}) {
                icvhost::StreamSettings settings;
                settings.from = c.from;
                settings.to = to;
                settings.flags = flags;
                const Outcome at_open = run(module, settings, first, second, 4096, true);
                const Outcome without = run(module, settings, first, second, 4096, false);
                ASSERT_TRUE(at_open == without);
                ASSERT_FALSE(at_open.faults.empty());
                // Sizes reached in the first window, inside the first input, at its last
                // byte, in the second input and never.
                for (const size_t after : {size_t{1}, size_t{102}, size_t{1500}, first.size(),
                                           first.size() + 700, size_t{1} << 40}) {
                    settings.fused_after = after;
                    for (const size_t window : {size_t{1}, size_t{2}, size_t{7}, size_t{64},
                                                size_t{1000}, size_t{1} << 20}) {
                        SCOPED_TRACE("form " + std::to_string(static_cast<int>(c.from)) +
                                     " to " + std::to_string(static_cast<int>(to)) +
                                     " flags " + std::to_string(flags) + " after " +
                                     std::to_string(after) + " window " +
                                     std::to_string(window));
                        ASSERT_TRUE(run(module, settings, first, second, window, true) ==
                                    at_open);
                    }
                }
            }
        }
    }
}

}  // namespace
