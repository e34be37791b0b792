// The fused EUC-JP stage's AVX-512 kernel: ASCII in blocks of 64 bytes; text that mixes ASCII
// and code set 1 pairs in mixed blocks of 32 bytes (below); the single shifts, the C1
// controls, a character a mixed block does not convert, and the last bytes of the input or
// the room a character at a time. The block stores write whole vectors, so bytes past those
// written, within the room, may be overwritten; the room is checked for the whole block
// first. Compiled for AVX-512 (with BW, VL, VBMI2) and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_euc_kernels.h"

namespace icvhost {

namespace {

#include "fused_euc_step.inc"

struct Avx512Blocks {
    static constexpr size_t ascii_in = 64;
    static constexpr size_t ascii_room = 128;

    static size_t ascii(const FusedEucTable &t, const unsigned char *in, unsigned char *out) {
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
                lo = _mm512_slli_epi16(lo, 8);
                hi = _mm512_slli_epi16(hi, 8);
            }
            _mm512_storeu_si512(out, lo);
            _mm512_storeu_si512(out + 64, hi);
        }
        return stop == 0 ? 64 : static_cast<size_t>(__builtin_ctzll(stop));
    }
};

// ASCII and code set 1 pairs 32 bytes at a time, in any order. A pair's two bytes are both
// A1-FE, so within each run of such bytes the pairs begin at the run's start and every second
// byte after it. The characters' first and second bytes are compressed to the front, the
// pairs' entries read in one gather, ASCII's made from its byte, and all the entries' bytes
// compressed out together. Any other byte of 0x80-0xFF (the single shifts, the C1 controls),
// NUL when stopping at NUL, a pair whose second byte is not A1-FE and a cell the table does
// not answer end the block before their character.
struct MixedBlock {
    static constexpr size_t in_bytes = 33;  // 32 bytes and the second byte of a last pair
    static constexpr size_t room = 112;     // two stores of 64 bytes, the second at most 48 in
    size_t read;                            // bytes of the characters converted
    size_t written;
    size_t chars;
    bool whole;  // every character that begins in the 32 bytes was converted
};

inline uint32_t high_mask(__m256i v) {
    return _mm256_cmplt_epu8_mask(_mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(fused_euc_high))),
                                  _mm256_set1_epi8(static_cast<char>(fused_euc_cells)));
}

// The bytes of sixteen entries (32-bit lanes, bytes in output order, count in the top byte)
// whose lanes from `count` on are left out, stored at out (64 bytes of room); returns the
// bytes written.
inline size_t store_entries(__m512i e, unsigned count, unsigned char *out) {
    const __m512i counts = _mm512_shuffle_epi8(
        e, _mm512_broadcast_i32x4(_mm_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15)));
    const __m512i places = _mm512_set1_epi32(0x03020100);
    const uint64_t keep = _bzhi_u64(_mm512_cmplt_epu8_mask(places, counts), 4 * count);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, e));
    return static_cast<size_t>(__builtin_popcountll(keep));
}

inline MixedBlock mixed_block(const FusedEucTable &t, const unsigned char *in, unsigned char *out) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 1));
    const uint32_t cand = high_mask(v);
    const uint32_t next = high_mask(v1);  // bit p: in[p + 1] is A1-FE
    // The first bytes of pairs: in a run of A1-FE from position s, those at s, s + 2, ...;
    // the runs that start at an even position are the ones that a carry from their start
    // clears.
    constexpr uint64_t even = 0x5555555555555555ull;
    const uint64_t c64 = cand;
    const uint64_t starts = c64 & ~(c64 << 1);
    const uint64_t even_runs = c64 & ~(c64 + (starts & even));
    const uint32_t lead = static_cast<uint32_t>((even_runs & even) | (c64 & ~even_runs & ~even));
    uint32_t stop = static_cast<uint32_t>(_mm256_movemask_epi8(v)) & ~cand;
    stop |= lead & ~next;
    if (t.stop_at_nul)
        stop |= _mm256_cmpeq_epi8_mask(v, _mm256_setzero_si256());
    const uint32_t begins = ~(lead << 1);  // where the characters begin
    const unsigned n = static_cast<unsigned>(__builtin_popcount(begins));
    const uint32_t pair = _pext_u32(lead, begins);  // by character: a pair
    // The characters before the first byte that ends the block.
    unsigned k = n;
    if (stop != 0)
        k = static_cast<unsigned>(__builtin_popcount(begins & ((1u << __builtin_ctz(stop)) - 1)));
    const __m512i first = _mm512_cvtepu8_epi16(_mm256_maskz_compress_epi8(begins, v));
    const __m512i second = _mm512_cvtepu8_epi16(_mm256_maskz_compress_epi8(begins, v1));
    // ASCII's entries, from its byte.
    const bool utf8 = t.form == UnicodeForm::utf8;
    const __m512i count = _mm512_set1_epi32(utf8 ? 1 << 24 : 2 << 24);
    const int shift = t.form == UnicodeForm::utf16be ? 8 : 0;
    __m512i lo = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(first));
    __m512i hi = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(first, 1));
    lo = _mm512_or_si512(_mm512_slli_epi32(lo, shift), count);
    hi = _mm512_or_si512(_mm512_slli_epi32(hi, shift), count);
    // The pairs' cells (at most sixteen in 32 bytes), compressed to the front, take one
    // gather, and their entries are expanded back to their places.
    const uint32_t look = _bzhi_u32(pair, k);
    {
        const __m512i high = _mm512_set1_epi16(static_cast<short>(fused_euc_high));
        const __m512i cell = _mm512_add_epi16(
            _mm512_mullo_epi16(_mm512_sub_epi16(first, high), _mm512_set1_epi16(static_cast<short>(fused_euc_cells))),
            _mm512_sub_epi16(second, high));
        const __m512i packed = _mm512_maskz_compress_epi16(look, cell);
        const unsigned m = static_cast<unsigned>(__builtin_popcount(look));
        const __m512i looked = _mm512_mask_i32gather_epi32(
            _mm512_setzero_si512(), static_cast<__mmask16>(m >= 16 ? 0xFFFF : (1u << m) - 1),
            _mm512_cvtepu16_epi32(_mm512_castsi512_si256(packed)), reinterpret_cast<const int *>(t.set1), 4);
        const __mmask16 look_lo = static_cast<__mmask16>(look);
        const __mmask16 look_hi = static_cast<__mmask16>(look >> 16);
        const int moved = __builtin_popcount(look_lo);
        lo = _mm512_mask_expand_epi32(lo, look_lo, looked);
        hi = _mm512_mask_expand_epi32(
            hi, look_hi,
            _mm512_permutexvar_epi32(_mm512_add_epi32(_mm512_set1_epi32(moved),
                                                      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)),
                                     looked));
    }
    // A cell the table does not answer has entry 0.
    const uint32_t none = (static_cast<uint32_t>(_mm512_cmpeq_epi32_mask(hi, _mm512_setzero_si512())) << 16 |
                _mm512_cmpeq_epi32_mask(lo, _mm512_setzero_si512())) &
               look;
    k = none != 0 ? static_cast<unsigned>(__builtin_ctz(none)) : k;
    MixedBlock r;
    r.chars = k;
    r.whole = k == n;
    r.read = r.whole ? 32 + (lead >> 31) : static_cast<size_t>(__builtin_ctz(_pdep_u32(1u << k, begins)));
    // Both halves are stored whatever the count, the second perhaps with no bytes: the count
    // of characters varies from block to block, a branch on it would be mispredicted.
    const size_t w = store_entries(lo, k < 16 ? k : 16, out);
    r.written = w + store_entries(hi, k > 16 ? k - 16 : 0, out + w);
    return r;
}


// Whether the mixed blocks suit the text: measured on real text (bench/bench_fused_euc), they
// are well ahead where a fifth or more of the bytes are 0x80-0xFF (a dictionary's short
// entries, a switch every few bytes) and behind on English with a Japanese word now and then
// (a tenth), where ASCII blocks and a character at a time cost less. Judged by the first
// 2 KiB of each segment; text with more than a single shift in 64 bytes is left out too.
inline bool mixed_suits(const unsigned char *in, size_t len) {
    constexpr size_t sample = 2048;
    const size_t n = (len < sample ? len : sample) & ~size_t{63};
    if (n == 0)
        return false;
    size_t high = 0, shifts = 0;
    for (size_t i = 0; i < n; i += 64) {
        const __m512i v = _mm512_loadu_si512(in + i);
        high += static_cast<size_t>(__builtin_popcountll(_mm512_movepi8_mask(v)));
        // The single shifts end a block: text of half-width katakana or code set 3 goes a
        // character at a time.
        shifts += static_cast<size_t>(__builtin_popcountll(
            _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, _mm512_set1_epi8(1)), _mm512_set1_epi8(static_cast<char>(0x8F)))));
    }
    return 5 * high >= n && 64 * shifts < n;
}

// Blocks of 64 bytes while they are ASCII, else mixed blocks of 32; a character a mixed block
// does not convert goes one step at a time, and the end of the input, or of the room, goes to
// the character-at-a-time driver. The table's settings are read once: the stores through
// `out` could otherwise be taken to change them.
FusedResult mixed_run(const FusedEucTable &t, const unsigned char *in, size_t len,
                      unsigned char *out, size_t room) {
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
            // The character that ended the block, and those after it that no mixed block
            // takes (half-width katakana, code set 3, the C1 controls), one at a time.
            do {
                if (!fused_euc_step(t, in, len, out, room, i, o))
                    return {i, o, c};
                ++c;
            } while (i < len && in[i] >= 0x80 && in[i] - fused_euc_high >= fused_euc_cells);
        }
    }
    const FusedResult rest = fused_euc_run<Avx512Blocks>(t, in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written, c + rest.chars};
}

}  // namespace

FusedResult fused_euc_avx512(const FusedEucTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room) {
    // The text is judged a segment at a time and each segment converted by the blocks that
    // suit it. A segment's call stops before a character its end cuts, which the next segment
    // begins with; a call that converts nothing is a stop of the whole.
    constexpr size_t segment = 16384;
    size_t i = 0, o = 0, c = 0;
    while (i < len) {
        const size_t n = len - i < segment ? len - i : segment;
        const FusedResult r = mixed_suits(in + i, n)
                                  ? mixed_run(t, in + i, n, out + o, room - o)
                                  : fused_euc_run<Avx512Blocks>(t, in + i, n, out + o, room - o);
        i += r.read;
        o += r.written;
        c += r.chars;
        if (r.read == 0 || r.read + 2 < n)
            break;
    }
    return {i, o, c};
}

}  // namespace icvhost
