// Streaming conversion through a loaded module: the coordinator of the stages.
//
// The input becomes PCK wide units: wide input is its own units, read where it lies in the
// caller's window; Shift_JIS input is framed into units, many characters at a time. The
// module converts runs of units to UTF-32BE with its illegal-input, restore and (for
// Shift_JIS input) non-identical bits cleared, so that it converts at full speed and stops
// at what needs a decision, which the fault policy takes on that one character, handed the
// input's own bytes: the unit of wide input, the one or two bytes of Shift_JIS input.
// Replacement text in the input is recognised here too, with the family's recogniser, so
// that the bytes it restores can be passed raw around the re-encoding to the output form.
// For wide input the UTF-32BE output is so byte for byte what one _icv_iconv call with the
// caller's bits gives.
//
// Unicode input is decoded a piece at a time into UTF-32BE; the decoder stops at each maximal
// bad subpart and at a character cut by the end of the window, which go to the policy with
// their own bytes. The module toward PCK converts the values with the same bits cleared,
// and the values it has no identical counterpart for, when the caller must hear of them or
// has a policy for them, are found by asking the module and handed to the policy with the
// character's own input bytes. Replacement text among the values is restored here too.
// Toward a Unicode output form the values skip the module and go to the output stage as
// they are.
#include "stream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ascii_span.h"
#include "cp932_cells.h"
#include "fused_euc.h"
#include "fused_sjis.h"
#include "pck_facts.h"
#include "sjis_framing.h"
#include "unicode_decode.h"
#include "unit_run.h"

namespace icvhost {

namespace {

// The most UTF-32 output one unit can give: a text for each of its four bytes.
constexpr size_t most_per_unit = 4 * text_bytes;
// Bytes of a new window joined to what was carried over, so that the carried bytes are
// converted together with what follows them; more than the longest hold-back (a partial
// unit after five units of a text).
constexpr size_t stitch_bytes = 64;
// ASCII at the start of a piece of Shift_JIS input toward UTF-8 of at least this many bytes
// is written as it lies in the input (OutputStage::pass), not copied through the fused
// stage. Shorter stretches, between Japanese, cost less copied than a write of their own.
constexpr size_t pass_least = 16 * 1024;

// The form Unicode input is decoded as; for UTF-16 and UTF-32 without a byte order in the
// name, the order taken when the input starts with no mark.
UnicodeForm decoded_form(InputForm f) {
    switch (f) {
    case InputForm::utf16le:
    case InputForm::utf16:
    case InputForm::ucs2: return UnicodeForm::utf16le;
    case InputForm::utf16be: return UnicodeForm::utf16be;
    case InputForm::utf32le:
    case InputForm::utf32: return UnicodeForm::utf32le;
    case InputForm::utf32be:
    case InputForm::ucs4: return UnicodeForm::utf32be;
    default: return UnicodeForm::utf8;
    }
}

// The bytes of the byte-order mark at the start of `f`'s input, and the form the input is
// then read as (`form` is left alone when there is no mark, or when the form takes none).
size_t leading_mark(InputForm f, const unsigned char *p, size_t size, UnicodeForm &form) {
    const auto marked = [&](UnicodeForm g) { return byte_order_mark(g, p, size); };
    switch (f) {
    case InputForm::ucs2:
    case InputForm::ucs4: return 0;  // U+FEFF is a character of the text there
    case InputForm::utf16:
        // FF FE 00 00 is the little-endian mark and a NUL in UTF-16.
        for (const UnicodeForm g : {UnicodeForm::utf16le, UnicodeForm::utf16be})
            if (marked(g)) {
                form = g;
                return byte_order_mark_length(g);
            }
        return 0;
    case InputForm::utf32:
        for (const UnicodeForm g : {UnicodeForm::utf32le, UnicodeForm::utf32be})
            if (marked(g)) {
                form = g;
                return byte_order_mark_length(g);
            }
        return 0;
    default: break;
    }
    return marked(form) ? byte_order_mark_length(form) : 0;
}

// The bytes of UCS-2 input before its first surrogate unit, which UCS-2 has no place for.
size_t before_surrogate(const unsigned char *p, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2)
        if ((p[i + 1] & 0xF8) == 0xD8)
            return i;
    return size;
}

// The byte a replacement text at at(0..5) stands for, or -1 when the six characters are no
// such text. Both texts are taken under either restore bit, as the family's recognisers of
// wide and UCS-2 input take them.
template <class At>
int text_byte(At at) {
    const unsigned char *lead =
        at(0) == pck::illegal_lead[0] ? pck::illegal_lead : pck::non_identical_lead;
    for (size_t i = 0; i < pck::text_lead_chars; ++i)
        if (at(i) != lead[i])
            return -1;
    const int high = pck::digit_value(at(4)), low = pck::digit_value(at(5));
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

// A run of decoded values on its way through the module toward PCK, with what is needed to
// find each value's own input bytes: walked from the run's start by the lengths of the
// well-formed characters they were decoded from, only for faults and hold-backs.
struct DecodedRun {
    const unsigned char *values;  // UTF-32BE
    size_t count;
    const unsigned char *source;  // the input bytes of values[0]
    uint64_t offset;              // input offset of source[0]
    uint64_t index;               // character index of values[0]
    UnicodeForm form;
    size_t walk_unit = 0, walk_byte = 0;

    uint32_t value(size_t i) const {
        const unsigned char *p = values + unit_bytes * i;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    size_t position(size_t i) {
        if (i < walk_unit)
            walk_unit = walk_byte = 0;
        for (; walk_unit < i; ++walk_unit)
            walk_byte += decoded_length(form, source + walk_byte);
        return walk_byte;
    }
    Place place(size_t i) {
        const size_t pos = position(i);
        return {offset + pos, index + i, source + pos, decoded_length(form, source + pos)};
    }
};

std::unique_ptr<Stream> Stream::open(std::shared_ptr<Module> module,
                                     const StreamSettings &settings, Sink &sink,
                                     Listener &listener, std::string &error) {
    if (!FaultPolicy::usable(module->helpers())) {
        error = module->path() + " lacks the family's policy handlers and writers";
        return nullptr;
    }
    switch (refused_settings(settings.from, settings.to, settings.flags)) {
    case Refusal::none: break;
    case Refusal::wide_needs_sjis:
        error = "wide characters are made from Shift_JIS or Unicode input only";
        return nullptr;
    case Refusal::sjis_needs_unicode:
        error = "Shift_JIS bytes are made from Unicode input only";
        return nullptr;
    case Refusal::restore_needs_unicode:
        error = "restoring replacement text needs a Unicode output form";
        return nullptr;
    }
    std::unique_ptr<Converter> conv = Converter::open(module, 0);
    if (!conv) {
        error = std::string("cannot open a conversion handle: ") + strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Stream> s(new Stream(settings, std::move(conv), sink, listener));
    // Characters without identical counterpart are found by the host when it must stop at
    // them or hand their own bytes to the policy.
    if (unicode_input(settings.from)) {
        if (unicode_output(settings.to))
            return s;  // every scalar value has its own counterpart in every Unicode form
        const bool own = settings.strict || (settings.flags & ICV_NON_IDENTICAL_ANY) ||
                         settings.tell_non_identical;
        if (own && !s->value_probe_.open(module)) {
            error = std::string("cannot open a conversion handle: ") + strerror(errno);
            return nullptr;
        }
        return s;
    }
    // The tables of values that spare the module its calls on plain runs; the runs go
    // through the module itself until they are asked (fused_after).
    s->probe_iso_ = settings.from == InputForm::iso2022jp && !settings.strict &&
                    !settings.stop_at_nul && !(settings.flags & ICV_RESTORE_HEX_ANY);
    s->probe_euc_ = euc_units(settings.from);
    if (settings.fused_after == 0 &&
        ((s->probe_iso_ && !s->probe_iso2022jp_values(module)) ||
         (s->probe_euc_ && !s->probe_euc_values(module)))) {
        error = std::string("cannot open a conversion handle: ") + strerror(errno);
        return nullptr;
    }
    if (settings.fused_after == 0)
        s->probe_iso_ = s->probe_euc_ = false;
    const bool framed = shift_jis_bytes(settings.from) || settings.from == InputForm::euc;
    const bool own_non_identical =
        settings.to != OutputForm::wide && settings.from != InputForm::iso2022jp &&
        (settings.strict || (framed && (settings.flags & ICV_NON_IDENTICAL_ANY)));
    if (own_non_identical && !(euc_units(settings.from) ? s->non_identical_.probe_euc(module)
                                                        : s->non_identical_.probe(module))) {
        error = std::string("cannot open a conversion handle: ") + strerror(errno);
        return nullptr;
    }
    // Plain Shift_JIS or code page 932 to UTF-8 or UTF-16 goes through the fused stage, unless
    // restoring replacement text or ICV_HOST_FUSED=0 in the environment turns it off; plain
    // EUC-JP likewise, through the fused EUC-JP stage.
    const char *fused = getenv("ICV_HOST_FUSED");
    const bool fused_form = !s->policy_.restoring() &&
                            (settings.to == OutputForm::utf8 ||
                             settings.to == OutputForm::utf16le ||
                             settings.to == OutputForm::utf16be) &&
                            !(fused != nullptr && strcmp(fused, "0") == 0);
    s->build_fused_ = fused_form && (shift_jis_bytes(settings.from) || settings.from == InputForm::euc);
    if (s->build_fused_ && settings.fused_after == 0)
        s->build_fused(module);
    else if (s->build_fused_ || s->probe_iso_ || s->probe_euc_)
        s->deferred_module_ = module;
    return s;
}

// What was left to the size fused_after, asked of the module now. A table that cannot be
// asked is left out: the module converts those runs itself.
void Stream::build_deferred() {
    const std::shared_ptr<Module> module = std::move(deferred_module_);
    deferred_module_.reset();
    if (probe_iso_)
        probe_iso2022jp_values(module);
    if (probe_euc_)
        probe_euc_values(module);
    if (build_fused_)
        build_fused(module);
}

// The fused stage of the input form, asked of the module now.
void Stream::build_fused(const std::shared_ptr<Module> &module) {
    const UnicodeForm form = settings_.to == OutputForm::utf8      ? UnicodeForm::utf8
                             : settings_.to == OutputForm::utf16le ? UnicodeForm::utf16le
                                                                   : UnicodeForm::utf16be;
    if (settings_.from == InputForm::euc)
        fused_euc_ = FusedEuc::build(module, policy_.module_flags(), form, settings_.stop_at_nul);
    else
        fused_ = FusedSjis::build(module, policy_.module_flags(), form, settings_.stop_at_nul,
                                  settings_.from == InputForm::cp932);
}

Stream::Stream(const StreamSettings &settings, std::unique_ptr<Converter> conv, Sink &sink,
               Listener &listener)
    : settings_(settings), conv_(std::move(conv)),
      policy_(*conv_, settings.from, settings.to, settings.flags, settings.strict,
              settings.plain_replacement, settings.tell_non_identical, listener),
      output_(settings.to, unicode_input(settings.from) && !unicode_output(settings.to), sink,
               settings.byte_order_mark,
              settings.line_end) {
    if (settings.stop_at_nul)
        conv_->set_string_mode(true);
}

Stream::~Stream() = default;

uint64_t Stream::non_identical() const { return conv_->non_identical(); }

bool Stream::ok(OutputStatus s) {
    if (s == OutputStatus::unencodable)
        policy_.failure(EILSEQ);
    return s == OutputStatus::ok;
}

// Bytes of an input's start that input_hint() judges.
constexpr size_t head_bytes = 4096;

InputHint Stream::input_hint() const {
    if (!shift_jis_bytes(settings_.from))
        return InputHint::none;
    return judge_input_start(head_.data(), head_.size(), ended_ && head_.size() < head_bytes);
}

void Stream::begin(bool fixed) {
    input_fixed_ = fixed;
    // Each ISO-2022-JP input is a text of its own, which starts in ASCII: the set in force
    // at the end of the one before does not go on into it.
    if (settings_.from == InputForm::iso2022jp)
        conv_->reset();
    head_.clear();
    ended_ = false;
    carry_.clear();
    mark_seen_ = !settings_.read_mark;
    form_ = decoded_form(settings_.from);
    offset_ = 0;
    index_ = 0;
}

bool Stream::feed(const char *data, size_t size) {
    // The fused stage and the tables are built once the run's input reaches the size that
    // pays for them.
    if (deferred_module_ && !fused_due_ && fed_ + size >= settings_.fused_after) {
        if (settings_.to == OutputForm::utf8 && shift_jis_bytes(settings_.from) && build_fused_)
            fused_due_ = true;
        else
            build_deferred();
    }
    fed_ += size;
    if (head_.size() < head_bytes && shift_jis_bytes(settings_.from))
        head_.insert(head_.end(), data, data + std::min(size, head_bytes - head_.size()));
    // What was carried over is converted together with the first bytes of this window; what
    // that holds back lies, as a rule, within the window's bytes, which are then converted
    // where they lie.
    while (!carry_.empty() && size > 0 && !stopped_) {
        const size_t take = std::min(size, stitch_bytes);
        carry_.insert(carry_.end(), data, data + take);
        data += take;
        size -= take;
        size_t consumed = 0;
        if (!process(carry_.data(), carry_.size(), false, consumed))
            return false;
        const size_t rest = carry_.size() - consumed;
        if (rest <= take) {
            data -= rest;
            size += rest;
            carry_.clear();
        } else {
            carry_.erase(carry_.begin(), carry_.begin() + static_cast<long>(consumed));
        }
    }
    if (stopped_ || size == 0)
        return true;
    size_t consumed = 0;
    if (!process(data, size, false, consumed))
        return false;
    if (!stopped_)
        carry_.assign(data + consumed, data + size);
    return true;
}

bool Stream::end() {
    ended_ = true;
    if (stopped_)
        return true;
    size_t consumed = 0;
    const bool done = process(carry_.data(), carry_.size(), true, consumed);
    carry_.clear();
    return done;
}

bool Stream::flush() {
    // ISO-2022-JP output ends in ASCII: the module's closing call writes the sequence back to
    // it when another set is in force.
    if (settings_.to == OutputForm::iso2022jp && unicode_input(settings_.from)) {
        if (!ok(output_.reserve(policy_room)))
            return false;
        Area a = output_.utf32_area();
        const size_t r = conv_->module().entry().iconv(conv_->handle(), nullptr, nullptr, &a.at,
                                                       &a.room);
        output_.utf32_commit(a);
        if (r == static_cast<size_t>(-1)) {
            policy_.failure(errno);
            return false;
        }
    }
    return ok(output_.flush());
}

bool Stream::process(const char *data, size_t size, bool last, size_t &consumed) {
    consumed = 0;
    switch (settings_.from) {
    case InputForm::wide:
    case InputForm::euc_wide: return process_wide(data, size, last, consumed);
    case InputForm::sjis:
    case InputForm::cp932: return process_sjis(data, size, last, consumed);
    case InputForm::euc: return process_euc(data, size, last, consumed);
    case InputForm::iso2022jp: return process_iso2022jp(data, size, last, consumed);
    default: break;
    }
    return process_unicode(data, size, last, consumed);
}

// Wide input: the whole units in pieces, then at the end of the input a partial unit.
bool Stream::process_wide(const char *data, size_t size, bool last, size_t &consumed) {
    const size_t units = size / unit_bytes;
    size_t done = 0;
    while (done < units && !stopped_) {
        const size_t n = std::min(units - done, piece_units);
        const char *p = data + unit_bytes * done;
        UnitRun r{p, n, reinterpret_cast<const unsigned char *>(p), offset_, index_, false};
        const bool open = !last || done + n < units;
        size_t taken = 0;
        const bool fine = convert_units(r, open, taken);
        done += taken;
        offset_ += unit_bytes * taken;
        index_ += taken;
        consumed = unit_bytes * done;
        if (!fine)
            return false;
        if (taken < n && done + n - taken == units)
            return true;  // the start of a text waits for the next window
    }
    if (last && !stopped_ && size % unit_bytes != 0) {
        const char *p = data + unit_bytes * units;
        UnitRun r{p, 0, reinterpret_cast<const unsigned char *>(p), offset_, index_, false};
        if (!convert_module(r, 0, p, size % unit_bytes))
            return false;
        offset_ += size % unit_bytes;
        ++index_;
        consumed = size;
    }
    return true;
}

// Shift_JIS input: framed into units a piece at a time; the framing stops at each byte that
// begins no character, which goes to the policy, and before a lead byte that ends the window.
bool Stream::process_sjis(const char *data, size_t size, bool last, size_t &consumed) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    size_t pos = 0;
    size_t judged_end = 0;  // the end of the piece last judged for the fused stage
    FusedSjis::Way way = FusedSjis::Way::passes;  // and how the stage takes it
    while (pos < size && !stopped_) {
        size_t span = std::min(size - pos, piece_units);
        if ((fused_ || fused_due_) && pos >= judged_end) {
            // The ASCII the piece starts with, when it is long, is its own UTF-8: it goes out
            // as it lies, and what follows it is judged as a piece of its own.
            const size_t ascii =
                settings_.to == OutputForm::utf8 && input_fixed_ && span >= pass_least
                    ? ascii_span(bytes + pos, span, settings_.stop_at_nul)
                    : 0;
            // Before the fused stage is built, the module is asked once whether it writes
            // ASCII as itself; only input that has long ASCII where the stage is due asks.
            if (ascii >= pass_least && fused_due_ && !ascii_known_) {
                ascii_known_ = true;
                ascii_itself_ =
                    FusedSjis::ascii_is_itself(deferred_module_, policy_.module_flags());
            }
            if (ascii >= pass_least && (fused_ || ascii_itself_)) {
                if (!ok(output_.pass(data + pos, ascii)))
                    return false;
                pos += ascii;
                offset_ += ascii;
                index_ += ascii;
                consumed = pos;
                continue;
            }
            if (fused_due_) {
                fused_due_ = false;
                build_deferred();
            }
        }
        if (fused_ && pos >= judged_end) {
            judged_end = pos + span;
            way = FusedSjis::way(bytes + pos, span);
        }
        if (fused_ && way != FusedSjis::Way::passes) {
            // The fused stage takes what it can of the piece; the one character it stopped
            // before goes the ordinary way below, then it resumes. Each piece is judged once,
            // not again after each such character: text dense with double-byte characters
            // goes through its framed form, or where that is not faster, through the framing,
            // the module and the re-encoding.
            const size_t piece_end = judged_end;
            if (!run_fused(bytes, piece_end, pos, way == FusedSjis::Way::framed))
                return false;
            consumed = pos;
            if (pos == size)
                break;
            if (pos == piece_end)
                continue;
            span = pck::lead_byte(bytes[pos]) && pos + 1 < size ? 2 : 1;
        }
        if (units_.size() < span)
            units_.resize(span);
        const FrameResult f = frame_sjis(bytes + pos, span, units_.data(), span);
        if (f.written > 0) {
            // A text can go on past the piece only where the bytes go on.
            const bool window_end = pos + f.read == size;
            const bool open = window_end ? !last : f.read == span;
            UnitRun r{reinterpret_cast<const char *>(units_.data()), f.written, bytes + pos,
                  offset_, index_, true};
            size_t taken = 0;
            const bool fine = convert_units(r, open, taken);
            const size_t taken_bytes = taken == f.written ? f.read : r.position(taken);
            pos += taken_bytes;
            offset_ += taken_bytes;
            index_ += taken;
            consumed = pos;
            if (!fine)
                return false;
            if (taken < f.written && window_end)
                return true;  // the start of a text waits for the next window
            continue;
        }
        const Place at{offset_, index_, bytes + pos, 1};
        if (pck::lead_byte(bytes[pos]) && pos + 1 == size) {
            if (!last)
                break;  // its trail byte may come with the next window
            if (!in_policy_room([&](Area &a) { return policy_.incomplete(at, nullptr, 0, a); }))
                return false;
        } else if (!in_policy_room([&](Area &a) { return policy_.illegal(at, nullptr, a); })) {
            return false;
        }
        ++pos;
        ++offset_;
        ++index_;
        consumed = pos;
    }
    consumed = pos;
    return true;
}

// ---- The EUC-JP family's input forms ----

// The value the module gives each EUC unit alone, asked of it in one call over every unit in
// the order of their dense index: the units whose value is its own (not U+FFFD, which it
// counts, and not a NUL that may end the conversion) are then mapped without the module. The
// module keeps no state between units, so a unit converts alike alone and in a run.
bool Stream::probe_euc_values(const std::shared_ptr<Module> &module) {
    // Every unit the framing can make, in the order of the dense index: code set 0, code
    // set 2 (cells 0x21-0x7E), code sets 1 and 3 (rows and cells 0x21-0x7E), each unit its
    // set's number in bits 28-29 (0, 1, 3 and 2) and its fields.
    std::vector<uint32_t> units;
    std::vector<uint32_t> index;
    units.reserve(0x100 + 94 + 2 * 94 * 94);
    index.reserve(units.capacity());
    const auto add = [&](uint32_t set, uint32_t fields) {
        units.push_back(set << 28 | fields);
        index.push_back(euc::set_base[set] + fields);
    };
    for (uint32_t b = 0; b < 0x100; ++b)
        add(0, b);
    for (uint32_t cell = 0x21; cell <= 0x7E; ++cell)
        add(1, cell);
    for (const uint32_t set : {3u, 2u})
        for (uint32_t row = 0x21; row <= 0x7E; ++row)
            for (uint32_t cell = 0x21; cell <= 0x7E; ++cell)
                add(set, row << 7 | cell);
    std::unique_ptr<Converter> probe = Converter::open(module, 0);
    if (!probe)
        return false;
    std::vector<uint32_t> values(units.size());
    char *in = reinterpret_cast<char *>(units.data());
    size_t in_left = unit_bytes * units.size();
    char *out = reinterpret_cast<char *>(values.data());
    size_t out_left = unit_bytes * values.size();
    if (probe->convert(&in, &in_left, &out, &out_left) == static_cast<size_t>(-1) || in_left != 0 ||
        out_left != 0)
        return true;  // no table: the module converts every unit itself
    for (uint32_t c = 1; c < 0x80; ++c)
        if (values[c] != __builtin_bswap32(c))
            return true;  // the kernels take ASCII as its own value; this module differs
    euc_values_.assign(euc::index_count, euc::no_value);
    for (size_t k = 0; k < units.size(); ++k) {
        const uint32_t v = values[k];  // big-endian UTF-32 as it lies
        if (__builtin_bswap32(v) == pck::no_character || (units[k] == 0 && settings_.stop_at_nul))
            continue;
        euc_values_[index[k]] = v;
    }
    return true;
}

// EUC-JP input: framed into EUC wide units a piece at a time, as Shift_JIS input is; the
// framing stops at each byte that begins no character, which goes to the policy alone, and
// before a character cut by the window's end, which waits for the next window or, at the
// end of the input, is one incomplete character.
bool Stream::process_euc(const char *data, size_t size, bool last, size_t &consumed) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    size_t pos = 0;
    size_t judged_end = 0;  // the end of the piece last judged for the fused stage
    bool sparse = false;    // and whether it went to the stage
    while (pos < size && !stopped_) {
        size_t span = std::min(size - pos, piece_units);
        if (fused_euc_ && pos >= judged_end) {
            judged_end = pos + span;
            sparse = FusedEuc::suits(bytes + pos, span);
        }
        if (fused_euc_ && sparse) {
            // The fused stage takes what it can of the piece; the one character it stopped
            // before goes the ordinary way below, then it resumes. Each piece is judged once:
            // text dense with double-byte characters goes the ordinary way.
            const size_t piece_end = judged_end;
            if (!run_fused_euc(bytes, piece_end, pos))
                return false;
            consumed = pos;
            if (pos == size)
                break;
            if (pos == piece_end)
                continue;
            const unsigned b = bytes[pos];
            span = std::min<size_t>(size - pos, b == euc::ss3                           ? 3
                                                : b == euc::ss2 || b >= euc::high_first ? 2
                                                                                        : 1);
        }
        if (units_.size() < span)
            units_.resize(span);
        const FrameResult f = frame_euc(bytes + pos, span, units_.data(), span);
        if (f.written > 0) {
            const bool window_end = pos + f.read == size;
            const bool open = window_end ? !last : f.read == span;
            UnitRun r{reinterpret_cast<const char *>(units_.data()), f.written, bytes + pos,
                      offset_, index_, true};
            r.euc = true;
            size_t taken = 0;
            const bool fine = convert_units(r, open, taken);
            const size_t taken_bytes = taken == f.written ? f.read : r.position(taken);
            pos += taken_bytes;
            offset_ += taken_bytes;
            index_ += taken;
            consumed = pos;
            if (!fine)
                return false;
            if (taken < f.written && window_end)
                return true;
            continue;
        }
        size_t length = 1;
        if (euc_cut(bytes + pos, size - pos)) {
            if (!last)
                break;  // the rest of the character may come with the next window
            length = size - pos;
            const Place at{offset_, index_, bytes + pos, length};
            if (!in_policy_room([&](Area &a) { return policy_.incomplete(at, nullptr, 0, a); }))
                return false;
        } else {
            const Place at{offset_, index_, bytes + pos, 1};
            if (!in_policy_room([&](Area &a) { return policy_.illegal(at, nullptr, a); }))
                return false;
        }
        pos += length;
        offset_ += length;
        ++index_;
        consumed = pos;
    }
    consumed = pos;
    return true;
}

namespace {

// The set in force on ISO-2022-JP input, as its module keeps it in the handle (ASCII, JIS X
// 0201 Roman, JIS X 0208): a two-byte set pairs the bytes 0x21-0x7E, so no replacement text
// can begin there.
constexpr uint32_t iso2022jp_ascii = 0, iso2022jp_roman = 1;
constexpr uint32_t iso2022jp_two_byte_set = 2;
constexpr size_t jis_cells = 94;

}  // namespace

// The value the module gives each JIS X 0208 pair, asked of it in one call on a handle of its
// own; pairs without a character (U+FFFD) are left to the module.
bool Stream::probe_iso2022jp_values(const std::shared_ptr<Module> &module) {
    std::vector<unsigned char> text = {0x1B, '$', 'B'};
    for (unsigned row = 0; row < jis_cells; ++row)
        for (unsigned cell = 0; cell < jis_cells; ++cell) {
            text.push_back(static_cast<unsigned char>(0x21 + row));
            text.push_back(static_cast<unsigned char>(0x21 + cell));
        }
    std::unique_ptr<Converter> probe = Converter::open(module, 0);
    if (!probe)
        return false;
    std::vector<uint32_t> values(jis_cells * jis_cells);
    char *in = reinterpret_cast<char *>(text.data());
    size_t in_left = text.size();
    char *out = reinterpret_cast<char *>(values.data());
    size_t out_left = unit_bytes * values.size();
    if (probe->convert(&in, &in_left, &out, &out_left) == static_cast<size_t>(-1) ||
        in_left != 0 || out_left != 0)
        return true;  // no table: the module converts every byte itself
    for (uint32_t &v : values)
        if (__builtin_bswap32(v) == pck::no_character)
            v = euc::no_value;
    iso_values_ = std::move(values);
    return true;
}

// The plain run at p as the module would convert it, into `out`: the characters of the set
// in force (ASCII, the controls, space and DEL as themselves; JIS X 0208 pairs by the
// module's values) and the four designations, which set the module's state and history as
// the module sets them. It stops before anything else (a byte from 0x80, another escape
// sequence, a cut one, a pair without a character, 0x5C and 0x7E in Roman) and when the room
// is short; returns the bytes taken, and counts the characters.
size_t Stream::iso2022jp_plain(const unsigned char *p, size_t left, Area &out) {
    icv_state *cd = conv_->handle();
    icv_escbuf *history = cd->escbuf;
    uint32_t set = cd->aux_state;
    auto *o = reinterpret_cast<unsigned char *>(out.at);
    size_t room = out.room, i = 0, chars = 0;
    const Kernel kernel = best_kernel();
    while (i < left && room >= unit_bytes) {
        // A run of the set in force in bulk, then what ends it one at a time.
        if (set == iso2022jp_two_byte_set) {
            const size_t t = iso2022jp_pairs_with(kernel, iso_values_.data(), p + i, left - i, o,
                                                  room / unit_bytes);
            i += t;
            o += unit_bytes * (t / 2);
            room -= unit_bytes * (t / 2);
            chars += t / 2;
        } else {
            const size_t t = iso2022jp_singles_with(kernel, p + i, left - i,
                                                    set == iso2022jp_roman, o, room / unit_bytes);
            i += t;
            o += unit_bytes * t;
            room -= unit_bytes * t;
            chars += t;
        }
        if (i == left || room < unit_bytes)
            break;
        const unsigned b = p[i];
        uint32_t v;
        if (b == 0x1B) {
            if (left - i < 3 || history == nullptr)
                break;
            const unsigned kind = p[i + 1], final = p[i + 2];
            if (kind == '(' && (final == 'B' || final == 'J'))
                set = final == 'B' ? iso2022jp_ascii : iso2022jp_roman;
            else if (kind == '$' && (final == '@' || final == 'B'))
                set = iso2022jp_two_byte_set;
            else
                break;
            cd->aux_state = set;
            *history = icv_escbuf{};
            memcpy(history->history, p + i, 3);
            history->count = 3;
            i += 3;
            continue;
        }
        if (b >= 0x80)
            break;
        if (set == iso2022jp_two_byte_set && b >= 0x21 && b <= 0x7E) {
            if (left - i < 2 || p[i + 1] < 0x21 || p[i + 1] > 0x7E)
                break;
            v = iso_values_[(b - 0x21) * jis_cells + p[i + 1] - 0x21];
            if (v == euc::no_value)
                break;
            i += 2;
        } else {
            if (set == iso2022jp_roman && (b == 0x5C || b == 0x7E))
                break;
            v = __builtin_bswap32(b);
            ++i;
        }
        memcpy(o, &v, unit_bytes);
        o += unit_bytes;
        room -= unit_bytes;
        ++chars;
    }
    out.at = reinterpret_cast<char *>(o);
    out.room = room;
    index_ += chars;
    return i;
}

namespace {

// The most input given to the ISO-2022-JP module at once when it must stop at each two-byte
// character (under --strict): one pair, or an escape sequence.
constexpr size_t iso2022jp_step = 3;
constexpr char iso2022jp_esc = 0x1B;

}  // namespace

// ISO-2022-JP input: the bytes go to the module as they lie; it keeps the set in force and
// the escape sequence that designated it in its handle, so they carry across windows. It
// stops at each offending byte, which goes to the policy alone with the sequence in force in
// its history (for the echo in hexadecimal text), and before a sequence or pair cut by the
// end of what it was given. Under a restore bit it is given the bytes up to the next that can
// begin a replacement text, which is restored here when a one-byte set is in force; under
// --strict it is given one character at a time where a two-byte set is in force, so that a
// character without identical counterpart is found at its own bytes.
bool Stream::process_iso2022jp(const char *data, size_t size, bool last, size_t &consumed) {
    char *const start = const_cast<char *>(data);  // the module only reads its input
    char *in = start;
    size_t left = size;
    icv_state *cd = conv_->handle();
    const bool restoring = policy_.restoring();
    const bool hex = (policy_.module_flags() & ICV_NON_IDENTICAL_REPLACE_HEX) != 0;
    size_t at_least = 1;  // bytes the next call must be given: more after a cut
    consumed = 0;
    while (left > 0 && !stopped_) {
        const bool one_byte_set = cd->aux_state != iso2022jp_two_byte_set;
        if (restoring && one_byte_set && pck::text_start(static_cast<unsigned char>(*in))) {
            unsigned char byte = 0;
            const size_t text = iso2022jp_text(in, left, last, byte);
            if (text == 0 && left < pck::text_chars && !last) {
                consumed = static_cast<size_t>(in - start);
                return true;  // a text that the next window may complete
            }
            if (text > 0) {
                if (!restore(byte))
                    return false;
                in += text;
                left -= text;
                offset_ += text;
                ++index_;
                consumed = static_cast<size_t>(in - start);
                continue;
            }
        }
        size_t given = std::min(left, piece_units);
        if (!iso_values_.empty()) {
            // The plain run here, then the module on what it stopped at.
            if (!ok(output_.reserve(std::min(left, piece_units) * unit_bytes + policy_room)))
                return false;
            Area plain = output_.utf32_area();
            const size_t took = iso2022jp_plain(reinterpret_cast<const unsigned char *>(in),
                                                left, plain);
            output_.utf32_commit(plain);
            in += took;
            left -= took;
            offset_ += took;
            consumed = static_cast<size_t>(in - start);
            if (left == 0)
                break;
            given = std::min(left, iso2022jp_step);
        }
        if (restoring) {
            // Up to the next byte that may begin a text, past this one.
            size_t k = 1;
            while (k < given && !pck::text_start(static_cast<unsigned char>(in[k])))
                ++k;
            given = k;
        }
        // Characters without identical counterpart are found by the module's count, which
        // names the character only when it is given one at a time: under --strict, and when
        // the ones the module replaces are told.
        const bool one_at_a_time =
            settings_.strict || (policy_.telling_non_identical() &&
                                 !(policy_.module_flags() & ICV_NON_IDENTICAL_ANY));
        if (one_at_a_time) {
            // One character or sequence at a time in a two-byte set; in a one-byte set, up to
            // the next sequence.
            const auto b = static_cast<unsigned char>(*in);
            if (b == iso2022jp_esc) {
                given = iso2022jp_step;
            } else if (!one_byte_set) {
                given = b >= 0x21 && b <= 0x7E ? 2 : 1;
            } else {
                size_t k = 1;
                while (k < given && in[k] != iso2022jp_esc)
                    ++k;
                given = k;
            }
        }
        given = std::min(left, std::max(given, at_least));
        if (!ok(output_.reserve(given * unit_bytes + policy_room)))
            return false;
        Area out = output_.utf32_area();
        // A character's texts that do not fit are counted again when it is retried: where
        // the module may write them, it is given no more than surely fits (a pair's two
        // texts after an echo of up to seven).
        if (hex)
            given = std::min(given, std::max(at_least, 2 * (out.room / (9 * text_bytes))));
        char *const call_start = in;
        size_t given_left = given;
        const uint64_t before = conv_->non_identical();
        char *const out_start = out.at;
        const size_t res = conv_->convert(&in, &given_left, &out.at, &out.room);
        const size_t taken = given - given_left;
        index_ += static_cast<size_t>(out.at - out_start) / unit_bytes;
        output_.utf32_commit(out);
        left -= taken;
        offset_ += taken;
        consumed = static_cast<size_t>(in - start);
        at_least = 1;
        if (one_at_a_time && conv_->non_identical() != before) {
            const Place at{offset_ - taken, index_, reinterpret_cast<unsigned char *>(call_start),
                           taken};
            if (settings_.strict) {
                Area a = output_.utf32_area();
                return policy_.non_identical(at, a);
            }
            // The module wrote its U+FFFD: the character is the last it wrote.
            policy_.told_non_identical({at.offset, index_ - 1, at.bytes, at.length});
        }
        if (res != static_cast<size_t>(-1)) {
            if (given_left > 0 && given_left == given - taken && *in == 0 &&
                settings_.stop_at_nul) {
                stopped_ = true;  // a NUL ended the conversion in string mode
                return true;
            }
            continue;
        }
        const int error = errno;
        const auto *p = reinterpret_cast<const unsigned char *>(in);
        if (error == E2BIG) {
            if (!ok(output_.drain()))
                return false;
            continue;
        }
        if (error == EINVAL) {
            if (given_left < left) {
                at_least = given_left + 1;  // cut by the call: one byte more
                continue;
            }
            if (!last)
                return true;  // the rest may come with the next window
            const Place at{offset_, index_, p, left};
            if (!in_policy_room([&](Area &a) { return policy_.incomplete(at, nullptr, 0, a); }))
                return false;
            offset_ += left;
            ++index_;
            in += left;
            left = 0;
            consumed = size;
            continue;
        }
        const Place at{offset_, index_, p, 1};
        if (error == EILSEQ) {
            if (!iso2022jp_illegal(at))
                return false;
            ++in;
            --left;
            ++offset_;
            ++index_;
            consumed = static_cast<size_t>(in - start);
            continue;
        }
        policy_.refused(error, at);
        return false;
    }
    return true;
}

// An offending ISO-2022-JP byte to the policy: while it is dealt with it follows the escape
// sequence in the module's history, as the echo expects, and is taken off after.
bool Stream::iso2022jp_illegal(const Place &at) {
    icv_escbuf *history = conv_->handle()->escbuf;
    icv_escbuf held{};
    if (history != nullptr) {
        held = *history;
        if (history->count < 8) {
            history->history[history->count++] = at.bytes[0];
        } else {
            memmove(history->history, history->history + 1, 7);
            history->history[7] = at.bytes[0];
        }
    }
    const bool fine = in_policy_room([&](Area &a) { return policy_.illegal(at, nullptr, a); });
    if (history != nullptr)
        *history = held;
    return fine;
}

// The length of the replacement text at p (6) with the byte it stands for, as the family's
// byte recogniser reads it under the caller's restore bits, or 0 when there is none.
size_t Stream::iso2022jp_text(const char *p, size_t left, bool /*last*/, unsigned char &byte) {
    const auto recognise = conv_->module().helpers().restore_hex_ascii;
    if (left < pck::text_chars || recognise == nullptr)
        return 0;
    char *in = const_cast<char *>(p + 1);  // only read; the recogniser starts past the first
    size_t in_left = left - 1;
    char *out = reinterpret_cast<char *>(&byte);
    size_t out_left = 1;
    const int bits = conv_->flags();
    conv_->set_flags(policy_.user_flags());
    const ssize_t r = recognise(&in, &in_left, &out, &out_left, conv_->handle());
    conv_->set_flags(bits);
    return r == 1 ? pck::text_chars : 0;
}

// The fused stage over bytes[pos] to bytes[end - 1] (through its framed form if `framed`),
// into the output form's buffer after what the module's output re-encodes to; `pos`, the
// offset and the character index move past what it converted.
bool Stream::run_fused(const unsigned char *bytes, size_t end, size_t &pos, bool framed) {
    return run_fused_stage(bytes, end, pos, [&](const unsigned char *in, size_t n,
                                                unsigned char *out, size_t room) {
        return framed ? fused_->convert_framed(in, n, out, room) : fused_->convert(in, n, out, room);
    });
}

// The fused EUC-JP stage over bytes[pos] to bytes[end - 1], as run_fused.
bool Stream::run_fused_euc(const unsigned char *bytes, size_t end, size_t &pos) {
    return run_fused_stage(bytes, end, pos, [&](const unsigned char *in, size_t n,
                                                unsigned char *out, size_t room) {
        return fused_euc_->convert(in, n, out, room);
    });
}

// Runs a fused stage's `convert` over bytes[pos] to bytes[end - 1] straight into the output
// buffer, counting bytes and characters, until the piece ends or a character the stage does
// not convert.
template <class Convert>
bool Stream::run_fused_stage(const unsigned char *bytes, size_t end, size_t &pos,
                             Convert convert) {
    // Room for a piece's output at most, so that the buffer is handed on before it grows.
    constexpr size_t fused_room = piece_units * unit_bytes;
    if (!ok(output_.drain()))
        return false;
    for (;;) {
        Area a = output_.form_area(0);
        if (a.room <= fused_room / 4) {
            if (!ok(output_.flush()))
                return false;
            a = output_.form_area(fused_room);
        }
        const FusedResult r =
            convert(bytes + pos, end - pos, reinterpret_cast<unsigned char *>(a.at), a.room);
        a.at += r.written;
        a.room -= r.written;
        output_.form_commit(a);
        pos += r.read;
        offset_ += r.read;
        index_ += r.chars;
        // The end of the piece, or a character the stage does not convert.
        if (pos == end || a.room > fused_most_per_char)
            return true;
    }
}

// Converts the run's units, restoring replacement text when asked to. `open`: more units may
// follow the run, so the start of a text at its end is held back. `consumed`: the units
// dealt with.
bool Stream::convert_units(UnitRun &r, bool open, size_t &consumed) {
    consumed = 0;
    if (settings_.to == OutputForm::wide) {
        consumed = r.count;
        return write_units(r.units, unit_bytes * r.count);
    }
    if (!policy_.restoring()) {
        if (!convert_plain(r, 0, r.count))
            return false;
        consumed = r.count;
        return true;
    }
    size_t from = 0;
    for (size_t k = 0; k < r.count; ++k) {
        if (!pck::text_start(r.unit(k)))
            continue;
        const size_t after = r.count - k - 1;
        if (after < pck::text_chars - 1) {
            // Too few units to tell; a text that more input may complete waits for it.
            const auto at = [&](size_t i) { return r.unit(k + i); };
            if (open && pck::text_prefix(at, r.count - k)) {
                if (!convert_plain(r, from, k))
                    return false;
                consumed = k;
                return true;
            }
            continue;
        }
        char *in = const_cast<char *>(r.units + unit_bytes * (k + 1));  // only read
        size_t in_left = unit_bytes * after;
        unsigned char byte = 0;
        char *out = reinterpret_cast<char *>(&byte);
        size_t out_left = 1;
        if (conv_->module().helpers().restore_hex_wchar(&in, &in_left, &out, &out_left,
                                                        conv_->handle()) != 1)
            continue;
        if (!convert_plain(r, from, k))
            return false;
        if (stopped_)
            return true;
        if (!restore(byte))
            return false;
        from = k + pck::text_chars;
        k = from - 1;
    }
    if (!convert_plain(r, from, r.count))
        return false;
    consumed = r.count;
    return true;
}

// Converts units [from, to) of the run, stopping at each character without identical
// counterpart when the host must deal with it itself.
bool Stream::convert_plain(UnitRun &r, size_t from, size_t to) {
    if (stopped_)
        return true;
    const bool cp932 = settings_.from == InputForm::cp932;
    if (non_identical_.empty() && !cp932)
        return convert_module(r, from, r.units + unit_bytes * from, unit_bytes * (to - from));
    // The next unit the host converts itself: a code page 932 cell or a character without
    // identical counterpart.
    const auto next = [&](size_t start) {
        const size_t ni = non_identical_.empty() ? to : non_identical_.next(r.units, start, to);
        return cp932 ? next_cp932_cell(r.units, start, ni) : ni;
    };
    size_t start = from;
    for (size_t i; (i = next(start)) < to; start = i + 1) {
        if (!convert_module(r, start, r.units + unit_bytes * start, unit_bytes * (i - start)))
            return false;
        if (stopped_)
            return true;
        if (const uint32_t value = cp932 ? cp932_value(r.unit(i)) : 0; value != 0) {
            if (!ok(output_.reserve(unit_bytes)))
                return false;
            Area a = output_.utf32_area();
            const uint32_t be = __builtin_bswap32(value);
            memcpy(a.at, &be, unit_bytes);
            a.at += unit_bytes;
            a.room -= unit_bytes;
            output_.utf32_commit(a);
            continue;
        }
        const Place at = r.place(i, unit_bytes);
        if (!in_policy_room([&](Area &a) { return policy_.non_identical(at, a); }))
            return false;
    }
    return convert_module(r, start, r.units + unit_bytes * start, unit_bytes * (to - start));
}

// Converts `bytes` bytes of units at `p`, unit `first` of the run, with the module; an
// illegal unit it stops at goes to the policy, and so does a partial unit at the end.
bool Stream::convert_module(UnitRun &r, size_t first, const char *p, size_t bytes) {
    char *const start = const_cast<char *>(p);  // the module only reads its input
    char *in = start;
    size_t left = bytes;
    while (left > 0) {
        if (!ok(output_.reserve(std::min(left, piece_units * unit_bytes) + policy_room)))
            return false;
        Area out = output_.utf32_area();
        // A character whose texts do not fit is counted again when it is retried: where the
        // module may write texts, it is given no more units than surely fit.
        size_t given = left;
        if (!euc_values_.empty()) {
            // EUC units with a value of their own are mapped here with the module's values;
            // the module is given the first unit that has none.
            const size_t mapped = map_euc_units(euc_values_.data(),
                                                reinterpret_cast<const unsigned char *>(in),
                                                left / unit_bytes,
                                                reinterpret_cast<unsigned char *>(out.at),
                                                out.room / unit_bytes);
            in += unit_bytes * mapped;
            left -= unit_bytes * mapped;
            out.at += unit_bytes * mapped;
            out.room -= unit_bytes * mapped;
            output_.utf32_commit(out);
            if (left == 0)
                break;
            if (out.room < unit_bytes) {
                if (!ok(output_.drain()))
                    return false;
                continue;
            }
            given = std::min(left, unit_bytes);
        }
        if ((policy_.module_flags() & ICV_NON_IDENTICAL_REPLACE_HEX) && left >= unit_bytes)
            given = std::min(left, std::max<size_t>(1, out.room / most_per_unit) * unit_bytes);
        size_t given_left = given;
        char *const given_in = in, *const given_out = out.at;
        const uint64_t counted = conv_->non_identical();
        const size_t res = conv_->convert(&in, &given_left, &out.at, &out.room);
        // Without non-identical bits the module writes one U+FFFD for each such character,
        // one output unit for each input unit (a NUL that ends string mode writes none, and
        // is the last): the count tells whether to look for them.
        if (policy_.telling_non_identical() &&
            !(policy_.module_flags() & ICV_NON_IDENTICAL_ANY) &&
            conv_->non_identical() != counted)
            tell_replaced_units(r, first + static_cast<size_t>(given_in - start) / unit_bytes,
                                given_out, static_cast<size_t>(out.at - given_out) / unit_bytes);
        output_.utf32_commit(out);
        left -= given - given_left;
        if (res != static_cast<size_t>(-1)) {
            if (given_left > 0) {
                stopped_ = true;  // a NUL ended the conversion in string mode
                return true;
            }
            continue;
        }
        const int error = errno;
        if (error == E2BIG) {
            if (!ok(output_.drain()))
                return false;
            continue;
        }
        const size_t i = first + static_cast<size_t>(in - start) / unit_bytes;
        const Place at = r.place(i, left);
        if (error == EILSEQ) {
            // Framed Shift_JIS bytes forming a character the module does not have go to the
            // policy as bytes; a wide unit goes back to the module under the caller's bits.
            char **unit = r.framed ? nullptr : &in;
            if (!in_policy_room([&](Area &a) { return policy_.illegal(at, unit, a); }))
                return false;
            if (r.framed)
                in += unit_bytes;
            left -= unit_bytes;
            continue;
        }
        if (error == EINVAL) {
            if (!in_policy_room([&](Area &a) { return policy_.incomplete(at, &in, left, a); }))
                return false;
            left = 0;
            continue;
        }
        policy_.refused(error, at);
        return false;
    }
    return true;
}

// Tells of each U+FFFD among `units` UTF-32 units at `out`, the module's output for the
// run's units from `first` on.
void Stream::tell_replaced_units(UnitRun &r, size_t first, const char *out, size_t units) {
    for (size_t i = 0; i < units; ++i)
        if (load_unit(out + unit_bytes * i) == 0xFDFF0000u)  // 00 00 FF FD
            policy_.told_non_identical(r.place(first + i, unit_bytes));
}

// Unicode input: a byte-order mark of the input's own form at its start is skipped (it
// says the order, and is no character of the text); then pieces are decoded and converted,
// and the decoder's faults go to the policy.
bool Stream::process_unicode(const char *data, size_t size, bool last, size_t &consumed) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    size_t pos = 0;
    consumed = 0;
    if (!mark_seen_) {
        if (size < byte_order_mark_length(decoded_form(settings_.from)) && !last)
            return true;  // too few bytes yet to tell
        mark_seen_ = true;
        pos = consumed = leading_mark(settings_.from, bytes, size, form_);
        offset_ += pos;
    }
    const UnicodeForm form = form_;
    const bool ucs2 = settings_.from == InputForm::ucs2;
    // Room for a piece's values: a value per input byte at most. Sized by the window, so
    // that a small input does not fill (and fault in) a whole piece's buffer.
    const size_t room = std::min(size, piece_units) * unit_bytes;
    if (decoded_.size() < room)
        decoded_.resize(room);
    while (pos < size && !stopped_) {
        size_t span = std::min(size - pos, piece_units);
        // UCS-2 is decoded as UTF-16 up to a surrogate unit, which is one illegal unit.
        const bool surrogate = ucs2 && (span = before_surrogate(bytes + pos, span)) <
                                           std::min(size - pos, piece_units);
        const DecodeResult d =
            decode_to_utf32be(form, bytes + pos, span, decoded_.data(), decoded_.size());
        const size_t after = pos + d.read;
        // What the decoding stopped at: the end of the piece, a character across that end,
        // a cut character or a bad subpart.
        const DecodeFault f = after == pos + span
                                  ? surrogate ? DecodeFault{2, DecodeStop::illegal}
                                              : DecodeFault{0, DecodeStop::none}
                                  : decode_fault(form, bytes + after, size - after);
        if (d.written > 0) {
            // A text can go on past these values only where the input goes on.
            const bool window_end = after == size || f.stop == DecodeStop::cut;
            const bool open = window_end ? !last : f.stop == DecodeStop::none;
            DecodedRun r{decoded_.data(), d.written / unit_bytes, bytes + pos, offset_, index_,
                         form};
            size_t taken = 0;
            const bool fine = convert_decoded(r, open, taken);
            const size_t taken_bytes = taken == r.count ? d.read : r.position(taken);
            pos += taken_bytes;
            offset_ += taken_bytes;
            index_ += taken;
            consumed = pos;
            if (!fine)
                return false;
            if (taken < r.count) {
                if (window_end)
                    return true;  // the start of a text waits for the next window
                continue;         // it begins the next piece
            }
        }
        if (stopped_ || f.stop == DecodeStop::none)
            continue;
        const Place at{offset_, index_, bytes + pos, f.length};
        if (f.stop == DecodeStop::cut) {
            if (!last)
                break;  // its rest may come with the next window
            if (!in_policy_room([&](Area &a) { return policy_.incomplete(at, nullptr, 0, a); }))
                return false;
        } else if (!in_policy_room([&](Area &a) { return policy_.illegal(at, nullptr, a); })) {
            return false;
        }
        pos += f.length;
        offset_ += f.length;
        ++index_;
        consumed = pos;
    }
    consumed = pos;
    return true;
}

// Converts the run's values, restoring replacement text when asked to; `open` and
// `consumed` as for convert_units.
bool Stream::convert_decoded(DecodedRun &r, bool open, size_t &consumed) {
    consumed = 0;
    if (!policy_.restoring()) {
        if (!convert_values(r, 0, r.count))
            return false;
        consumed = r.count;
        return true;
    }
    size_t from = 0;
    for (size_t k = 0; k < r.count; ++k) {
        if (!pck::text_start(r.value(k)))
            continue;
        const auto at = [&](size_t i) { return r.value(k + i); };
        if (r.count - k < pck::text_chars) {
            // Too few values to tell; a text that more input may complete waits for it.
            if (open && pck::text_prefix(at, r.count - k)) {
                if (!convert_values(r, from, k))
                    return false;
                consumed = k;
                return true;
            }
            continue;
        }
        const int byte = text_byte(at);
        if (byte < 0)
            continue;
        if (!convert_values(r, from, k))
            return false;
        if (stopped_)
            return true;
        if (!restore(static_cast<unsigned char>(byte)))
            return false;
        from = k + pck::text_chars;
        k = from - 1;
    }
    if (!convert_values(r, from, r.count))
        return false;
    consumed = r.count;
    return true;
}

// Converts values [from, to) of the run, stopping at each the module has no identical
// counterpart for when the host must deal with it itself.
bool Stream::convert_values(DecodedRun &r, size_t from, size_t to) {
    if (stopped_)
        return true;
    if (unicode_output(settings_.to))
        return pass_values(r, from, to - from);
    if (value_probe_.empty())
        return convert_values_module(r, from, to - from);
    size_t start = from;
    for (size_t i; (i = value_probe_.next(r.values, start, to)) < to; start = i + 1) {
        if (!convert_values_module(r, start, i - start))
            return false;
        if (stopped_)
            return true;
        const Place at = r.place(i);
        if (!settings_.strict && !(policy_.user_flags() & ICV_NON_IDENTICAL_ANY)) {
            // Found only to be told: written as the module writes it, its replacement.
            policy_.told_non_identical(at);
            if (!convert_values_module(r, i, 1))
                return false;
            continue;
        }
        if (!in_policy_room([&](Area &a) { return policy_.non_identical(at, a); }))
            return false;
    }
    return convert_values_module(r, start, to - start);
}

// Converts `count` values from value `first` of the run with the module toward PCK, whose
// output is the output form. The values are scalar values the module has a code for (or,
// with no policy asked for, writes its replacement for), so it stops only when its output is
// full, which is drained, or at a NUL in string mode.
bool Stream::convert_values_module(DecodedRun &r, size_t first, size_t count) {
    if (settings_.to == OutputForm::euc && !single_shift_checked_) {
        // U+008E and U+008F, which the EUC module writes as the code set 0 units 8E and 8F,
        // would read as single shifts in EUC-JP bytes: they are characters without a cell
        // there, replaced by the module's replacement character (the GETA MARK) and counted,
        // or given to the policy with their own bytes when one is asked for.
        size_t from = first;
        for (size_t i = first; i < first + count; ++i) {
            const unsigned char *v = r.values + unit_bytes * i;
            if (v[0] != 0 || v[1] != 0 || v[2] != 0 || (v[3] != 0x8E && v[3] != 0x8F))
                continue;
            single_shift_checked_ = true;
            const bool fine = convert_values_module(r, from, i - from);
            single_shift_checked_ = false;
            if (!fine)
                return false;
            if (stopped_)
                return true;
            const Place at = r.place(i);
            const bool policy = settings_.strict || (policy_.user_flags() & ICV_NON_IDENTICAL_ANY);
            if (!in_policy_room([&](Area &a) {
                    if (policy)
                        return policy_.non_identical(at, a);
                    return conv_->module().helpers().replace_invalid_wchar(&a.at, &a.room,
                                                                           conv_->handle()) != -1;
                }))
                return false;
            from = i + 1;
        }
        single_shift_checked_ = true;
        const bool fine = convert_values_module(r, from, first + count - from);
        single_shift_checked_ = false;
        return fine;
    }
    // The module only reads its input.
    char *const start = const_cast<char *>(reinterpret_cast<const char *>(r.values)) +
                        unit_bytes * first;
    char *in = start;
    size_t left = unit_bytes * count;
    while (left > 0) {
        if (!ok(output_.reserve(std::min(left, piece_units * unit_bytes) + policy_room)))
            return false;
        Area out = output_.utf32_area();
        const size_t res = conv_->convert(&in, &left, &out.at, &out.room);
        output_.utf32_commit(out);
        if (res != static_cast<size_t>(-1)) {
            if (left > 0)
                stopped_ = true;  // a NUL ended the conversion in string mode
            return true;
        }
        const int error = errno;
        if (error == E2BIG) {
            if (!ok(output_.drain()))
                return false;
            continue;
        }
        policy_.refused(error, r.place(first + static_cast<size_t>(in - start) / unit_bytes));
        return false;
    }
    return true;
}

// From Unicode to Unicode: the decoded values go to the output stage as they are, which
// encodes them into the output form, up to a NUL that ends the conversion in string mode.
bool Stream::pass_values(DecodedRun &r, size_t first, size_t count) {
    const unsigned char *p = r.values + unit_bytes * first;
    if (settings_.stop_at_nul && !(policy_.user_flags() & ICV_IGNORE_NULL)) {
        for (size_t i = 0; i < count; ++i)
            if (r.value(first + i) == 0) {
                count = i;
                stopped_ = true;
                break;
            }
    }
    size_t left = unit_bytes * count;
    while (left > 0) {
        const size_t n = std::min(left, piece_units * unit_bytes);
        if (!ok(output_.reserve(n)))
            return false;
        Area out = output_.utf32_area();
        if (out.room < n) {
            if (!ok(output_.drain()))
                return false;
            continue;
        }
        memcpy(out.at, p, n);
        out.at += n;
        out.room -= n;
        output_.utf32_commit(out);
        p += n;
        left -= n;
    }
    return true;
}

template <class Apply>
bool Stream::in_policy_room(Apply apply) {
    if (settings_.to == OutputForm::wide && !unicode_input(settings_.from)) {
        Area a = output_.form_area(policy_room);
        const bool fine = apply(a);
        output_.form_commit(a);
        return fine;
    }
    if (!ok(output_.reserve(policy_room)))
        return false;
    Area a = output_.utf32_area();
    const bool fine = apply(a);
    output_.utf32_commit(a);
    return fine;
}

// A byte restored from replacement text, written raw between the characters around it.
bool Stream::restore(unsigned char byte) {
    policy_.restored();
    return ok(output_.raw(byte));
}

// Wide output: the framed units as they are, up to a NUL that ends the conversion.
bool Stream::write_units(const char *p, size_t bytes) {
    if (settings_.stop_at_nul && !(policy_.user_flags() & ICV_IGNORE_NULL)) {
        for (size_t i = 0; i < bytes; i += unit_bytes)
            if (load_unit(p + i) == 0) {
                bytes = i;
                stopped_ = true;
                break;
            }
    }
    return ok(output_.units(p, bytes));
}

}  // namespace icvhost
