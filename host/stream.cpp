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
#include <string.h>

#include <algorithm>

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

UnicodeForm decoded_form(InputForm f) {
    switch (f) {
    case InputForm::utf16le: return UnicodeForm::utf16le;
    case InputForm::utf16be: return UnicodeForm::utf16be;
    case InputForm::utf32le: return UnicodeForm::utf32le;
    case InputForm::utf32be: return UnicodeForm::utf32be;
    default: return UnicodeForm::utf8;
    }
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
        const bool own = settings.strict || (settings.flags & ICV_NON_IDENTICAL_ANY);
        if (own && !s->value_probe_.open(module)) {
            error = std::string("cannot open a conversion handle: ") + strerror(errno);
            return nullptr;
        }
        return s;
    }
    const bool own_non_identical =
        settings.to != OutputForm::wide &&
        (settings.strict ||
         (settings.from == InputForm::sjis && (settings.flags & ICV_NON_IDENTICAL_ANY)));
    if (own_non_identical && !s->non_identical_.probe(module)) {
        error = std::string("cannot open a conversion handle: ") + strerror(errno);
        return nullptr;
    }
    return s;
}

Stream::Stream(const StreamSettings &settings, std::unique_ptr<Converter> conv, Sink &sink,
               Listener &listener)
    : settings_(settings), conv_(std::move(conv)),
      policy_(*conv_, settings.from, settings.to, settings.flags, settings.strict, listener),
      output_(settings.to, unicode_input(settings.from) && !unicode_output(settings.to), sink) {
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

void Stream::begin() {
    carry_.clear();
    mark_seen_ = false;
    offset_ = 0;
    index_ = 0;
}

bool Stream::feed(const char *data, size_t size) {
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
    if (stopped_)
        return true;
    size_t consumed = 0;
    const bool done = process(carry_.data(), carry_.size(), true, consumed);
    carry_.clear();
    return done;
}

bool Stream::flush() { return ok(output_.flush()); }

bool Stream::process(const char *data, size_t size, bool last, size_t &consumed) {
    consumed = 0;
    if (settings_.from == InputForm::wide)
        return process_wide(data, size, last, consumed);
    if (settings_.from == InputForm::sjis)
        return process_sjis(data, size, last, consumed);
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
    while (pos < size && !stopped_) {
        const size_t span = std::min(size - pos, piece_units);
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
    if (non_identical_.empty())
        return convert_module(r, from, r.units + unit_bytes * from, unit_bytes * (to - from));
    size_t start = from;
    for (size_t i; (i = non_identical_.next(r.units, start, to)) < to; start = i + 1) {
        if (!convert_module(r, start, r.units + unit_bytes * start, unit_bytes * (i - start)))
            return false;
        if (stopped_)
            return true;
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
        if ((policy_.module_flags() & ICV_NON_IDENTICAL_REPLACE_HEX) && left >= unit_bytes)
            given = std::min(left, std::max<size_t>(1, out.room / most_per_unit) * unit_bytes);
        size_t given_left = given;
        const size_t res = conv_->convert(&in, &given_left, &out.at, &out.room);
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

// Unicode input: a byte-order mark of the input's own form at its start is skipped (it
// says the order, and is no character of the text); then pieces are decoded and converted,
// and the decoder's faults go to the policy.
bool Stream::process_unicode(const char *data, size_t size, bool last, size_t &consumed) {
    const UnicodeForm form = decoded_form(settings_.from);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    size_t pos = 0;
    consumed = 0;
    if (!mark_seen_) {
        const size_t n = byte_order_mark_length(form);
        if (size < n && !last)
            return true;  // too few bytes yet to tell
        mark_seen_ = true;
        if (byte_order_mark(form, bytes, size)) {
            pos = consumed = n;
            offset_ += n;
        }
    }
    if (decoded_.size() < piece_units * unit_bytes)
        decoded_.resize(piece_units * unit_bytes);
    while (pos < size && !stopped_) {
        const size_t span = std::min(size - pos, piece_units);
        const DecodeResult d =
            decode_to_utf32be(form, bytes + pos, span, decoded_.data(), decoded_.size());
        const size_t after = pos + d.read;
        // What the decoding stopped at: the end of the piece, a character across that end,
        // a cut character or a bad subpart.
        const DecodeFault f = after == pos + span ? DecodeFault{0, DecodeStop::none}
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
