// AVX2 kernels for the Shift_JIS framing and the UTF-32BE re-encoding. Each takes whole blocks
// while the block is plain text and there is room for all it can produce, and hands the rest
// to the scalar form, which stops where the contract says. The compacting stores write whole
// vectors, so units or bytes after those written, within the room, may be overwritten; the
// room is checked for the whole vector first. This file is compiled for AVX2 and called only
// when the processor has it; it uses no inline function shared with the rest of the program,
// so no copy built for AVX2 can stand in for one of theirs.
#include <immintrin.h>

#include "kernels.h"
#include "pck_facts.h"

namespace icvhost {

namespace {

// How far ahead of the framing the input is fetched into the caches, in bytes.
constexpr size_t prefetch_distance = 2048;

constexpr uint32_t even_bits = 0x55555555;

#include "pack_table.inc"

// For four UTF-8 sequences of one to three bytes held at the start of four 32-bit lanes, the
// byte shuffle that packs them together, and their total length. The index has bit j set
// when lane j takes two bytes or more, and bit 4 + j when it takes three.
struct Utf8Table {
    unsigned char shuffle[256][16];
    unsigned char length[256];
};
constexpr Utf8Table make_utf8_table() {
    Utf8Table t{};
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
constexpr Utf8Table utf8_table = make_utf8_table();

#include "in_range_avx2.inc"
static_assert(pck::low_leads.first == 0x81 && pck::low_leads.last == 0x9F &&
                  pck::high_leads.first == 0xE0 && pck::high_leads.last == 0xFC,
              "outside_lead_ranges tests these two ranges as one");
#include "lead_bytes.inc"

// The units of the characters starting at the positions of `starts` among p[0..15], in order:
// each the byte itself, or for a lead byte (a position of `leads`) the code it forms with the
// next byte less the range's offset. Stored as two whole vectors of eight units, the second
// where the first one's units end; returns the count.
// Inlined: called out of line, each call would pay a vzeroupper and the vectors' spills.
__attribute__((always_inline)) inline unsigned store_units16(const unsigned char *p, unsigned starts,
                                                            unsigned leads, uint32_t *out) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1)));
    const __m256i code = _mm256_or_si256(_mm256_slli_epi16(a, 8), b);
    const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                          static_cast<short>(0x8000));
    const __m256i lead = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<short>(leads)), bit), bit);
    const __m256i upper = _mm256_cmpgt_epi16(a, _mm256_set1_epi16(pck::low_leads.last));
    const __m256i offset = _mm256_blendv_epi8(_mm256_set1_epi16(static_cast<short>(pck::low_offset)),
                                              _mm256_set1_epi16(static_cast<short>(pck::high_offset)), upper);
    const __m256i unit = _mm256_blendv_epi8(a, _mm256_sub_epi16(code, offset), lead);
    const unsigned s0 = starts & 0xFF, s1 = starts >> 8 & 0xFF;
    const __m256i order = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pack_table.shuffle[s0])),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(pack_table.shuffle[s1])));
    const __m256i packed = _mm256_shuffle_epi8(unit, order);
    const unsigned n0 = static_cast<unsigned>(__builtin_popcount(s0));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(packed)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + n0), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(packed, 1)));
    return n0 + static_cast<unsigned>(__builtin_popcount(s1));
}

// Byte order reversal within each 32-bit lane.
__m256i swap32(__m256i v) {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                           6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(v, order);
}

// True when all 8 lanes are Unicode scalar values.
bool all_scalar(__m256i c) {
    const __m256i limit = _mm256_set1_epi32(0x10FFFF);
    const __m256i within = _mm256_cmpeq_epi32(_mm256_max_epu32(c, limit), limit);
    const __m256i surrogate = _mm256_cmpeq_epi32(_mm256_and_si256(c, _mm256_set1_epi32(static_cast<int>(0xFFFFF800))),
                                                 _mm256_set1_epi32(0xD800));
    return _mm256_movemask_epi8(_mm256_andnot_si256(surrogate, within)) == -1;
}

// Lanes at or above `bound` (all lanes below 0x110000), as an 8-bit mask.
unsigned at_least(__m256i c, int bound) {
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(bound - 1)))));
}

EncodeResult encode_utf8(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    // Packs four 3-byte sequences, each at the start of a 32-bit lane, into 12 bytes.
    const __m256i three_byte_order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1,
                                                      2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    while (len - i >= 32 && room - o >= 32) {
        const __m256i c = swap32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i)));
        if (!all_scalar(c))
            break;
        const unsigned two = at_least(c, 0x80), three = at_least(c, 0x800), four = at_least(c, 0x10000);
        if (two == 0) {
            const __m256i words = _mm256_packus_epi32(c, c);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const uint32_t lo = static_cast<uint32_t>(_mm256_cvtsi256_si32(bytes));
            const uint32_t hi = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + o),
                             _mm_cvtsi64_si128(static_cast<long long>(uint64_t{hi} << 32 | lo)));
            i += 32;
            o += 8;
            continue;
        }
        if (four != 0) {
            // A supplementary character: these 8 units one at a time.
            const EncodeResult r = encode_utf32be_scalar(UnicodeForm::utf8, in + i, 32, out + o, room - o);
            i += r.read;
            o += r.written;
            if (r.read < 32)
                return {i, o};
            continue;
        }
        // Each lane's bytes, highest 6-bit group first, then the lead byte's prefix and the
        // continuation bytes' 0x80; lanes of one or two bytes are shifted down to their start.
        const __m256i g2 = _mm256_srli_epi32(c, 12);
        const __m256i g1 = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(c, 6), _mm256_set1_epi32(0x3F)), 8);
        const __m256i g0 = _mm256_slli_epi32(_mm256_and_si256(c, _mm256_set1_epi32(0x3F)), 16);
        if (three == 0xFF) {
            // Three bytes each, as kana, kanji and Japanese punctuation take: a fixed packing.
            const __m256i bytes = _mm256_or_si256(_mm256_or_si256(g2, g1), _mm256_or_si256(g0, _mm256_set1_epi32(0x8080E0)));
            const __m256i packed = _mm256_shuffle_epi8(bytes, three_byte_order);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm256_castsi256_si128(packed));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o + 12), _mm256_extracti128_si256(packed, 1));
            i += 32;
            o += 24;
            continue;
        }
        const __m256i is_three = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF));
        const __m256i is_two = _mm256_andnot_si256(is_three, _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F)));
        __m256i bytes = _mm256_or_si256(_mm256_or_si256(g2, g1), g0);
        bytes = _mm256_or_si256(bytes, _mm256_set1_epi32(0x8080E0));
        const __m256i as_two = _mm256_or_si256(_mm256_srli_epi32(_mm256_or_si256(g1, g0), 8), _mm256_set1_epi32(0x80C0));
        bytes = _mm256_blendv_epi8(bytes, as_two, is_two);
        bytes = _mm256_blendv_epi8(c, bytes, _mm256_or_si256(is_two, is_three));
        const unsigned m0 = (two & 0xF) | (three & 0xF) << 4, m1 = two >> 4 | (three >> 4) << 4;
        const __m256i shuffle = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(utf8_table.shuffle[m0])),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(utf8_table.shuffle[m1])));
        const __m256i packed = _mm256_shuffle_epi8(bytes, shuffle);
        const unsigned n0 = utf8_table.length[m0];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o + n0), _mm256_extracti128_si256(packed, 1));
        i += 32;
        o += n0 + utf8_table.length[m1];
    }
    const EncodeResult rest = encode_utf32be_scalar(UnicodeForm::utf8, in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

EncodeResult encode_utf16(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                          size_t room) {
    size_t i = 0, o = 0;
    const __m256i swap16 = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                            7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    while (len - i >= 64 && room - o >= 32) {
        const __m256i a = swap32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i)));
        const __m256i b = swap32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 32)));
        if (!all_scalar(a) || !all_scalar(b))
            break;
        if (at_least(a, 0x10000) | at_least(b, 0x10000)) {
            const EncodeResult r = encode_utf32be_scalar(form, in + i, 64, out + o, room - o);
            i += r.read;
            o += r.written;
            if (r.read < 64)
                return {i, o};
            continue;
        }
        __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        if (form == UnicodeForm::utf16be)
            words = _mm256_shuffle_epi8(words, swap16);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), words);
        i += 64;
        o += 32;
    }
    const EncodeResult rest = encode_utf32be_scalar(form, in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

EncodeResult encode_utf32(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                          size_t room) {
    size_t i = 0;
    const bool be = form == UnicodeForm::utf32be;
    while (len - i >= 32 && room - i >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i c = swap32(v);
        if (!all_scalar(c))
            break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), be ? v : c);
        i += 32;
    }
    const EncodeResult rest = encode_utf32be_scalar(form, in + i, len - i, out + i, room - i);
    return {i + rest.read, i + rest.written};
}

FrameResult frame_blocks(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    size_t i = 0, o = 0;
    // A block is 32 bytes and the byte after them, which a lead byte in the last place needs.
    // Blocks follow at a fixed step; `carry` says that the block's first byte is the trail of
    // a lead byte that ended the block before (see the AVX-512 kernel).
    uint32_t carry = 0;
    while (len - i >= 33 && room - o >= 32) {
        // Input that comes straight from a mapped file is not in the caches yet.
        if (len - i >= prefetch_distance + 64)
            _mm_prefetch(reinterpret_cast<const char *>(in + i + prefetch_distance), _MM_HINT_T0);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const uint32_t single = ~static_cast<uint32_t>(_mm256_movemask_epi8(v)) | in_range(v, pck::kana.first, pck::kana.last);
        if (single == ~uint32_t{0} && carry == 0) {
            for (int k = 0; k < 4; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 8 * k),
                                    _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + i + 8 * k))));
            i += 32;
            o += 32;
            continue;
        }
        // A block of double-byte characters only, as Japanese prose mostly is: 16 lead and
        // trail pairs from the block's first character, read as big-endian words; the carry
        // stays.
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + carry));
        const uint32_t pair_leads = in_lead_ranges(pairs);
        const uint32_t pair_trails =
            in_range(pairs, pck::trails.first, pck::trails.last) &
            ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(pairs, _mm256_set1_epi8(pck::not_trail))));
        if ((pair_leads & even_bits) == even_bits && (pair_trails & ~even_bits) == ~even_bits) {
            const __m256i swap16 = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2,
                                                    5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
            const __m256i code = _mm256_shuffle_epi8(pairs, swap16);
            // Signed comparison: codes from 0xE040 up are above 0xA000 taken as negative.
            const __m256i upper = _mm256_cmpgt_epi16(code, _mm256_set1_epi16(static_cast<short>(0xA000)));
            const __m256i offset = _mm256_blendv_epi8(_mm256_set1_epi16(static_cast<short>(pck::low_offset)),
                                                      _mm256_set1_epi16(static_cast<short>(pck::high_offset)), upper);
            const __m256i unit = _mm256_sub_epi16(code, offset);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(unit)));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 8),
                                _mm256_cvtepu16_epi32(_mm256_extracti128_si256(unit, 1)));
            i += 32;
            o += 16;
            continue;
        }
        const uint32_t l = in_lead_ranges(v) & ~carry;
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 1));
        const uint32_t trail = in_range(next, pck::trails.first, pck::trails.last) &
                               ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(next, _mm256_set1_epi8(pck::not_trail))));
        const uint32_t leads = lead_bytes(l);
        const uint32_t starts = ~(leads << 1) & ~carry;
        if ((leads & ~trail) | (starts & ~l & ~single))
            break;
        o += store_units16(in + i, starts & 0xFFFF, leads & 0xFFFF, out + o);
        o += store_units16(in + i + 16, starts >> 16, leads >> 16, out + o);
        i += 32;
        carry = leads >> 31;  // a lead in the last place takes the next block's first byte
    }
    i += carry;
    const FrameResult rest = frame_sjis_scalar(in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

// Decoding into UTF-32BE. UTF-8 takes blocks of 32 ASCII bytes, blocks of eight
// three-byte sequences whose lead is E1-EC or EE-EF (kana, kanji and full-width forms: every
// such sequence with continuation bytes is well formed), and up to two windows of 16 bytes
// mixing the two; any other stretch goes to the scalar form 16 bytes at a time. UTF-16 takes
// 16 units without surrogates, UTF-32 eight scalar values; anything else ends the vector part.
constexpr size_t utf8_scalar_stretch = 16;

// True when the 24 bytes (12 in each 128-bit lane) are eight three-byte sequences with the
// leads above.
bool three_byte_block(__m256i v) {
    constexpr uint32_t lead_positions = 0x249 | 0x249u << 16;  // bytes 0, 3, 6, 9 of each lane
    constexpr uint32_t used = 0xFFF | 0xFFFu << 16;
    const uint32_t lead = in_range(v, 0xE1, 0xEC) | in_range(v, 0xEE, 0xEF);
    const uint32_t cont = in_range(v, 0x80, 0xBF);
    return (lead & used) == lead_positions && (cont & used) == (used & ~lead_positions);
}

// ASCII mixed with the three-byte sequences above, sixteen bytes at a time. For each 8-bit
// mask of the characters' starts in eight bytes, their positions, low first; and for each
// count n of starts in the first eight bytes, the byte shuffle that closes the gap between
// the first eight bytes' positions and the second eight's.
struct StartTable {
    unsigned char position[256][8];
    unsigned char close[9][16];
};
constexpr StartTable make_start_table() {
    StartTable t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (m >> b & 1)
                t.position[m][n++] = static_cast<unsigned char>(b);
    }
    for (unsigned n = 0; n <= 8; ++n)
        for (unsigned k = 0; k < 16; ++k)
            t.close[n][k] = static_cast<unsigned char>(k < n ? k : k - n + 8 < 16 ? k - n + 8 : 0x80);
    return t;
}
constexpr StartTable start_table = make_start_table();

// Decodes the first `used` bytes of in[0..15] (used >= 1), given that they are ASCII and whole
// three-byte sequences led by E1-EC or EE-EF, whose starts are `starts`; stores the characters
// as whole vectors of eight, 64 bytes in all, and returns their count.
unsigned store_mixed16(const unsigned char *in, unsigned starts, unsigned char *out) {
    const unsigned s0 = starts & 0xFF, s1 = starts >> 8 & 0xFF;
    const unsigned n0 = static_cast<unsigned>(__builtin_popcount(s0));
    __m128i at = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(start_table.position[s0])),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(start_table.position[s1])));
    at = _mm_add_epi8(at, _mm_set_epi64x(0x0808080808080808, 0));
    at = _mm_shuffle_epi8(at, _mm_loadu_si128(reinterpret_cast<const __m128i *>(start_table.close[n0])));
    const __m256i positions = _mm256_broadcastsi128_si256(at);
    const __m256i window = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
    // Lane j of a group takes the bytes of start j: third, second, first, first (the index
    // past the window for an ASCII byte near its end picks a byte the blend below drops).
    const __m256i from = _mm256_set1_epi32(0x00000102);
    const __m256i spread[2] = {_mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5,
                                                5, 6, 6, 6, 6, 7, 7, 7, 7),
                               _mm256_setr_epi8(8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12,
                                                12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15)};
    for (int g = 0; g < 2; ++g) {
        const __m256i index = _mm256_add_epi8(_mm256_shuffle_epi8(positions, spread[g]), from);
        const __m256i x = _mm256_shuffle_epi8(window, index);
        const __m256i first = _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(0xFF));
        const __m256i single = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x80), first);
        const __m256i low = _mm256_and_si256(x, _mm256_set1_epi32(0x3F));
        const __m256i mid = _mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0x3F << 6));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(x, 4), _mm256_set1_epi32(0x0F << 12));
        const __m256i three = _mm256_or_si256(_mm256_or_si256(low, mid), high);
        const __m256i c = _mm256_blendv_epi8(three, first, single);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * g), swap32(c));
    }
    return static_cast<unsigned>(__builtin_popcount(starts));
}

// The bytes of in[0..15] that a mixed window takes: those before any sequence the window cuts,
// when each of them is ASCII or belongs to a three-byte sequence led by E1-EC or EE-EF with
// its two continuation bytes; 0 otherwise. `lead`, `cont` and `ascii` are the classes of the
// sixteen bytes. Sets `starts` to the characters' starts.
unsigned mixed_window(unsigned lead, unsigned cont, unsigned ascii, unsigned &starts) {
    unsigned used = 16;
    for (int k = 0; k < 3; ++k) {
        const unsigned cut = lead & (3u << (used - 2));
        if (cut == 0)
            break;
        used = static_cast<unsigned>(__builtin_ctz(cut));
        if (used < 8)
            return 0;  // too little to be worth a vector step
    }
    const unsigned within = (1u << used) - 1;
    const unsigned leads = lead & within;
    const unsigned conts = leads << 1 | leads << 2;
    if ((leads & (3u << (used - 2))) != 0 || ((ascii | leads | conts) & within) != within ||
        (cont & within) != conts)
        return 0;
    starts = (ascii | leads) & within;
    return used;
}

DecodeResult decode_utf8(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    // Each lane of four bytes takes a sequence's third, second and first byte, low first.
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2, 1, 0, -1, 5,
                                            4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    while (len - i >= 32 && room - o >= 128) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (_mm256_movemask_epi8(v) == 0) {
            for (int k = 0; k < 4; ++k) {
                const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + i + 8 * k));
                const __m256i c = _mm256_slli_epi32(_mm256_cvtepu8_epi32(eight), 24);  // high byte first
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 32 * k), c);
            }
            i += 32;
            o += 128;
            continue;
        }
        const __m256i t = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(in + i + 12),
                                              reinterpret_cast<const __m128i *>(in + i));
        if (three_byte_block(t)) {
            const __m256i x = _mm256_shuffle_epi8(t, gather);
            const __m256i low = _mm256_and_si256(x, _mm256_set1_epi32(0x3F));
            const __m256i mid = _mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0x3F << 6));
            const __m256i high = _mm256_and_si256(_mm256_srli_epi32(x, 4), _mm256_set1_epi32(0x0F << 12));
            const __m256i c = _mm256_or_si256(_mm256_or_si256(low, mid), high);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), swap32(c));
            i += 24;
            o += 32;
            continue;
        }
        {
            const uint32_t lead = in_range(v, 0xE1, 0xEC) | in_range(v, 0xEE, 0xEF);
            const uint32_t cont = in_range(v, 0x80, 0xBF);
            const uint32_t ascii = ~static_cast<uint32_t>(_mm256_movemask_epi8(v));
            unsigned starts = 0;
            const unsigned used = mixed_window(lead & 0xFFFF, cont & 0xFFFF, ascii & 0xFFFF, starts);
            if (used != 0) {
                // A second window where the first one ends (at a character's start, at most
                // 16 bytes in, so that its 16 bytes lie within the 32 classified).
                unsigned next_starts = 0;
                const unsigned next = mixed_window(lead >> used & 0xFFFF, cont >> used & 0xFFFF,
                                                   ascii >> used & 0xFFFF, next_starts);
                o += 4 * store_mixed16(in + i, starts, out + o);
                if (next != 0)
                    o += 4 * store_mixed16(in + i + used, next_starts, out + o);
                i += used + next;
                continue;
            }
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
    const __m256i swap16 = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4,
                                            7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    while (len - i >= 32 && room - o >= 64) {
        __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (big_endian)
            u = _mm256_shuffle_epi8(u, swap16);
        const __m256i surrogate = _mm256_cmpeq_epi16(_mm256_and_si256(u, _mm256_set1_epi16(static_cast<short>(0xF800))),
                                                     _mm256_set1_epi16(static_cast<short>(0xD800)));
        if (_mm256_movemask_epi8(surrogate) != 0)
            break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), swap32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(u))));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 32),
                            swap32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(u, 1))));
        i += 32;
        o += 64;
    }
    const DecodeResult rest = decode_to_utf32be_scalar(big_endian ? UnicodeForm::utf16be : UnicodeForm::utf16le,
                                                       in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

DecodeResult decode_utf32(bool big_endian, const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    while (len - i >= 32 && room - o >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i c = big_endian ? swap32(v) : v;
        if (!all_scalar(c))
            break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), big_endian ? v : swap32(v));
        i += 32;
        o += 32;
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

extern const KernelSet avx2_kernels = {frame_blocks, encode_utf8, encode_utf16, encode_utf32, decode_blocks};

}  // namespace icvhost
