// The fused stage's AVX2 kernel for text dense with double-byte characters: Shift_JIS bytes to
// UTF-8 or UTF-16 32 bytes at a time, with no buffer of units between. Each block is framed
// in registers as the framing kernel frames it (lead bytes by run parity, each character's
// PCK unit in a 16-bit lane), the units of the characters are packed to the front into a
// short list on the stack, their values read from the stage's unit table eight at a time,
// and each eight encoded together. It converts exactly what the framed form (the framing,
// then fused_units_with) converts: a block holding a byte that begins no character, a NUL, or
// a unit the table does not answer is taken a character at a time by the scalar framing and
// units form, which stops where the contract says. The block stores write whole vectors, so
// bytes past those written, within the room, may be overwritten; the room for a whole block
// is checked first. Compiled for AVX2 and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_kernels.h"
#include "pck_facts.h"

namespace icvhost {

namespace {

// How far ahead the input is fetched into the caches, in bytes.
constexpr size_t dense_prefetch = 2048;

constexpr uint32_t dense_even_bits = 0x55555555;

// For each 8-bit mask, the byte shuffle that packs the 16-bit lanes it selects to the front
// of a 128-bit lane, the others zero.
struct DensePackTable {
    unsigned char shuffle[256][16];
};
constexpr DensePackTable make_dense_pack_table() {
    DensePackTable t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned b = 0; b < 8; ++b) {
            if (m >> b & 1) {
                t.shuffle[m][n++] = static_cast<unsigned char>(2 * b);
                t.shuffle[m][n++] = static_cast<unsigned char>(2 * b + 1);
            }
        }
        for (; n < 16; ++n)
            t.shuffle[m][n] = 0x80;  // zero
    }
    return t;
}
constexpr DensePackTable dense_pack = make_dense_pack_table();

// For four UTF-8 sequences of one to three bytes held at the start of four 32-bit lanes, the
// byte shuffle that packs them together, and their total length. The index has bit j set
// when lane j takes two bytes or more, and bit 4 + j when it takes three.
struct DenseUtf8Table {
    unsigned char shuffle[256][16];
    unsigned char length[256];
};
constexpr DenseUtf8Table make_dense_utf8_table() {
    DenseUtf8Table t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned j = 0; j < 4; ++j) {
            const unsigned bytes = 1 + (m >> j & 1) + (m >> (4 + j) & 1);
            for (unsigned b = 0; b < bytes; ++b)
                t.shuffle[m][n++] = static_cast<unsigned char>(4 * j + b);
        }
        t.length[m] = static_cast<unsigned char>(n);
        for (unsigned k = n; k < 16; ++k)
            t.shuffle[m][k] = 0x80;  // zero
    }
    return t;
}
constexpr DenseUtf8Table dense_utf8 = make_dense_utf8_table();

// Bytes of 32 within [lo, hi], as a bit mask; signed comparisons after moving the range's low
// end to -128.
inline uint32_t dense_range(__m256i v, unsigned char lo, unsigned char hi) {
    const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(lo ^ 0x80)));
    const __m256i above =
        _mm256_cmpgt_epi8(d, _mm256_set1_epi8(static_cast<char>((hi - lo) ^ 0x80)));
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(above));
}

// The lead bytes among the bytes of class L, given that byte 0 begins a character: those at
// an even distance from the start of their run of class-L bytes (as the framing kernels find
// them).
inline uint32_t dense_leads(uint32_t l) {
    const uint32_t starts = l & ~(l << 1);
    const uint32_t runs_even = l & ~(l + (starts & dense_even_bits));
    return (runs_even & dense_even_bits) | (l & ~runs_even & ~dense_even_bits);
}

// The unit of the character that would start at each of p[0..15], in 16-bit lanes: the byte
// itself, or for a lead byte (a position of `leads`) the code it forms with the next byte
// less its range's offset. Reads p[0..16].
inline __m256i dense_units(const unsigned char *p, unsigned leads) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    const __m256i b =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1)));
    const __m256i code = _mm256_or_si256(_mm256_slli_epi16(a, 8), b);
    const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048,
                                          4096, 8192, 16384, static_cast<short>(0x8000));
    const __m256i lead = _mm256_cmpeq_epi16(
        _mm256_and_si256(_mm256_set1_epi16(static_cast<short>(leads)), bit), bit);
    const __m256i upper = _mm256_cmpgt_epi16(a, _mm256_set1_epi16(pck::low_leads.last));
    const __m256i offset =
        _mm256_blendv_epi8(_mm256_set1_epi16(static_cast<short>(pck::low_offset)),
                           _mm256_set1_epi16(static_cast<short>(pck::high_offset)), upper);
    return _mm256_blendv_epi8(a, _mm256_sub_epi16(code, offset), lead);
}

// Stores the units of `units` (16 lanes) that `starts` selects at list[0..], each half as a
// whole 128-bit vector, the second where the first one's units end; returns their count.
inline unsigned dense_pack_units(__m256i units, unsigned starts, uint16_t *list) {
    const unsigned s0 = starts & 0xFF, s1 = starts >> 8 & 0xFF;
    const __m256i order = _mm256_setr_m128i(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(dense_pack.shuffle[s0])),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(dense_pack.shuffle[s1])));
    const __m256i packed = _mm256_shuffle_epi8(units, order);
    const unsigned n0 = static_cast<unsigned>(__builtin_popcount(s0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(list), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(list + n0), _mm256_extracti128_si256(packed, 1));
    return n0 + static_cast<unsigned>(__builtin_popcount(s1));
}

// Encodes the eight values of `values` (16-bit lanes, none 0 among the first eight less
// `padding`, the padding lanes 0) as UTF-8 at out, storing up to 28 bytes; returns the bytes
// of the values that are not padding.
inline size_t dense_encode_utf8(__m128i values, unsigned padding, unsigned char *out) {
    const __m256i c = _mm256_cvtepu16_epi32(values);
    const unsigned two = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F)))));
    if (two == 0) {
        const __m128i bytes = _mm_packus_epi16(values, values);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
        return 8 - padding;
    }
    const unsigned three = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF)))));
    // Each lane's bytes, highest 6-bit group first, then the lead byte's prefix and the
    // continuation bytes' 0x80; lanes of one or two bytes are shifted down to their start.
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    const __m256i g2 = _mm256_srli_epi32(c, 12);
    const __m256i g1 = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(c, 6), low6), 8);
    const __m256i g0 = _mm256_slli_epi32(_mm256_and_si256(c, low6), 16);
    const __m256i as_three =
        _mm256_or_si256(_mm256_or_si256(g2, g1), _mm256_or_si256(g0, _mm256_set1_epi32(0x8080E0)));
    if (three == 0xFF) {
        // Three bytes each, as kana, kanji and Japanese punctuation take: a fixed packing
        // (no lane is padding, which is 0).
        const __m256i order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                               0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        const __m256i packed = _mm256_shuffle_epi8(as_three, order);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm256_extracti128_si256(packed, 1));
        return 24;
    }
    const __m256i is_three = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF));
    const __m256i is_two = _mm256_andnot_si256(is_three, _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F)));
    const __m256i as_two =
        _mm256_or_si256(_mm256_srli_epi32(_mm256_or_si256(g1, g0), 8), _mm256_set1_epi32(0x80C0));
    __m256i bytes = _mm256_blendv_epi8(as_three, as_two, is_two);
    bytes = _mm256_blendv_epi8(c, bytes, _mm256_or_si256(is_two, is_three));
    const unsigned m0 = (two & 0xF) | (three & 0xF) << 4, m1 = two >> 4 | (three >> 4) << 4;
    const __m256i order = _mm256_setr_m128i(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(dense_utf8.shuffle[m0])),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(dense_utf8.shuffle[m1])));
    const __m256i packed = _mm256_shuffle_epi8(bytes, order);
    const unsigned n0 = dense_utf8.length[m0];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n0), _mm256_extracti128_si256(packed, 1));
    // The padding lanes, 0, take one byte each, at the end.
    return n0 + dense_utf8.length[m1] - padding;
}

// The framed form a character at a time over in[0..len-1], as the stage's framed form takes
// it: the scalar framing of at most `span` bytes (one more when a lead byte would end them and
// the input goes on), then the scalar units form. Sets `stopped` when it stopped before the
// bytes it was given to frame.
FusedResult dense_scalar_span(const FusedTable &t, const unsigned char *in, size_t len,
                              size_t span, unsigned char *out, size_t room, bool &stopped) {
    uint32_t units[65];
    size_t n = len < span ? len : span;
    FrameResult f = frame_sjis_scalar(in, n, units, n);
    if (f.read + 1 == n && n < len && pck::lead_byte(in[n - 1])) {
        ++n;
        f = frame_sjis_scalar(in, n, units, n);
    }
    const FusedUnitsResult r = fused_units_scalar(t, units, f.written, out, room);
    size_t read = 0;
    for (size_t k = 0; k < r.read; ++k)
        read += units[k] < 0x100 ? 1 : 2;
    stopped = r.read < f.written || f.read < n;
    return {read, r.written, r.read};
}

// Blocks of 32 bytes framed before their units are looked up and encoded: enough that the
// lookups and encodings of many characters overlap, few enough that their units stay in a
// short list on the stack.
constexpr unsigned dense_blocks = 8;

}  // namespace

FusedResult fused_dense_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room) {
    const uint32_t *te = t.unit_entries;
    const bool utf8 = t.form == UnicodeForm::utf8;
    const bool big_endian = t.form == UnicodeForm::utf16be;
    const bool nul_stops = t.stop_at_nul;
    // The most a block's characters take: 32 of three bytes, or of two in UTF-16; and the
    // width of the last vector stored past them.
    const size_t block_room = utf8 ? 96 : 64;
    const size_t spill = utf8 ? 32 : 16;
    const __m128i swap16 = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    size_t i = 0, o = 0, c = 0;
    // Blocks follow at a fixed step; `carry` says that the block's first byte is the trail of
    // a lead byte that ended the block before, and was taken with it.
    uint32_t carry = 0;
    // The units of the characters of up to dense_blocks blocks, then eight lanes of 0.
    alignas(32) uint16_t list[32 * dense_blocks + 16];
    while (len - i >= 33 && room - o >= block_room + spill) {
        // Frames blocks into the list while they are plain text. Every unit listed is in the
        // table: a single byte is below 0x100, and a lead byte of either range before a trail
        // byte 0x40-0xFC forms a unit from 0x100 to last_unit.
        const size_t first = i + carry;  // where the listed characters begin
        unsigned n = 0, blocks = 0;
        bool ascii = false;  // the framing stopped at a block of ASCII
        while (blocks < dense_blocks && len - i >= 33 && room - o >= (blocks + 1) * block_room + spill) {
            if (len - i >= dense_prefetch + 64)
                _mm_prefetch(reinterpret_cast<const char *>(in + i + dense_prefetch), _MM_HINT_T0);
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
            const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(v));
            const uint32_t nul = static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
            if ((high | carry) == 0 && (nul == 0 || !nul_stops)) {
                ascii = true;
                break;
            }
            const uint32_t single = ~high | dense_range(v, pck::kana.first, pck::kana.last);
            const uint32_t l = (dense_range(v, pck::low_leads.first, pck::low_leads.last) |
                                dense_range(v, pck::high_leads.first, pck::high_leads.last)) &
                               ~carry;
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 1));
            const uint32_t trail =
                dense_range(next, pck::trails.first, pck::trails.last) &
                ~static_cast<uint32_t>(_mm256_movemask_epi8(
                    _mm256_cmpeq_epi8(next, _mm256_set1_epi8(pck::not_trail))));
            const uint32_t leads = dense_leads(l);
            const uint32_t starts = ~(leads << 1) & ~carry;
            // A byte that begins no character, or a NUL, which the table's 0 would not tell
            // from a unit it does not answer: the block goes a character at a time.
            if ((leads & ~trail) | (starts & ~l & ~single) | nul)
                break;
            n += dense_pack_units(dense_units(in + i, leads & 0xFFFF), starts & 0xFFFF, list + n);
            n += dense_pack_units(dense_units(in + i + 16, leads >> 16), starts >> 16, list + n);
            i += 32;
            ++blocks;
            carry = leads >> 31;  // a lead in the last place takes the next block's first byte
        }
        // The listed characters' entries, stored as they stand, each four bytes of which its
        // count are kept.
        unsigned k = 0;
        for (; n - k >= 4; k += 4) {
            const uint32_t e0 = te[list[k]], e1 = te[list[k + 1]];
            const uint32_t e2 = te[list[k + 2]], e3 = te[list[k + 3]];
            if (e0 == 0 || e1 == 0 || e2 == 0 || e3 == 0)
                break;  // found again one at a time below
            memcpy(out + o, &e0, 4);
            o += e0 >> 24;
            memcpy(out + o, &e1, 4);
            o += e1 >> 24;
            memcpy(out + o, &e2, 4);
            o += e2 >> 24;
            memcpy(out + o, &e3, 4);
            o += e3 >> 24;
        }
        for (; k < n; ++k) {
            const uint32_t e = te[list[k]];
            if (e == 0)
                break;  // a unit the stage does not convert
            memcpy(out + o, &e, 4);
            o += e >> 24;
        }
        if (k < n) {
            // Stopped at a unit among these eight: they go a character at a time from the
            // first, whose bytes begin where those of the characters before it end.
            size_t at = first;
            for (unsigned j = 0; j < k; ++j)
                at += list[j] < 0x100 ? 1 : 2;
            c += k;
            i = at;
            carry = 0;
            bool stopped = false;
            const FusedResult r = dense_scalar_span(t, in + i, len - i, 32, out + o, room - o, stopped);
            i += r.read;
            o += r.written;
            c += r.chars;
            if (stopped)
                return {i, o, c};
            continue;
        }
        c += n;
        if (ascii) {
            // ASCII: the bytes themselves, while they are.
            while (len - i >= 32 && room - o >= 64) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
                const uint32_t stop =
                    static_cast<uint32_t>(_mm256_movemask_epi8(v)) |
                    (nul_stops ? static_cast<uint32_t>(_mm256_movemask_epi8(
                                     _mm256_cmpeq_epi8(v, _mm256_setzero_si256())))
                               : 0);
                if (stop != 0)
                    break;
                if (utf8) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), v);
                    o += 32;
                } else {
                    __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
                    __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
                    if (big_endian) {
                        const __m256i swap = _mm256_broadcastsi128_si256(swap16);
                        lo = _mm256_shuffle_epi8(lo, swap);
                        hi = _mm256_shuffle_epi8(hi, swap);
                    }
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), lo);
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 32), hi);
                    o += 64;
                }
                i += 32;
                c += 32;
            }
            continue;
        }
        if (blocks == dense_blocks || len - i < 33 || room - o < block_room + spill)
            continue;  // the framing stopped only for the list's length or the room
        // The block the framing stopped at, a character at a time, from its first character.
        i += carry;
        carry = 0;
        bool stopped = false;
        const FusedResult r = dense_scalar_span(t, in + i, len - i, 32, out + o, room - o, stopped);
        i += r.read;
        o += r.written;
        c += r.chars;
        if (stopped)
            return {i, o, c};
    }
    i += carry;
    while (i < len) {
        bool stopped = false;
        const FusedResult r = dense_scalar_span(t, in + i, len - i, 64, out + o, room - o, stopped);
        i += r.read;
        o += r.written;
        c += r.chars;
        if (stopped)
            break;
    }
    return {i, o, c};
}

}  // namespace icvhost
