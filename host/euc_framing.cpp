// The EUC-JP framing, through the kernel the dispatch chose, and the choice by name.
#include "euc_framing.h"

namespace icvhost {

namespace {

// Routes the EUC-JP and ISO-2022-JP operations to one instruction set's routines. Each _with
// function looks up the kernel's table here and calls the matching entry, or the scalar function
// when there is no table. The functions without a kernel argument pass best_kernel() to their
// _with counterpart.
const EucKernelSet *euc_kernel_set(Kernel kernel) {
    switch (kernel) {
#if defined(ICV_CODECS_X86)
    case Kernel::avx2: return &euc_avx2_kernels;
    case Kernel::avx512: return &euc_avx512_kernels;
#else
    // Without ICV_CODECS_X86 the AVX tables are not referenced, so these kernels fall through to
    // the scalar break and still convert.
    case Kernel::avx2:
    case Kernel::avx512:
#endif
    case Kernel::scalar: break;
    }
    // Null stands for the scalar routines; a new caller must test for it before using the table.
    return nullptr;
}

}  // namespace

FrameResult frame_euc_with(Kernel kernel, const unsigned char *in, size_t len, uint32_t *out,
                           size_t room) {
    const EucKernelSet *set = euc_kernel_set(kernel);
    // Nothing here asks kernel_supported(), so the caller must name a kernel the processor can
    // run.
    return set ? set->frame(in, len, out, room) : frame_euc_scalar(in, len, out, room);
}

EncodeResult unframe_euc_with(Kernel kernel, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room) {
    const EucKernelSet *set = euc_kernel_set(kernel);
    return set ? set->unframe(in, len, out, room) : unframe_euc_scalar(in, len, out, room);
}

// `units` counts 4-byte units, while unframe_euc takes its input length in bytes: eight units are
// 8 here and 32 there.
size_t map_euc_units_with(Kernel kernel, const uint32_t *table, const unsigned char *in,
                          size_t units, unsigned char *out, size_t room) {
    const EucKernelSet *set = euc_kernel_set(kernel);
    return set ? set->map(table, in, units, out, room)
               : map_euc_units_scalar(table, in, units, out, room);
}

size_t map_euc_units(const uint32_t *table, const unsigned char *in, size_t units,
                     unsigned char *out, size_t room) {
    return map_euc_units_with(best_kernel(), table, in, units, out, room);
}

// The two ISO-2022-JP operations have no variant here that picks the kernel, so their callers pass
// one.
size_t iso2022jp_singles_with(Kernel kernel, const unsigned char *in, size_t len, bool roman,
                              unsigned char *out, size_t room) {
    const EucKernelSet *set = euc_kernel_set(kernel);
    return set ? set->singles(in, len, roman, out, room)
               : iso2022jp_singles_scalar(in, len, roman, out, room);
}

size_t iso2022jp_pairs_with(Kernel kernel, const uint32_t *table, const unsigned char *in,
                            size_t len, unsigned char *out, size_t room) {
    const EucKernelSet *set = euc_kernel_set(kernel);
    return set ? set->pairs(table, in, len, out, room)
               : iso2022jp_pairs_scalar(table, in, len, out, room);
}

FrameResult frame_euc(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    return frame_euc_with(best_kernel(), in, len, out, room);
}

EncodeResult unframe_euc(const unsigned char *in, size_t len, unsigned char *out, size_t room) {
    return unframe_euc_with(best_kernel(), in, len, out, room);
}

}  // namespace icvhost
