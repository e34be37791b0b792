// The scalar kernels: the Shift_JIS framing, the UTF-32BE encoding and the decoding of the
// Unicode forms a character at a time.
// They are the forms the vector kernels are checked against, and the vector kernels finish
// with them where a block is not plain text or the room runs short.
#include "kernels.h"

#include "pck_facts.h"
#include "utf8_facts.h"

namespace icvhost {

// Works one character at a time and stops at the first byte it cannot frame or when out is full.
// The result pairs the bytes consumed with the units written; room counts units, not bytes, since
// a one-byte and a two-byte character each fill one uint32_t. A stop leaves i on the first byte of
// the character not taken, so a caller can resume from there.
FrameResult frame_sjis_scalar(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    size_t i = 0, o = 0;
    while (i < len && o < room) {
        const unsigned b = in[i];
        if (pck::single_byte(b)) {
            out[o++] = b;
            ++i;
            continue;
        }
        // The test for the last byte must come before the read of in[i + 1], which would otherwise
        // run past len. A lead byte alone at the end is left unconsumed.
        if (!pck::lead_byte(b) || i + 1 == len || !pck::trail_byte(in[i + 1]))
            break;
        out[o++] = pck::double_unit(b, in[i + 1]);
        i += 2;
    }
    return {i, o};
}

namespace {

// The mask clears the low 11 bits, so the whole range 0xD800-0xDFFF falls on 0xD800: 0xDBFF gives
// 0xD800 and is refused, while 0xE000 stays 0xE000 and passes.
constexpr bool scalar_value(uint32_t c) { return c <= 0x10FFFF && (c & 0xFFFFF800) != 0xD800; }

// Bytes that `form` takes for the scalar value c.
template <UnicodeForm F>
constexpr size_t encoded_size(uint32_t c) {
    // These sizes must match what store_form writes, because encode_scalar checks the room with
    // them and store_form checks nothing.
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
    // Each continuation byte carries six bits, and the lead byte the rest. U+20AC gives 0xE0 |
    // 0x2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC.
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
            // The low ten bits need no subtraction, since 0x10000 has none of them set. U+1F600
            // gives 0xD800 | 0x3D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
            store16<be>(out + 2, 0xDC00 | (c & 0x3FF));
        }
    } else {
        constexpr bool be = F == UnicodeForm::utf32be;
        // k = 0 is the most significant byte, which goes first for big-endian and last for
        // little-endian.
        for (int k = 0; k < 4; ++k)
            out[be ? k : 3 - k] = static_cast<unsigned char>(c >> (24 - 8 * k));
    }
}

template <UnicodeForm F>
EncodeResult encode_scalar(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    // i never passes len, so the unsigned subtraction cannot wrap. One to three bytes left at the
    // end are not consumed.
    while (len - i >= 4) {
        const uint32_t c = uint32_t{in[i]} << 24 | uint32_t{in[i + 1]} << 16 |
                           uint32_t{in[i + 2]} << 8 | in[i + 3];
        if (!scalar_value(c))
            break;
        const size_t n = encoded_size<F>(c);
        // Checked before the store, so a character is written whole or not at all, and i stays on
        // the one that did not fit.
        if (room - o < n)
            break;
        store_form<F>(c, out + o);
        o += n;
        i += 4;
    }
    return {i, o};
}

void store_be32(uint32_t c, unsigned char *out) {
    out[0] = static_cast<unsigned char>(c >> 24);
    out[1] = static_cast<unsigned char>(c >> 16);
    out[2] = static_cast<unsigned char>(c >> 8);
    out[3] = static_cast<unsigned char>(c);
}

// The well-formed UTF-8 sequences: a lead byte gives the length and the range of the second
// byte (which excludes overlong forms, surrogates and values past U+10FFFF); every later byte
// is 0x80-0xBF.
DecodeResult decode_utf8(const unsigned char *in, size_t len, size_t limit, unsigned char *out,
                         size_t room) {
    size_t i = 0, o = 0;
    // limit bounds where a character may start, not where it ends: with limit 1, a three-byte
    // sequence at 0 is still decoded whole and i comes back as 3. Only len bounds the reads.
    while (i < len && i < limit && room - o >= 4) {
        const unsigned b = in[i];
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else {
            const Utf8Lead lead = utf8_lead(b);
            // Covers both a byte that cannot lead and a sequence cut off by len; it has to precede
            // the read of the second byte.
            if (lead.length == 0 || len - i < lead.length)
                break;
            const unsigned b1 = in[i + 1];
            if (b1 < lead.second_low || b1 > lead.second_high)
                break;
            // The shifted mask keeps the lead's payload bits: for length 3 it is 0x0F. E2 82 AC
            // goes 0x2, then 0x82, then 0x20AC.
            c = b & (0x7F >> lead.length);
            c = c << 6 | (b1 & 0x3F);
            size_t k = 2;
            for (; k < lead.length && (in[i + k] & 0xC0) == 0x80; ++k)
                c = c << 6 | (in[i + k] & 0x3F);
            // The loop ended early on a byte that is no continuation. Neither i nor o has moved
            // yet, so the whole sequence stays unconsumed.
            if (k < lead.length)
                break;
            n = lead.length;
        }
        store_be32(c, out + o);
        o += 4;
        i += n;
    }
    return {i, o};
}

template <bool BigEndian>
uint32_t load16(const unsigned char *p) {
    return BigEndian ? uint32_t{p[0]} << 8 | p[1] : uint32_t{p[1]} << 8 | p[0];
}

template <bool BigEndian>
DecodeResult decode_utf16(const unsigned char *in, size_t len, size_t limit, unsigned char *out,
                          size_t room) {
    size_t i = 0, o = 0;
    while (len - i >= 2 && i < limit && room - o >= 4) {
        uint32_t c = load16<BigEndian>(in + i);
        size_t n = 2;
        if ((c & 0xF800) == 0xD800) {
            // Within the surrogate range, 0xDC00 and up is a low half with no high half before it.
            // A high half with fewer than four bytes left also stops here, before the second unit
            // is read.
            if (c >= 0xDC00 || len - i < 4)
                break;
            const uint32_t low = load16<BigEndian>(in + i + 2);
            if ((low & 0xFC00) != 0xDC00)
                break;
            // Undoes the pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            n = 4;
        }
        store_be32(c, out + o);
        o += 4;
        i += n;
    }
    return {i, o};
}

template <bool BigEndian>
DecodeResult decode_utf32(const unsigned char *in, size_t len, size_t limit, unsigned char *out,
                          size_t room) {
    size_t i = 0, o = 0;
    while (len - i >= 4 && i < limit && room - o >= 4) {
        const uint32_t c = BigEndian ? uint32_t{in[i]} << 24 | uint32_t{in[i + 1]} << 16 |
                                           uint32_t{in[i + 2]} << 8 | in[i + 3]
                                     : uint32_t{in[i + 3]} << 24 | uint32_t{in[i + 2]} << 16 |
                                           uint32_t{in[i + 1]} << 8 | in[i];
        // Unlike UTF-16, a surrogate value here is an error even when a matching one follows, so
        // no pairing is tried.
        if (!scalar_value(c))
            break;
        store_be32(c, out + o);
        o += 4;
        i += 4;
    }
    return {i, o};
}

}  // namespace

DecodeResult decode_to_utf32be_scalar_until(UnicodeForm form, const unsigned char *in,
                                            size_t len, size_t limit, unsigned char *out,
                                            size_t room) {
    switch (form) {
    case UnicodeForm::utf8: return decode_utf8(in, len, limit, out, room);
    case UnicodeForm::utf16le: return decode_utf16<false>(in, len, limit, out, room);
    case UnicodeForm::utf16be: return decode_utf16<true>(in, len, limit, out, room);
    case UnicodeForm::utf32le: return decode_utf32<false>(in, len, limit, out, room);
    case UnicodeForm::utf32be: return decode_utf32<true>(in, len, limit, out, room);
    }
    // Reached only when form holds none of the listed values; nothing is consumed or written.
    return {0, 0};
}

// With limit equal to len, the limit test stops nothing that the len test would not.
DecodeResult decode_to_utf32be_scalar(UnicodeForm form, const unsigned char *in, size_t len,
                                      unsigned char *out, size_t room) {
    return decode_to_utf32be_scalar_until(form, in, len, len, out, room);
}

// The form is chosen once here, so the loop in encode_scalar has its size and store code fixed at
// compile time. Both counts returned are in bytes.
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
