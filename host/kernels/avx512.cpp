// AVX-512 kernels (with BW, VL, VBMI and VBMI2) for the Shift_JIS framing and the UTF-32BE
// re-encoding. Each takes whole blocks while the block is plain text and there is room for
// a whole vector of what it can produce, and hands the rest to the scalar form, which stops
// where the contract says. The compacting stores write whole vectors, so units or bytes
// after those written, within the room, may be overwritten. This file is compiled for AVX-512 and called only when the processor has it;
// it uses no inline function shared with the rest of the program, so no copy built for
// AVX-512 can stand in for one of theirs.
#include <immintrin.h>

#include "kernels.h"
#include "pck_facts.h"

namespace icvhost {

namespace {

// How far ahead of the framing the input is fetched into the caches, in bytes.
constexpr size_t prefetch_distance = 2048;

constexpr uint64_t even_bits = 0x5555555555555555;

// Byte classes of 64 bytes as bit masks, bit k for byte k.
uint64_t in_range(__m512i v, unsigned char lo, unsigned char hi) {
    const __m512i d = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(lo)));
    return _mm512_cmple_epu8_mask(d, _mm512_set1_epi8(static_cast<char>(hi - lo)));
}

#include "lead_bytes.inc"

// Stores the 32 16-bit lanes of w as 32-bit units, whole vectors (masked stores cost more on
// some processors than the units they leave out); the caller has room for all 32.
void store_units(uint32_t *out, __m512i w) {
    _mm512_storeu_si512(out, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(w)));
    _mm512_storeu_si512(out + 16, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(w, 1)));
}

// The unit of the character that would start at each of 32 positions: the byte itself, or
// for a lead byte the code it forms with the next byte, less the range's offset.
__m512i units_at(const unsigned char *p, __mmask32 leads) {
    const __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    const __m512i b = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1)));
    const __m512i code = _mm512_or_si512(_mm512_slli_epi16(a, 8), b);
    const __mmask32 upper = _mm512_cmpge_epu16_mask(a, _mm512_set1_epi16(pck::low_leads.last + 1));
    const __m512i offset = _mm512_mask_blend_epi16(upper, _mm512_set1_epi16(static_cast<short>(pck::low_offset)),
                                                   _mm512_set1_epi16(static_cast<short>(pck::high_offset)));
    return _mm512_mask_sub_epi16(a, leads, code, offset);
}

// Byte order reversal within each 16-bit lane. A function, not a constant: nothing here may
// run before the processor has been checked.
__m512i swap16() { return _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001); }

// Byte order reversal within each 32-bit lane.
__m512i swap32(__m512i v) {
    const __m512i order = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
    return _mm512_shuffle_epi8(v, order);
}

// True when all 16 lanes are Unicode scalar values.
bool all_scalar(__m512i c) {
    const __mmask16 above = _mm512_cmpgt_epu32_mask(c, _mm512_set1_epi32(0x10FFFF));
    const __mmask16 surrogate = _mm512_cmpeq_epi32_mask(
        _mm512_and_si512(c, _mm512_set1_epi32(static_cast<int>(0xFFFFF800))), _mm512_set1_epi32(0xD800));
    return (above | surrogate) == 0;
}

// The byte permutation that packs sixteen 3-byte sequences, each at the start of a 32-bit
// lane, into the first 48 bytes.
struct BytePermutation {
    unsigned char index[64];
};
constexpr BytePermutation make_three_byte_packing() {
    BytePermutation p{};
    for (unsigned j = 0; j < 48; ++j)
        p.index[j] = static_cast<unsigned char>(4 * (j / 3) + j % 3);
    return p;
}
constexpr BytePermutation three_byte_packing = make_three_byte_packing();

EncodeResult encode_utf8(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    // Multishift picks, for each 32-bit lane, the four 6-bit groups of the value, highest
    // first, into bytes 0-3 (bit offsets 18, 12, 6, 0, and 32 more for the lane's twin).
    const __m512i groups = _mm512_set1_epi64(0x20262C3200060C12);
    // Marker bits by length: the lead byte's prefix in byte 0, 0x80 in the continuation bytes.
    const __m512i markers = _mm512_setr_epi32(0, 0, 0x80C0, 0x8080E0, static_cast<int>(0x808080F0), 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i three_byte_order = _mm512_loadu_si512(three_byte_packing.index);
    while (len - i >= 64) {
        const __m512i c = swap32(_mm512_loadu_si512(in + i));
        if (!all_scalar(c))
            break;
        const __mmask16 ascii = _mm512_cmplt_epu32_mask(c, _mm512_set1_epi32(0x80));
        if (ascii == 0xFFFF) {
            if (room - o < 16)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm512_cvtepi32_epi8(c));
            i += 64;
            o += 16;
            continue;
        }
        const __mmask16 two = _mm512_cmplt_epu32_mask(c, _mm512_set1_epi32(0x800));
        const __mmask16 three = _mm512_cmplt_epu32_mask(c, _mm512_set1_epi32(0x10000));
        if (two == 0 && three == 0xFFFF) {
            // Three bytes each, as kana, kanji and Japanese punctuation take: a fixed packing.
            if (room - o < 64)
                break;
            const __m512i bits = _mm512_and_si512(_mm512_multishift_epi64_epi8(groups, c), _mm512_set1_epi8(0x3F));
            const __m512i bytes = _mm512_or_si512(_mm512_srli_epi32(bits, 8), _mm512_set1_epi32(0x8080E0));
            _mm512_storeu_si512(out + o, _mm512_permutexvar_epi8(three_byte_order, bytes));
            i += 64;
            o += 48;
            continue;
        }
        const __m512i one = _mm512_set1_epi32(1);
        __m512i length = _mm512_set1_epi32(4);
        length = _mm512_mask_sub_epi32(length, three, length, one);
        length = _mm512_mask_sub_epi32(length, two, length, one);
        length = _mm512_mask_sub_epi32(length, ascii, length, one);
        const __m512i unused = _mm512_slli_epi32(_mm512_sub_epi32(_mm512_set1_epi32(4), length), 3);
        const __m512i bits = _mm512_and_si512(_mm512_multishift_epi64_epi8(groups, c), _mm512_set1_epi8(0x3F));
        __m512i bytes = _mm512_or_si512(_mm512_srlv_epi32(bits, unused), _mm512_permutexvar_epi32(length, markers));
        bytes = _mm512_mask_mov_epi32(bytes, ascii, c);
        const uint64_t keep = _mm512_movepi8_mask(_mm512_srlv_epi32(_mm512_set1_epi32(-1), unused));
        if (room - o < 64)
            break;
        _mm512_storeu_si512(out + o, _mm512_maskz_compress_epi8(keep, bytes));
        const unsigned n = static_cast<unsigned>(__builtin_popcountll(keep));
        i += 64;
        o += n;
    }
    const EncodeResult rest = encode_utf32be_scalar(UnicodeForm::utf8, in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

EncodeResult encode_utf16(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                          size_t room) {
    size_t i = 0, o = 0;
    const bool be = form == UnicodeForm::utf16be;
    while (len - i >= 64) {
        const __m512i c = swap32(_mm512_loadu_si512(in + i));
        if (!all_scalar(c))
            break;
        const __mmask16 above = _mm512_cmpge_epu32_mask(c, _mm512_set1_epi32(0x10000));
        __m512i units;
        uint32_t keep;
        if (above == 0) {
            units = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(c));
            keep = 0xFFFF;
        } else {
            // A surrogate pair in the lane, high surrogate in the low half, so first in memory.
            const __m512i s = _mm512_sub_epi32(c, _mm512_set1_epi32(0x10000));
            const __m512i high = _mm512_or_si512(_mm512_srli_epi32(s, 10), _mm512_set1_epi32(0xD800));
            const __m512i low = _mm512_or_si512(_mm512_and_si512(s, _mm512_set1_epi32(0x3FF)),
                                                _mm512_set1_epi32(0xDC00));
            const __m512i pair = _mm512_or_si512(high, _mm512_slli_epi32(low, 16));
            const __m512i lanes = _mm512_mask_mov_epi32(c, above, pair);
            keep = _mm512_movepi16_mask(
                _mm512_mask_mov_epi32(_mm512_set1_epi32(0xFFFF), above, _mm512_set1_epi32(-1)));
            units = _mm512_maskz_compress_epi16(keep, lanes);
        }
        const unsigned words = static_cast<unsigned>(__builtin_popcount(keep));
        if (room - o < 64)
            break;
        if (be)
            units = _mm512_shuffle_epi8(units, swap16());
        _mm512_storeu_si512(out + o, units);
        i += 64;
        o += 2 * words;
    }
    const EncodeResult rest = encode_utf32be_scalar(form, in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

EncodeResult encode_utf32(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                          size_t room) {
    size_t i = 0;
    const bool be = form == UnicodeForm::utf32be;
    while (len - i >= 64 && room - i >= 64) {
        const __m512i v = _mm512_loadu_si512(in + i);
        const __m512i c = swap32(v);
        if (!all_scalar(c))
            break;
        _mm512_storeu_si512(out + i, be ? v : c);
        i += 64;
    }
    const EncodeResult rest = encode_utf32be_scalar(form, in + i, len - i, out + i, room - i);
    return {i + rest.read, i + rest.written};
}

FrameResult frame_blocks(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    size_t i = 0, o = 0;
    // A block is 64 bytes and the byte after them, which a lead byte in the last place needs.
    // Blocks follow each other at a fixed step, so that the next load does not wait for this
    // block's masks; `carry` says that the block's first byte is the trail of a lead byte
    // that ended the block before, and was taken with it.
    uint64_t carry = 0;
    while (len - i >= 65 && room - o >= 64) {
        // Input that comes straight from a mapped file is not in the caches yet.
        if (len - i >= prefetch_distance + 64)
            _mm_prefetch(reinterpret_cast<const char *>(in + i + prefetch_distance), _MM_HINT_T0);
        const __m512i v = _mm512_loadu_si512(in + i);
        const uint64_t ascii = ~_mm512_movepi8_mask(v);
        const uint64_t single = ascii | in_range(v, pck::kana.first, pck::kana.last);
        if (single == ~uint64_t{0} && carry == 0) {
            _mm512_storeu_si512(out + o, _mm512_cvtepu8_epi32(_mm512_castsi512_si128(v)));
            _mm512_storeu_si512(out + o + 16, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 1)));
            _mm512_storeu_si512(out + o + 32, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 2)));
            _mm512_storeu_si512(out + o + 48, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 3)));
            i += 64;
            o += 64;
            continue;
        }
        // A block of double-byte characters only, as Japanese prose mostly is: the 64 bytes
        // from the block's first character are 32 lead and trail pairs, read as big-endian
        // words. The characters end where the block's last one did, so the carry stays.
        const __m512i pairs = _mm512_loadu_si512(in + i + carry);
        const uint64_t pair_leads = in_range(pairs, pck::low_leads.first, pck::low_leads.last) |
                                    in_range(pairs, pck::high_leads.first, pck::high_leads.last);
        const uint64_t pair_trails =
            in_range(pairs, pck::trails.first, pck::trails.last) & ~_mm512_cmpeq_epi8_mask(pairs, _mm512_set1_epi8(pck::not_trail));
        if ((pair_leads & even_bits) == even_bits && (pair_trails & ~even_bits) == ~even_bits) {
            const __m512i code = _mm512_shuffle_epi8(pairs, swap16());
            const __mmask32 upper = _mm512_cmpge_epu16_mask(code, _mm512_set1_epi16(static_cast<short>(0xA000)));
            __m512i unit = _mm512_sub_epi16(code, _mm512_set1_epi16(static_cast<short>(pck::low_offset)));
            unit = _mm512_mask_sub_epi16(unit, upper, code, _mm512_set1_epi16(static_cast<short>(pck::high_offset)));
            store_units(out + o, unit);
            i += 64;
            o += 32;
            continue;
        }
        const uint64_t l = (in_range(v, pck::low_leads.first, pck::low_leads.last) |
                           in_range(v, pck::high_leads.first, pck::high_leads.last)) & ~carry;
        const __m512i next = _mm512_loadu_si512(in + i + 1);
        const uint64_t trail = in_range(next, pck::trails.first, pck::trails.last) & ~_mm512_cmpeq_epi8_mask(next, _mm512_set1_epi8(pck::not_trail));
        const uint64_t leads = lead_bytes(l);
        const uint64_t starts = ~(leads << 1) & ~carry;
        // A character that would start here is a fault: the scalar form stops in front of it.
        if ((leads & ~trail) | (starts & ~l & ~single))
            break;
        const __mmask32 starts_lo = static_cast<__mmask32>(starts), starts_hi = static_cast<__mmask32>(starts >> 32);
        const __m512i lo = _mm512_maskz_compress_epi16(starts_lo, units_at(in + i, static_cast<__mmask32>(leads)));
        const __m512i hi =
            _mm512_maskz_compress_epi16(starts_hi, units_at(in + i + 32, static_cast<__mmask32>(leads >> 32)));
        const unsigned n_lo = static_cast<unsigned>(__builtin_popcount(starts_lo));
        const unsigned n_hi = static_cast<unsigned>(__builtin_popcount(starts_hi));
        store_units(out + o, lo);
        store_units(out + o + n_lo, hi);
        o += n_lo + n_hi;
        i += 64;
        carry = leads >> 63;  // a lead in the last place takes the next block's first byte
    }
    i += carry;
    const FrameResult rest = frame_sjis_scalar(in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

// Decoding into UTF-32BE, as the AVX2 kernel does it with twice the width: UTF-8 in blocks of
// 64 ASCII bytes or of sixteen three-byte sequences led by E1-EC or EE-EF, other stretches
// by the scalar form 16 bytes at a time; UTF-16 in blocks of 32 units without surrogates;
// UTF-32 in blocks of 16 scalar values.
constexpr size_t utf8_scalar_stretch = 16;

// For sixteen three-byte sequences in the first 48 bytes, the permutation that puts each one's
// third, second and first byte at the start of a 32-bit lane, low first.
constexpr BytePermutation make_three_byte_gather() {
    BytePermutation p{};
    for (unsigned j = 0; j < 16; ++j) {
        p.index[4 * j] = static_cast<unsigned char>(3 * j + 2);
        p.index[4 * j + 1] = static_cast<unsigned char>(3 * j + 1);
        p.index[4 * j + 2] = static_cast<unsigned char>(3 * j);
        p.index[4 * j + 3] = 63;  // masked off below
    }
    return p;
}
constexpr BytePermutation three_byte_gather = make_three_byte_gather();

// The byte positions 0-63, from which the starts of a block's characters are compressed.
constexpr BytePermutation make_byte_positions() {
    BytePermutation p{};
    for (unsigned j = 0; j < 64; ++j)
        p.index[j] = static_cast<unsigned char>(j);
    return p;
}
constexpr BytePermutation byte_positions = make_byte_positions();

// Moves the next 16 compressed start positions to the front.
void at_next(__m512i &at) { at = _mm512_alignr_epi32(_mm512_setzero_si512(), at, 4); }

DecodeResult decode_utf8(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    constexpr uint64_t used = (uint64_t{1} << 48) - 1;
    constexpr uint64_t lead_positions = 0x249249249249;  // every third byte of the 48
    const __m512i gather = _mm512_loadu_si512(three_byte_gather.index);
    while (len - i >= 64 && room - o >= 256) {
        const __m512i v = _mm512_loadu_si512(in + i);
        if (_mm512_movepi8_mask(v) == 0) {
            for (int k = 0; k < 4; ++k) {
                const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 16 * k));
                _mm512_storeu_si512(out + o + 64 * k, _mm512_slli_epi32(_mm512_cvtepu8_epi32(sixteen), 24));
            }
            i += 64;
            o += 256;
            continue;
        }
        const uint64_t lead = in_range(v, 0xE1, 0xEC) | in_range(v, 0xEE, 0xEF);
        const uint64_t cont = in_range(v, 0x80, 0xBF);
        if ((lead & used) == lead_positions && (cont & used) == (used & ~lead_positions)) {
            const __m512i x = _mm512_maskz_permutexvar_epi8(0x7777777777777777, gather, v);
            const __m512i low = _mm512_and_si512(x, _mm512_set1_epi32(0x3F));
            const __m512i mid = _mm512_and_si512(_mm512_srli_epi32(x, 2), _mm512_set1_epi32(0x3F << 6));
            const __m512i high = _mm512_and_si512(_mm512_srli_epi32(x, 4), _mm512_set1_epi32(0x0F << 12));
            _mm512_storeu_si512(out + o, swap32(_mm512_or_si512(_mm512_or_si512(low, mid), high)));
            i += 48;
            o += 64;
            continue;
        }
        // ASCII mixed with those three-byte sequences: the first `used_bytes` bytes, which end
        // before any sequence that the block cuts, when every one of them belongs to one.
        const uint64_t ascii = ~_mm512_movepi8_mask(v);
        size_t used_bytes = 64;
        for (int k = 0; k < 3; ++k) {
            const uint64_t cut = lead & (uint64_t{3} << (used_bytes - 2));
            if (cut == 0)
                break;
            used_bytes = static_cast<size_t>(__builtin_ctzll(cut));
        }
        const uint64_t within = used_bytes == 64 ? ~uint64_t{0} : (uint64_t{1} << used_bytes) - 1;
        const uint64_t leads = lead & within;
        const uint64_t conts = leads << 1 | leads << 2;
        if (used_bytes >= 32 && (leads & (uint64_t{3} << (used_bytes - 2))) == 0 &&
            ((ascii | leads | conts) & within) == within && (cont & within) == conts) {
            const uint64_t starts = (ascii | leads) & within;
            const __m512i iota = _mm512_loadu_si512(byte_positions.index);
            __m512i at = _mm512_maskz_compress_epi8(starts, iota);
            const unsigned n = static_cast<unsigned>(__builtin_popcountll(starts));
            for (unsigned k = 0; k < n; k += 16) {
                // Lane j takes the bytes of start j: third, second, first (and the first again).
                const __m512i p = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(at, 0));
                const __m512i index = _mm512_add_epi32(_mm512_mullo_epi32(p, _mm512_set1_epi32(0x01010101)),
                                                       _mm512_set1_epi32(0x0102));
                const __m512i x = _mm512_permutexvar_epi8(index, v);
                const __m512i first = _mm512_and_si512(_mm512_srli_epi32(x, 16), _mm512_set1_epi32(0xFF));
                const __mmask16 single = _mm512_cmplt_epu32_mask(first, _mm512_set1_epi32(0x80));
                const __m512i low = _mm512_and_si512(x, _mm512_set1_epi32(0x3F));
                const __m512i mid = _mm512_and_si512(_mm512_srli_epi32(x, 2), _mm512_set1_epi32(0x3F << 6));
                const __m512i high = _mm512_and_si512(_mm512_srli_epi32(x, 4), _mm512_set1_epi32(0x0F << 12));
                const __m512i three = _mm512_or_si512(_mm512_or_si512(low, mid), high);
                const __m512i c = _mm512_mask_blend_epi32(single, three, first);
                _mm512_storeu_si512(out + o + 4 * k, swap32(c));
                at_next(at);
            }
            i += used_bytes;
            o += 4 * n;
            continue;
        }
        const DecodeResult r = decode_to_utf32be_scalar_until(UnicodeForm::utf8, in + i, len - i, utf8_scalar_stretch,
                                                              out + o, room - o);
        i += r.read;
        o += r.written;
        if (r.read < utf8_scalar_stretch)
            return {i, o};  // a fault, a cut sequence or no room: the scalar form's stop
    }
    const DecodeResult rest = decode_to_utf32be_scalar(UnicodeForm::utf8, in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

DecodeResult decode_utf16(bool big_endian, const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    while (len - i >= 64 && room - o >= 128) {
        __m512i u = _mm512_loadu_si512(in + i);
        if (big_endian)
            u = _mm512_shuffle_epi8(u, swap16());
        const __mmask32 surrogate = _mm512_cmpeq_epi16_mask(
            _mm512_and_si512(u, _mm512_set1_epi16(static_cast<short>(0xF800))), _mm512_set1_epi16(static_cast<short>(0xD800)));
        if (surrogate != 0)
            break;
        _mm512_storeu_si512(out + o, swap32(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(u))));
        _mm512_storeu_si512(out + o + 64, swap32(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(u, 1))));
        i += 64;
        o += 128;
    }
    const DecodeResult rest = decode_to_utf32be_scalar(big_endian ? UnicodeForm::utf16be : UnicodeForm::utf16le,
                                                       in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

DecodeResult decode_utf32(bool big_endian, const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    while (len - i >= 64 && room - o >= 64) {
        const __m512i v = _mm512_loadu_si512(in + i);
        const __m512i c = big_endian ? swap32(v) : v;
        if (!all_scalar(c))
            break;
        _mm512_storeu_si512(out + o, big_endian ? v : swap32(v));
        i += 64;
        o += 64;
    }
    const DecodeResult rest = decode_to_utf32be_scalar(big_endian ? UnicodeForm::utf32be : UnicodeForm::utf32le,
                                                       in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

DecodeResult decode_blocks(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    switch (form) {
    case UnicodeForm::utf8: return decode_utf8(in, len, out, room);
    case UnicodeForm::utf16le: return decode_utf16(false, in, len, out, room);
    case UnicodeForm::utf16be: return decode_utf16(true, in, len, out, room);
    case UnicodeForm::utf32le: return decode_utf32(false, in, len, out, room);
    case UnicodeForm::utf32be: return decode_utf32(true, in, len, out, room);
    }
    return {0, 0};
}

}  // namespace

extern const KernelSet avx512_kernels = {frame_blocks, encode_utf8, encode_utf16, encode_utf32, decode_blocks};

}  // namespace icvhost
