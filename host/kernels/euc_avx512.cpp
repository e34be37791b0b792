// AVX-512 kernels (with BW, VL, VBMI and VBMI2) of the EUC-JP framing. The framing takes 64
// bytes at a time while they are ASCII and code set 1, and passes any block holding another
// byte (a single shift, a C1 control, a byte of no character) through the scalar form,
// character by character, before going on; the unframing takes 16 units at a time while they
// are ASCII and code set 1. The compacting stores write whole vectors, so units or bytes
// after those written, within the room, may be overwritten; the room is checked for the whole
// vector first. This file is compiled for AVX-512 and called only when the processor has it;
// it uses no inline function shared with the rest of the program.
#include <immintrin.h>

#include "euc_kernels.h"

namespace icvhost {

namespace {

constexpr size_t prefetch_distance = 2048;

uint64_t in_range(__m512i v, unsigned char lo, unsigned char hi) {
    const __m512i d = _mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(lo)));
    return _mm512_cmple_epu8_mask(d, _mm512_set1_epi8(static_cast<char>(hi - lo)));
}

// The lead bytes of code set 1 among the high bytes: within a run of high bytes leads and
// trails alternate from the run's start.
#include "lead_bytes.inc"

// Stores 32 16-bit lanes as units: a lane with bit 15 set holds the row and cell fields of a
// code set 1 character, which become the unit with the set's bits; the others are bytes.
void store_units(uint32_t *out, __m512i w) {
    const __m512i marked = _mm512_set1_epi32(0x8000);
    const __m512i flip = _mm512_set1_epi32(static_cast<int>(euc::set1 | 0x8000));
    for (int half = 0; half < 2; ++half) {
        __m512i u = _mm512_cvtepu16_epi32(half == 0 ? _mm512_castsi512_si256(w) : _mm512_extracti64x4_epi64(w, 1));
        const __mmask16 pair = _mm512_cmpge_epu32_mask(u, marked);
        u = _mm512_mask_xor_epi32(u, pair, u, flip);
        _mm512_storeu_si512(out + 16 * half, u);
    }
}

// The lane of the character that would start at each of 32 positions: the byte, or for a
// lead byte its fields and the next byte's, marked with bit 15.
__m512i lanes_at(const unsigned char *p, __mmask32 leads) {
    const __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    const __m512i b = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1)));
    const __m512i low7 = _mm512_set1_epi16(0x7F);
    const __m512i pair = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(a, low7), 7), _mm512_and_si512(b, low7)),
        _mm512_set1_epi16(static_cast<short>(0x8000)));
    return _mm512_mask_blend_epi16(leads, a, pair);
}

FrameResult frame_blocks(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    size_t i = 0, o = 0;
    // A block is 64 bytes and the byte after them, which a lead byte in the last place needs;
    // `carry` says that the block's first byte is the trail of such a lead, already taken.
    uint64_t carry = 0;
    while (len - i >= 65 && room - o >= 64) {
        if (len - i >= prefetch_distance + 64)
            _mm_prefetch(reinterpret_cast<const char *>(in + i + prefetch_distance), _MM_HINT_T0);
        const __m512i v = _mm512_loadu_si512(in + i);
        const uint64_t ascii = ~_mm512_movepi8_mask(v);
        const uint64_t high = in_range(v, euc::high_first, euc::high_last);
        if ((ascii | high) != ~uint64_t{0}) {
            // Another kind of byte: the scalar form takes this block's characters.
            const size_t block_end = i + 64;
            i += carry;
            carry = 0;
            while (i < block_end) {
                FrameResult r = frame_euc_scalar(in + i, block_end - i, out + o, room - o);
                i += r.read;
                o += r.written;
                if (i >= block_end)
                    break;
                // A character across the block's end, or a fault, which stops the framing.
                r = frame_euc_scalar(in + i, len - i, out + o, 1);
                if (r.read == 0)
                    return {i, o};
                i += r.read;
                o += r.written;
            }
            continue;
        }
        if (high == 0) {
            _mm512_storeu_si512(out + o, _mm512_cvtepu8_epi32(_mm512_castsi512_si128(v)));
            _mm512_storeu_si512(out + o + 16, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 1)));
            _mm512_storeu_si512(out + o + 32, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 2)));
            _mm512_storeu_si512(out + o + 48, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 3)));
            i += 64;
            o += 64;
            continue;
        }
        // A block of code set 1 only, as Japanese prose mostly is: 32 pairs from the block's
        // first character, read as big-endian words; the carry stays.
        const __m512i pairs = _mm512_loadu_si512(in + i + carry);
        if (in_range(pairs, euc::high_first, euc::high_last) == ~uint64_t{0}) {
            const __m512i swap16 = _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001);
            const __m512i code = _mm512_shuffle_epi8(pairs, swap16);
            const __m512i fields =
                _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(code, 1), _mm512_set1_epi16(0x3F80)),
                                _mm512_and_si512(code, _mm512_set1_epi16(0x7F)));
            store_units(out + o, _mm512_or_si512(fields, _mm512_set1_epi16(static_cast<short>(0x8000))));
            i += 64;
            o += 32;
            continue;
        }
        const uint64_t l = high & ~carry;
        const uint64_t leads = lead_bytes(l);
        const uint64_t next_high = in_range(_mm512_loadu_si512(in + i + 1), euc::high_first, euc::high_last);
        if (leads & ~next_high)
            break;  // a lead byte without its second byte: the scalar form stops in front of it
        const uint64_t starts = ~(leads << 1) & ~carry;
        const __mmask32 starts_lo = static_cast<__mmask32>(starts), starts_hi = static_cast<__mmask32>(starts >> 32);
        const __m512i lo = _mm512_maskz_compress_epi16(starts_lo, lanes_at(in + i, static_cast<__mmask32>(leads)));
        const __m512i hi =
            _mm512_maskz_compress_epi16(starts_hi, lanes_at(in + i + 32, static_cast<__mmask32>(leads >> 32)));
        const unsigned n_lo = static_cast<unsigned>(__builtin_popcount(starts_lo));
        store_units(out + o, lo);
        store_units(out + o + n_lo, hi);
        o += n_lo + static_cast<unsigned>(__builtin_popcount(starts_hi));
        i += 64;
        carry = leads >> 63;
    }
    i += carry;
    const FrameResult rest = frame_euc_scalar(in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

EncodeResult unframe_blocks(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    const __m512i low7 = _mm512_set1_epi32(0x7F);
    const __m512i field_base = _mm512_set1_epi32(0x21);
    const __m512i fields = _mm512_set1_epi32(94);
    while (len - i >= 64 && room - o >= 64) {
        const __m512i u = _mm512_loadu_si512(in + i);  // the host is little-endian, like the units
        const __mmask16 ascii = _mm512_cmplt_epu32_mask(u, _mm512_set1_epi32(0x80));
        const __m512i t = _mm512_sub_epi32(u, _mm512_set1_epi32(static_cast<int>(euc::set1)));
        const __m512i row = _mm512_and_si512(_mm512_srli_epi32(t, 7), low7);
        const __m512i cell = _mm512_and_si512(t, low7);
        const __mmask16 set1 = _mm512_cmplt_epu32_mask(t, _mm512_set1_epi32(0x4000)) &
                               _mm512_cmplt_epu32_mask(_mm512_sub_epi32(row, field_base), fields) &
                               _mm512_cmplt_epu32_mask(_mm512_sub_epi32(cell, field_base), fields);
        if ((ascii | set1) != 0xFFFF) {
            const EncodeResult r = unframe_euc_scalar(in + i, 64, out + o, room - o);
            i += r.read;
            o += r.written;
            if (r.read < 64)
                return {i, o};
            continue;
        }
        if (ascii == 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm512_cvtepi32_epi8(u));
            i += 64;
            o += 16;
            continue;
        }
        const __m512i high = _mm512_set1_epi32(0x80);
        const __m512i pair = _mm512_or_si512(_mm512_or_si512(row, high), _mm512_slli_epi32(_mm512_or_si512(cell, high), 8));
        if (set1 == 0xFFFF) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), _mm512_cvtepi32_epi16(pair));
            i += 64;
            o += 32;
            continue;
        }
        const __m512i lanes = _mm512_mask_mov_epi32(pair, ascii, u);
        const uint64_t keep = _mm512_movepi8_mask(
            _mm512_mask_mov_epi32(_mm512_set1_epi32(0x80), set1, _mm512_set1_epi32(0x8080)));
        _mm512_storeu_si512(out + o, _mm512_maskz_compress_epi8(keep, lanes));
        i += 64;
        o += static_cast<size_t>(__builtin_popcountll(keep));
    }
    const EncodeResult rest = unframe_euc_scalar(in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

// 16 units a step: the dense index from the set's base and the field bits, one gather, one
// store; a step holding a unit the table does not map is left to the scalar form.
size_t map_blocks(const uint32_t *table, const unsigned char *in, size_t units, unsigned char *out,
                  size_t room) {
    size_t i = 0;
    const size_t n = units < room ? units : room;
    const __m512i bases = _mm512_setr_epi32(static_cast<int>(euc::set_base[0]), static_cast<int>(euc::set_base[1]),
                                            static_cast<int>(euc::set_base[2]), static_cast<int>(euc::set_base[3]), 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i none = _mm512_set1_epi32(static_cast<int>(euc::no_value));
    while (n - i >= 16) {
        const __m512i u = _mm512_loadu_si512(in + 4 * i);
        const __m512i set = _mm512_srli_epi32(u, 28);
        const __m512i fields = _mm512_and_si512(u, _mm512_set1_epi32(static_cast<int>(euc::fields_mask)));
        const __mmask16 other = _mm512_test_epi32_mask(u, _mm512_set1_epi32(static_cast<int>(euc::other_bits)));
        const __mmask16 set0 = _mm512_cmpeq_epi32_mask(set, _mm512_setzero_si512());
        const __mmask16 set2 = _mm512_cmpeq_epi32_mask(set, _mm512_set1_epi32(1));
        const __mmask16 wide0 = set0 & _mm512_cmpge_epu32_mask(u, _mm512_set1_epi32(0x100));
        const __mmask16 wide2 = set2 & _mm512_cmpge_epu32_mask(fields, _mm512_set1_epi32(0x80));
        if (other | wide0 | wide2)
            break;
        const __m512i index = _mm512_add_epi32(_mm512_permutexvar_epi32(set, bases), fields);
        // ASCII but NUL is its own value; only the other lanes are gathered.
        const __mmask16 ascii = _mm512_cmplt_epu32_mask(_mm512_sub_epi32(u, _mm512_set1_epi32(1)), _mm512_set1_epi32(0x7F));
        const __m512i own = _mm512_shuffle_epi8(u, _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203));
        const __m512i v = ascii == 0xFFFF ? own : _mm512_mask_i32gather_epi32(own, static_cast<__mmask16>(~ascii), index, table, 4);
        if (_mm512_cmpeq_epi32_mask(v, none))
            break;
        _mm512_storeu_si512(out + 4 * i, v);
        i += 16;
    }
    return i + map_euc_units_scalar(table, in + 4 * i, units - i, out + 4 * i, room - i);
}

// Up to 16 one-byte characters a step, widened to big-endian units; the runs of ISO-2022-JP
// text are short, so a step takes what is left with masked loads and stores, which touch no
// byte outside the input and the room.
size_t singles_blocks(const unsigned char *in, size_t len, bool roman, unsigned char *out, size_t room) {
    size_t i = 0;
    const size_t n = len < room ? len : room;
    while (i < n) {
        const size_t k = n - i < 16 ? n - i : 16;
        const __mmask16 live = static_cast<__mmask16>((1u << k) - 1);
        const __m128i v = _mm_maskz_loadu_epi8(live, in + i);
        uint32_t stop = _mm_movepi8_mask(v) | _mm_cmpeq_epi8_mask(v, _mm_set1_epi8(0x1B));
        if (roman)
            stop |= _mm_cmpeq_epi8_mask(v, _mm_set1_epi8(0x5C)) | _mm_cmpeq_epi8_mask(v, _mm_set1_epi8(0x7E));
        stop &= live;
        const size_t take = stop ? static_cast<size_t>(__builtin_ctz(stop)) : k;
        const __m512i u = _mm512_slli_epi32(_mm512_cvtepu8_epi32(v), 24);  // the byte last in memory
        _mm512_mask_storeu_epi32(out + 4 * i, static_cast<__mmask16>((1u << take) - 1), u);
        i += take;
        if (take < 16)
            break;
    }
    return i;
}

// Up to 16 pairs a step: row and cell into the table's index, one gather, masked as above.
size_t pairs_blocks(const uint32_t *table, const unsigned char *in, size_t len, unsigned char *out,
                    size_t room) {
    size_t i = 0, o = 0;
    const __m512i none = _mm512_set1_epi32(static_cast<int>(euc::no_value));
    while (len - i >= 2 && o < room) {
        size_t k = (len - i) / 2;
        k = k < room - o ? k : room - o;
        k = k < 16 ? k : 16;
        const __mmask32 bytes = static_cast<__mmask32>((uint64_t{1} << (2 * k)) - 1);
        const __m256i v = _mm256_maskz_loadu_epi8(bytes, in + i);
        const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8(0x21));
        const uint32_t bad = _mm256_cmpgt_epu8_mask(d, _mm256_set1_epi8(93)) & bytes;
        const uint32_t bad_pairs = _pext_u32(bad | bad >> 1, 0x55555555) | (1u << k);
        size_t take = static_cast<size_t>(__builtin_ctz(bad_pairs));
        const __mmask16 lanes = static_cast<__mmask16>((1u << take) - 1);
        const __m512i w = _mm512_cvtepu16_epi32(d);  // row in the low byte, cell in the next
        const __m512i index = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_and_si512(w, _mm512_set1_epi32(0xFF)),
                                                                  _mm512_set1_epi32(94)),
                                               _mm512_srli_epi32(w, 8));
        const __m512i val = _mm512_mask_i32gather_epi32(none, lanes, index, table, 4);
        const uint32_t empty = _mm512_mask_cmpeq_epi32_mask(lanes, val, none);
        if (empty)
            take = static_cast<size_t>(__builtin_ctz(empty));
        _mm512_mask_storeu_epi32(out + 4 * o, static_cast<__mmask16>((1u << take) - 1), val);
        i += 2 * take;
        o += take;
        if (take < 16)
            break;
    }
    return i;
}

}  // namespace

extern const EucKernelSet euc_avx512_kernels = {frame_blocks, unframe_blocks, map_blocks, singles_blocks,
                                                pairs_blocks};

}  // namespace icvhost
