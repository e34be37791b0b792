// The fused stage's AVX-512 kernels. Byte by byte, the AVX2 kernel's mixed blocks
// (fused_mixed_avx2.inc) serve here too: measured in process on this stage's texts they are
// ahead of a mixed block of 32 bytes that compresses the characters and reads their values
// with one gather (dictionary 1.3 times, HTML 1.15, CSV and manual pages 1.15), and ahead of
// the same blocks compiled for AVX-512. The framed form is the AVX-512 one
// (fused_units_avx512.inc). Compiled for AVX-512 and called only when the processor has it.
#include <immintrin.h>
#include <string.h>

#include "fused_kernels.h"

namespace icvhost {

namespace {

#include "fused_units_avx512.inc"

}  // namespace

FusedUnitsResult fused_units_avx512(const FusedTable &t, const uint32_t *units, size_t n,
                                    unsigned char *out, size_t room) {
    return units_blocks512(t, units, n, out, room);
}

FusedResult fused_sjis_avx512(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room) {
    return fused_sjis_avx2(t, in, len, out, room);
}

}  // namespace icvhost
