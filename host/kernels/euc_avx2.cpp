// AVX2 kernels of the EUC-JP framing: 32 bytes at a time while they are ASCII and code set 1,
// any other block through the scalar form character by character; the unframing 8 units at a
// time while they are all ASCII or all code set 1. The packing stores write whole vectors, so
// units after those written, within the room, may be overwritten; the room is checked for the
// whole vector first. This file is compiled for AVX2 and called only when the processor has
// it; it uses no inline function shared with the rest of the program.
#include <immintrin.h>

#include "euc_kernels.h"

namespace icvhost {

namespace {

constexpr size_t prefetch_distance = 2048;

#include "pack_table.inc"

#include "in_range_avx2.inc"
#include "lead_bytes.inc"

// Eight 16-bit lanes as units: a lane with bit 15 set holds a code set 1 character's fields.
void store8(uint32_t *out, __m128i w) {
    // Zero extension leaves every lane between 0 and 0xFFFF, so the signed compare below picks out
    // exactly the lanes with bit 15 set.
    __m256i u = _mm256_cvtepu16_epi32(w);
    const __m256i pair = _mm256_cmpgt_epi32(u, _mm256_set1_epi32(0x7FFF));
    // One XOR both clears the marker bit 15 and sets the set's high bits, as neither is in the
    // wrong state beforehand. For the bytes A4 A2 the lane is 0x9222, and 0x9222 ^ 0x30008000
    // gives the unit 0x30001222. Byte lanes are XORed with zero and stay as they are.
    u = _mm256_xor_si256(u, _mm256_and_si256(pair, _mm256_set1_epi32(static_cast<int>(euc::set1 | 0x8000))));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), u);
}

// The units of the characters starting at the positions of `starts` among p[0..15], in order:
// the byte, or for a lead byte (a position of `leads`) its code set 1 unit. Returns the count.
unsigned store_units16(const unsigned char *p, unsigned starts, unsigned leads, uint32_t *out) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    // The same 16 positions moved on by one, so lane k of b is the byte after lane k of a. This
    // reads p[16], so the caller must have 17 readable bytes from p.
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1)));
    const __m256i low7 = _mm256_set1_epi16(0x7F);
    const __m256i pair = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(a, low7), 7), _mm256_and_si256(b, low7)),
        _mm256_set1_epi16(static_cast<short>(0x8000)));
    const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                          static_cast<short>(0x8000));
    // Every lane gets the whole lead mask and tests its own bit: lane k compares bit k. The result
    // is all ones or all zeros across the lane, which lets the bytewise blend below move whole
    // 16-bit lanes.
    const __m256i lead = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<short>(leads)), bit), bit);
    const __m256i lane = _mm256_blendv_epi8(a, pair, lead);
    // The byte shuffle cannot move data between the two 128-bit halves, so each half has its own
    // 8-bit mask and its own row of the table.
    const unsigned s0 = starts & 0xFF, s1 = starts >> 8 & 0xFF;
    const __m256i order = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pack_table.shuffle[s0])),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(pack_table.shuffle[s1])));
    const __m256i packed = _mm256_shuffle_epi8(lane, order);
    const unsigned n0 = static_cast<unsigned>(__builtin_popcount(s0));
    store8(out, _mm256_castsi256_si128(packed));
    // Must come after the first store: it starts right behind the n0 units that count and
    // overwrites the surplus lanes of the first vector. At most 16 units from `out` are touched,
    // since n0 is at most 8.
    store8(out + n0, _mm256_extracti128_si256(packed, 1));
    return n0 + static_cast<unsigned>(__builtin_popcount(s1));
}

// Each round takes one of four paths: scalar for a block with another kind of byte, widening for
// pure ASCII, 16 pairs for pure code set 1, and a general mixed path. Whatever is left when the
// loop ends goes through the scalar form, which also decides where a faulty input stops. The
// result counts bytes read and units written.
FrameResult frame_blocks(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    size_t i = 0, o = 0;
    uint32_t carry = 0;  // the block's first byte is the trail of the last block's lead
    // 33 bytes are the block and the one after it, which a lead in the last place needs and which
    // the loads at i + 1 and i + carry reach. 32 units is the most a block can yield, one per
    // ASCII byte. With a carry pending, at least one byte is left, so skipping it stays within
    // len.
    while (len - i >= 33 && room - o >= 32) {
        if (len - i >= prefetch_distance + 64)
            _mm_prefetch(reinterpret_cast<const char *>(in + i + prefetch_distance), _MM_HINT_T0);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const uint32_t ascii = ~static_cast<uint32_t>(_mm256_movemask_epi8(v));
        const uint32_t high = in_range(v, euc::high_first, euc::high_last);
        // True when some byte is neither ASCII nor A1-FE, that is 80-A0 or FF.
        if ((ascii | high) != ~uint32_t{0}) {
            const size_t block_end = i + 32;
            // The trail already taken with the previous block is skipped, and the carry is dropped
            // because the scalar form consumes whole characters from here on.
            i += carry;
            carry = 0;
            while (i < block_end) {
                // The length is cut at the block's end, so the scalar form may stop early just
                // because a character crosses that end. The room cannot run out here: the block
                // has at most 32 characters and 32 units were checked.
                FrameResult r = frame_euc_scalar(in + i, block_end - i, out + o, room - o);
                i += r.read;
                o += r.written;
                if (i >= block_end)
                    break;
                // Retries the stopping point with the whole input in view and room for one unit. A
                // character crossing the block's end is now read, leaving i past block_end;
                // reading nothing means no complete character begins here, and framing ends in
                // front of it.
                r = frame_euc_scalar(in + i, len - i, out + o, 1);
                if (r.read == 0)
                    return {i, o};
                i += r.read;
                o += r.written;
            }
            continue;
        }
        // No carry can be pending here: a carry is set only after the following byte was checked
        // to be A1-FE, and that byte would be set in `high`.
        if (high == 0) {
            for (int k = 0; k < 4; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 8 * k),
                                    _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + i + 8 * k))));
            i += 32;
            o += 32;
            continue;
        }
        // Starting at i + carry puts a lead in each even place. With a carry of 1 the last pair
        // ends on the next block's first byte, so that byte is again a trail already taken and the
        // carry stays valid unchanged.
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + carry));
        if (in_range(pairs, euc::high_first, euc::high_last) == ~uint32_t{0}) {
            const __m256i swap16 = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2,
                                                    5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
            const __m256i code = _mm256_shuffle_epi8(pairs, swap16);
            // With the lead in the upper byte, a shift by one brings its low seven bits to bits
            // 7-13. For A4 A2: 0xA4A2 >> 1 & 0x3F80 is 0x1200, and the trail adds 0x22, giving
            // 0x1222.
            const __m256i fields =
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(code, 1), _mm256_set1_epi16(0x3F80)),
                                _mm256_and_si256(code, _mm256_set1_epi16(0x7F)));
            const __m256i lane = _mm256_or_si256(fields, _mm256_set1_epi16(static_cast<short>(0x8000)));
            store8(out + o, _mm256_castsi256_si128(lane));
            store8(out + o + 8, _mm256_extracti128_si256(lane, 1));
            i += 32;
            o += 16;
            continue;
        }
        // The taken trail is removed first, otherwise the run of high bytes would seem to start
        // one byte early and leads and trails would swap roles.
        const uint32_t l = high & ~carry;
        const uint32_t leads = lead_bytes(l);
        const uint32_t next_high =
            in_range(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 1)), euc::high_first, euc::high_last);
        // Bit k of next_high describes byte k + 1, so this finds a lead whose second byte is not
        // A1-FE. Nothing of the block has been stored yet, and the scalar call after the loop
        // frames the characters in front of the fault.
        if (leads & ~next_high)
            break;
        // A character starts at each byte that is not a trail. For 41 A4 A2 42 the leads are 0010
        // in binary, shifted 0100, so the starts are 1011: positions 0, 1 and 3. A lead in bit 31
        // drops out of the shift and becomes the carry instead.
        const uint32_t starts = ~(leads << 1) & ~carry;
        o += store_units16(in + i, starts & 0xFFFF, leads & 0xFFFF, out + o);
        o += store_units16(in + i + 16, starts >> 16, leads >> 16, out + o);
        i += 32;
        carry = leads >> 31;
    }
    // On leaving the loop, a trail already taken must not be offered to the scalar form, which
    // would see it as a lead.
    i += carry;
    const FrameResult rest = frame_euc_scalar(in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

// True for each lane of u with lo <= u <= hi, unsigned, as all ones.
__m256i within(__m256i u, uint32_t lo, uint32_t hi) {
    // Values below lo wrap round to large ones, so a single unsigned test against the span covers
    // both bounds. AVX2 has no unsigned compare for 32-bit lanes; min(d, span) == d stands in for
    // d <= span.
    const __m256i d = _mm256_sub_epi32(u, _mm256_set1_epi32(static_cast<int>(lo)));
    const __m256i span = _mm256_set1_epi32(static_cast<int>(hi - lo));
    return _mm256_cmpeq_epi32(_mm256_min_epu32(d, span), d);
}

// `len` and `room` are in bytes, 4 per unit read. A step of 8 units is written whole when it is
// all ASCII (8 bytes) or all code set 1 (16 bytes); a mixed step goes to the scalar form, and the
// loop carries on behind it.
EncodeResult unframe_blocks(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    const __m256i low7 = _mm256_set1_epi32(0x7F);
    while (len - i >= 32 && room - o >= 16) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (_mm256_movemask_epi8(within(u, 0, 0x7F)) == -1) {
            // The packs work within each 128-bit half, so the eight bytes end up as four at the
            // bottom of each half; 32-bit elements 0 and 4 are then joined. Saturation changes
            // nothing, as the values are at most 0x7F.
            const __m256i words = _mm256_packus_epi32(u, u);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const uint32_t lo = static_cast<uint32_t>(_mm256_cvtsi256_si32(bytes));
            const uint32_t hi = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + o), _mm_cvtsi64_si128(static_cast<long long>(uint64_t{hi} << 32 | lo)));
            i += 32;
            o += 8;
            continue;
        }
        const __m256i t = _mm256_sub_epi32(u, _mm256_set1_epi32(static_cast<int>(euc::set1)));
        const __m256i row = _mm256_and_si256(_mm256_srli_epi32(t, 7), low7);
        const __m256i cell = _mm256_and_si256(t, low7);
        // Units of other sets wrap or land outside 0-0x3FFF after the subtraction. Row and cell
        // are tested as well, because seven bits can also hold 0x00-0x20 and 0x7F, which would
        // give bytes outside A1-FE.
        const __m256i set1 = _mm256_and_si256(within(t, 0, 0x3FFF),
                                              _mm256_and_si256(within(row, 0x21, 0x7E), within(cell, 0x21, 0x7E)));
        if (_mm256_movemask_epi8(set1) == -1) {
            const __m256i high = _mm256_set1_epi32(0x80);
            // The lead goes in the low byte so that it comes first in memory. The unit 0x30001222
            // has row 0x24 and cell 0x22, giving 0xA2A4, stored as A4 A2.
            const __m256i pair = _mm256_or_si256(_mm256_or_si256(row, high), _mm256_slli_epi32(_mm256_or_si256(cell, high), 8));
            // Packing leaves the wanted words in quarters 0 and 2; the selector 0x08 brings them
            // together in the low 128 bits.
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(pair, pair), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm256_castsi256_si128(words));
            i += 32;
            o += 16;
            continue;
        }
        const EncodeResult r = unframe_euc_scalar(in + i, 32, out + o, room - o);
        i += r.read;
        o += r.written;
        // A short read means the scalar form stopped, at a unit it does not convert or for want of
        // room: eight characters of code set 3 need 24 bytes, while only 16 were checked.
        if (r.read < 32)
            return {i, o};
    }
    const EncodeResult rest = unframe_euc_scalar(in + i, len - i, out + o, room - o);
    return {i + rest.read, o + rest.written};
}

// 8 units a step, as the AVX-512 form takes 16.
size_t map_blocks(const uint32_t *table, const unsigned char *in, size_t units, unsigned char *out,
                  size_t room) {
    size_t i = 0;
    const size_t n = units < room ? units : room;
    // Indexed by bits 28-31 of a unit, not by the code set's number: 1 selects code set 2, 2 code
    // set 3 and 3 code set 1. The four zeros only fill the vector.
    const __m256i bases = _mm256_setr_epi32(static_cast<int>(euc::set_base[0]), static_cast<int>(euc::set_base[1]),
                                            static_cast<int>(euc::set_base[2]), static_cast<int>(euc::set_base[3]), 0,
                                            0, 0, 0);
    const __m256i none = _mm256_set1_epi32(static_cast<int>(euc::no_value));
    while (n - i >= 8) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 4 * i));
        const __m256i set = _mm256_srli_epi32(u, 28);
        const __m256i fields = _mm256_and_si256(u, _mm256_set1_epi32(static_cast<int>(euc::fields_mask)));
        const __m256i other = _mm256_and_si256(u, _mm256_set1_epi32(static_cast<int>(euc::other_bits)));
        const __m256i set0 = _mm256_cmpeq_epi32(set, _mm256_setzero_si256());
        const __m256i set2 = _mm256_cmpeq_epi32(set, _mm256_set1_epi32(1));
        // Values from 0x100 in code set 0 and fields from 0x80 in code set 2 have no index.
        const __m256i wide0 = _mm256_and_si256(set0, _mm256_cmpgt_epi32(u, _mm256_set1_epi32(0xFF)));
        const __m256i wide2 = _mm256_and_si256(set2, _mm256_cmpgt_epi32(fields, _mm256_set1_epi32(0x7F)));
        const __m256i bad = _mm256_or_si256(_mm256_xor_si256(_mm256_cmpeq_epi32(other, _mm256_setzero_si256()),
                                                             _mm256_set1_epi32(-1)),
                                            _mm256_or_si256(wide0, wide2));
        // Tested before the gather, since such a unit would give a wrong index. The scalar form
        // then takes all the remaining units, not just this step, and finds the exact place to
        // stop.
        if (!_mm256_testz_si256(bad, bad))
            break;
        // For 0x30001222 the set is 3, its base 0x4000 and the fields 0x1222, so the index is
        // 0x5222.
        const __m256i index = _mm256_add_epi32(_mm256_permutevar8x32_epi32(bases, set), fields);
        // ASCII but NUL is its own value; only the other lanes are gathered.
        const __m256i ascii = _mm256_and_si256(_mm256_cmpgt_epi32(u, _mm256_setzero_si256()),
                                               _mm256_cmpgt_epi32(_mm256_set1_epi32(0x80), u));
        // Reverses the bytes in each lane, so 0x41 lies in memory as 00 00 00 41, the same form as
        // the table's values.
        const __m256i own = _mm256_shuffle_epi8(u, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                                                    2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
        const __m256i v = _mm256_movemask_epi8(ascii) == -1
                              ? own
                              : _mm256_mask_i32gather_epi32(own, reinterpret_cast<const int *>(table), index,
                                                            _mm256_xor_si256(ascii, _mm256_set1_epi32(-1)), 4);
        // One unmapped unit drops the whole step before anything is stored; the scalar form stores
        // the values in front of it.
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(v, none)) != 0)
            break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), v);
        i += 8;
    }
    return i + map_euc_units_scalar(table, in + 4 * i, units - i, out + 4 * i, room - i);
}

// 8 one-byte characters a step, widened to big-endian units.
size_t singles_blocks(const unsigned char *in, size_t len, bool roman, unsigned char *out, size_t room) {
    size_t i = 0;
    const size_t n = len < room ? len : room;
    while (n - i >= 8) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + i));
        __m128i stop = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x1B));
        if (roman)
            stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C)),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7E))));
        // Bytes from 0x80 have their top bit set, so OR-ing v in makes them stop the step along
        // with the matches.
        if ((_mm_movemask_epi8(_mm_or_si128(stop, v)) & 0xFF) != 0)
            break;
        const __m256i u = _mm256_cvtepu8_epi32(v);
        // The byte goes to the top of the lane, which is last in memory on a little-endian host,
        // and so forms a big-endian value.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), _mm256_slli_epi32(u, 24));
        i += 8;
    }
    return i + iso2022jp_singles_scalar(in + i, len - i, roman, out + 4 * i, room - i);
}

// 8 pairs a step: row and cell into the table's index, one gather.
size_t pairs_blocks(const uint32_t *table, const unsigned char *in, size_t len, unsigned char *out,
                    size_t room) {
    size_t i = 0, o = 0;
    const __m256i none = _mm256_set1_epi32(static_cast<int>(euc::no_value));
    while (len - i >= 16 && room - o >= 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(0x21));
        // Unsigned d <= 93 for every byte.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(93)), d)) != 0xFFFF)
            break;
        const __m256i w = _mm256_cvtepu16_epi32(d);
        // The row is the first byte and so the low one of each lane. The pair 24 22 becomes 03 01,
        // w is 0x0103, and the index is 3 * 94 + 1 = 283.
        const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0xFF)),
                                                                  _mm256_set1_epi32(94)),
                                               _mm256_srli_epi32(w, 8));
        const __m256i val = _mm256_i32gather_epi32(reinterpret_cast<const int *>(table), index, 4);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(val, none)) != 0)
            break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * o), val);
        i += 16;
        o += 8;
    }
    return i + iso2022jp_pairs_scalar(table, in + i, len - i, out + 4 * o, room - o);
}

}  // namespace

// `extern` gives the constant external linkage, which a const at namespace scope lacks by default.
// The order of the entries must follow the fields of EucKernelSet.
extern const EucKernelSet euc_avx2_kernels = {frame_blocks, unframe_blocks, map_blocks, singles_blocks,
                                              pairs_blocks};

}  // namespace icvhost
