// Streaming conversion through a loaded module.
//
// The input becomes PCK wide units: wide input is its own units, read where it lies in the
// caller's window; Shift_JIS input is framed into units, many characters at a time. The
// module converts runs of units to UTF-32BE with its illegal-input, restore and (for
// Shift_JIS input) non-identical bits cleared, so that it converts at full speed and stops
// at what needs a decision; the stream then applies the caller's policy to that one character
// through the family's own handlers, handing them the input's own bytes: the unit of wide
// input, the one or two bytes of Shift_JIS input. Replacement text in the input is recognised
// here too, with the family's recogniser, so that the bytes it restores can be passed raw
// around the re-encoding to the output form. For wide input the UTF-32BE output is so byte
// for byte what one _icv_iconv call with the caller's bits gives.
#include "stream.h"

#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <ctype.h>
#include <strings.h>

#include <algorithm>

#include "fused_sjis.h"
#include "sjis_framing.h"
#include "unicode_forms.h"

namespace icvhost {

namespace {

constexpr size_t unit_bytes = 4;
constexpr size_t text_units = 6;     // units of one "IL--XX" replacement text
constexpr size_t text_bytes = 24;    // its UTF-32 form
// Units converted in one piece: their UTF-32 output fills one buffer, which stays in the
// caches between the module, the re-encoding and the write.
constexpr size_t piece_units = 64 * 1024;
// Room kept for the text a policy writes for one character: a text for each of up to four
// bytes, each preceded by the replacement character's own text.
constexpr size_t policy_room = 8 * text_bytes;
// The most UTF-32 output one unit can give: a text for each of its four bytes.
constexpr size_t most_per_unit = 4 * text_bytes;
constexpr size_t utf32_capacity = piece_units * unit_bytes + policy_room;
// Bytes of a new window joined to what was carried over, so that the carried bytes are
// converted together with what follows them; more than the longest hold-back (a partial
// unit after five units of a text).
constexpr size_t stitch_bytes = 64;
constexpr uint32_t last_unit = 0x3C79;  // the highest unit value that can be a character

bool is_digit_unit(uint32_t u) { return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F'); }

uint32_t load_unit(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);  // the host is little-endian, like the units
    return v;
}

// True when the units could be the start of a replacement text that more input completes.
bool text_prefix(const char *p, size_t n) {
    const uint32_t first = load_unit(p);
    if (n == 0 || n >= text_units || (first != 'I' && first != 'N'))
        return false;
    const uint32_t second = first == 'I' ? 'L' : 'I';
    for (size_t i = 1; i < n; ++i) {
        const uint32_t u = load_unit(p + unit_bytes * i);
        const bool ok = i == 1 ? u == second : i < 4 ? u == '-' : is_digit_unit(u);
        if (!ok)
            return false;
    }
    return true;
}

bool sjis_lead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// A byte that ordinary text in an 8-bit form holds: printable ASCII, white space, or a byte
// of a Shift_JIS character.
bool text_byte(unsigned b) {
    return (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r' ||
           (b >= 0x81 && b <= 0xFC);
}

UnicodeForm unicode_form(OutputForm f) {
    switch (f) {
    case OutputForm::utf8: return UnicodeForm::utf8;
    case OutputForm::utf16le: return UnicodeForm::utf16le;
    case OutputForm::utf16be: return UnicodeForm::utf16be;
    case OutputForm::utf32le: return UnicodeForm::utf32le;
    default: return UnicodeForm::utf32be;
    }
}

// Names are compared as iconv(1) users write them: in any case, and with or without the
// hyphens and underscores ("utf8", "UTF16LE", "SHIFTJIS", "WCHAR-T-PCK").
bool same_name(const char *known, const std::string &given) {
    const auto folded = [](const char *p) {
        std::string f;
        for (; *p != '\0'; ++p)
            if (*p != '-' && *p != '_')
                f += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        return f;
    };
    return folded(known) == folded(given.c_str());
}

}  // namespace

const std::vector<FormName> &form_names() {
    static const std::vector<FormName> names = {
        {"wchar_t-PCK", true, InputForm::wide, OutputForm::wide,
         "PCK wide characters, 32-bit little-endian units (the default)"},
        {"SJIS", true, InputForm::sjis, OutputForm::wide, "Shift_JIS bytes"},
        {"PCK", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"SHIFT_JIS", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"SHIFT-JIS", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"MS_KANJI", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"UTF-8", false, InputForm::wide, OutputForm::utf8, "UTF-8 (the default)"},
        {"UTF-16LE", false, InputForm::wide, OutputForm::utf16le, "UTF-16, low byte first"},
        {"UTF-16BE", false, InputForm::wide, OutputForm::utf16be, "UTF-16, high byte first"},
        {"UTF-32LE", false, InputForm::wide, OutputForm::utf32le, "UTF-32, low byte first"},
        {"UTF-32BE", false, InputForm::wide, OutputForm::utf32be,
         "UTF-32, high byte first: the module's own output"},
        {"wchar_t-PCK", false, InputForm::wide, OutputForm::wide,
         "PCK wide characters, from Shift_JIS input"},
    };
    return names;
}

bool find_input_form(const std::string &name, InputForm &form) {
    for (const FormName &n : form_names())
        if (n.input && same_name(n.name, name)) {
            form = n.in;
            return true;
        }
    return false;
}

bool find_output_form(const std::string &name, OutputForm &form) {
    for (const FormName &n : form_names())
        if (!n.input && same_name(n.name, name)) {
            form = n.out;
            return true;
        }
    return false;
}

const std::vector<MappingDifference> &cp932_differences() {
    // Six JIS X 0208 cells keep their JIS X 0208 values, and the NOT SIGN and BROKEN BAR of
    // the IBM extensions (with their NEC-selected twins) are the Latin-1 characters.
    static const std::vector<MappingDifference> cells = {
        {0x8160, 0x301C, 0xFF5E}, {0x8161, 0x2016, 0x2225}, {0x817C, 0x2212, 0xFF0D},
        {0x8191, 0x00A2, 0xFFE0}, {0x8192, 0x00A3, 0xFFE1}, {0x81CA, 0x00AC, 0xFFE2},
        {0xEEF9, 0x00AC, 0xFFE2}, {0xEEFA, 0x00A6, 0xFFE4}, {0xFA54, 0x00AC, 0xFFE2},
        {0xFA55, 0x00A6, 0xFFE4},
    };
    return cells;
}

std::string refused_form_reason(const std::string &name) {
    static const char *const cp932_names[] = {"CP932", "WINDOWS-31J", "MS932"};
    bool cp932 = false;
    for (const char *n : cp932_names)
        cp932 = cp932 || same_name(n, name);
    if (!cp932)
        return "";
    std::string why = "this mapping differs from code page 932 in " +
                      std::to_string(cp932_differences().size()) + " cells (";
    char buf[64];
    for (const MappingDifference &d : cp932_differences()) {
        snprintf(buf, sizeof buf, "%s0x%04X U+%04X, there U+%04X",
                 &d == &cp932_differences().front() ? "" : "; ", d.code,
                 static_cast<unsigned>(d.here), static_cast<unsigned>(d.cp932));
        why += buf;
    }
    return why + "); use -f SJIS for this mapping";
}

// A run of units being converted, with what is needed to find each unit's own input bytes:
// wide units are their own bytes; a framed Shift_JIS unit came from one byte when its value
// is below 0x100 and from two otherwise, so a unit's bytes are found by walking from the
// run's start, which is done only for faults, and onward from the last one found.
struct Stream::Segment {
    const char *units;
    size_t count;
    const unsigned char *source;  // the input bytes of units[0]
    uint64_t offset;              // input offset of source[0]
    uint64_t index;               // character index of units[0]
    bool framed;                  // Shift_JIS: units made from source
    size_t walk_unit = 0, walk_byte = 0;

    uint32_t unit(size_t i) const { return load_unit(units + unit_bytes * i); }
    size_t length(size_t i) const {
        return !framed ? unit_bytes : unit(i) < 0x100 ? 1 : 2;
    }
    // The position in `source` of unit i's bytes.
    size_t position(size_t i) {
        if (!framed)
            return unit_bytes * i;
        if (i < walk_unit)
            walk_unit = walk_byte = 0;
        for (; walk_unit < i; ++walk_unit)
            walk_byte += length(walk_unit);
        return walk_byte;
    }
};

std::unique_ptr<Stream> Stream::open(std::shared_ptr<Module> module,
                                     const StreamSettings &settings, Sink &sink,
                                     Listener &listener, std::string &error) {
    const FamilyHelpers &h = module->helpers();
    if (h.illegal == nullptr || h.non_identical == nullptr || h.invalid == nullptr ||
        h.restore_hex_wchar == nullptr || h.replace_hex_wchar == nullptr ||
        h.replace_invalid_wchar == nullptr) {
        error = module->path() + " lacks the family's policy handlers and writers";
        return nullptr;
    }
    if (settings.to == OutputForm::wide && settings.from != InputForm::sjis) {
        error = "wide characters are made from Shift_JIS input only";
        return nullptr;
    }
    if (settings.to == OutputForm::wide && (settings.flags & ICV_RESTORE_HEX_ANY)) {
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
    // them or hand their own bytes to the policy: each unit is converted once, alone, by a
    // handle of its own, and those that give U+FFFD are marked.
    const bool own_non_identical =
        settings.to != OutputForm::wide &&
        (settings.strict ||
         (settings.from == InputForm::sjis && (settings.flags & ICV_NON_IDENTICAL_ANY)));
    if (own_non_identical) {
        std::unique_ptr<Converter> probe = Converter::open(module, 0);
        if (!probe) {
            error = std::string("cannot open a conversion handle: ") + strerror(errno);
            return nullptr;
        }
        s->non_identical_map_.assign(last_unit / 8 + 1, 0);
        for (uint32_t u = 0; u <= last_unit; ++u) {
            char in[4], out[8];
            memcpy(in, &u, 4);
            char *ip = in, *op = out;
            size_t il = 4, ol = sizeof out;
            if (probe->convert(&ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                ol == sizeof out - 4 && load_unit(out) == 0xFDFF0000u)  // 00 00 FF FD
                s->non_identical_map_[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
        }
    }
    // Plain Shift_JIS to UTF-8 or UTF-16 goes through the fused stage, unless restoring
    // replacement text or ICV_HOST_FUSED=0 in the environment turns it off.
    const char *fused = getenv("ICV_HOST_FUSED");
    if (settings.from == InputForm::sjis && !(settings.flags & ICV_RESTORE_HEX_ANY) &&
        (settings.to == OutputForm::utf8 || settings.to == OutputForm::utf16le ||
         settings.to == OutputForm::utf16be) &&
        !(fused != nullptr && strcmp(fused, "0") == 0))
        s->fused_ = FusedSjis::build(module, s->module_flags_, unicode_form(settings.to),
                                     settings.stop_at_nul);
    return s;
}

Stream::Stream(const StreamSettings &settings, std::unique_ptr<Converter> conv, Sink &sink,
               Listener &listener)
    : settings_(settings), conv_(std::move(conv)), helpers_(conv_->module().helpers()),
      sink_(sink), listener_(listener), user_flags_(settings.flags),
      module_flags_(settings.flags & ~(ICV_ILLEGAL_ANY | ICV_RESTORE_HEX_ANY) &
                    ~(settings.from == InputForm::sjis ? ICV_NON_IDENTICAL_ANY : 0)) {
    conv_->set_flags(module_flags_);
    if (settings.stop_at_nul)
        conv_->set_string_mode(true);
}

Stream::~Stream() = default;

uint64_t Stream::non_identical() const { return conv_->non_identical(); }

size_t Stream::next_non_identical(const Segment &s, size_t from, size_t to) const {
    const uint8_t *map = non_identical_map_.data();
    for (size_t i = from; i < to; ++i) {
        const uint32_t u = load_unit(s.units + unit_bytes * i);
        if (u <= last_unit && (map[u >> 3] >> (u & 7) & 1) != 0)
            return i;
    }
    return to;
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
    const bool ok = process(carry_.data(), carry_.size(), true, consumed);
    carry_.clear();
    return ok;
}

bool Stream::flush() {
    if (!drain())
        return false;
    const bool ok = out_used_ == 0 || put(out_.data(), out_used_);
    out_used_ = 0;
    return ok;
}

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
        Segment s{p, n, reinterpret_cast<const unsigned char *>(p), offset_, index_, false};
        const bool open = !last || done + n < units;
        size_t taken = 0;
        const bool ok = convert_units(s, open, taken);
        done += taken;
        offset_ += unit_bytes * taken;
        index_ += taken;
        consumed = unit_bytes * done;
        if (!ok)
            return false;
        if (taken < n && done + n - taken == units)
            return true;  // the start of a text waits for the next window
    }
    if (last && !stopped_ && size % unit_bytes != 0) {
        const char *p = data + unit_bytes * units;
        Segment s{p, 0, reinterpret_cast<const unsigned char *>(p), offset_, index_, false};
        if (!convert_module(s, 0, p, size % unit_bytes))
            return false;
        offset_ += size % unit_bytes;
        ++index_;
        consumed = size;
    }
    return true;
}

// Shift_JIS input: framed into units a piece at a time; the framing stops at each byte that
// begins no character, which is dealt with here, and before a lead byte that ends the window.
bool Stream::process_sjis(const char *data, size_t size, bool last, size_t &consumed) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    size_t pos = 0;
    while (pos < size && !stopped_) {
        size_t span = std::min(size - pos, piece_units);
        if (fused_ && FusedSjis::suits(bytes + pos, span)) {
            // The fused stage takes what it can of the piece; the one character it stopped
            // before goes the ordinary way below, then it resumes. Each piece is judged
            // afresh.
            const size_t piece_end = pos + span;
            if (!run_fused(bytes, piece_end, pos))
                return false;
            consumed = pos;
            if (pos == size)
                break;
            if (pos == piece_end)
                continue;
            const unsigned b = bytes[pos];
            span = sjis_lead(b) && pos + 1 < size ? 2 : 1;
        }
        if (units_.size() < span)
            units_.resize(span);
        const FrameResult r = frame_sjis(bytes + pos, span, units_.data(), span);
        if (r.written > 0) {
            // A text can go on past the piece only where the bytes go on.
            const bool window_end = pos + r.read == size;
            const bool open = window_end ? !last : r.read == span;
            Segment s{reinterpret_cast<const char *>(units_.data()), r.written, bytes + pos,
                      offset_, index_, true};
            size_t taken = 0;
            const bool ok = convert_units(s, open, taken);
            const size_t taken_bytes = taken == r.written ? r.read : s.position(taken);
            pos += taken_bytes;
            offset_ += taken_bytes;
            index_ += taken;
            consumed = pos;
            if (!ok)
                return false;
            if (taken < r.written && window_end)
                return true;  // the start of a text waits for the next window
            continue;
        }
        const unsigned b = bytes[pos];
        if (sjis_lead(b) && pos + 1 == size) {
            if (!last)
                break;  // its trail byte may come with the next window
            if (!handle_sjis_fault(FaultKind::incomplete, bytes + pos, 1, offset_))
                return false;
        } else if (!handle_sjis_fault(FaultKind::illegal, bytes + pos, 1, offset_)) {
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

// The fused stage over bytes[pos] to bytes[end - 1], into the output buffer after what the
// module's output holds; `pos`, the offset and the character index move past what it
// converted.
bool Stream::run_fused(const unsigned char *bytes, size_t end, size_t &pos) {
    if (!drain())
        return false;
    constexpr size_t fused_room = piece_units * unit_bytes;
    if (out_.size() < fused_room)
        out_.resize(fused_room);
    for (;;) {
        auto *out = reinterpret_cast<unsigned char *>(out_.data()) + out_used_;
        const FusedResult r = fused_->convert(bytes + pos, end - pos, out, out_.size() - out_used_);
        pos += r.read;
        offset_ += r.read;
        index_ += r.chars;
        out_used_ += r.written;
        if (pos == end || out_.size() - out_used_ > fused_most_per_char)
            return true;  // the end of the piece, or a character the stage does not convert
        if (!put(out_.data(), out_used_))
            return false;
        out_used_ = 0;
    }
}

// Converts the run's units, restoring replacement text when asked to. `open`: more units may
// follow the run, so the start of a text at its end is held back. `consumed`: the units
// dealt with.
bool Stream::convert_units(Segment &s, bool open, size_t &consumed) {
    consumed = 0;
    if (settings_.to == OutputForm::wide) {
        consumed = s.count;
        return write_units(s.units, unit_bytes * s.count);
    }
    if (!(user_flags_ & ICV_RESTORE_HEX_ANY)) {
        if (!convert_plain(s, 0, s.count))
            return false;
        consumed = s.count;
        return true;
    }
    size_t from = 0;
    for (size_t k = 0; k < s.count; ++k) {
        const uint32_t u = s.unit(k);
        if (u != 'I' && u != 'N')
            continue;
        const size_t after = s.count - k - 1;
        if (after < text_units - 1) {
            // Too few units to tell; a text that more input may complete waits for it.
            if (open && text_prefix(s.units + unit_bytes * k, s.count - k)) {
                if (!convert_plain(s, from, k))
                    return false;
                consumed = k;
                return true;
            }
            continue;
        }
        char *in = const_cast<char *>(s.units + unit_bytes * (k + 1));  // only read
        size_t in_left = unit_bytes * after;
        unsigned char byte = 0;
        char *out = reinterpret_cast<char *>(&byte);
        size_t out_left = 1;
        if (helpers_.restore_hex_wchar(&in, &in_left, &out, &out_left, conv_->handle()) != 1)
            continue;
        if (!convert_plain(s, from, k))
            return false;
        if (stopped_)
            return true;
        if (!emit_raw(byte))
            return false;
        from = k + text_units;
        k = from - 1;
    }
    if (!convert_plain(s, from, s.count))
        return false;
    consumed = s.count;
    return true;
}

// Converts units [from, to) of the run, stopping at each character without identical
// counterpart when the host must deal with it itself.
bool Stream::convert_plain(Segment &s, size_t from, size_t to) {
    if (stopped_)
        return true;
    if (non_identical_map_.empty())
        return convert_module(s, from, s.units + unit_bytes * from, unit_bytes * (to - from));
    size_t start = from;
    for (size_t i; (i = next_non_identical(s, start, to)) < to; start = i + 1) {
        if (!convert_module(s, start, s.units + unit_bytes * start, unit_bytes * (i - start)))
            return false;
        if (stopped_)
            return true;
        if (!handle_non_identical(s, i))
            return false;
    }
    return convert_module(s, start, s.units + unit_bytes * start, unit_bytes * (to - start));
}

// Converts `bytes` bytes of units at `p`, unit `first` of the run, with the module; an
// illegal unit it stops at gets the caller's policy, and so does a partial unit at the end.
bool Stream::convert_module(Segment &s, size_t first, const char *p, size_t bytes) {
    char *const start = const_cast<char *>(p);  // the module only reads its input
    char *in = start;
    size_t left = bytes;
    while (left > 0) {
        if (!room_for(std::min(left, piece_units * unit_bytes) + policy_room))
            return false;
        char *out = utf32_.data() + utf32_used_;
        size_t room = utf32_.size() - utf32_used_;
        // A character whose texts do not fit is counted again when it is retried: where the
        // module may write texts, it is given no more units than surely fit.
        size_t given = left;
        if ((module_flags_ & ICV_NON_IDENTICAL_REPLACE_HEX) && left >= unit_bytes)
            given = std::min(left, std::max<size_t>(1, room / most_per_unit) * unit_bytes);
        size_t given_left = given;
        const size_t r = conv_->convert(&in, &given_left, &out, &room);
        utf32_used_ = utf32_.size() - room;
        left -= given - given_left;
        if (r != static_cast<size_t>(-1)) {
            if (given_left > 0) {
                stopped_ = true;  // a NUL ended the conversion in string mode
                return true;
            }
            continue;
        }
        const int error = errno;
        if (error == E2BIG) {
            if (!drain())
                return false;
            continue;
        }
        const size_t at = first + static_cast<size_t>(in - start) / unit_bytes;
        if (error == EILSEQ && (user_flags_ & ICV_ILLEGAL_ANY)) {
            ++losses_.illegal;
            tell(FaultKind::illegal, true, error, s, at, left);
            if (s.framed) {
                // Shift_JIS bytes forming a character the module does not have.
                if (!illegal_bytes(s.source + s.position(at), s.length(at)))
                    return false;
                in += unit_bytes;
                left -= unit_bytes;
            } else if (!module_policy(in, unit_bytes)) {
                return false;
            } else {
                left -= unit_bytes;
            }
            continue;
        }
        if (error == EINVAL && (user_flags_ & ICV_REPLACE_INVALID)) {
            ++losses_.incomplete;
            tell(FaultKind::incomplete, true, error, s, at, left);
            if (!module_policy(in, left))
                return false;
            left = 0;
            continue;
        }
        const FaultKind kind = error == EILSEQ   ? FaultKind::illegal
                               : error == EINVAL ? FaultKind::incomplete
                                                 : FaultKind::failure;
        tell(kind, false, error, s, at, left);
        return false;
    }
    return true;
}

// Runs one of the family's policy handlers on the UTF-32 output, under the caller's bits:
// `call` takes the output position, the output count and the handle.
template <class Call>
bool Stream::run_handler(Call call) {
    if (!room_for(policy_room))
        return false;
    char *o = utf32_.data() + utf32_used_;
    size_t o_left = utf32_.size() - utf32_used_;
    conv_->set_flags(user_flags_);
    const ssize_t h = call(&o, &o_left, conv_->handle());
    conv_->set_flags(module_flags_);
    if (h == -1) {
        tell_at(FaultKind::failure, false, errno, 0, 0, nullptr, 0);
        return false;
    }
    utf32_used_ = utf32_.size() - o_left;
    return true;
}

// The illegal-input policy for `n` bytes of Shift_JIS input at `p`.
bool Stream::illegal_bytes(const unsigned char *p, size_t n) {
    char *after = const_cast<char *>(reinterpret_cast<const char *>(p + n));  // only read
    return run_handler([&](char **o, size_t *o_left, icv_state *cd) {
        size_t after_left = 0;
        errno = EILSEQ;
        return helpers_.illegal(&after, &after_left, o, o_left, cd, static_cast<int>(n));
    });
}

// Converts the `n` bytes at `in` with the caller's bits, so the module applies its policy.
bool Stream::module_policy(char *&in, size_t n) {
    if (!room_for(policy_room))
        return false;
    conv_->set_flags(user_flags_ & ~ICV_RESTORE_HEX_ANY);
    size_t left = n;
    bool ok = true;
    for (;;) {
        char *out = utf32_.data() + utf32_used_;
        size_t room = utf32_.size() - utf32_used_;
        const size_t r = conv_->convert(&in, &left, &out, &room);
        utf32_used_ = utf32_.size() - room;
        // Only want of room can make a policy fail; anything else would be a module fault.
        if (r == static_cast<size_t>(-1) && errno == E2BIG && (ok = drain()))
            continue;
        if (r == static_cast<size_t>(-1) && ok) {
            tell_at(FaultKind::failure, false, errno, 0, 0, nullptr, 0);
            ok = false;
        }
        break;
    }
    conv_->set_flags(module_flags_);
    return ok;
}

// A character without identical counterpart, found by the host: under --strict it ends the
// conversion; otherwise the family's handler counts it and applies the policy to the
// character's own input bytes.
bool Stream::handle_non_identical(Segment &s, size_t at) {
    if (settings_.strict) {
        tell(FaultKind::non_identical, false, 0, s, at, s.length(at));
        return false;
    }
    const unsigned char *p = s.source + s.position(at);
    char *after = const_cast<char *>(reinterpret_cast<const char *>(p + s.length(at)));
    return run_handler([&](char **o, size_t *o_left, icv_state *cd) {
        return helpers_.non_identical(&after, o, o_left, cd, static_cast<int>(s.length(at)));
    });
}

// A Shift_JIS byte that begins no character, or a lead byte that ends the input: the policy
// for its kind, handed the byte itself.
bool Stream::handle_sjis_fault(FaultKind kind, const unsigned char *p, size_t n,
                               uint64_t offset) {
    const bool illegal = kind == FaultKind::illegal;
    const bool handled = illegal ? (user_flags_ & ICV_ILLEGAL_ANY) != 0
                                 : (user_flags_ & ICV_REPLACE_INVALID) != 0;
    tell_at(kind, handled, illegal ? EILSEQ : EINVAL, offset, index_, p, n);
    if (!handled)
        return false;
    ++(illegal ? losses_.illegal : losses_.incomplete);
    if (settings_.to != OutputForm::wide) {
        if (illegal)
            return illegal_bytes(p, n);
        char *after = const_cast<char *>(reinterpret_cast<const char *>(p + n));
        return run_handler([&](char **o, size_t *o_left, icv_state *cd) {
            return helpers_.invalid(&after, o, o_left, cd);
        });
    }
    // Wide output: the family's writers for wide-character targets, in the order of
    // precedence of the illegal-input handler.
    if (out_.size() < out_used_ + policy_room)
        out_.resize(out_used_ + policy_room);
    char *after = const_cast<char *>(reinterpret_cast<const char *>(p + n));
    char *o = out_.data() + out_used_;
    size_t o_left = out_.size() - out_used_;
    icv_state *cd = conv_->handle();
    ssize_t h = 0;
    conv_->set_flags(user_flags_);
    if (illegal && (user_flags_ & ICV_ILLEGAL_DISCARD)) {
        // dropped
    } else if (illegal && (user_flags_ & ICV_ILLEGAL_REPLACE_HEX)) {
        for (size_t i = 0; i < n && h != -1; ++i)
            h = helpers_.replace_hex_wchar(p[i], &after, &o, &o_left, cd, HEX_ILLEGAL);
    } else {
        for (size_t i = 0; i < n && h != -1; ++i)
            h = helpers_.replace_invalid_wchar(&o, &o_left, cd);
    }
    conv_->set_flags(module_flags_);
    if (h == -1) {
        tell_at(FaultKind::failure, false, errno, 0, 0, nullptr, 0);
        return false;
    }
    out_used_ = out_.size() - o_left;
    return true;
}

// Wide output: the framed units as they are, up to a NUL that ends the conversion.
bool Stream::write_units(const char *p, size_t bytes) {
    if (settings_.stop_at_nul && !(user_flags_ & ICV_IGNORE_NULL)) {
        for (size_t i = 0; i < bytes; i += unit_bytes)
            if (load_unit(p + i) == 0) {
                bytes = i;
                stopped_ = true;
                break;
            }
    }
    if (bytes == 0)
        return true;  // a NUL first: nothing to write, and the buffer may not exist yet
    if (out_used_ > 0 && out_used_ + bytes > out_.size()) {
        if (!put(out_.data(), out_used_))
            return false;
        out_used_ = 0;
    }
    if (out_used_ == 0 && bytes >= piece_units)
        return put(p, bytes);
    if (out_.size() < out_used_ + bytes)
        out_.resize(out_used_ + bytes);
    memcpy(out_.data() + out_used_, p, bytes);
    out_used_ += bytes;
    return true;
}

// A byte restored from replacement text, written raw between the characters around it.
bool Stream::emit_raw(unsigned char byte) {
    ++losses_.restored;
    if (settings_.to == OutputForm::utf32be) {
        if (!room_for(1))
            return false;
        utf32_[utf32_used_++] = static_cast<char>(byte);
        return true;
    }
    if (!drain())
        return false;
    if (out_used_ == out_.size()) {
        if (!flush())
            return false;
        if (out_.empty())
            out_.resize(policy_room);
    }
    out_[out_used_++] = static_cast<char>(byte);
    return true;
}

// Makes room for `bytes` of UTF-32 output, growing the buffer up to its capacity as the
// input asks for it, and handing what it holds on when it is full.
bool Stream::room_for(size_t bytes) {
    bytes = std::min(bytes, utf32_capacity);
    if (utf32_.size() - utf32_used_ >= bytes)
        return true;
    if (utf32_used_ + bytes <= utf32_capacity) {
        utf32_.resize(std::max(utf32_used_ + bytes, std::min(2 * utf32_.size(), utf32_capacity)));
        return true;
    }
    if (!drain())
        return false;
    if (utf32_.size() < bytes)
        utf32_.resize(bytes);
    return true;
}

// Hands bytes to the sink. Once it has failed, nothing more is written: the failure has been
// reported, and the rest of the output is lost anyway.
bool Stream::put(const char *data, size_t size) {
    if (sink_failed_)
        return false;
    sink_failed_ = size > 0 && !sink_.write(data, size);
    return !sink_failed_;
}

// Hands the UTF-32 output on: as it is, or re-encoded into the output form.
bool Stream::drain() {
    if (utf32_used_ == 0)
        return true;
    if (settings_.to == OutputForm::utf32be) {
        const bool ok = put(utf32_.data(), utf32_used_);
        utf32_used_ = 0;
        return ok;
    }
    const UnicodeForm form = unicode_form(settings_.to);
    const auto *in = reinterpret_cast<const unsigned char *>(utf32_.data());
    size_t left = utf32_used_;
    utf32_used_ = 0;
    // Four bytes of output at most for each four of input, in every form.
    if (out_.size() < std::min(left, utf32_capacity) + policy_room)
        out_.resize(std::min(left, utf32_capacity) + policy_room);
    while (left > 0) {
        auto *out = reinterpret_cast<unsigned char *>(out_.data()) + out_used_;
        const EncodeResult r = encode_utf32be(form, in, left, out, out_.size() - out_used_);
        in += r.read;
        left -= r.read;
        out_used_ += r.written;
        if (left == 0)
            break;
        if (out_.size() - out_used_ >= unit_bytes) {
            // Room enough, yet it stopped: the module wrote a value that no Unicode form
            // can carry.
            tell_at(FaultKind::failure, false, EILSEQ, 0, 0, nullptr, 0);
            return false;
        }
        if (!put(out_.data(), out_used_))
            return false;
        out_used_ = 0;
    }
    if (out_used_ >= out_.size() / 2) {
        if (!put(out_.data(), out_used_))
            return false;
        out_used_ = 0;
    }
    return true;
}

// Tells the listener of a fault at unit `at` of the run; `left_bytes` of input from there.
void Stream::tell(FaultKind kind, bool handled, int error, Segment &s, size_t at,
                  size_t left_bytes) {
    const size_t pos = s.position(at);
    const size_t length = s.framed ? s.length(at) : std::min(left_bytes, unit_bytes);
    tell_at(kind, handled, error, s.offset + pos, s.index + at, s.source + pos, length);
}

void Stream::tell_at(FaultKind kind, bool handled, int error, uint64_t offset, uint64_t index,
                     const unsigned char *bytes, size_t length) {
    Fault f{kind, handled, error, offset, index, bytes, length, false};
    if (settings_.from == InputForm::wide && index == 0 && length >= 2 &&
        (kind == FaultKind::illegal || kind == FaultKind::incomplete)) {
        f.looks_like_bytes = true;
        for (size_t i = 1; i < length; ++i)
            f.looks_like_bytes = f.looks_like_bytes && text_byte(bytes[i]);
    }
    listener_.fault(f);
}

}  // namespace icvhost
