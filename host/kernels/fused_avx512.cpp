// The fused stage's AVX-512 kernel: ASCII in blocks of 64 bytes; any other text in mixed
// blocks of 32 bytes (ASCII, single bytes and double-byte characters together, below); the
// last bytes of the input or the room, and a character a mixed block does not convert, a
// character at a time, with blocks of 16 double-byte characters (fused_pairs.inc). The block
// stores write whole vectors, so bytes past those written, within the room, may be
// overwritten; the room is checked for the whole block first. Compiled for AVX-512 and called
// only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_kernels.h"

namespace icvhost {

namespace {

#include "fused_step.inc"

#include "fused_pairs.inc"
#include "fused_units_avx512.inc"

inline __m512i swap_pairs512(__m512i v) {
    const __m512i swap = _mm512_broadcast_i32x4(
        _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    return _mm512_shuffle_epi8(v, swap);
}

struct Avx512Blocks {
    static constexpr size_t ascii_in = 64;
    static constexpr size_t ascii_room = 128;
    static constexpr unsigned pair_run = 8;
    static constexpr size_t pair_count = 16;
    static constexpr size_t pair_room = 64;

    static size_t ascii(const FusedTable &t, const unsigned char *in, unsigned char *out) {
        const __m512i v = _mm512_loadu_si512(in);
        uint64_t stop = _mm512_movepi8_mask(v);
        if (t.stop_at_nul)
            stop |= _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512());
        if (t.form == UnicodeForm::utf8) {
            _mm512_storeu_si512(out, v);
        } else {
            __m512i lo = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v));
            __m512i hi = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1));
            if (t.form == UnicodeForm::utf16be) {
                lo = swap_pairs512(lo);
                hi = swap_pairs512(hi);
            }
            _mm512_storeu_si512(out, lo);
            _mm512_storeu_si512(out + 64, hi);
        }
        return stop == 0 ? 64 : static_cast<size_t>(__builtin_ctzll(stop));
    }

    static bool pairs(const FusedTable &t, const unsigned char *in, unsigned char *out,
                      size_t &written) {
        return pair_block(t, in, out, written);
    }
};

// Mixed text 32 bytes at a time: ASCII, single bytes and double-byte characters in any order.
// The lead bytes are found in one pass over a bit mask: within each run of bytes that may
// begin a pair, the pairs begin at the run's start and every second byte after it. The
// characters' first and second bytes are compressed to the front, their values read from the
// table (ASCII as itself), and encoded together.
// A block reads 33 bytes (32 and the trail byte of a last lead) and needs 112 bytes of room
// (two stores of 64 bytes, the second at most 48 in).
struct MixedBlock {
    size_t read;                            // bytes of the characters converted
    size_t written;
    size_t chars;
    bool whole;  // every character that begins in the 32 bytes was converted
};

inline __mmask32 range_mask(__m256i v, unsigned char lo, unsigned char hi) {
    return _mm256_cmplt_epu8_mask(_mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(lo))),
                                  _mm256_set1_epi8(static_cast<char>(hi - lo + 1)));
}

// The UTF-8 bytes of sixteen values (32-bit lanes) whose lanes from `count` on are left out,
// stored at out (64 bytes of room); returns the bytes written.
inline size_t store_utf8_16(__m512i c, unsigned count, unsigned char *out) {
    const __m512i groups = _mm512_set1_epi64(0x20262C3200060C12);
    const __m512i markers = _mm512_setr_epi32(0, 0, 0x80C0, 0x8080E0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __mmask16 ascii = _mm512_cmplt_epu32_mask(c, _mm512_set1_epi32(0x80));
    const __mmask16 two = _mm512_cmplt_epu32_mask(c, _mm512_set1_epi32(0x800));
    const __m512i bits = _mm512_and_si512(_mm512_multishift_epi64_epi8(groups, c), _mm512_set1_epi8(0x3F));
    const __m512i one = _mm512_set1_epi32(1);
    __m512i length = _mm512_set1_epi32(3);
    length = _mm512_mask_sub_epi32(length, two, length, one);
    length = _mm512_mask_sub_epi32(length, ascii, length, one);
    const __m512i unused = _mm512_slli_epi32(_mm512_sub_epi32(_mm512_set1_epi32(4), length), 3);
    __m512i bytes = _mm512_or_si512(_mm512_srlv_epi32(bits, unused), _mm512_permutexvar_epi32(length, markers));
    bytes = _mm512_mask_mov_epi32(bytes, ascii, c);
    uint64_t keep = _mm512_movepi8_mask(_mm512_srlv_epi32(_mm512_set1_epi32(-1), unused));
    if (count < 16)
        keep &= (uint64_t{1} << (4 * count)) - 1;
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, bytes));
    return static_cast<size_t>(__builtin_popcountll(keep));
}

inline MixedBlock mixed_block(const FusedTable &t, const unsigned char *in, unsigned char *out) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 1));
    // The bytes that begin a pair where no pair is open: in a run of lead bytes from position
    // s, those at s, s + 2, ...; the runs that start at an even position are the ones that a
    // carry from their start clears.
    const uint64_t cand = range_mask(v, 0x81, 0x9F) | range_mask(v, 0xE0, 0xFC);
    constexpr uint64_t even = 0x5555555555555555ull;
    const uint64_t starts = cand & ~(cand << 1);
    const uint64_t even_runs = cand & ~(cand + (starts & even));
    const uint32_t lead = static_cast<uint32_t>((even_runs & even) | (cand & ~even_runs & ~even));
    const uint32_t begins = ~(lead << 1);  // where the characters begin
    const unsigned n = static_cast<unsigned>(__builtin_popcount(begins));
    const uint32_t pair = _pext_u32(lead, begins);  // by character: a pair
    const uint32_t all = n == 32 ? ~0u : (1u << n) - 1;
    const __m512i first = _mm512_cvtepu8_epi16(_mm256_maskz_compress_epi8(begins, v));
    const __m512i second = _mm512_cvtepu8_epi16(_mm256_maskz_compress_epi8(begins, v1));
    // Table indexes: a pair's by lead and trail, a single byte's after the pairs.
    const __mmask32 upper = _mm512_cmpgt_epu16_mask(first, _mm512_set1_epi16(0x9F));
    const __m512i base = _mm512_mask_blend_epi16(upper, _mm512_set1_epi16(static_cast<short>(0x8100)),
                                                 _mm512_set1_epi16(static_cast<short>(0xC100)));
    const __m512i pair_index = _mm512_sub_epi16(_mm512_or_si512(_mm512_slli_epi16(first, 8), second), base);
    const __m512i index = _mm512_mask_mov_epi16(
        _mm512_add_epi16(first, _mm512_set1_epi16(static_cast<short>(fused_single_values))), pair,
        pair_index);
    const __mmask32 ascii = _mm512_cmplt_epu16_mask(first, _mm512_set1_epi16(0x80));
    const __mmask32 look = ~ascii & all;
    __m512i value = first;
    if (look != 0) {
        // The characters to look up, compressed to the front, take one gather of sixteen
        // (two when more), and their values are expanded back to their places.
        const unsigned m = static_cast<unsigned>(__builtin_popcount(look));
        const __m512i packed = _mm512_maskz_compress_epi16(look, index);
        const auto *table = reinterpret_cast<const int *>(t.pairs);
        const __m512i lo = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(packed));
        __m512i looked = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_i32gather_epi32(lo, table, 2)));
        if (m > 16) {
            const __m512i hi = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(packed, 1));
            const __m512i ghi = _mm512_mask_i32gather_epi32(
                _mm512_setzero_si512(), static_cast<__mmask16>((1u << (m - 16)) - 1), hi, table, 2);
            looked = _mm512_inserti64x4(looked, _mm512_cvtepi32_epi16(ghi), 1);
        }
        value = _mm512_mask_expand_epi16(value, look, looked);
    }
    // A value of 0 is a character the table does not answer, or NUL, which is one unless
    // stopping at NUL.
    __mmask32 none = _mm512_cmpeq_epi16_mask(value, _mm512_setzero_si512()) & all;
    if (!t.stop_at_nul)
        none &= ~ascii;
    // The next block's place follows from the lead bytes alone, not from the values read,
    // so that blocks overlap; a character the table does not answer is a branch.
    MixedBlock r;
    unsigned k = n;
    r.chars = n;
    r.whole = true;
    r.read = 32 + (lead >> 31);
    if (__builtin_expect(none != 0, 0)) {
        k = static_cast<unsigned>(__builtin_ctz(none));
        r.chars = k;
        r.whole = false;
        r.read = static_cast<size_t>(__builtin_ctz(_pdep_u32(1u << k, begins)));
    }
    if (t.form != UnicodeForm::utf8) {
        __m512i words = value;
        if (t.form == UnicodeForm::utf16be)
            words = swap_pairs512(words);
        _mm512_storeu_si512(out, words);
        r.written = 2 * k;
        return r;
    }
    // Kana, kanji and the other characters from U+0800 take three bytes: when every
    // character that is not ASCII does, the bytes each takes follow from the masks alone.
    const __mmask32 short_ones = _mm512_cmplt_epu16_mask(value, _mm512_set1_epi16(0x800)) & look;
    if (__builtin_expect((short_ones | none) == 0, 1)) {
        const __m512i groups = _mm512_set1_epi64(0x20262C3200060C12);
        size_t w = 0;
        for (unsigned h = 0; h < 2 && 16 * h < n; ++h) {
            const __m512i c = _mm512_cvtepu16_epi32(h == 0 ? _mm512_castsi512_si256(value)
                                                           : _mm512_extracti64x4_epi64(value, 1));
            const __mmask16 wide = static_cast<__mmask16>(look >> (16 * h));
            const __m512i bits = _mm512_and_si512(_mm512_multishift_epi64_epi8(groups, c), _mm512_set1_epi8(0x3F));
            const __m512i three = _mm512_or_si512(_mm512_srli_epi32(bits, 8), _mm512_set1_epi32(0x8080E0));
            const __m512i bytes = _mm512_mask_blend_epi32(wide, c, three);
            uint64_t keep = _mm512_movepi8_mask(
                _mm512_mask_blend_epi32(wide, _mm512_set1_epi32(0x80), _mm512_set1_epi32(0x808080)));
            const unsigned lanes = n - 16 * h;
            if (lanes < 16)
                keep &= (uint64_t{1} << (4 * lanes)) - 1;
            _mm512_storeu_si512(out + w, _mm512_maskz_compress_epi8(keep, bytes));
            w += static_cast<size_t>(__builtin_popcountll(keep));
        }
        r.written = w;
        return r;
    }
    const size_t w = store_utf8_16(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(value)), k < 16 ? k : 16, out);
    r.written = w;
    if (k > 16)
        r.written += store_utf8_16(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(value, 1)), k - 16, out + w);
    return r;
}

}  // namespace

FusedUnitsResult fused_units_avx512(const FusedTable &t, const uint32_t *units, size_t n,
                                    unsigned char *out, size_t room) {
    return units_blocks512(t, units, n, out, room);
}

FusedResult fused_sjis_avx512(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room) {
    // Blocks of 64 bytes while they are ASCII, else mixed blocks of 32; a character a mixed
    // block does not convert goes one step at a time, and the end of the input, or of the
    // room, goes to the character-at-a-time driver. The table's settings are read once: the
    // stores through `out` could otherwise be taken to change them.
    const bool utf8 = t.form == UnicodeForm::utf8;
    const bool nul = t.stop_at_nul;
    const size_t width = utf8 ? 1 : 2;
    size_t i = 0, o = 0, c = 0;
    while (len - i >= Avx512Blocks::ascii_in && room - o >= Avx512Blocks::ascii_room) {
        const __m512i v = _mm512_loadu_si512(in + i);
        uint64_t stop = _mm512_movepi8_mask(v);
        if (nul)
            stop |= _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512());
        if (stop == 0) {
            // ASCII blocks in a loop of their own, as long as they last.
            size_t k;
            do {
                k = Avx512Blocks::ascii(t, in + i, out + o);
                i += k;
                o += k * width;
                c += k;
            } while (k == 64 && len - i >= Avx512Blocks::ascii_in &&
                     room - o >= Avx512Blocks::ascii_room);
            continue;
        }
        if (__builtin_ctzll(stop) >= 32) {
            const size_t k = static_cast<size_t>(__builtin_ctzll(stop));
            if (utf8)
                _mm512_storeu_si512(out + o, v);
            else
                Avx512Blocks::ascii(t, in + i, out + o);
            i += k;
            o += k * width;
            c += k;
            continue;
        }
        const MixedBlock b = mixed_block(t, in + i, out + o);
        i += b.read;
        o += b.written;
        c += b.chars;
        if (!b.whole) {
            if (!fused_step(t, in, len, out, room, i, o))
                return {i, o, c};
            ++c;
        }
    }
    const FusedResult rest = fused_run<Avx512Blocks>(t, in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written, c + rest.chars};
}

}  // namespace icvhost
