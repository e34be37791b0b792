// The scalar rewriting of line ends and the choice of kernel for it.
#include "line_ends.h"

#include <stdint.h>
#include <string.h>

namespace icvhost {

// Rewrites line ends in one pass over fixed-width units, once for output of any unit width and
// once for UTF-32BE input that is also turned into UTF-32LE. Both scalar loops decide what a CR or
// LF becomes from its neighbours in the input, never from what was written, so no state passes
// between units and a loop can begin at any unit boundary `from`. The `_with` functions run the
// kernel they are given, and the plain ones choose it first.
size_t rewrite_line_ends_scalar(LineEndForm end, size_t width, size_t low, const char *in,
                                size_t n, size_t from, char *out) {
    const auto is = [&](size_t at, char c) {
        for (size_t k = 0; k < width; ++k)
            if (in[at + k] != (k == low ? c : 0))
                return false;
        return true;
    };
    // Counts from `out` itself, whatever `from` is: a caller that starts partway passes `out`
    // already advanced and adds the result to its own count.
    size_t o = 0;
    const auto put = [&](char c) {
        memset(out + o, 0, width);
        out[o + low] = c;
        o += width;
    };
    size_t i = from;
    for (; i + width <= n; i += width) {
        const bool cr = is(i, '\r'), lf = !cr && is(i, '\n');
        if (cr || lf) {
            // The bounds keep both looks inside the chunk. The look back may go before `from`, so
            // a CR just ahead of the starting point still pairs with an LF at it.
            const bool prev_cr = i >= width && is(i - width, '\r');
            const bool next_lf = i + 2 * width <= n && is(i + width, '\n');
            switch (end) {
            case LineEndForm::crlf:
                // Both halves of an existing CR LF fail this test and are copied below. A lone one
                // doubles, hence the room of 2 * n: at width 1, "a\nb\r\n" goes from 5 bytes to 6.
                if ((lf && !prev_cr) || (cr && !next_lf)) {
                    put('\r');
                    put('\n');
                    continue;
                }
                break;
            case LineEndForm::cr:
                if (lf) {
                    // The LF of a pair writes nothing, because its CR was already copied as the
                    // line end.
                    if (!prev_cr)
                        put('\r');
                    continue;
                }
                break;
            case LineEndForm::lf:
                if (cr) {
                    // Here the CR of a pair is the half dropped, and the LF after it is copied on
                    // the next step.
                    if (!next_lf)
                        put('\n');
                    continue;
                }
                break;
            }
        }
        memcpy(out + o, in + i, width);
        o += width;
    }
    if (i < n)
        memcpy(out + o, in + i, n - i);  // a part of a unit is no line end
    return o + (n - i);
}

size_t utf32le_line_ends_scalar(LineEndForm end, const char *in, size_t n, size_t from,
                                char *out, bool &scalar_values) {
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    const auto at = [&](size_t i) {
        return uint32_t{p[i]} << 24 | uint32_t{p[i + 1]} << 16 | uint32_t{p[i + 2]} << 8 | p[i + 3];
    };
    size_t o = 0;
    const auto put = [&](uint32_t u) {
        for (size_t k = 0; k < 4; ++k)
            out[o + k] = static_cast<char>(u >> 8 * k);
        o += 4;
    };
    size_t i = from;
    for (; i + 4 <= n; i += 4) {
        const uint32_t u = at(i);
        // The mask clears the low 11 bits, so D800 to DFFF all give D800, while E000 stays E000.
        // The loop carries on after a bad unit and only clears the flag.
        if (u > 0x10FFFF || (u & 0xFFFFF800) == 0xD800)
            scalar_values = false;
        const bool cr = u == '\r', lf = u == '\n';
        if (cr || lf) {
            const bool prev_cr = i >= 4 && at(i - 4) == '\r';
            const bool next_lf = i + 8 <= n && at(i + 4) == '\n';
            switch (end) {
            case LineEndForm::crlf:
                if ((lf && !prev_cr) || (cr && !next_lf)) {
                    put('\r');
                    put('\n');
                    continue;
                }
                break;
            case LineEndForm::cr:
                if (lf) {
                    if (!prev_cr)
                        put('\r');
                    continue;
                }
                break;
            case LineEndForm::lf:
                if (cr) {
                    if (!next_lf)
                        put('\n');
                    continue;
                }
                break;
            }
        }
        put(u);
    }
    if (i < n)
        scalar_values = false;  // a unit cut short
    // Unlike the form above, a partial last unit is neither copied nor counted.
    return o;
}

size_t utf32le_line_ends_with(Kernel kernel, LineEndForm end, const char *in, size_t n,
                              char *out, bool &scalar_values) {
    // Set here because the scalar form only ever clears it; a direct caller of that form must set
    // it first.
    scalar_values = true;
    switch (kernel) {
#if defined(ICV_CODECS_X86)
    case Kernel::avx512: return utf32le_line_ends_avx512(end, in, n, out, scalar_values);
    case Kernel::avx2: return utf32le_line_ends_avx2(end, in, n, out, scalar_values);
#else
    case Kernel::avx512:
    case Kernel::avx2:
#endif
    case Kernel::scalar: break;
    }
    return utf32le_line_ends_scalar(end, in, n, 0, out, scalar_values);
}

size_t utf32le_line_ends(LineEndForm end, const char *in, size_t n, char *out,
                         bool &scalar_values) {
    Kernel k = best_kernel();
#if defined(ICV_LINE_END_KERNEL)
    // Relies on the enumerators of Kernel running from narrowest to widest: a cap of 1 turns
    // avx512 into avx2 and leaves scalar alone.
    if (static_cast<int>(k) > ICV_LINE_END_KERNEL)
        k = static_cast<Kernel>(ICV_LINE_END_KERNEL);
#endif
    return utf32le_line_ends_with(k, end, in, n, out, scalar_values);
}

size_t rewrite_line_ends_with(Kernel kernel, LineEndForm end, size_t width, size_t low,
                              const char *in, size_t n, char *out) {
    switch (kernel) {
#if defined(ICV_CODECS_X86)
    case Kernel::avx512: return rewrite_line_ends_avx512(end, width, low, in, n, out);
    case Kernel::avx2: return rewrite_line_ends_avx2(end, width, low, in, n, out);
#else
    case Kernel::avx512:
    case Kernel::avx2:
#endif
    case Kernel::scalar: break;
    }
    // Starting at 0 means the first unit has no predecessor, so an LF there counts as lone.
    return rewrite_line_ends_scalar(end, width, low, in, n, 0, out);
}

// ICV_LINE_END_KERNEL (a build definition: 0 scalar, 1 AVX2) caps the kernel, so that the
// narrower forms can be timed on a machine that has the wider one.
size_t rewrite_line_ends(LineEndForm end, size_t width, size_t low, const char *in, size_t n,
                         char *out) {
    Kernel k = best_kernel();
#if defined(ICV_LINE_END_KERNEL)
    if (static_cast<int>(k) > ICV_LINE_END_KERNEL)
        k = static_cast<Kernel>(ICV_LINE_END_KERNEL);
#endif
    return rewrite_line_ends_with(k, end, width, low, in, n, out);
}

}  // namespace icvhost
