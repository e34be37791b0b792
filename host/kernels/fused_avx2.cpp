// The fused stage's AVX2 kernel: ASCII in blocks of 32 bytes; any other text in mixed blocks
// of 16 bytes (ASCII, single bytes and double-byte characters together, below); the last
// bytes of the input or the room, and a character a mixed block does not convert, a character
// at a time, with blocks of 16 double-byte characters (fused_pairs.inc). The block stores
// write whole vectors, so bytes past those written, within the room, may be overwritten; the
// room is checked for the whole block first. Compiled for AVX2 and called only when the
// processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_kernels.h"

namespace icvhost {

namespace {

#include "fused_step.inc"

#include "fused_pairs.inc"
#include "fused_units.inc"

// Swaps the bytes of each 16-bit lane.
inline __m256i swap_pairs(__m256i v) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return _mm256_shuffle_epi8(v, swap);
}

// ASCII bytes as UTF-16 units, little- or big-endian, stored at out (64 bytes).
inline void store_ascii16(const FusedTable &t, __m256i v, unsigned char *out) {
    __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
    __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
    if (t.form == UnicodeForm::utf16be) {
        lo = swap_pairs(lo);
        hi = swap_pairs(hi);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), hi);
}

struct Avx2Blocks {
    static constexpr size_t ascii_in = 32;
    static constexpr size_t ascii_room = 64;
    static constexpr unsigned pair_run = 8;
    static constexpr size_t pair_count = 16;
    static constexpr size_t pair_room = 64;  // 48 bytes and the last store's 16-byte width

    static size_t ascii(const FusedTable &t, const unsigned char *in, unsigned char *out) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        uint32_t stop = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        if (t.stop_at_nul)
            stop |= static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
        if (t.form == UnicodeForm::utf8)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
        else
            store_ascii16(t, v, out);
        return stop == 0 ? 32 : static_cast<size_t>(__builtin_ctz(stop));
    }

    static bool pairs(const FusedTable &t, const unsigned char *in, unsigned char *out,
                      size_t &written) {
        return pair_block(t, in, out, written);
    }
};

// The shuffles of the mixed block, built at compile time. compress_lanes[m] moves the 16-bit
// lanes whose bit is set in the 8-bit mask m to the front, in order, and zeroes the rest;
// utf8_lanes[p] packs four 32-bit lanes, each the UTF-8 bytes of one character, low byte
// first: one byte where bit j of p is clear, three where it is set.
struct MixedShuffles {
    alignas(16) unsigned char compress_lanes[256][16];
    alignas(16) unsigned char utf8_lanes[16][16];
};

constexpr MixedShuffles make_mixed_shuffles() {
    MixedShuffles s{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if (m >> j & 1) {
                s.compress_lanes[m][k++] = static_cast<unsigned char>(2 * j);
                s.compress_lanes[m][k++] = static_cast<unsigned char>(2 * j + 1);
            }
        }
        while (k < 16)
            s.compress_lanes[m][k++] = 0x80;
    }
    for (unsigned p = 0; p < 16; ++p) {
        unsigned k = 0;
        for (unsigned j = 0; j < 4; ++j) {
            s.utf8_lanes[p][k++] = static_cast<unsigned char>(4 * j);
            if (p >> j & 1) {
                s.utf8_lanes[p][k++] = static_cast<unsigned char>(4 * j + 1);
                s.utf8_lanes[p][k++] = static_cast<unsigned char>(4 * j + 2);
            }
        }
        while (k < 16)
            s.utf8_lanes[p][k++] = 0x80;
    }
    return s;
}

constexpr MixedShuffles mixed_shuffles = make_mixed_shuffles();

// Mixed text 16 bytes at a time: ASCII, single bytes and double-byte characters in any order.
// The lead bytes are found in one pass over a bit mask: within each run of bytes that may
// begin a pair, the pairs begin at the run's start and every second byte after it. The
// characters that begin in each half of the block have their first and second bytes
// compressed to the front by a shuffle indexed by the half's mask, the values of those that
// are not ASCII read from the table in one gather, and all encoded together.
struct MixedBlock {
    static constexpr size_t in_bytes = 17;  // 16 bytes and the trail byte of a last lead
    static constexpr size_t room = 64;      // 48 bytes, the last store 16 wide from byte 36
    size_t read;                            // bytes of the characters converted
    size_t written;
    size_t chars;
    bool whole;  // every character that begins in the 16 bytes was converted
};

inline unsigned range_mask16(__m128i v, unsigned char lo, unsigned char hi) {
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo ^ 0x80)));
    const __m128i above = _mm_cmpgt_epi8(d, _mm_set1_epi8(static_cast<char>((hi - lo) ^ 0x80)));
    return ~static_cast<unsigned>(_mm_movemask_epi8(above)) & 0xFFFF;
}

// One bit for each 32-bit lane of `v` whose top bit is set.
inline unsigned lane_mask8(__m256i v) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
}

inline MixedBlock mixed_block(const FusedTable &t, const unsigned char *in, unsigned char *out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 1));
    // The bytes that begin a pair where no pair is open: in a run of lead bytes from position
    // s, those at s, s + 2, ...; the runs that start at an even position are the ones that a
    // carry from their start clears.
    const uint32_t cand = range_mask16(v, 0x81, 0x9F) | range_mask16(v, 0xE0, 0xFC);
    constexpr uint32_t even = 0x5555;
    const uint32_t starts = cand & ~(cand << 1);
    const uint32_t even_runs = cand & ~(cand + (starts & even));
    const uint32_t lead = (even_runs & even) | (cand & ~even_runs & ~even);
    const uint32_t begins = ~(lead << 1) & 0xFFFF;  // where the characters begin
    const __m128i *shuffles = reinterpret_cast<const __m128i *>(mixed_shuffles.compress_lanes);
    const __m128i *packs = reinterpret_cast<const __m128i *>(mixed_shuffles.utf8_lanes);
    const __m128i halves[2] = {_mm_unpacklo_epi8(v, v1), _mm_unpackhi_epi8(v, v1)};
    MixedBlock r{16 + (lead >> 15), 0, 0, true};
    size_t w = 0;
    for (unsigned h = 0; h < 2; ++h) {
        const unsigned mask = begins >> (8 * h) & 0xFF;
        const unsigned n = static_cast<unsigned>(__builtin_popcount(mask));
        const unsigned all = (1u << n) - 1;
        // Each character's first byte and the byte after it, in a 32-bit lane; the lanes
        // from n on are 0.
        const __m256i both = _mm256_cvtepu16_epi32(
            _mm_shuffle_epi8(halves[h], _mm_load_si128(shuffles + mask)));
        const __m256i first = _mm256_and_si256(both, _mm256_set1_epi32(0xFF));
        const __m256i wide = _mm256_cmpgt_epi32(first, _mm256_set1_epi32(0x7F));
        const unsigned look = lane_mask8(wide);
        __m256i value = first;
        if (look != 0) {
            // Table indexes: a pair's by lead and trail, a single byte's after the pairs.
            const __m256i is_pair = _mm256_or_si256(
                _mm256_and_si256(wide, _mm256_cmpgt_epi32(_mm256_set1_epi32(0xA0), first)),
                _mm256_and_si256(_mm256_cmpgt_epi32(first, _mm256_set1_epi32(0xDF)),
                                 _mm256_cmpgt_epi32(_mm256_set1_epi32(0xFD), first)));
            const __m256i code = _mm256_or_si256(_mm256_slli_epi32(first, 8), _mm256_srli_epi32(both, 8));
            const __m256i upper = _mm256_cmpgt_epi32(first, _mm256_set1_epi32(0x9F));
            const __m256i base = _mm256_blendv_epi8(_mm256_set1_epi32(0x8100), _mm256_set1_epi32(0xC100), upper);
            const __m256i index = _mm256_blendv_epi8(
                _mm256_add_epi32(first, _mm256_set1_epi32(static_cast<int>(fused_single_values))),
                _mm256_sub_epi32(code, base), is_pair);
            const __m256i looked = _mm256_mask_i32gather_epi32(
                _mm256_setzero_si256(), reinterpret_cast<const int *>(t.pairs), index, wide, 2);
            value = _mm256_blendv_epi8(first, _mm256_and_si256(looked, _mm256_set1_epi32(0xFFFF)), wide);
        }
        // A value of 0 is a character the table does not answer, or NUL, which is one unless
        // stopping at NUL.
        unsigned none = lane_mask8(_mm256_cmpeq_epi32(value, _mm256_setzero_si256())) & all;
        if (!t.stop_at_nul)
            none &= look;
        unsigned k = n;
        if (__builtin_expect(none != 0, 0)) {
            k = static_cast<unsigned>(__builtin_ctz(none));
            unsigned b = mask;
            for (unsigned j = 0; j < k; ++j)
                b &= b - 1;
            r.read = 8 * h + static_cast<size_t>(__builtin_ctz(b));
            r.whole = false;
        }
        r.chars += k;
        if (t.form != UnicodeForm::utf8) {
            __m128i units = _mm_packus_epi32(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
            if (t.form == UnicodeForm::utf16be)
                units = _mm_shuffle_epi8(units, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + w), units);
            w += 2 * k;
        } else if (__builtin_expect(
                       ((lane_mask8(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x800), value)) & look) | none) == 0, 1)) {
            // Kana, kanji and the other characters from U+0800 take three bytes: when every
            // character that is not ASCII does, the bytes each takes follow from the masks.
            const __m256i low6 = _mm256_set1_epi32(0x3F);
            const __m256i three = _mm256_or_si256(
                _mm256_or_si256(_mm256_srli_epi32(value, 12),
                                _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(value, 6), low6), 8)),
                _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(value, low6), 16),
                                _mm256_set1_epi32(0x8080E0)));
            const __m256i bytes = _mm256_blendv_epi8(value, three, wide);
            const unsigned p0 = look & 0xF;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + w),
                             _mm_shuffle_epi8(_mm256_castsi256_si128(bytes), _mm_load_si128(packs + p0)));
            if (n > 4)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + w + 4 + 2 * static_cast<size_t>(__builtin_popcount(p0))),
                                 _mm_shuffle_epi8(_mm256_extracti128_si256(bytes, 1),
                                                  _mm_load_si128(packs + (look >> 4))));
            w += n + 2 * static_cast<size_t>(__builtin_popcount(look));
        } else {
            // Otherwise each character as its entry, as the single steps write it.
            alignas(32) uint32_t values[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(values), value);
            for (unsigned j = 0; j < k; ++j) {
                const uint32_t e = fused_encode(UnicodeForm::utf8, values[j]);
                memcpy(out + w, &e, 4);
                w += e >> 24;
            }
        }
        if (!r.whole)
            break;
    }
    r.written = w;
    return r;
}

}  // namespace

FusedUnitsResult fused_units_avx2(const FusedTable &t, const uint32_t *units, size_t n,
                                  unsigned char *out, size_t room) {
    return units_blocks(t, units, n, out, room);
}

FusedResult fused_sjis_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                            unsigned char *out, size_t room) {
    // Blocks of 32 bytes while they are ASCII, else mixed blocks of 16; a character a mixed
    // block does not convert goes one step at a time, and the end of the input, or of the
    // room, goes to the character-at-a-time driver. The table's settings are read once: the
    // stores through `out` could otherwise be taken to change them.
    const bool nul = t.stop_at_nul;
    const size_t width = t.form == UnicodeForm::utf8 ? 1 : 2;
    size_t i = 0, o = 0, c = 0;
    while (len - i >= Avx2Blocks::ascii_in && room - o >= Avx2Blocks::ascii_room) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        uint32_t stop = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        if (nul)
            stop |= static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
        if (__builtin_ctz(stop | 0x10000u) >= 16) {
            // ASCII blocks as long as they last; at least half a block of ASCII before
            // anything else goes the same way.
            size_t k;
            do {
                k = Avx2Blocks::ascii(t, in + i, out + o);
                i += k;
                o += k * width;
                c += k;
            } while (k == 32 && len - i >= Avx2Blocks::ascii_in &&
                     room - o >= Avx2Blocks::ascii_room);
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
    const FusedResult rest = fused_run<Avx2Blocks>(t, in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written, c + rest.chars};
}

}  // namespace icvhost
