// The host's streaming conversion: the fuzzer's bytes, read as wide characters or Shift_JIS,
// written in any output form under any policy, fed in pieces of sizes taken from the input
// (empty pieces too) give what the same input fed whole gives: the same output bytes, the
// same faults told (kind, whether handled, error, byte offset, character index, the input's
// own bytes), the same losses and count of non-identical conversions, the same success.
// Wide input written as UTF-32BE, without --strict, plain replacement, a mark or rewritten
// line ends, gives byte for byte what one _icv_iconv call with the same bits gives, into
// ample room that ends at a guard page.
// The way back too: Unicode input, decoded and converted by a module toward PCK, cut anywhere
// gives the same as whole, and Unicode input written in another Unicode form.
// Layout: settings, flags (2 bytes, low byte first), count of piece sizes, the piece sizes,
// then the input. Settings: Shift_JIS input (bit 0), output form (bits 1-3), strict (bit 4),
// stop at the first NUL (bit 5), plain replacement (bit 6), non-identical characters told
// (bit 7). The bits of the flags' low byte that are no behaviour bit: line ends (bits 2-3),
// a byte-order mark (bit 4), code page 932 for Shift_JIS input (bit 5); Unicode input (bit 6)
// in the form settings bits 1-3 give (modulo 5), with wide output (bit 7) or Shift_JIS.
// Bits 4-6 of the count byte, from 1 to 5, choose a Unicode output form (UTF-8 to UTF-32BE)
// for Unicode input instead.
#include <map>
#include <string>

#include "fuzz_support.h"
#include "stream.h"

using namespace icvfuzz;
using icvhost::InputForm;
using icvhost::OutputForm;

namespace {

constexpr size_t header = 4;
constexpr int defined_flags = 0x7F03;  // every behaviour bit of the module

// The module for the pair of forms, loaded once.
std::shared_ptr<icvhost::Module> module(InputForm from, OutputForm to) {
    static std::map<std::string, std::shared_ptr<icvhost::Module>> loaded;
    const icvhost::ModuleNames names = icvhost::module_names(from, to);
    std::shared_ptr<icvhost::Module> &m = loaded[std::string(names.from) + "_TO_" + names.to];
    if (!m) {
        std::string error;
        m = icvhost::Module::load(ICV_FUZZ_MODULE_DIR, names.from, names.to, error);
        if (!m) {
            fprintf(stderr, "%s\n", error.c_str());
            __builtin_trap();
        }
    }
    return m;
}
std::shared_ptr<icvhost::Module> module() { return module(InputForm::wide, OutputForm::utf8); }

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
    bool looks_like_bytes;
    bool operator==(const SeenFault &) const = default;
};

class CollectingListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &f) override {
        check(f.bytes != nullptr || f.length == 0);
        faults.push_back({f.kind, f.handled, f.error, f.offset, f.index,
                          f.bytes ? Bytes(f.bytes, f.bytes + f.length) : Bytes{},
                          f.looks_like_bytes});
    }
    std::vector<SeenFault> faults;
};

struct Outcome {
    bool opened = false;
    bool ok = false;
    bool stopped = false;
    Bytes out;
    std::vector<SeenFault> faults;
    icvhost::Losses losses;
    uint64_t non_identical = 0;
};

bool same(const Outcome &a, const Outcome &b) {
    return a.opened == b.opened && a.ok == b.ok && a.stopped == b.stopped && a.out == b.out &&
           a.faults == b.faults && a.losses.illegal == b.losses.illegal &&
           a.losses.incomplete == b.losses.incomplete &&
           a.losses.restored == b.losses.restored && a.non_identical == b.non_identical;
}

// The input fed in pieces of the given sizes, taken in turn, then ended and flushed; one
// piece of the whole input when `pieces` is empty.
Outcome stream(const icvhost::StreamSettings &settings, const uint8_t *in, size_t len,
               const std::vector<size_t> &pieces) {
    CollectingSink sink;
    CollectingListener listener;
    std::string error;
    auto s = icvhost::Stream::open(module(settings.from, settings.to), settings, sink, listener,
                                   error);
    Outcome o;
    if (!s)
        return o;
    o.opened = true;
    s->begin();
    bool ok = true;
    size_t at = 0;
    for (size_t i = 0; ok && at < len && !s->stopped(); ++i) {
        const size_t piece = pieces.empty() ? len : pieces[i % pieces.size()];
        const size_t take = std::min(piece, len - at);
        // A copy of exactly the piece: the stream may read nothing past it.
        ReusedGuard<0> window(take);
        if (take > 0)
            memcpy(window.data(), in + at, take);
        ok = s->feed(window.chars(), take);
        at += take;
    }
    ok = ok && s->end();
    ok = s->flush() && ok;
    o.ok = ok;
    o.stopped = s->stopped();
    o.out = std::move(sink.out);
    o.faults = std::move(listener.faults);
    o.losses = s->losses();
    o.non_identical = s->non_identical();
    return o;
}

// One _icv_iconv call of the loaded module with the caller's bits, into ample room.
Outcome one_call(const icvhost::StreamSettings &settings, const uint8_t *in, size_t len) {
    auto conv = icvhost::Converter::open(module(), settings.flags);
    check(conv != nullptr);
    if (settings.stop_at_nul)
        conv->set_string_mode(true);
    GuardedInput input(in, len);
    const size_t room = 24 * len + 64;
    GuardedBuffer out(room);
    char *ip = input.chars(), *op = out.chars();
    size_t il = len, ol = room;
    const size_t r = conv->convert(&ip, &il, &op, &ol);
    Outcome o;
    o.opened = true;
    o.ok = r != static_cast<size_t>(-1);
    o.out.assign(out.data(), out.data() + (room - ol));
    o.non_identical = conv->non_identical();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    icvhost::StreamSettings settings;
    constexpr OutputForm from_pck[] = {OutputForm::utf8,    OutputForm::utf16le,
                                       OutputForm::utf16be, OutputForm::utf32le,
                                       OutputForm::utf32be, OutputForm::wide,
                                       OutputForm::utf16,   OutputForm::utf32};
    settings.from = data[0] & 1 ? (data[1] & 32 ? InputForm::cp932 : InputForm::sjis)
                                : InputForm::wide;
    settings.to = from_pck[data[0] >> 1 & 7];
    if (data[1] & 64) {
        constexpr InputForm unicode[] = {InputForm::utf8,    InputForm::utf16le, InputForm::utf16be,
                                         InputForm::utf32le, InputForm::utf32be, InputForm::utf16,
                                         InputForm::utf32,   InputForm::ucs2,    InputForm::ucs4};
        // Bit 0 of the first byte (Shift_JIS or wide input otherwise) adds 8 here.
        settings.from = unicode[((data[0] >> 1 & 7) + 8 * (data[0] & 1)) % 9];
        settings.to = data[1] & 128 ? OutputForm::wide : OutputForm::sjis;
        // Bits 4-6 of the fourth byte, from 1 to 5, pick a Unicode output form instead.
        if (const unsigned u = data[3] >> 4 & 7; u >= 1 && u <= 5)
            settings.to = static_cast<OutputForm>(u - 1);
    }
    settings.line_end = static_cast<icvhost::LineEnd>(data[1] >> 2 & 3);
    settings.byte_order_mark = (data[1] & 16) != 0;
    settings.strict = (data[0] & 16) != 0;
    settings.stop_at_nul = (data[0] & 32) != 0;
    settings.plain_replacement = (data[0] & 64) != 0;
    settings.tell_non_identical = (data[0] & 128) != 0;
    settings.flags = (data[1] | data[2] << 8) & defined_flags;
    const size_t count = std::min<size_t>(data[3] % 16, size - header);
    // Piece sizes: a byte below 0xF0 is its own value (0: an empty piece), above it a
    // multiple of 512, for pieces longer than the stream's stitching of carried bytes.
    std::vector<size_t> pieces;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = data[header + i];
        pieces.push_back(b < 0xF0 ? b : (b - 0xEFu) * 512);
        total += pieces.back();
    }
    if (count > 0 && total == 0)
        pieces.assign(1, 1);
    const uint8_t *in = data + header + count;
    const size_t len = size - header - count;

    const Outcome whole = stream(settings, in, len, {});
    const Outcome cut = stream(settings, in, len, pieces);
    check(same(whole, cut));
    if (!whole.opened)
        return 0;
    check(whole.ok || !whole.faults.empty());

    if (settings.from == InputForm::wide && settings.to == OutputForm::utf32be &&
        !settings.strict && !settings.plain_replacement && !settings.byte_order_mark &&
        settings.line_end == icvhost::LineEnd::keep) {
        const Outcome want = one_call(settings, in, len);
        check(whole.out == want.out && whole.ok == want.ok &&
              whole.non_identical == want.non_identical);
    }
    return 0;
}
