// The scalar kernels: the Shift_JIS framing and the UTF-32BE encoding a character at a time.
// They are the forms the vector kernels are checked against, and the vector kernels finish
// with them where a block is not plain text or the room runs short.
#include "kernels.h"

#include "pck_facts.h"

namespace icvhost {

FrameResult frame_sjis_scalar(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    size_t i = 0, o = 0;
    while (i < len && o < room) {
        const unsigned b = in[i];
        if (pck::single_byte(b)) {
            out[o++] = b;
            ++i;
            continue;
        }
        if (!pck::lead_byte(b) || i + 1 == len || !pck::trail_byte(in[i + 1]))
            break;
        out[o++] = pck::double_unit(b, in[i + 1]);
        i += 2;
    }
    return {i, o};
}

namespace {

constexpr bool scalar_value(uint32_t c) { return c <= 0x10FFFF && (c & 0xFFFFF800) != 0xD800; }

// Bytes that `form` takes for the scalar value c.
template <UnicodeForm F>
constexpr size_t encoded_size(uint32_t c) {
    if constexpr (F == UnicodeForm::utf8)
        return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    else if constexpr (F == UnicodeForm::utf16le || F == UnicodeForm::utf16be)
        return c < 0x10000 ? 2 : 4;
    else
        return 4;
}

template <bool BigEndian>
void store16(unsigned char *out, uint32_t v) {
    out[BigEndian ? 0 : 1] = static_cast<unsigned char>(v >> 8);
    out[BigEndian ? 1 : 0] = static_cast<unsigned char>(v);
}

// Stores the scalar value c as `form`; the room has been checked.
template <UnicodeForm F>
void store_form(uint32_t c, unsigned char *out) {
    if constexpr (F == UnicodeForm::utf8) {
        if (c < 0x80) {
            out[0] = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            out[0] = static_cast<unsigned char>(0xC0 | c >> 6);
            out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[0] = static_cast<unsigned char>(0xE0 | c >> 12);
            out[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            out[0] = static_cast<unsigned char>(0xF0 | c >> 18);
            out[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    } else if constexpr (F == UnicodeForm::utf16le || F == UnicodeForm::utf16be) {
        constexpr bool be = F == UnicodeForm::utf16be;
        if (c < 0x10000) {
            store16<be>(out, c);
        } else {
            // A surrogate pair carries the 20 bits of c - 0x10000, high ten bits first.
            store16<be>(out, 0xD800 | (c - 0x10000) >> 10);
            store16<be>(out + 2, 0xDC00 | (c & 0x3FF));
        }
    } else {
        constexpr bool be = F == UnicodeForm::utf32be;
        for (int k = 0; k < 4; ++k)
            out[be ? k : 3 - k] = static_cast<unsigned char>(c >> (24 - 8 * k));
    }
}

template <UnicodeForm F>
EncodeResult encode_scalar(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    while (len - i >= 4) {
        const uint32_t c = uint32_t{in[i]} << 24 | uint32_t{in[i + 1]} << 16 |
                           uint32_t{in[i + 2]} << 8 | in[i + 3];
        if (!scalar_value(c))
            break;
        const size_t n = encoded_size<F>(c);
        if (room - o < n)
            break;
        store_form<F>(c, out + o);
        o += n;
        i += 4;
    }
    return {i, o};
}

}  // namespace

EncodeResult encode_utf32be_scalar(UnicodeForm form, const unsigned char *in, size_t len,
                                  unsigned char *out, size_t room) {
    switch (form) {
    case UnicodeForm::utf8: return encode_scalar<UnicodeForm::utf8>(in, len, out, room);
    case UnicodeForm::utf16le: return encode_scalar<UnicodeForm::utf16le>(in, len, out, room);
    case UnicodeForm::utf16be: return encode_scalar<UnicodeForm::utf16be>(in, len, out, room);
    case UnicodeForm::utf32le: return encode_scalar<UnicodeForm::utf32le>(in, len, out, room);
    case UnicodeForm::utf32be: return encode_scalar<UnicodeForm::utf32be>(in, len, out, room);
    }
    return {0, 0};
}

}  // namespace icvhost
