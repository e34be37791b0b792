// --strict between two Japanese forms converts windows whole and converts a window again,
// a byte at a time where it must, only where a fault lies. Whatever the window size, the
// result must be the one of handing the input to the first stage a byte at a time: the same
// output, the same faults in the same order at the same offsets, character indexes and
// bytes, the same status, counts and stop. Each input carries damage of every kind its form
// can have (illegal bytes, a character cut at the end, characters the output form lacks, a
// NUL) between runs of valid text long enough for the stretches the faster path converts at
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "chain.h"
#include "euc_framing.h"
#include "every_edge.h"
#include "stream_run.h"
#include "support.h"

using namespace icvtest;
using icvhost::Chain;
using icvhost::FaultKind;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

struct SeenFault {
    FaultKind kind;
    bool handled;
    int error;
    uint64_t offset, index;
    Bytes bytes;
    bool null_bytes;
    bool looks_like_bytes;
    pck::IllegalAction action;
    bool operator==(const SeenFault &) const = default;
};

class CollectingListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &f) override {
        faults.push_back({f.kind, f.handled, f.error, f.offset, f.index,
                          f.bytes ? Bytes(f.bytes, f.bytes + f.length) : Bytes{},
                          f.bytes == nullptr, f.looks_like_bytes, f.action});
    }
    std::vector<SeenFault> faults;
};

struct Outcome {
    bool fed = false, ended = false, flushed = false, stopped = false;
    Bytes out;
    std::vector<SeenFault> faults;
    uint64_t non_identical = 0, illegal = 0, incomplete = 0, restored = 0;
    bool operator==(const Outcome &) const = default;
};

std::string describe(const Outcome &o) {
    std::string s = "fed " + std::to_string(o.fed) + " ended " + std::to_string(o.ended) +
                    " flushed " + std::to_string(o.flushed) + " stopped " +
                    std::to_string(o.stopped) + " out " + hex(o.out) + " non-identical " +
                    std::to_string(o.non_identical) + " illegal " + std::to_string(o.illegal) +
                    " incomplete " + std::to_string(o.incomplete) + " restored " +
                    std::to_string(o.restored) + "\n";
    for (const SeenFault &f : o.faults)
        s += "  fault " + std::to_string(static_cast<int>(f.kind)) + " handled " +
             std::to_string(f.handled) + " at " + std::to_string(f.offset) + " char " +
             std::to_string(f.index) + ": " + hex(f.bytes) + "\n";
    return s;
}

std::shared_ptr<icvhost::Module> module_for(InputForm from, OutputForm to) {
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<icvhost::Module>> loaded;
    const icvhost::ModuleNames names = icvhost::module_names(from, to);
    auto &m = loaded[{names.from, names.to}];
    if (!m) {
        std::string error;
        m = icvhost::Module::load(ICV_MODULE_DIR, names.from, names.to, error);
        EXPECT_TRUE(m) << error;
    }
    return m;
}

struct Policy {
    const char *name;
    int flags;
    bool plain_replacement = true;
    bool stop_at_nul = false;
    bool tell_non_identical = false;
    bool strict = true;
};

constexpr int ni_hex = ICV_NON_IDENTICAL_REPLACE_HEX;

const Policy policies[] = {
    {"Strict", 0},
    {"Discard", ICV_ILLEGAL_DISCARD},
    {"Hex", ICV_ILLEGAL_REPLACE_HEX},
    {"HexRestored", ICV_ILLEGAL_REPLACE_HEX | ICV_ILLEGAL_RESTORE_HEX},
    {"ReplaceInvalid", ICV_REPLACE_INVALID, false},
    {"StopAtNul", ICV_ILLEGAL_DISCARD, true, true},
    {"Told", ICV_ILLEGAL_DISCARD, true, false, true},
    // --non-identical=hex: a character the output form lacks becomes the text of its input
    // bytes, and the conversion goes on.
    {"NiHex", ni_hex, true, false, false, false},
    {"NiHexDiscard", ni_hex | ICV_ILLEGAL_DISCARD, true, false, false, false},
    {"NiHexIllegalHex", ni_hex | ICV_ILLEGAL_REPLACE_HEX, true, false, false, false},
    {"NiHexRestored",
     ni_hex | ICV_ILLEGAL_REPLACE_HEX | ICV_ILLEGAL_RESTORE_HEX | ICV_NON_IDENTICAL_RESTORE_HEX,
     true, false, false, false},
    {"NiHexReplaceInvalid", ni_hex | ICV_REPLACE_INVALID, false, false, false, false},
    {"NiHexStopAtNul", ni_hex | ICV_ILLEGAL_DISCARD, true, true, false, false},
    {"NiHexTold", ni_hex | ICV_ILLEGAL_DISCARD, true, false, true, false},
    {"NiHexStrict", ni_hex | ICV_ILLEGAL_DISCARD, true, false, false, true},
};

// One chain, run on one input after another: each run starts with begin() and counts from
// what the chain had counted before. A NUL that ended the conversion ends it for good: the
// run after such a one opens a chain of its own.
class Runner {
  public:
    Runner(InputForm from, OutputForm to, const Policy &p, size_t exact_start)
        : from_(from), to_(to), exact_start_(exact_start) {
        settings_.from = from;
        settings_.to = to;
        settings_.flags = p.flags;
        settings_.strict = p.strict;
        settings_.plain_replacement = p.plain_replacement;
        settings_.stop_at_nul = p.stop_at_nul;
        settings_.tell_non_identical = p.tell_non_identical;
    }
    Outcome run(const Bytes &in, size_t window) {
        if (!chain_ || chain_->stopped()) {
            std::string error;
            chain_ = Chain::open(module_for(from_, OutputForm::utf32be),
                                 module_for(InputForm::utf32be, to_), settings_, sink_,
                                 listener_, error, exact_start_);
            EXPECT_TRUE(chain_) << error;
            if (!chain_)
                return {};
        }
        sink_.out.clear();
        listener_.faults.clear();
        const uint64_t non_identical = chain_->non_identical();
        const icvhost::Losses before = chain_->losses();
        Outcome o;
        chain_->begin();
        o.fed = true;
        for (size_t at = 0; o.fed && at < in.size() && !chain_->stopped(); at += window)
            o.fed = chain_->feed(reinterpret_cast<const char *>(in.data()) + at,
                                 std::min(window, in.size() - at));
        o.stopped = chain_->stopped();
        o.ended = o.fed && chain_->end();
        o.flushed = chain_->flush();
        o.out = sink_.out;
        o.faults = listener_.faults;
        o.non_identical = chain_->non_identical() - non_identical;
        const icvhost::Losses l = chain_->losses();
        o.illegal = l.illegal - before.illegal;
        o.incomplete = l.incomplete - before.incomplete;
        o.restored = l.restored - before.restored;
        return o;
    }

  private:
    InputForm from_;
    OutputForm to_;
    size_t exact_start_;
    icvhost::StreamSettings settings_;
    CollectingSink sink_;
    CollectingListener listener_;
    std::unique_ptr<Chain> chain_;
};

Outcome run(InputForm from, OutputForm to, const Policy &p, const Bytes &in, size_t window,
            size_t exact_start) {
    return Runner(from, to, p, exact_start).run(in, window);
}

Bytes text(const char *t) { return Bytes(t, t + strlen(t)); }

// Valid text of each input form: ASCII and JIS X 0208 kanji, 40 bytes or more.
Bytes euc_text() {
    Bytes b = text("ab");
    for (int i = 0; i < 12; ++i)
        b = b + Bytes{0xB0, static_cast<uint8_t>(0xA1 + i)};
    return b + text("cdefghijkl");
}
Bytes sjis_text() {
    Bytes b = text("ab");
    for (int i = 0; i < 12; ++i)
        b = b + Bytes{0x88, static_cast<uint8_t>(0x9F + i)};
    return b + text("cdefghijkl");
}
Bytes wide_of_sjis(const Bytes &s) {
    Bytes w;
    for (size_t i = 0; i < s.size(); ++i) {
        const uint8_t b = s[i];
        const bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        if (lead && i + 1 < s.size()) {
            append_unit(w, unit_of(uint32_t{b} << 8 | s[i + 1]));
            ++i;
        } else {
            append_unit(w, b);
        }
    }
    return w;
}
Bytes euc_wide_of(const Bytes &euc) {
    std::vector<uint32_t> units(euc.size());
    const icvhost::FrameResult r = icvhost::frame_euc(euc.data(), euc.size(), units.data(), units.size());
    EXPECT_EQ(r.read, euc.size());
    Bytes w;
    for (size_t i = 0; i < r.written; ++i)
        append_unit(w, units[i]);
    return w;
}

// ISO-2022-JP: JIS X 0208 pairs in the two-byte set (no escape sequence), and a
// stretch that switches to it and back.
Bytes iso_pairs() {
    Bytes b;
    for (int i = 0; i < 20; ++i)
        b = b + Bytes{0x30, static_cast<uint8_t>(0x21 + i)};
    return b;
}
Bytes iso_text() { return text("ab\x1b$B") + iso_pairs() + text("\x1b(Bcdefghijkl"); }

struct Input {
    const char *name;
    InputForm from;
    Bytes bytes;
};

// Illegal input, then characters some output forms lack, between runs of valid text; the
// first character the output form lacks stops the conversion.
std::vector<Input> inputs() {
    const Bytes e = euc_text(), s = sjis_text();
    // JIS X 0212, half-width katakana, a user-defined cell, NEC row 13.
    const Bytes euc_lacking = Bytes{0x8E, 0xB1} + e + Bytes{0xF5, 0xA1} + e + Bytes{0xAD, 0xA1} +
                              e + Bytes{0x8F, 0xB0, 0xA1} + e;
    const Bytes sjis_lacking = Bytes{0xB1} + s + Bytes{0xF0, 0x40} + s + Bytes{0x87, 0x40} + s +
                               Bytes{0xFA, 0x40} + s;
    const Bytes nul = {0x00};
    std::vector<Input> list = {
        {"EucIllegal", InputForm::euc,
         e + Bytes{0xFF} + e + Bytes{0x8E, 0xE0} + text("x") + Bytes{0xB0, 0x41} + e + euc_lacking},
        {"EucLacking", InputForm::euc, e + euc_lacking},
        {"EucText", InputForm::euc, text("IL--FFa") + e + text("IL--8") + e + Bytes{0x8F, 0xB0, 0xA1}},
        {"EucCut", InputForm::euc, e + Bytes{0xFE} + e + Bytes{0x8F, 0xB0}},
        {"EucNul", InputForm::euc, e + Bytes{0xFF} + nul + e + Bytes{0x8F, 0xB0, 0xA1}},
        {"SjisIllegal", InputForm::sjis,
         s + Bytes{0xFF} + s + Bytes{0x81, 0x20} + Bytes{0x80, 0xA0} + s + sjis_lacking},
        {"SjisLacking", InputForm::sjis, s + sjis_lacking},
        {"SjisCut", InputForm::sjis, s + Bytes{0x81, 0x7F} + s + Bytes{0x88}},
        {"SjisNul", InputForm::sjis, s + nul + s + Bytes{0xB1}},
        {"Cp932", InputForm::cp932, s + Bytes{0xFF} + s + Bytes{0x87, 0x90} + s + sjis_lacking},
        {"WideIllegal", InputForm::wide,
         wide_of_sjis(s) + units({0xFFFFFFFF, 0x8E, 0x8F}) + wide_of_sjis(s + sjis_lacking)},
        {"WideCut", InputForm::wide, wide_of_sjis(s) + Bytes{0x41, 0x00}},
        {"EucWide", InputForm::euc_wide,
         euc_wide_of(e) + units({0xFFFFFFFF}) + euc_wide_of(e + euc_lacking) + Bytes{0x41}},
        {"Iso2022jp", InputForm::iso2022jp,
         text("ab\x1b$B0!0\"\x1b(Bcd") + Bytes{0xFF} + text("\x1b$B\x21\x21\x1b(B")},
        // Each set in turn, escape sequences that designate none, a pair with a bad second
        // byte, characters some output forms lack (NEC row 13, user-defined row 85, the
        // yen sign and overline of JIS X 0201 Roman), one escape sequence after another,
        // and a sequence cut at the end.
        {"Iso2022jpSets", InputForm::iso2022jp,
         iso_text() + text("\x1b(J") + text("yen\\over~line and more Roman text here") +
             text("\x1b$@") + iso_pairs() + text("\x1b$B-!") + iso_pairs() + text("u!") +
             iso_pairs() + text("\x1b(B\x1b$B\x1b(B") + text("plain ASCII text of forty bytes .") +
             Bytes{0x1B, '(', 'X'} + iso_text() + Bytes{0x1B, '$', 'A'} + iso_text() +
             text("\x1b$B0") + Bytes{0x0A} + iso_pairs() + Bytes{0x80} + iso_pairs() +
             text("\x1b(B") + iso_text() + text("\x1b$")},
        {"Iso2022jpNul", InputForm::iso2022jp,
         iso_text() + text("\x1b$B-!") + iso_pairs() + Bytes{0x00} + iso_pairs() + text("\x1b(B") +
             iso_text()},
    };
    return list;
}

const OutputForm outputs[] = {OutputForm::sjis, OutputForm::euc, OutputForm::iso2022jp,
                              OutputForm::wide, OutputForm::euc_wide};

const char *output_name(OutputForm to) {
    switch (to) {
    case OutputForm::sjis: return "Sjis";
    case OutputForm::euc: return "Euc";
    case OutputForm::iso2022jp: return "Iso2022jp";
    case OutputForm::wide: return "Wide";
    case OutputForm::euc_wide: return "EucWide";
    default: return "Other";
    }
}

struct Case {
    Input input;
    OutputForm to;
    Policy policy;
};

std::vector<Case> cases() {
    std::vector<Case> list;
    for (const Input &in : inputs())
        for (const OutputForm to : outputs) {
            if (!icvhost::through_unicode(in.from, to))
                continue;
            for (const Policy &p : policies)
                // Restoration needs an output form in bytes.
                if (!((p.flags & ICV_RESTORE_HEX_ANY) &&
                      (to == OutputForm::wide || to == OutputForm::euc_wide)))
                    list.push_back({in, to, p});
        }
    return list;
}

// The window after `window`: every size in the plain build. A sanitizer build, many times
// slower, takes every size up to 24 (where cuts fall inside characters and escape sequences),
// then every seventh, and the whole input.
size_t next_window(size_t window, size_t size) {
    static const bool sanitized = std::getenv("ICV_SANITIZED") != nullptr;
    if (!sanitized || window < 24)
        return window + 1;
    if (window >= size)
        return size + 1;
    return std::min(window + 7, size);
}

class ChainStrict : public ::testing::TestWithParam<Case> {};

// Every window size, with the start of the input read a byte at a time or not, against the
// input read a byte at a time throughout.
TEST_P(ChainStrict, EveryWindowGivesTheByteWiseResult) {
    const Case &c = GetParam();
    const Bytes &in = c.input.bytes;
    const Outcome byte_wise = run(c.input.from, c.to, c.policy, in, in.size(), Chain::every_byte);
    for (const size_t exact_start : {size_t{0}, size_t{5}}) {
        Runner runner(c.input.from, c.to, c.policy, exact_start);
        for (size_t window = 1; window <= in.size(); window = next_window(window, in.size())) {
            const Outcome o = runner.run(in, window);
            EXPECT_TRUE(o == byte_wise) << "windows of " << window << ", " << exact_start
                                        << " bytes at a time first\n"
                                        << describe(o) << "byte-wise:\n"
                                        << describe(byte_wise);
            if (!(o == byte_wise))
                return;
        }
    }
}

// The damage is there: each input stops at a fault toward ISO-2022-JP, which lacks the most.
TEST(ChainStrictInputs, EachStopsAtAFault) {
    for (const Input &in : inputs()) {
        const Outcome o = run(in.from, OutputForm::iso2022jp, policies[0], in.bytes, in.bytes.size(),
                              Chain::every_byte);
        EXPECT_FALSE(o.fed && o.ended) << in.name;
        EXPECT_FALSE(o.faults.empty()) << in.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ChainStrict, ::testing::ValuesIn(cases()), [](const auto &p) {
        return std::string(p.param.input.name) + "To" + output_name(p.param.to) +
               p.param.policy.name;
    });

}  // namespace
