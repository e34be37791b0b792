// Long ASCII stretches of Shift_JIS input toward UTF-8, written as they lie in the input
// (OutputStage::pass): the output, the faults and the status are those of the run without the
// fused stage, whatever the line ends, the NUL ending, the policies, the byte-order mark, the
// windows and the inputs of the run; the writes straight from the input happen where the
// output is UTF-8 and the windows are long, and never toward UTF-16.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "ascii_span.h"
#include "fused_test_support.h"
#include "stream_run.h"

namespace {

using icvhost::InputForm;
using icvhost::LineEnd;
using icvhost::OutputForm;
using icvtest::Bytes;
using icvtest::operator+;

// Collects the bytes and counts the writes that came from inside the given input.
class PassSink final : public icvhost::Sink {
  public:
    bool write(const char *data, size_t size) override {
        for (const Bytes *in : inputs)
            if (data >= reinterpret_cast<const char *>(in->data()) &&
                data + size <= reinterpret_cast<const char *>(in->data() + in->size()))
                ++from_input;
        out.insert(out.end(), data, data + size);
        return true;
    }
    std::vector<const Bytes *> inputs;
    Bytes out;
    size_t from_input = 0;
};

struct Outcome {
    bool ok = false;
    Bytes out;
    std::vector<icvtest::SeenFault> faults;
    uint64_t illegal = 0, incomplete = 0;
    bool operator==(const Outcome &) const = default;
};

std::shared_ptr<icvhost::Module> sjis_module() {
    const icvhost::ModuleNames names = icvhost::module_names(InputForm::sjis, OutputForm::utf8);
    std::string error;
    auto m = icvhost::Module::load(ICV_MODULE_DIR, names.from, names.to, error);
    EXPECT_TRUE(m) << error;
    return m;
}

// The inputs through one stream, each fed in windows of `window` bytes; `passed`: the writes
// that came straight from the input. `fixed`: what each input is begun with (Stream::begin).
Outcome run(const std::shared_ptr<icvhost::Module> &module,
            const icvhost::StreamSettings &settings, const std::vector<Bytes> &inputs,
            size_t window, bool fused, size_t &passed, bool fixed = true) {
    if (!fused)
        setenv("ICV_HOST_FUSED", "0", 1);
    PassSink sink;
    for (const Bytes &in : inputs)
        sink.inputs.push_back(&in);
    icvtest::CollectingListener<> listener;
    std::string error;
    auto s = icvhost::Stream::open(module, settings, sink, listener, error);
    unsetenv("ICV_HOST_FUSED");
    EXPECT_TRUE(s) << error;
    if (!s)
        return {};
    bool ok = true;
    for (const Bytes &in : inputs) {
        if (!ok || s->stopped())
            break;
        s->begin(fixed);
        for (size_t at = 0; ok && at < in.size() && !s->stopped(); at += window)
            ok = s->feed(reinterpret_cast<const char *>(in.data()) + at,
                         std::min(window, in.size() - at));
        ok = ok && s->end();
    }
    ok = s->flush() && ok;
    passed = sink.from_input;
    return {ok, sink.out, listener.faults, s->losses().illegal, s->losses().incomplete};
}

// `n` bytes of ASCII lines of every printable character, ending in `end` (CR, LF or CR LF
// in turn when empty).
Bytes ascii_lines(size_t n, const std::string &end = "") {
    Bytes b;
    const char *const ends[] = {"\r\n", "\n", "\r"};
    for (size_t line = 0; b.size() < n; ++line) {
        for (int c = 0x20 + static_cast<int>(line % 7); c < 0x7F && b.size() < n; c += 3)
            b.push_back(static_cast<uint8_t>(c));
        for (const char c : std::string(end.empty() ? ends[line % 3] : end.c_str()))
            if (b.size() < n)
                b.push_back(static_cast<uint8_t>(c));
    }
    return b;
}

TEST(AsciiSpan, StopsAtTheFirstHighByteOrNulAtEveryPlace) {
    Bytes text = ascii_lines(300);
    for (const bool nul_ends : {false, true}) {
        for (const uint8_t stop : {uint8_t{0x80}, uint8_t{0x81}, uint8_t{0xFF}, uint8_t{0x00},
                                   uint8_t{0x7F}, uint8_t{0x01}}) {
            const bool stops = stop >= 0x80 || (nul_ends && stop == 0);
            for (size_t start = 0; start < 16; ++start) {
                for (size_t at = start; at < text.size(); ++at) {
                    Bytes b = text;
                    b[at] = stop;
                    const size_t n = text.size() - start;
                    ASSERT_EQ(icvhost::ascii_span(b.data() + start, n, nul_ends),
                              stops ? at - start : n)
                        << "stop " << int(stop) << " start " << start << " at " << at;
                    // Cut before the byte, the whole length is ASCII.
                    ASSERT_EQ(icvhost::ascii_span(b.data() + start, at - start, nul_ends),
                              at - start);
                }
            }
        }
    }
    EXPECT_EQ(icvhost::ascii_span(text.data(), 0, true), 0u);
}

TEST(StreamPass, LongAsciiWrittenFromTheInputGivesTheSame) {
    const std::shared_ptr<icvhost::Module> module = sjis_module();
    ASSERT_TRUE(module);
    const Bytes seed = icvtest::read_file(ICV_SEED_TEXT_PATH);
    const Bytes japanese = icvtest::iconv_from_utf8("CP932", seed);
    ASSERT_GT(japanese.size(), 500u);
    const Bytes kana(japanese.begin(), japanese.begin() + 400);
    // ASCII longer than the shorter windows, Japanese, ASCII whose lines end in CR across
    // window edges, a byte that begins no character, a NUL, a code page 932 cell, more ASCII;
    // the second input starts with ASCII and ends in a lead byte cut by the end.
    const Bytes first = ascii_lines(40000) + kana + ascii_lines(20000, "\r") + Bytes{0xFF} +
                        ascii_lines(17000) + Bytes{0x00} + ascii_lines(33000, "\r\n") +
                        Bytes{0x87, 0x40} + ascii_lines(16384, "\n") + Bytes{0x85, 0x40} +
                        ascii_lines(16383);
    const Bytes second = ascii_lines(40000) + kana + Bytes{0x88};
    const std::vector<Bytes> inputs = {first, second};
    const OutputForm outputs[] = {OutputForm::utf8, OutputForm::utf16le, OutputForm::utf16be};
    // Every combination of the options that change what the stream writes.
    std::vector<icvhost::StreamSettings> all;
    for (const InputForm from : {InputForm::sjis, InputForm::cp932}) {
        for (const OutputForm to : outputs) {
            for (const LineEnd eol : {LineEnd::keep, LineEnd::lf, LineEnd::crlf, LineEnd::cr}) {
                for (const bool nul : {false, true}) {
                    for (const int flags : {0, ICV_ILLEGAL_DISCARD,
                                            ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID |
                                                ICV_NON_IDENTICAL_REPLACE_HEX}) {
                        for (const bool mark : {false, true}) {
                            icvhost::StreamSettings settings;
                            settings.from = from;
                            settings.to = to;
                            settings.flags = flags;
                            settings.stop_at_nul = nul;
                            settings.line_end = eol;
                            settings.byte_order_mark = mark;
                            settings.plain_replacement = true;
                            all.push_back(settings);
                        }
                    }
                }
            }
        }
    }
    size_t passed_in_all = 0;
    for (const icvhost::StreamSettings &settings : all) {
        size_t passed = 0;
        const Outcome without = run(module, settings, inputs, size_t{1} << 20, false, passed);
        ASSERT_EQ(passed, 0u);
        ASSERT_FALSE(without.out.empty());
        for (const size_t window :
             {size_t{1} << 20, size_t{16384 + 3}, size_t{5000}}) {
            SCOPED_TRACE("from " + std::to_string(static_cast<int>(settings.from)) + " to " +
                         std::to_string(static_cast<int>(settings.to)) + " eol " +
                         std::to_string(static_cast<int>(settings.line_end)) + " nul " +
                         std::to_string(settings.stop_at_nul) + " flags " +
                         std::to_string(settings.flags) + " mark " +
                         std::to_string(settings.byte_order_mark) + " window " +
                         std::to_string(window));
            const Outcome with = run(module, settings, inputs, window, true, passed);
            ASSERT_TRUE(with == without);
            // The fused stage asked for once the run reaches a size, which long ASCII before
            // the first other piece puts off further.
            for (const size_t after : {size_t{1}, size_t{50000}, size_t{150000}}) {
                if (settings.line_end != LineEnd::keep)
                    break;
                icvhost::StreamSettings later = settings;
                later.fused_after = after;
                size_t passed_later = 0;
                ASSERT_TRUE(run(module, later, inputs, window, true, passed_later) == without)
                    << "fused after " << after;
            }
            // Only UTF-8 output from windows that hold a stretch long enough takes the pass,
            // and with the line ends kept it writes from the input itself.
            const bool passes = settings.to == OutputForm::utf8 && window >= 16384;
            if (!passes || settings.line_end != LineEnd::keep) {
                ASSERT_EQ(passed, 0u);
            } else {
                ASSERT_GT(passed, 0u);
                // Input whose bytes another writer could change under the stream is never
                // written from where it lies: each byte goes out as the stage read it.
                size_t passed_unfixed = 0;
                ASSERT_TRUE(run(module, settings, inputs, window, true, passed_unfixed, false) ==
                            without);
                ASSERT_EQ(passed_unfixed, 0u);
            }
            passed_in_all += passed;
        }
    }
    EXPECT_GT(passed_in_all, 0u);
}

}  // namespace
