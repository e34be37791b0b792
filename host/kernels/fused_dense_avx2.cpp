// The fused stage's AVX2 kernel for text dense with double-byte characters: Shift_JIS bytes to
// UTF-8 or UTF-16 with no buffer of units between. Up to eight blocks of 32 bytes are framed
// in registers as the framing kernel frames them (lead bytes by run parity), each character's
// index in the entries the stage makes for this kernel (fused_dense_index: the byte, or a lead
// byte's low six bits before the next byte) made in a 16-bit lane and the indexes packed in
// order into a short list on the stack; then each listed character's entry (its output bytes
// and their count) is stored as it stands, four bytes, of which its count are kept. Framing the blocks before storing any entry lets the lookups of many
// characters overlap. ASCII blocks are copied. It converts exactly what the framed form (the
// framing, then fused_units_with) converts: the characters from a unit the table does not
// answer (which is also how a byte that begins no character, a lead byte before 0x7F and NUL
// when stopping at NUL are told), and a block with a lead byte before a byte that cannot
// follow it, are taken a character at a time by the scalar framing and units form, which
// stops where the contract says. The stores run past the bytes kept, so bytes past those
// written, within the room, may be overwritten; the room for whole blocks is checked first.
// Compiled for AVX2 and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include <algorithm>

#include "fused_kernels.h"
#include "pck_facts.h"

namespace icvhost {

namespace {

// How far ahead the input is fetched into the caches, in bytes.
constexpr size_t dense_prefetch = 2048;

#include "in_range_avx2.inc"
#include "lead_bytes.inc"
#include "pack_table.inc"

// The indexes (fused_dense_index) of the characters that start at the positions of `starts`
// among the 32 bytes of `v` (`next`: the 32 bytes one further on), packed in order at
// list[0..], four whole 128-bit vectors each stored where the one before ends; returns their
// count. A character's index is its byte, or for a lead byte (a position of `leads`) the lead
// byte's low six bits before the next byte.
inline unsigned dense_block_indexes(__m256i v, __m256i next, uint32_t leads, uint32_t starts,
                                  uint16_t *list) {
    // The lead bytes as bytes of all ones: byte k takes byte k / 8 of the mask, then its bit.
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_set1_epi32(static_cast<int>(leads)),
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                         3, 3, 3, 3, 3, 3, 3));
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i lead = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    // Each index's low byte (a lead byte's next byte, or the byte itself) and high byte (a
    // lead byte's low six bits, or 0), as 16-bit lanes: positions 0-7 and 16-23 in index[0],
    // 8-15 and 24-31 in index[1].
    const __m256i low = _mm256_blendv_epi8(v, next, lead);
    const __m256i high = _mm256_and_si256(lead, _mm256_and_si256(v, _mm256_set1_epi8(0x3F)));
    const __m256i index[2] = {_mm256_unpacklo_epi8(low, high), _mm256_unpackhi_epi8(low, high)};
    const __m128i *pack = reinterpret_cast<const __m128i *>(pack_table.shuffle);
    const unsigned s[4] = {starts & 0xFF, starts >> 8 & 0xFF, starts >> 16 & 0xFF, starts >> 24};
    __m256i packed[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i order = _mm256_setr_m128i(_mm_loadu_si128(pack + s[h]),
                                                _mm_loadu_si128(pack + s[h + 2]));
        packed[h] = _mm256_shuffle_epi8(index[h], order);
    }
    const unsigned n0 = static_cast<unsigned>(__builtin_popcount(s[0]));
    const unsigned n1 = n0 + static_cast<unsigned>(__builtin_popcount(s[1]));
    const unsigned n2 = n1 + static_cast<unsigned>(__builtin_popcount(s[2]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(list), _mm256_castsi256_si128(packed[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(list + n0), _mm256_castsi256_si128(packed[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(list + n1), _mm256_extracti128_si256(packed[0], 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(list + n2), _mm256_extracti128_si256(packed[1], 1));
    return static_cast<unsigned>(__builtin_popcount(starts));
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

// Blocks of 32 bytes framed before their characters are looked up and encoded: enough that the
// lookups and encodings of many characters overlap, few enough that their indexes stay in a
// short list on the stack.
constexpr unsigned dense_blocks = 8;

}  // namespace

FusedResult fused_dense_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room) {
    const uint32_t *te = t.unit_entries;
    const bool utf8 = t.form == UnicodeForm::utf8;
    const bool big_endian = t.form == UnicodeForm::utf16be;
    const bool nul_stops = t.stop_at_nul;
    // The most a block's characters take: 32 of three bytes, or of two in UTF-16; each entry
    // is stored as four bytes.
    const size_t block_room = utf8 ? 96 : 64;
    constexpr size_t entry_spill = 4;
    const __m256i swap16 = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                            1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    size_t i = 0, o = 0, c = 0;
    // Blocks follow at a fixed step; `carry` says that the block's first byte is the trail of
    // a lead byte that ended the block before, and was taken with it.
    uint32_t carry = 0;
    // The indexes of the characters of up to dense_blocks blocks.
    alignas(32) uint16_t list[32 * dense_blocks + 8];
    const uint16_t pad[4] = {fused_dense_pad, fused_dense_pad, fused_dense_pad, fused_dense_pad};
    while (len - i >= 33 && room - o >= block_room + entry_spill) {
        // Frames blocks into the list while their lead bytes are followed by trail bytes.
        // Every index listed is in the table: a single byte's is below 0x100, and a lead byte
        // of either range before a byte 0x40-0xFC forms one from 0x140 to 0x3CFC. The table
        // does not answer a byte that begins no character (0x80, 0xA0, 0xFD-0xFF), nor a lead
        // byte before 0x7F, nor NUL when stopping at NUL.
        const size_t first = i + carry;  // where the listed characters begin
        unsigned n = 0, blocks = 0;
        bool ascii = false;  // the framing stopped at a block of ASCII
        bool cut = false;    // or at a lead byte before a byte that is no trail byte
        // The bytes the listed characters take in UTF-8 if each character from a byte
        // 0x80-0xFF takes three: none takes more, and a unit not converted takes none.
        size_t expected = 0;
        // The blocks the input (each with the byte after it) and the room (each with its
        // characters' most) have for, counted once for the group rather than block by block.
        unsigned most = dense_blocks;
        if (len - i < 32 * dense_blocks + 1)
            most = static_cast<unsigned>((len - i - 1) / 32);
        if (room - o < dense_blocks * block_room + entry_spill)
            most = std::min(most, static_cast<unsigned>((room - o - entry_spill) / block_room));
        // The group's input is asked for ahead, a cache line at a time.
        if (len - i >= dense_prefetch + 32 * dense_blocks)
            for (unsigned line = 0; line < 32 * dense_blocks; line += 64)
                _mm_prefetch(reinterpret_cast<const char *>(in + i + dense_prefetch + line),
                             _MM_HINT_T0);
        while (blocks < most) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
            const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(v));
            if ((high | carry) == 0 &&
                (!nul_stops || _mm256_testz_si256(_mm256_cmpeq_epi8(v, _mm256_setzero_si256()),
                                                  _mm256_set1_epi8(-1)))) {
                ascii = true;
                break;
            }
            const uint32_t l = in_lead_ranges(v) & ~carry;
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 1));
            const uint32_t trail = in_range(next, pck::trails.first, pck::trails.last);
            const uint32_t leads = lead_bytes(l);
            if (leads & ~trail) {
                cut = true;
                break;
            }
            const uint32_t starts = ~(leads << 1) & ~carry;
            const unsigned listed = dense_block_indexes(v, next, leads, starts, list + n);
            n += listed;
            expected += listed + 2 * static_cast<unsigned>(__builtin_popcount(starts & high));
            i += 32;
            ++blocks;
            carry = leads >> 31;  // a lead in the last place takes the next block's first byte
        }
        // The listed characters' entries, stored as they stand, four bytes each of which
        // their count are kept. A unit the stage does not convert has an entry of no bytes
        // with a mark no character's entry has (fused_dense_none), looked for in the OR of
        // all the entries once the list is done.
        const size_t listed_at = o;
        uint32_t none = 0;  // has fused_dense_none when a unit was not converted
        unsigned k = 0;
        if (!utf8) {
            // UTF-16: every entry two bytes, eight characters' entries in one vector, their
            // low halves stored together.
            const __m256i low_halves = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,
                                                        0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
            __m256i any = _mm256_setzero_si256();
            for (; n - k >= 8; k += 8) {
                const uint16_t *q = list + k;
                const __m256i e = _mm256_setr_epi32(
                    static_cast<int>(te[q[0]]), static_cast<int>(te[q[1]]), static_cast<int>(te[q[2]]),
                    static_cast<int>(te[q[3]]), static_cast<int>(te[q[4]]), static_cast<int>(te[q[5]]),
                    static_cast<int>(te[q[6]]), static_cast<int>(te[q[7]]));
                any = _mm256_or_si256(any, e);
                const __m256i packed = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(e, low_halves), 0x08);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm256_castsi256_si128(packed));
                o += 16;
            }
            none = _mm256_testz_si256(any, _mm256_set1_epi32(static_cast<int>(fused_dense_none)))
                       ? 0
                       : fused_dense_none;
        }
        // Four at a time to the list's end: the padding's entries are 0, of no bytes. The
        // entries are not looked at for the mark here: when the bytes written are as many as
        // expected (UTF-8: three for each character from a byte 0x80-0xFF, which real text
        // nearly always gives; UTF-16: two each), every listed unit was converted, since a
        // unit not converted writes fewer; otherwise the entries are read again for it.
        memcpy(list + n, pad, sizeof pad);
        const unsigned rest = k;
        const size_t rest_at = o;
        for (const uint16_t *q = list + k, *end = list + n; q < end; q += 4) {
            const uint32_t e0 = te[q[0]], e1 = te[q[1]];
            const uint32_t e2 = te[q[2]], e3 = te[q[3]];
            memcpy(out + o, &e0, 4);
            o += e0 >> 24;
            memcpy(out + o, &e1, 4);
            o += e1 >> 24;
            memcpy(out + o, &e2, 4);
            o += e2 >> 24;
            memcpy(out + o, &e3, 4);
            o += e3 >> 24;
        }
        if (o - rest_at != (utf8 ? expected : 2 * size_t{n - rest}))
            for (unsigned j = rest; j < n; ++j)
                none |= te[list[j]];
        if (none & fused_dense_none) {
            // The characters before the first unit not converted stand; from that one, a
            // character at a time, its bytes beginning where those of the ones before end.
            o = listed_at;
            size_t at = first;
            for (k = 0; (te[list[k]] & fused_dense_none) == 0; ++k) {
                o += te[list[k]] >> 24;
                at += list[k] < 0x100 ? 1 : 2;
            }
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
                uint32_t stop = static_cast<uint32_t>(_mm256_movemask_epi8(v));
                if (nul_stops)
                    stop |= static_cast<uint32_t>(
                        _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
                if (stop != 0)
                    break;
                if (utf8) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), v);
                    o += 32;
                } else {
                    __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
                    __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
                    if (big_endian) {
                        lo = _mm256_shuffle_epi8(lo, swap16);
                        hi = _mm256_shuffle_epi8(hi, swap16);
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
        if (!cut)
            continue;  // the list is full, or the input or the room too short for a block
        // The block whose lead byte is cut, a character at a time, from its first character.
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
