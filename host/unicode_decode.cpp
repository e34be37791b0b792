// The decoding of the Unicode forms, through the kernel the dispatch chose, and what stopped it.
#include "unicode_decode.h"

#include <stdint.h>

#include "kernels/utf8_facts.h"

namespace icvhost {

DecodeResult decode_to_utf32be(UnicodeForm form, const unsigned char *in, size_t len,
                               unsigned char *out, size_t room) {
    return decode_to_utf32be_with(best_kernel(), form, in, len, out, room);
}

namespace {

bool big_endian(UnicodeForm form) {
    return form == UnicodeForm::utf16be || form == UnicodeForm::utf32be;
}

// Reads in[0] and in[1] unchecked, so the caller must have two bytes there. The UTF-32 forms are
// not meant for it.
unsigned load16(UnicodeForm form, const unsigned char *p) {
    return big_endian(form) ? unsigned{p[0]} << 8 | p[1] : unsigned{p[1]} << 8 | p[0];
}

// The maximal bad subpart of UTF-8: the lead byte and the bytes after it that still fit a
// well-formed sequence; a byte that begins none is a subpart of its own.
DecodeFault utf8_fault(const unsigned char *in, size_t len) {
    const Utf8Lead lead = utf8_lead(in[0]);
    if (lead.length == 1)
        return {1, DecodeStop::none};
    if (lead.length == 0)
        return {1, DecodeStop::illegal};
    // The end of input is tested before in[k] is read. E3 81 with len 2 passes k = 1 and gives {2,
    // cut} at k = 2, whereas E3 41 gives {1, illegal}, leaving 41 to be looked at as a character
    // of its own.
    for (size_t k = 1; k < lead.length; ++k) {
        if (k == len)
            return {k, DecodeStop::cut};
        // Only the second byte has a range that depends on the lead; this is what rejects overlong
        // forms and encoded surrogates. UTF-8 allows A0 to BF after E0, so E0 80 stops at k = 1
        // with length 1.
        const unsigned low = k == 1 ? lead.second_low : 0x80;
        const unsigned high = k == 1 ? lead.second_high : 0xBF;
        if (in[k] < low || in[k] > high)
            return {k, DecodeStop::illegal};
    }
    return {lead.length, DecodeStop::none};
}

}  // namespace

DecodeFault decode_fault(UnicodeForm form, const unsigned char *in, size_t len) {
    switch (form) {
    case UnicodeForm::utf8: return utf8_fault(in, len);
    case UnicodeForm::utf16le:
    case UnicodeForm::utf16be: {
        if (len < 2)
            return {len, DecodeStop::cut};
        const unsigned u = load16(form, in);
        // The mask keeps the top five bits, so it matches D800 to DFFF, high and low surrogates
        // alike.
        if ((u & 0xF800) != 0xD800)
            return {2, DecodeStop::none};
        // A high surrogate waits for its low one; a lone surrogate is one bad unit.
        if (u < 0xDC00 && len < 4)
            return {len, DecodeStop::cut};
        // D83D DE00 is a pair of 4 bytes. With D83D 0041 only the first 2 bytes are reported, so
        // that 0041 is still decoded.
        if (u < 0xDC00 && (load16(form, in + 2) & 0xFC00) == 0xDC00)
            return {4, DecodeStop::none};
        return {2, DecodeStop::illegal};
    }
    case UnicodeForm::utf32le:
    case UnicodeForm::utf32be: {
        if (len < 4)
            return {len, DecodeStop::cut};
        const bool be = big_endian(form);
        const uint32_t c = uint32_t{in[be ? 0 : 3]} << 24 | uint32_t{in[be ? 1 : 2]} << 16 |
                           uint32_t{in[be ? 2 : 1]} << 8 | in[be ? 3 : 0];
        // The mask keeps all the upper bits, so 0xD800 to 0xDFFF are refused but 0x1D800 is
        // accepted.
        const bool scalar = c <= 0x10FFFF && (c & 0xFFFFF800) != 0xD800;
        return {4, scalar ? DecodeStop::none : DecodeStop::illegal};
    }
    }
    return {1, DecodeStop::illegal};
}

// Checks nothing and takes no length: for UTF-16 a high surrogate alone yields 4, which holds only
// because the pair was already accepted.
size_t decoded_length(UnicodeForm form, const unsigned char *in) {
    switch (form) {
    case UnicodeForm::utf8: return utf8_lead(in[0]).length;
    case UnicodeForm::utf16le:
    case UnicodeForm::utf16be: return (load16(form, in) & 0xFC00) == 0xD800 ? 4 : 2;
    case UnicodeForm::utf32le:
    case UnicodeForm::utf32be: return 4;
    }
    return 1;
}

size_t byte_order_mark_length(UnicodeForm form) {
    switch (form) {
    case UnicodeForm::utf8: return 3;
    case UnicodeForm::utf16le:
    case UnicodeForm::utf16be: return 2;
    case UnicodeForm::utf32le:
    case UnicodeForm::utf32be: return 4;
    }
    return 0;
}

bool byte_order_mark(UnicodeForm form, const unsigned char *in, size_t len) {
    static const unsigned char utf8[] = {0xEF, 0xBB, 0xBF};
    static const unsigned char u16le[] = {0xFF, 0xFE}, u16be[] = {0xFE, 0xFF};
    // The UTF-32LE mark begins with the UTF-16LE one, so FF FE 00 00 matches both forms; the
    // answer holds only for the form asked about.
    static const unsigned char u32le[] = {0xFF, 0xFE, 0, 0}, u32be[] = {0, 0, 0xFE, 0xFF};
    const unsigned char *mark = form == UnicodeForm::utf8      ? utf8
                                : form == UnicodeForm::utf16le ? u16le
                                : form == UnicodeForm::utf16be ? u16be
                                : form == UnicodeForm::utf32le ? u32le
                                                               : u32be;
    const size_t n = byte_order_mark_length(form);
    // Input shorter than the mark gives false even if its bytes match so far.
    if (len < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (in[i] != mark[i])
            return false;
    return true;
}

}  // namespace icvhost
