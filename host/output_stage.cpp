// Buffering, re-encoding and writing of a stream's output.
#include "output_stage.h"

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "euc_framing.h"
#include "kernels/line_ends.h"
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
    if (line_end_ != LineEnd::keep && size > 0)
        return put_lines(data, size);
    return write_out(data, size);
}

OutputStatus OutputStage::write_out(const char *data, size_t size) {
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

// How a form's units hold CR and LF: `width` bytes a unit, the character's byte at `low`
// within it, every other byte zero.
struct UnitShape {
    size_t width, low;
};

UnitShape shape_of(OutputForm f) {
    switch (f) {
    case OutputForm::utf8:
    case OutputForm::sjis:
    case OutputForm::euc:
    case OutputForm::iso2022jp: return {1, 0};  // bytes after a lead are never CR or LF
    case OutputForm::utf16le:
    case OutputForm::utf16: return {2, 0};
    case OutputForm::utf16be: return {2, 1};
    case OutputForm::utf32le:
    case OutputForm::utf32: return {4, 0};
    case OutputForm::utf32be: return {4, 3};
    case OutputForm::wide:
    case OutputForm::euc_wide: break;
    }
    return {4, 0};
}

// True when the unit at `p` is the character `c`.
template <size_t W, size_t Low>
bool unit_is(const char *p, char c) {
    for (size_t i = 0; i < W; ++i)
        if (p[i] != (i == Low ? c : 0))
            return false;
    return true;
}

#if defined(__SSE2__)
// The lanes of 16 bytes of units equal to the unit of `c`, all bits set in each.
template <size_t W, size_t Low>
__m128i lanes_equal(__m128i v, char c) {
    if constexpr (W == 1) {
        return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
    } else if constexpr (W == 2) {
        return _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(c << (8 * Low))));
    } else {
        return _mm_cmpeq_epi32(v, _mm_set1_epi32(static_cast<int>(static_cast<unsigned>(c)
                                                                  << (8 * Low))));
    }
}
#endif

// True when one of the `n` bytes of whole units at `p` is the unit of `a` or of `b`: one
// pass for both, 64 bytes at a time where SSE2 is there.
template <size_t W, size_t Low>
bool holds_either(const char *p, size_t n, char a, char b) {
    if (W == 1 && a == b)
        return memchr(p, a, n) != nullptr;  // the C library's scan is the fastest for one
    size_t i = 0;
#if defined(__SSE2__)
    const auto hits = [&](size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
        return _mm_or_si128(lanes_equal<W, Low>(v, a), lanes_equal<W, Low>(v, b));
    };
    for (; i + 64 <= n; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(hits(i), hits(i + 16)),
                                         _mm_or_si128(hits(i + 32), hits(i + 48)));
        if (_mm_movemask_epi8(any) != 0)
            return true;
    }
#endif
    for (; i + W <= n; i += W)
        if (unit_is<W, Low>(p + i, a) || unit_is<W, Low>(p + i, b))
            return true;
    return false;
}

// A chunk's rewriting for one shape: the chunk as it is when nothing in it changes.
template <size_t W, size_t Low>
bool rewrite_chunk(const char *in, size_t n, size_t pos, std::vector<char> &lines, LineEnd end,
                   size_t &written) {
    const char a = end != LineEnd::cr ? '\r' : '\n', b = end != LineEnd::lf ? '\n' : a;
    if (!holds_either<W, Low>(in + pos, n - pos, a, b))
        return false;
    if (lines.size() < 2 * (n - pos))
        lines.resize(2 * (n - pos));
    const LineEndForm form = end == LineEnd::lf   ? LineEndForm::lf
                             : end == LineEnd::cr ? LineEndForm::cr
                                                  : LineEndForm::crlf;
    written = rewrite_line_ends(form, W, Low, in + pos, n - pos, lines.data());
    return true;
}

}  // namespace

// One chunk of the output form's bytes, whole units from its start, with its line ends
// rewritten: a CR becomes the line end asked for and takes a directly following LF with it
// (also at the start of the next chunk), and any other LF becomes that line end. Only the
// characters that change are looked for (LF output: CR; CR output: LF). A chunk without any
// goes to the sink as it is; otherwise it is copied into lines_ with the changes.
OutputStatus OutputStage::put_lines(const char *in, size_t n) {
    const UnitShape u = shape_of(to_);
    const auto is = [&](const char *p, char c) {
        for (size_t i = 0; i < u.width; ++i)
            if (p[i] != (i == u.low ? c : 0))
                return false;
        return true;
    };
    size_t pos = 0;
    if (after_cr_ && n >= u.width && is(in, '\n'))
        pos = u.width;  // the LF of a CR LF whose CR ended the last chunk
    after_cr_ = n >= u.width && is(in + n - u.width, '\r');
    size_t written = 0;
    bool changed = false;
    switch (u.width * 4 + u.low) {
    case 4: changed = rewrite_chunk<1, 0>(in, n, pos, lines_, line_end_, written); break;
    case 8: changed = rewrite_chunk<2, 0>(in, n, pos, lines_, line_end_, written); break;
    case 9: changed = rewrite_chunk<2, 1>(in, n, pos, lines_, line_end_, written); break;
    case 16: changed = rewrite_chunk<4, 0>(in, n, pos, lines_, line_end_, written); break;
    default: changed = rewrite_chunk<4, 3>(in, n, pos, lines_, line_end_, written); break;
    }
    return changed ? write_out(lines_.data(), written) : write_out(in + pos, n - pos);
}

OutputStatus OutputStage::drain() {
    if (utf32_used_ == 0)
        return OutputStatus::ok;
    if (unframe_)
        return drain_unframed();
    const char *from = utf32_.data();
    size_t left = utf32_used_;
    utf32_used_ = 0;
    if (as_written_)
        return put(from, left);
    if (line_end_ != LineEnd::keep && unicode_form(to_) == UnicodeForm::utf32le &&
        drain_utf32le_lines(from, left))
        return drained_;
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

// UTF-32LE output with its line ends rewritten, in one pass from the module's UTF-32BE, as
// put_lines() would write the encoded bytes, a slice at a time so that the rewritten bytes
// stay in the caches until they are written. False where a slice holds a unit that is no
// scalar value (or one cut short), `from` and `left` then past the slices written: the
// ordinary encoding goes on from there and stops at it.
bool OutputStage::drain_utf32le_lines(const char *&from, size_t &left) {
    constexpr size_t slice = 64 * 1024;
    drained_ = OutputStatus::ok;
    if (out_used_ > 0) {
        if (const OutputStatus s = put(out_.data(), out_used_); s != OutputStatus::ok) {
            drained_ = s;
            return true;
        }
        out_used_ = 0;
    }
    const auto unit = [](const char *p) {
        return p[0] == 0 && p[1] == 0 && p[2] == 0 ? p[3] : -1;
    };
    const LineEndForm form = line_end_ == LineEnd::lf   ? LineEndForm::lf
                             : line_end_ == LineEnd::cr ? LineEndForm::cr
                                                        : LineEndForm::crlf;
    if (lines_.size() < 2 * std::min(left, slice))
        lines_.resize(2 * std::min(left, slice));
    while (left > 0) {
        const size_t n = std::min(left, slice);
        size_t pos = 0;
        if (after_cr_ && n >= unit_bytes && unit(from) == '\n')
            pos = unit_bytes;  // the LF of a CR LF whose CR ended the last slice
        bool scalar_values = true;
        const size_t written =
            utf32le_line_ends(form, from + pos, n - pos, lines_.data(), scalar_values);
        if (!scalar_values)
            return false;
        after_cr_ = n >= unit_bytes && unit(from + n - unit_bytes) == '\r';
        from += n;
        left -= n;
        if (drained_ = write_out(lines_.data(), written); drained_ != OutputStatus::ok)
            return true;
    }
    return true;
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

OutputStatus OutputStage::pass(const char *data, size_t size) {
    if (const OutputStatus s = flush(); s != OutputStatus::ok)
        return s;
    return put(data, size);
}

OutputStatus OutputStage::raw(unsigned char byte) {
    if (line_end_ != LineEnd::keep) {
        // The output before the byte goes through the line ends first; the byte is written
        // as it is, and an LF after it is a line end of its own.
        if (const OutputStatus s = flush(); s != OutputStatus::ok)
            return s;
        after_cr_ = false;
        return write_out(reinterpret_cast<const char *>(&byte), 1);
    }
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
