// Buffering, re-encoding and writing of a stream's output.
#include "output_stage.h"

#include <string.h>

#include <algorithm>

#include "euc_framing.h"
#include "unicode_forms.h"

namespace icvhost {

namespace {

constexpr size_t utf32_capacity = piece_units * unit_bytes + policy_room;

UnicodeForm unicode_form(OutputForm f) {
    switch (f) {
    case OutputForm::utf8: return UnicodeForm::utf8;
    case OutputForm::utf16le: return UnicodeForm::utf16le;
    case OutputForm::utf16be: return UnicodeForm::utf16be;
    case OutputForm::utf32le: return UnicodeForm::utf32le;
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
    sink_failed_ = size > 0 && !sink_.write(data, size);
    return sink_failed_ ? OutputStatus::sink_failed : OutputStatus::ok;
}

OutputStatus OutputStage::drain() {
    if (utf32_used_ == 0)
        return OutputStatus::ok;
    if (unframe_)
        return drain_unframed();
    if (as_written_) {
        const OutputStatus s = put(utf32_.data(), utf32_used_);
        utf32_used_ = 0;
        return s;
    }
    const UnicodeForm form = unicode_form(to_);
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

// The EUC wide units the module wrote, as EUC-JP bytes: at most three bytes for each unit.
// A unit that no EUC-JP byte sequence carries (the code set 0 units 8E and 8F, which the
// stream keeps from reaching here) is refused.
OutputStatus OutputStage::drain_unframed() {
    const auto *in = reinterpret_cast<const unsigned char *>(utf32_.data());
    const size_t whole = utf32_used_ / unit_bytes * unit_bytes;
    size_t left = whole;
    if (out_.size() < 3 * (std::min(left, utf32_capacity) / unit_bytes) + policy_room)
        out_.resize(3 * (std::min(left, utf32_capacity) / unit_bytes) + policy_room);
    while (left > 0) {
        auto *out = reinterpret_cast<unsigned char *>(out_.data()) + out_used_;
        const EncodeResult r = unframe_euc(in, left, out, out_.size() - out_used_);
        in += r.read;
        left -= r.read;
        out_used_ += r.written;
        if (left == 0)
            break;
        if (out_.size() - out_used_ >= 3) {
            utf32_used_ = 0;  // reported once; the rest of the output is lost anyway
            return OutputStatus::unencodable;
        }
        if (const OutputStatus s = put(out_.data(), out_used_); s != OutputStatus::ok)
            return s;
        out_used_ = 0;
    }
    // A unit's bytes cut by a policy's room stay for the next drain.
    memmove(utf32_.data(), utf32_.data() + whole, utf32_used_ - whole);
    utf32_used_ -= whole;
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
    if (as_written_) {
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
