// Buffering, re-encoding and writing of a stream's output.
#include "output_stage.h"

#include <string.h>

#include <algorithm>

#include "unicode_forms.h"

namespace icvhost {

namespace {

constexpr size_t utf32_capacity = piece_units * unit_bytes + policy_room;

UnicodeForm unicode_form(OutputForm f) {
    switch (f) {
    case OutputForm::utf8: return UnicodeForm::utf8;
    case OutputForm::utf16le:
    case OutputForm::utf16: return UnicodeForm::utf16le;
    case OutputForm::utf16be: return UnicodeForm::utf16be;
    case OutputForm::utf32le:
    case OutputForm::utf32: return UnicodeForm::utf32le;
    default: return UnicodeForm::utf32be;
    }
}

}  // namespace

OutputStatus OutputStage::reserve(size_t bytes) {
    bytes = std::min(bytes, utf32_capacity);
    if (utf32_.size() - utf32_used_ >= bytes)
        return OutputStatus::ok;
    if (utf32_used_ + bytes <= utf32_capacity) {
        utf32_.resize(std::max(utf32_used_ + bytes, std::min(2 * utf32_.size(), utf32_capacity)));
        return OutputStatus::ok;
    }
    if (const OutputStatus s = drain(); s != OutputStatus::ok)
        return s;
    if (utf32_.size() < bytes)
        utf32_.resize(bytes);
    return OutputStatus::ok;
}

Area OutputStage::form_area(size_t bytes) {
    if (out_.size() < out_used_ + bytes)
        out_.resize(out_used_ + bytes);
    return {out_.data() + out_used_, out_.size() - out_used_};
}

// Once the sink has failed, nothing more is written: the failure has been reported, and the
// rest of the output is lost anyway.
OutputStatus OutputStage::put(const char *data, size_t size) {
    if (sink_failed_)
        return OutputStatus::sink_failed;
    if (mark_due_ && size > 0) {
        // An empty output stays empty, as iconv(1) and uconv leave it.
        mark_due_ = false;
        size_t n = 0;
        const unsigned char *mark = byte_order_mark(to_, n);
        sink_failed_ = n > 0 && !sink_.write(reinterpret_cast<const char *>(mark), n);
        if (sink_failed_)
            return OutputStatus::sink_failed;
    }
    sink_failed_ = size > 0 && !sink_.write(data, size);
    return sink_failed_ ? OutputStatus::sink_failed : OutputStatus::ok;
}

namespace {

// Where a UTF-32BE CR or LF is among the `n` bytes at `p` from byte `from` on, or `n`: the
// byte is found with memchr and taken where it is the low byte of a unit whose other bytes
// are zero (0x0A is also the low byte of U+4E0A and of others).
size_t next_unit_of(const char *p, size_t from, size_t n, char c) {
    while (from < n) {
        const void *hit = memchr(p + from, c, n - from);
        if (hit == nullptr)
            return n;
        const size_t at = static_cast<size_t>(static_cast<const char *>(hit) - p);
        if (at % 4 == 3 && p[at - 1] == 0 && p[at - 2] == 0 && p[at - 3] == 0)
            return at - 3;
        from = at + 1;
    }
    return n;
}

}  // namespace

// Writes the line ends of the `size` bytes of UTF-32BE output in the form asked for: in place
// where they only shrink (LF, CR), into lines_ for CR LF. A CR at the end of the buffer is
// written at once; an LF that begins the next buffer is then dropped as the rest of it.
// `result`: where the rewritten output is. Returns its size.
size_t OutputStage::rewrite_line_ends(size_t size, const char *&result) {
    const char *in = utf32_.data();
    char *out = utf32_.data();
    if (line_end_ == LineEnd::crlf) {
        lines_.resize(2 * size);
        out = lines_.data();
    }
    result = out;
    static const char cr[4] = {0, 0, 0, '\r'}, lf[4] = {0, 0, 0, '\n'};
    size_t read = 0, written = 0;
    size_t next_lf = next_unit_of(in, 0, size, '\n'), next_cr = next_unit_of(in, 0, size, '\r');
    for (;;) {
        const size_t at = std::min(next_lf, next_cr);
        if (at > read) {
            if (out + written != in + read)
                memmove(out + written, in + read, at - read);
            written += at - read;
            after_cr_ = false;
        }
        if (at == size)
            break;
        const bool is_cr = at == next_cr;
        read = at + unit_bytes;
        if (is_cr)
            next_cr = next_unit_of(in, read, size, '\r');
        else
            next_lf = next_unit_of(in, read, size, '\n');
        if (!is_cr && after_cr_) {
            after_cr_ = false;  // the LF of a CR LF already written
            continue;
        }
        after_cr_ = is_cr;
        if (line_end_ != LineEnd::lf) {
            memcpy(out + written, cr, unit_bytes);
            written += unit_bytes;
        }
        if (line_end_ != LineEnd::cr) {
            memcpy(out + written, lf, unit_bytes);
            written += unit_bytes;
        }
    }
    return written;
}

OutputStatus OutputStage::drain() {
    if (utf32_used_ == 0)
        return OutputStatus::ok;
    const char *from = utf32_.data();
    size_t left = utf32_used_;
    utf32_used_ = 0;
    if (line_end_ != LineEnd::keep)
        left = rewrite_line_ends(left, from);
    if (to_ == OutputForm::utf32be)
        return put(from, left);
    const UnicodeForm form = unicode_form(to_);
    const auto *in = reinterpret_cast<const unsigned char *>(from);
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
        // Room enough, yet it stopped: a value that no Unicode form can carry.
        if (out_.size() - out_used_ >= unit_bytes)
            return OutputStatus::unencodable;
        if (const OutputStatus s = put(out_.data(), out_used_); s != OutputStatus::ok)
            return s;
        out_used_ = 0;
    }
    if (out_used_ >= out_.size() / 2) {
        if (const OutputStatus s = put(out_.data(), out_used_); s != OutputStatus::ok)
            return s;
        out_used_ = 0;
    }
    return OutputStatus::ok;
}

OutputStatus OutputStage::flush() {
    if (const OutputStatus s = drain(); s != OutputStatus::ok)
        return s;
    const OutputStatus s = out_used_ == 0 ? OutputStatus::ok : put(out_.data(), out_used_);
    out_used_ = 0;
    return s;
}

OutputStatus OutputStage::raw(unsigned char byte) {
    if (to_ == OutputForm::utf32be && line_end_ != LineEnd::keep) {
        // The UTF-32 buffer is rewritten unit by unit: the byte goes straight after it.
        if (const OutputStatus s = drain(); s != OutputStatus::ok)
            return s;
        return put(reinterpret_cast<const char *>(&byte), 1);
    }
    if (to_ == OutputForm::utf32be) {
        if (const OutputStatus s = reserve(1); s != OutputStatus::ok)
            return s;
        utf32_[utf32_used_++] = static_cast<char>(byte);
        return OutputStatus::ok;
    }
    if (const OutputStatus s = drain(); s != OutputStatus::ok)
        return s;
    if (out_used_ == out_.size()) {
        if (const OutputStatus s = flush(); s != OutputStatus::ok)
            return s;
        if (out_.empty())
            out_.resize(policy_room);
    }
    out_[out_used_++] = static_cast<char>(byte);
    return OutputStatus::ok;
}

OutputStatus OutputStage::units(const char *p, size_t bytes) {
    if (bytes == 0)
        return OutputStatus::ok;  // nothing to write, and the buffer may not exist yet
    if (out_used_ > 0 && out_used_ + bytes > out_.size()) {
        if (const OutputStatus s = put(out_.data(), out_used_); s != OutputStatus::ok)
            return s;
        out_used_ = 0;
    }
    if (out_used_ == 0 && bytes >= piece_units)
        return put(p, bytes);
    if (out_.size() < out_used_ + bytes)
        out_.resize(out_used_ + bytes);
    memcpy(out_.data() + out_used_, p, bytes);
    out_used_ += bytes;
    return OutputStatus::ok;
}

}  // namespace icvhost
