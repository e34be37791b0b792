// Conversion between two Japanese forms through two stages (host/chain.h): the fuzzer's bytes
// in any Japanese input form, toward any Japanese output form the chain serves, under any
// policy. Checks:
// - fed in windows of sizes taken from the input, the output, the success, the counts and
//   the stop are those of the input fed whole, and so are the faults told (kind, whether
//   handled, offset, character index, bytes) where the chain places them exactly (--strict,
//   --non-identical=hex); a window at a time places the second stage's at the window;
// - under --strict and --non-identical=hex, the windows converted whole give what reading a
//   byte at a time gives;
// - the text both forms have of the input (illegal input and characters without identical
//   counterpart dropped, written by the input form's writer and then the output form's)
//   goes back to the input form and forth again unchanged: every character that both forms
//   have survives the way there and back.
// Layout: input form (bits 0-2 of byte 0, modulo 6), output form (bits 3-5, modulo 5),
// strict (bit 6), stop at the first NUL (bit 7); policy bits (byte 1); window seed (byte 2);
// plain replacement (bit 0 of byte 3), non-identical characters told (bit 1), the bytes read
// a byte at a time first under --strict (bits 2-3: none, 3, 4096); then the input.
#include <map>
#include <string>

#include "chain.h"
#include "fuzz_support.h"

using namespace icvfuzz;
using icvhost::Chain;
using icvhost::chain_exact_start;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

constexpr size_t header = 4;

constexpr InputForm inputs[] = {InputForm::wide, InputForm::sjis, InputForm::cp932,
                                InputForm::euc, InputForm::euc_wide, InputForm::iso2022jp};
constexpr OutputForm outputs[] = {OutputForm::sjis, OutputForm::euc, OutputForm::iso2022jp,
                                  OutputForm::wide, OutputForm::euc_wide};

// The module for the pair of forms, loaded once: those of the EUC-JP family from their own
// directory.
std::shared_ptr<icvhost::Module> module(InputForm from, OutputForm to) {
    static std::map<std::string, std::shared_ptr<icvhost::Module>> loaded;
    const icvhost::ModuleNames names = icvhost::module_names(from, to);
    const std::string name = std::string(names.from) + "_TO_" + names.to;
    std::shared_ptr<icvhost::Module> &m = loaded[name];
    if (!m) {
        const bool sibling = name.find("eucJP") != std::string::npos ||
                             name.find("ISO-2022-JP") != std::string::npos;
        std::string error;
        m = icvhost::Module::load(sibling ? ICV_FUZZ_SIBLING_DIR : ICV_FUZZ_MODULE_DIR,
                                  names.from, names.to, error);
        if (!m) {
            fprintf(stderr, "%s\n", error.c_str());
            __builtin_trap();
        }
    }
    return m;
}

class CollectingSink final : public icvhost::Sink {
  public:
    bool write(const char *data, size_t size) override {
        check(size > 0);
        out.insert(out.end(), data, data + size);
        return true;
    }
    Bytes out;
};

struct SeenFault {
    icvhost::FaultKind kind;
    bool handled;
    int error;
    uint64_t offset, index;
    Bytes bytes;
    bool operator==(const SeenFault &) const = default;
};

class CollectingListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &f) override {
        check(f.bytes != nullptr || f.length == 0);
        faults.push_back({f.kind, f.handled, f.error, f.offset, f.index,
                          f.bytes ? Bytes(f.bytes, f.bytes + f.length) : Bytes{}});
    }
    std::vector<SeenFault> faults;
};

struct Outcome {
    bool ok = false, stopped = false;
    Bytes out;
    std::vector<SeenFault> faults;
    uint64_t non_identical = 0, illegal = 0, incomplete = 0, restored = 0;
    bool same_result(const Outcome &o) const {
        return ok == o.ok && stopped == o.stopped && out == o.out &&
               non_identical == o.non_identical && illegal == o.illegal &&
               incomplete == o.incomplete && restored == o.restored;
    }
};

// Window sizes from a small generator seeded by the input: 1 to 64 bytes, now and then
// larger, so that windows both cut characters and hold several faults.
class Windows {
  public:
    explicit Windows(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % 8 == 0 ? 1 + state_ % 4096 : 1 + (state_ >> 3) % 64;
    }

  private:
    uint32_t state_;
};

// A chain for the settings, opened once and used for one input after another (each from
// begin(), its counts taken from what it had counted before), since opening one asks its
// modules for every code. After an input that failed or that a NUL stopped (which stays
// stopped), whose state may linger in the modules, one is opened again.
struct Opened {
    CollectingSink sink;
    CollectingListener listener;
    std::unique_ptr<Chain> chain;
    bool usable = false;  // the last input went to its end: nothing of it lingers
};

Opened &opened(const icvhost::StreamSettings &s, size_t exact_start) {
    static std::map<std::string, std::unique_ptr<Opened>> chains;
    const std::string key = std::to_string(static_cast<int>(s.from)) + "/" +
                            std::to_string(static_cast<int>(s.to)) + "/" +
                            std::to_string(s.flags) + "/" + std::to_string(s.strict) +
                            std::to_string(s.stop_at_nul) + std::to_string(s.plain_replacement) +
                            std::to_string(s.tell_non_identical) + "/" +
                            std::to_string(exact_start);
    if (chains.size() >= 32 && chains.find(key) == chains.end())
        chains.clear();  // each holds its modules' maps: a few at a time
    std::unique_ptr<Opened> &o = chains[key];
    if (!o || !o->usable) {
        o = std::make_unique<Opened>();
        std::string error;
        o->chain = Chain::open(module(s.from, OutputForm::utf32be),
                               module(InputForm::utf32be, s.to), s, o->sink, o->listener, error,
                               exact_start);
        check(o->chain != nullptr);
    }
    o->sink.out.clear();
    o->listener.faults.clear();
    return *o;
}

Outcome convert(const icvhost::StreamSettings &s, const uint8_t *data, size_t size,
                uint32_t seed, size_t exact_start) {
    Opened &c = opened(s, exact_start);
    Chain *chain = c.chain.get();
    const uint64_t non_identical = chain->non_identical();
    const icvhost::Losses before = chain->losses();
    chain->begin();
    bool ok = true;
    Windows windows(seed);
    for (size_t at = 0; ok && at < size && !chain->stopped();) {
        const size_t n = seed == 0 ? size : std::min(windows.next(), size - at);
        ok = chain->feed(reinterpret_cast<const char *>(data) + at, n);
        at += n;
    }
    Outcome o;
    o.stopped = chain->stopped();
    ok = ok && chain->end();
    o.ok = chain->flush() && ok;
    c.usable = o.ok && !o.stopped;
    o.out = c.sink.out;
    o.faults = c.listener.faults;
    o.non_identical = chain->non_identical() - non_identical;
    const icvhost::Losses l = chain->losses();
    o.illegal = l.illegal - before.illegal;
    o.incomplete = l.incomplete - before.incomplete;
    o.restored = l.restored - before.restored;
    return o;
}

// The text the output form has of the input, its way back and forth again.
void check_round_trip(InputForm from, OutputForm to, const uint8_t *data, size_t size) {
    if (!icvhost::through_unicode(from, to))
        return;
    // The form back: the output form read as input, the input form written as output.
    const InputForm back_from = to == OutputForm::sjis        ? InputForm::sjis
                                : to == OutputForm::euc       ? InputForm::euc
                                : to == OutputForm::iso2022jp ? InputForm::iso2022jp
                                : to == OutputForm::wide      ? InputForm::wide
                                                              : InputForm::euc_wide;
    OutputForm back_to;
    switch (from) {
    case InputForm::wide: back_to = OutputForm::wide; break;
    case InputForm::sjis: back_to = OutputForm::sjis; break;
    case InputForm::euc: back_to = OutputForm::euc; break;
    case InputForm::euc_wide: back_to = OutputForm::euc_wide; break;
    case InputForm::iso2022jp: back_to = OutputForm::iso2022jp; break;
    default: return;  // code page 932 is written as Shift_JIS, whose cells differ
    }
    if (!icvhost::through_unicode(back_from, back_to) || !icvhost::through_unicode(from, back_to))
        return;
    // The input's text that its own form writes (a reader may take more than its writer
    // writes: ISO-2022-JP's rows of user-defined characters), then of that what the output
    // form has.
    icvhost::StreamSettings there;
    there.from = from;
    there.to = back_to;
    there.flags = ICV_ILLEGAL_DISCARD | ICV_REPLACE_INVALID | ICV_NON_IDENTICAL_DISCARD;
    there.plain_replacement = true;
    const Outcome own = convert(there, data, size, 0, Chain::every_byte);
    check(own.ok);
    there.to = to;
    const Outcome text = convert(there, own.out.data(), own.out.size(), 0, Chain::every_byte);
    check(text.ok);
    icvhost::StreamSettings back;
    back.from = back_from;
    back.to = back_to;
    back.strict = true;
    const Outcome home = convert(back, text.out.data(), text.out.size(), 0, chain_exact_start);
    check(home.ok && home.faults.empty() && home.non_identical == 0);
    icvhost::StreamSettings again = back;
    again.from = from;
    again.to = to;
    const Outcome forth = convert(again, home.out.data(), home.out.size(), 0, chain_exact_start);
    check(forth.ok && forth.faults.empty());
    check(forth.out == text.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    const uint8_t forms = data[0], bits = data[1], seed = data[2], more = data[3];
    data += header;
    size -= header;
    static constexpr int policy_bits[] = {ICV_ILLEGAL_DISCARD, ICV_ILLEGAL_REPLACE_HEX,
                                          ICV_REPLACE_INVALID, ICV_NON_IDENTICAL_DISCARD,
                                          ICV_NON_IDENTICAL_REPLACE_HEX, ICV_IGNORE_NULL,
                                          ICV_NON_IDENTICAL_TRANSLITERATE,
                                          ICV_ILLEGAL_RESTORE_HEX | ICV_NON_IDENTICAL_RESTORE_HEX};
    icvhost::StreamSettings s;
    s.from = inputs[(forms & 7) % std::size(inputs)];
    s.to = outputs[((forms >> 3) & 7) % std::size(outputs)];
    if (!icvhost::through_unicode(s.from, s.to))
        return 0;
    for (size_t b = 0; b < std::size(policy_bits); ++b)
        if (bits >> b & 1)
            s.flags |= policy_bits[b];
    // Restoring needs an output form in bytes, one illegal-input policy at most, and no
    // policy for characters without identical counterpart beside --strict.
    if (s.to == OutputForm::wide || s.to == OutputForm::euc_wide)
        s.flags &= ~ICV_RESTORE_HEX_ANY;
    s.strict = (forms >> 6) & 1;
    if (s.strict)
        s.flags &= ~(ICV_NON_IDENTICAL_ANY | ICV_NON_IDENTICAL_RESTORE_HEX);
    if ((s.flags & ICV_ILLEGAL_DISCARD) && (s.flags & ICV_ILLEGAL_REPLACE_HEX))
        s.flags &= ~ICV_ILLEGAL_REPLACE_HEX;
    s.stop_at_nul = (forms >> 7) & 1;
    s.plain_replacement = more & 1;
    s.tell_non_identical = (more >> 1) & 1;
    static constexpr size_t starts[] = {0, 3, chain_exact_start, 0};
    const size_t start = starts[(more >> 2) & 3];

    const Outcome whole = convert(s, data, size, 0, start);
    const Outcome cut = convert(s, data, size, seed + 1u, start);
    check(cut.same_result(whole));
    const bool exact = s.strict || (s.flags & ICV_NON_IDENTICAL_REPLACE_HEX);
    if (exact)
        check(cut.faults == whole.faults);
    if (exact) {
        const Outcome byte_wise = convert(s, data, size, 0, Chain::every_byte);
        check(whole.same_result(byte_wise) && whole.faults == byte_wise.faults);
    }
    check_round_trip(s.from, s.to, data, size);
    return 0;
}
