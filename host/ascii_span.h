// The length of the ASCII at the start of some bytes: the stream hands a long stretch of it to
// UTF-8 output as it lies in the input, since each such byte is its own character there and
// writes itself. SSE2 (every x86-64 processor) takes 64 bytes a step, as fast as the bytes
// come from memory; elsewhere, eight bytes a step.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace icvhost {

// How far ahead of the scan its input is asked for.
constexpr size_t ascii_prefetch = 4096;

// The number of bytes at `p`, of the `n` there, before the first byte 0x80-0xFF, or before
// the first NUL as well when `nul_ends` (a NUL that ends the conversion is no plain ASCII).
inline size_t ascii_span(const unsigned char *p, size_t n, bool nul_ends) {
    size_t i = 0;
#if defined(__SSE2__)
    // A lane is 0x80-0xFF where its sign bit is set. Under `nul_ends` a NUL is marked the
    // same way: b - 1, wrapping, has the sign bit for b = 0 and for 0x81-0xFF, and b itself
    // for 0x80-0xFF, so b | (b - 1) has it exactly for a NUL or a byte 0x80-0xFF.
    const __m128i one = _mm_set1_epi8(nul_ends ? 1 : 0);
    const auto marks = [&](size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
        return _mm_or_si128(v, _mm_sub_epi8(v, one));
    };
    for (; i + 64 <= n; i += 64) {
        // The bytes a page ahead are asked for: a mapped file's pages come from memory, and
        // the hardware's own prefetch stops at the end of each page. A prefetch never faults
        // and reads nothing for the program, past the end of the bytes too.
        __builtin_prefetch(p + i + ascii_prefetch);
        const __m128i any = _mm_or_si128(_mm_or_si128(marks(i), marks(i + 16)),
                                         _mm_or_si128(marks(i + 32), marks(i + 48)));
        if (_mm_movemask_epi8(any) != 0)
            break;
    }
    for (; i + 16 <= n; i += 16) {
        const int m = _mm_movemask_epi8(marks(i));
        if (m != 0)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#else
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        uint64_t m = v & 0x8080808080808080ull;
        if (nul_ends)
            m |= (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
        if (m != 0)
            break;
    }
#endif
    for (; i < n; ++i)
        if (p[i] >= 0x80 || (nul_ends && p[i] == 0))
            return i;
    return n;
}

}  // namespace icvhost
