// Streaming conversion through a loaded module.
//
// Illegal input is found by converting with the illegal-input bits cleared: the module then
// stops at each illegal unit, the stream notes where it was, and converts just that unit
// again with the caller's bits so that the module applies the chosen policy itself. For wide
// input the output is so byte for byte what one _icv_iconv call with the caller's bits gives.
//
// Wide input is converted where it lies, in the caller's window; only a unit cut by the
// window's end, or the start of a replacement text that more input may complete, is copied
// and carried over to the next window.
#include "stream.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace icvhost {

namespace {

constexpr size_t unit_bytes = 4;
constexpr size_t text_units = 6;  // units of one "IL--XX" replacement text
constexpr size_t output_buffer = 256 * 1024;
// Bytes of a new window joined to what was carried over, so that the carried bytes are
// converted together with what follows them; more than the longest hold-back (a partial
// unit after five units of a text).
constexpr size_t stitch_bytes = 64;

bool is_digit_unit(uint32_t u) { return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F'); }

// True when the units could be the start of a replacement text that more input completes.
bool text_prefix(const uint32_t *u, size_t n) {
    if (n == 0 || n >= text_units || (u[0] != 'I' && u[0] != 'N'))
        return false;
    const uint32_t second = u[0] == 'I' ? 'L' : 'I';
    for (size_t i = 1; i < n; ++i) {
        const bool ok = i == 1 ? u[i] == second : i < 4 ? u[i] == '-' : is_digit_unit(u[i]);
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Stream> Stream::open(std::shared_ptr<Module> module,
                                     const StreamSettings &settings, Sink &sink,
                                     Listener &listener, std::string &error) {
    if (settings.from == InputForm::sjis && module->helpers().get_pckwchar == nullptr) {
        error = module->path() + " has no __get_pckwchar for Shift_JIS input";
        return nullptr;
    }
    std::unique_ptr<Converter> conv = Converter::open(std::move(module), settings.flags);
    if (!conv) {
        error = std::string("cannot open a conversion handle: ") + strerror(errno);
        return nullptr;
    }
    if (settings.stop_at_nul)
        conv->set_string_mode(true);
    return std::unique_ptr<Stream>(new Stream(settings, std::move(conv), sink, listener));
}

Stream::Stream(const StreamSettings &settings, std::unique_ptr<Converter> conv, Sink &sink,
               Listener &listener)
    : settings_(settings), conv_(std::move(conv)), sink_(sink), listener_(listener),
      user_flags_(settings.flags), strict_flags_(settings.flags & ~ICV_ILLEGAL_ANY),
      out_(output_buffer) {
    conv_->set_flags(strict_flags_);
}

Stream::~Stream() = default;

uint64_t Stream::non_identical() const { return conv_->non_identical(); }

void Stream::begin() {
    pending_.clear();
    origin_.clear();
    source_length_.clear();
    lead_ = -1;
    file_offset_ = 0;
    unit_index_ = 0;
}

bool Stream::feed(const char *data, size_t size) {
    if (stopped_ || size == 0)
        return true;
    if (settings_.from == InputForm::sjis) {
        add_sjis(reinterpret_cast<const unsigned char *>(data), size, false);
        return convert_pending(false);
    }
    return convert_wide(data, size);
}

bool Stream::end() {
    if (stopped_)
        return true;
    if (settings_.from == InputForm::sjis)
        add_sjis(nullptr, 0, true);
    return convert_pending(true);
}

bool Stream::flush() {
    const bool ok = sink_.write(out_.data(), used_);
    used_ = 0;
    return ok;
}

// Wide input: what was carried over is joined to the first bytes of the window and converted;
// the rest of the window is converted in place, and what it holds back is carried over.
bool Stream::convert_wide(const char *data, size_t size) {
    if (!pending_.empty()) {
        const size_t take = std::min(size, stitch_bytes);
        pending_.insert(pending_.end(), data, data + take);
        file_offset_ += take;
        if (!convert_pending(false))
            return false;
        if (stopped_ || take == size)
            return true;
        // What stays pending lies within the joined bytes of this window (the hold-back is
        // shorter than they are): give it back and go on in place.
        const size_t back = pending_.size();
        pending_.clear();
        data += take - back;
        size -= take - back;
        file_offset_ -= back;
    }
    view_ = const_cast<char *>(data);  // the module only reads its input
    view_size_ = size;
    view_offset_ = file_offset_;
    file_offset_ += size;
    size_t consumed = 0;
    const bool ok = convert_view(false, consumed);
    unit_index_ += consumed / unit_bytes;
    if (ok && !stopped_)
        pending_.assign(data + consumed, data + size);
    return ok;
}

// Appends Shift_JIS input to the pending units, each character turned into its wide
// character with the module family's own reverse mapping.
void Stream::add_sjis(const unsigned char *p, size_t n, bool eof) {
    // Room for one unit per byte, and one more; trimmed to what was made afterwards.
    fill_ = origin_.size();
    pending_.resize(unit_bytes * (fill_ + n + 1));
    origin_.resize(fill_ + n + 1);
    source_length_.resize(fill_ + n + 1);
    for (size_t i = 0; i < n; ++i, ++file_offset_)
        add_sjis_byte(p[i]);
    size_t bytes = unit_bytes * fill_;
    if (eof && lead_ >= 0) {
        // A lead byte cut short by the end of the input: an incomplete unit of one byte.
        pending_[bytes++] = static_cast<char>(lead_);
        origin_[fill_] = file_offset_ - 1;
        source_length_[fill_++] = 1;
        lead_ = -1;
    }
    pending_.resize(bytes);
    origin_.resize(fill_);
    source_length_.resize(fill_);
}

void Stream::add_sjis_byte(unsigned b) {
    const auto to_wide = conv_->module().helpers().get_pckwchar;
    if (lead_ >= 0) {
        const unsigned lead = static_cast<unsigned>(lead_);
        lead_ = -1;
        if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
            push_unit(static_cast<uint32_t>(to_wide(2, static_cast<int>(lead),
                                                    static_cast<int>(b))),
                      file_offset_ - 1, 2);
            return;
        }
        // No trail byte: the lead byte alone is illegal, and b starts afresh.
        push_unit(lead, file_offset_ - 1, 1);
    }
    if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
        lead_ = static_cast<int>(b);
        return;
    }
    // A single byte, or one that starts no character: as a unit, the module refuses the
    // latter as illegal.
    push_unit(static_cast<uint32_t>(to_wide(0, static_cast<int>(b), 0)), file_offset_, 1);
}

void Stream::push_unit(uint32_t unit, uint64_t origin, unsigned char length) {
    memcpy(pending_.data() + unit_bytes * fill_, &unit, 4);  // the host is little-endian
    origin_[fill_] = origin;
    source_length_[fill_++] = length;
}

uint32_t Stream::unit_at(size_t i) const {
    uint32_t v;
    memcpy(&v, view_ + unit_bytes * i, 4);
    return v;
}

// Converts what is pending, then drops what was converted.
bool Stream::convert_pending(bool eof) {
    view_ = pending_.data();
    view_size_ = pending_.size();
    view_offset_ = file_offset_ - pending_.size();
    size_t consumed = 0;
    const bool ok = convert_view(eof, consumed);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(consumed));
    if (settings_.from == InputForm::sjis) {
        const size_t units = (consumed + unit_bytes - 1) / unit_bytes;
        origin_.erase(origin_.begin(), origin_.begin() + static_cast<long>(units));
        source_length_.erase(source_length_.begin(),
                             source_length_.begin() + static_cast<long>(units));
    }
    unit_index_ += consumed / unit_bytes;
    return ok;
}

// Converts the view, keeping back a partial unit and, under the restore bits, the start of a
// replacement text that more input may complete, unless the view ends the input.
bool Stream::convert_view(bool eof, size_t &consumed) {
    size_t n = view_size_;
    if (!eof) {
        n -= n % unit_bytes;
        if (user_flags_ & ICV_RESTORE_HEX_ANY) {
            // The last units, fewer than a whole text; the earliest that could begin one and
            // everything after it wait for more input.
            const size_t units = n / unit_bytes;
            const size_t from = units > text_units - 1 ? units - (text_units - 1) : 0;
            uint32_t tail[text_units - 1];
            for (size_t j = from; j < units; ++j)
                tail[j - from] = unit_at(j);
            for (size_t i = from; i < units; ++i) {
                if (text_prefix(tail + (i - from), units - i)) {
                    n = i * unit_bytes;
                    break;
                }
            }
        }
    }
    return convert_region(n, consumed);
}

// Converts view_[0, n); `consumed` says how far it got.
bool Stream::convert_region(size_t n, size_t &consumed) {
    consumed = 0;
    char *const start = view_;
    char *in = start;
    size_t left = n;
    while (left > 0) {
        char *out = out_.data() + used_;
        size_t room = out_.size() - used_;
        const size_t r = conv_->convert(&in, &left, &out, &room);
        used_ = out_.size() - room;
        consumed = static_cast<size_t>(in - start);
        if (r != static_cast<size_t>(-1)) {
            if (left > 0)
                stopped_ = true;  // a NUL ended the conversion in string mode
            return true;
        }
        const int error = errno;
        if (error == E2BIG) {
            if (!flush())
                return false;
            continue;
        }
        const size_t at = consumed / unit_bytes;
        if (error == EILSEQ && (user_flags_ & ICV_ILLEGAL_ANY)) {
            if (!apply_policy(in, unit_bytes))
                return false;
            left -= unit_bytes;
            ++losses_.illegal;
            tell(FaultKind::illegal, true, error, at, view_ + at * unit_bytes,
                 view_size_ - at * unit_bytes);
            continue;
        }
        if (error == EINVAL && (user_flags_ & ICV_REPLACE_INVALID)) {
            if (!apply_policy(in, left))
                return false;
            ++losses_.incomplete;
            tell(FaultKind::incomplete, true, error, at, view_ + at * unit_bytes,
                 view_size_ - at * unit_bytes);
            left = 0;
            continue;
        }
        const FaultKind kind = error == EILSEQ   ? FaultKind::illegal
                               : error == EINVAL ? FaultKind::incomplete
                                                 : FaultKind::failure;
        tell(kind, false, error, at, in, left);
        return false;
    }
    consumed = static_cast<size_t>(in - start);
    return true;
}

// Converts the `n` bytes at `in` with the caller's bits, so the module applies its policy.
bool Stream::apply_policy(char *&in, size_t n) {
    conv_->set_flags(user_flags_);
    size_t left = n;
    bool ok = true;
    for (;;) {
        char *out = out_.data() + used_;
        size_t room = out_.size() - used_;
        const size_t r = conv_->convert(&in, &left, &out, &room);
        used_ = out_.size() - room;
        // Only want of room can make a policy fail; anything else would be a module fault.
        if (r == static_cast<size_t>(-1) && errno == E2BIG && (ok = flush()))
            continue;
        if (r == static_cast<size_t>(-1) && ok) {
            const int error = errno;
            listener_.fault({FaultKind::failure, false, error, 0, 0, nullptr, 0});
            ok = false;
        }
        break;
    }
    conv_->set_flags(strict_flags_);
    return ok;
}

// Tells the listener of a fault at the unit `at` of the view, whose bytes start at `in`.
void Stream::tell(FaultKind kind, bool handled, int error, size_t at, const char *in,
                  size_t left) {
    Fault f{kind, handled, error, 0, unit_index_ + at, nullptr, 0};
    unsigned char src[4];
    if (settings_.from == InputForm::wide) {
        f.offset = view_offset_ + at * unit_bytes;
        f.bytes = reinterpret_cast<const unsigned char *>(in);
        f.length = std::min(left, unit_bytes);
    } else {
        f.offset = at < origin_.size() ? origin_[at] : file_offset_;
        const size_t len = at < source_length_.size() ? source_length_[at] : 0;
        const uint32_t unit = left >= unit_bytes ? unit_at(at)
                                                 : static_cast<unsigned char>(in[0]);
        if (len == 2) {
            const uint32_t code = unit >= 0x1FBD ? unit + 0xC083 : unit + 0x8040;
            src[0] = static_cast<unsigned char>(code >> 8);
            src[1] = static_cast<unsigned char>(code);
        } else {
            src[0] = static_cast<unsigned char>(unit);
        }
        f.bytes = src;
        f.length = len;
    }
    listener_.fault(f);
}

}  // namespace icvhost
