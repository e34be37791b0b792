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
#include "stream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fused_sjis.h"
#include "pck_facts.h"
#include "sjis_framing.h"
#include "unit_run.h"

namespace icvhost {

namespace {

// The most UTF-32 output one unit can give: a text for each of its four bytes.
constexpr size_t most_per_unit = 4 * text_bytes;
// Bytes of a new window joined to what was carried over, so that the carried bytes are
// converted together with what follows them; more than the longest hold-back (a partial
// unit after five units of a text).
constexpr size_t stitch_bytes = 64;

}  // namespace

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
        error = "wide characters are made from Shift_JIS input only";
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
    const bool own_non_identical =
        settings.to != OutputForm::wide &&
        (settings.strict ||
         (settings.from == InputForm::sjis && (settings.flags & ICV_NON_IDENTICAL_ANY)));
    if (own_non_identical && !s->non_identical_.probe(module)) {
        error = std::string("cannot open a conversion handle: ") + strerror(errno);
        return nullptr;
    }
    // Plain Shift_JIS to UTF-8 or UTF-16 goes through the fused stage, unless restoring
    // replacement text or ICV_HOST_FUSED=0 in the environment turns it off.
    const char *fused = getenv("ICV_HOST_FUSED");
    if (settings.from == InputForm::sjis && !s->policy_.restoring() &&
        (settings.to == OutputForm::utf8 || settings.to == OutputForm::utf16le ||
         settings.to == OutputForm::utf16be) &&
        !(fused != nullptr && strcmp(fused, "0") == 0))
        s->fused_ = FusedSjis::build(module, s->policy_.module_flags(),
                                     settings.to == OutputForm::utf8      ? UnicodeForm::utf8
                                     : settings.to == OutputForm::utf16le ? UnicodeForm::utf16le
                                                                          : UnicodeForm::utf16be,
                                     settings.stop_at_nul);
    return s;
}

Stream::Stream(const StreamSettings &settings, std::unique_ptr<Converter> conv, Sink &sink,
               Listener &listener)
    : settings_(settings), conv_(std::move(conv)),
      policy_(*conv_, settings.from, settings.to, settings.flags, settings.strict, listener),
      output_(settings.to, sink) {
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
    return process_sjis(data, size, last, consumed);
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
        size_t span = std::min(size - pos, piece_units);
        const bool sparse = fused_ && FusedSjis::suits(bytes + pos, span);
        if (fused_ && (sparse || FusedSjis::framed_is_faster())) {
            // The fused stage takes what it can of the piece; the one character it stopped
            // before goes the ordinary way below, then it resumes. Each piece is judged
            // afresh: text dense with double-byte characters goes through its framed form,
            // or where that is not faster, through the framing, the module and the re-encoding.
            const size_t piece_end = pos + span;
            if (!run_fused(bytes, piece_end, pos, !sparse))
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

// The fused stage over bytes[pos] to bytes[end - 1] (through its framed form if `framed`),
// into the output form's buffer after what the module's output re-encodes to; `pos`, the
// offset and the character index move past what it converted.
bool Stream::run_fused(const unsigned char *bytes, size_t end, size_t &pos, bool framed) {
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
        auto *out = reinterpret_cast<unsigned char *>(a.at);
        const FusedResult r = framed ? fused_->convert_framed(bytes + pos, end - pos, out, a.room)
                                     : fused_->convert(bytes + pos, end - pos, out, a.room);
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

template <class Apply>
bool Stream::in_policy_room(Apply apply) {
    if (settings_.to == OutputForm::wide) {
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
