// The fused stage's portable kernels: the character-at-a-time form, which the others are
// tested against, the scalar kernel, which copies ASCII eight bytes at a time, and the scalar
// framed form, a unit at a time, which the AVX2 one finishes with.
#include <string.h>

#include "fused_kernels.h"

namespace icvhost {

namespace {

#include "fused_step.inc"

constexpr uint64_t high_bits = 0x8080808080808080ull;
constexpr uint64_t low_bits = 0x0101010101010101ull;

// Eight bytes at a time when they are ASCII (and none is NUL when stopping at NUL), as the
// UTF-8 or UTF-16 units of the same values; double-byte characters one at a time.
struct ScalarBlocks {
    static constexpr size_t ascii_in = 8;
    static constexpr size_t ascii_room = 16;
    static constexpr unsigned pair_run = ~0u;  // no pair blocks
    static constexpr size_t pair_count = 1;
    static constexpr size_t pair_room = 0;

    static size_t ascii(const FusedTable &t, const unsigned char *in, unsigned char *out) {
        uint64_t v;
        memcpy(&v, in, 8);
        uint64_t stop = v & high_bits;
        if (t.stop_at_nul)
            stop |= (v - low_bits) & ~v & high_bits;
        const size_t k = stop == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(stop)) / 8;
        switch (t.form) {
        case UnicodeForm::utf8: memcpy(out, &v, 8); break;
        case UnicodeForm::utf16be:
            for (size_t j = 0; j < 8; ++j) {
                out[2 * j] = 0;
                out[2 * j + 1] = in[j];
            }
            break;
        default:
            for (size_t j = 0; j < 8; ++j) {
                out[2 * j] = in[j];
                out[2 * j + 1] = 0;
            }
            break;
        }
        return k;
    }
    static bool pairs(const FusedTable &, const unsigned char *, unsigned char *, size_t &) {
        return false;
    }
};

}  // namespace

FusedResult fused_sjis_one_at_a_time(const FusedTable &t, const unsigned char *in, size_t len,
                                     unsigned char *out, size_t room) {
    size_t i = 0, o = 0, c = 0;
    while (i < len) {
        const unsigned b = in[i];
        uint32_t e = t.single[b];
        size_t n = 1;
        if (e == 0) {
            if (!fused_lead(b) || i + 1 == len)
                break;
            const uint32_t v = t.pairs[fused_pair_index(b, in[i + 1])];
            if (v == 0)
                break;
            e = fused_encode(t.form, v);
            n = 2;
        }
        const size_t l = e >> 24;
        if (room - o < l)
            break;
        for (size_t k = 0; k < l; ++k)
            out[o + k] = static_cast<unsigned char>(e >> (8 * k));
        o += l;
        i += n;
        ++c;
    }
    return {i, o, c};
}

FusedUnitsResult fused_units_scalar(const FusedTable &t, const uint32_t *units, size_t n,
                                    unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    for (; i < n; ++i) {
        const uint32_t u = units[i];
        const uint32_t v = t.units[u < fused_unit_entries ? u : fused_unit_entries];
        if (v == 0 && (u != 0 || t.stop_at_nul))
            break;
        const uint32_t e = fused_encode(t.form, v);
        const size_t l = e >> 24;
        if (room - o < l)
            break;
        for (size_t k = 0; k < l; ++k)
            out[o + k] = static_cast<unsigned char>(e >> (8 * k));
        o += l;
    }
    return {i, o};
}

FusedResult fused_sjis_scalar(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room) {
    return fused_run<ScalarBlocks>(t, in, len, out, room);
}

}  // namespace icvhost
