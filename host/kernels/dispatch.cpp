// The choice of kernel for the Shift_JIS framing and the UTF-32BE re-encoding: the widest
// instruction set the processor supports, asked once, on first use. The AVX-512 kernels need
// the byte and word instructions (BW), the 256-bit forms (VL), the multishift (VBMI) and the
// byte and word compression (VBMI2).
//
// The processor's features are read from the C library's record of them where it keeps one
// (glibc 2.33 and later), which it filled in before the program started, and otherwise with
// three CPUID instructions; the compiler's own feature test would run a dozen or more at
// start-up, and CPUID traps to the hypervisor in a virtual machine, at about 10 us each,
// which is a tenth of a small file's conversion. The raw CPUID bits are read, as the
// compiler's test reads them, so that tunables narrowing the C library's own string
// functions leave this choice alone; the operating system's support for the registers is
// checked in XCR0 as that test checks it.
#include "kernels.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#if defined(ICV_CODECS_X86)
#if __has_include(<sys/platform/x86.h>)
// The header is written for C; its _Bool is bool here (clang takes no _Bool in C++).
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define ICV_LIBC_CPU_FEATURES 1
#else
#include <cpuid.h>
#endif
#endif

#include "fused_kernels.h"

namespace icvhost {

#if defined(ICV_CODECS_X86)
namespace {

// The register states the operating system saves (XCR0): SSE and the upper halves of the
// YMM registers for AVX2; those, the opmask registers and the whole ZMM set for AVX-512.
constexpr uint64_t ymm_state = 0x6, zmm_state = 0xE6;

uint64_t saved_state() {
    uint32_t low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return uint64_t{high} << 32 | low;
}

struct Features {
    bool avx2 = false, avx512 = false;
};

Features read_features() {
    Features f;
#if defined(ICV_LIBC_CPU_FEATURES)
    if (!CPU_FEATURE_PRESENT(OSXSAVE))
        return f;
    const uint64_t state = saved_state();
    f.avx2 = (state & ymm_state) == ymm_state && CPU_FEATURE_PRESENT(AVX2) &&
             CPU_FEATURE_PRESENT(BMI1) && CPU_FEATURE_PRESENT(BMI2);
    f.avx512 = (state & zmm_state) == zmm_state && CPU_FEATURE_PRESENT(AVX512F) &&
               CPU_FEATURE_PRESENT(AVX512BW) && CPU_FEATURE_PRESENT(AVX512VL) &&
               CPU_FEATURE_PRESENT(AVX512_VBMI) && CPU_FEATURE_PRESENT(AVX512_VBMI2) &&
               CPU_FEATURE_PRESENT(POPCNT);
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7)
        return f;
    __cpuid(1, a, b, c, d);
    if (!(c & bit_OSXSAVE))
        return f;
    const bool popcnt = c & bit_POPCNT;
    const uint64_t state = saved_state();
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = (state & ymm_state) == ymm_state && (b & bit_AVX2) && (b & bit_BMI) &&
             (b & bit_BMI2);
    f.avx512 = (state & zmm_state) == zmm_state && (b & bit_AVX512F) && (b & bit_AVX512BW) &&
               (b & bit_AVX512VL) && (c & bit_AVX512VBMI) && (c & bit_AVX512VBMI2) && popcnt;
#endif
    // The AVX-512 kernels run the AVX2 ones for some of their work (the fused Shift_JIS
    // stage's mixed and dense blocks), so they need what those need as well.
    f.avx512 = f.avx512 && f.avx2;
    return f;
}

}  // namespace
#endif

bool kernel_supported(Kernel kernel) {
    switch (kernel) {
    case Kernel::scalar: return true;
#if defined(ICV_CODECS_X86)
    case Kernel::avx2: return read_features().avx2;
    case Kernel::avx512: return read_features().avx512;
#else
    case Kernel::avx2:
    case Kernel::avx512: return false;
#endif
    }
    return false;
}

// Asked once and kept in an atomic rather than a function-local static, so that no
// initialisation guard (and no C++ run-time) is needed where the codecs are linked into a
// shared object such as the gconv bridge; two threads asking at once find the same answer.
Kernel best_kernel() {
    static std::atomic<int> chosen{-1};
    int k = chosen.load(std::memory_order_relaxed);
    if (k < 0) {
        k = static_cast<int>(kernel_supported(Kernel::avx512) ? Kernel::avx512
                             : kernel_supported(Kernel::avx2) ? Kernel::avx2
                                                              : Kernel::scalar);
        // ICV_HOST_KERNEL=scalar or avx2 asks for a narrower kernel than the processor's
        // best, to measure the machines that have only that one; a kernel the processor
        // lacks is not taken.
        if (const char *asked = getenv("ICV_HOST_KERNEL")) {
            for (Kernel n : {Kernel::scalar, Kernel::avx2, Kernel::avx512})
                if (strcmp(asked, kernel_name(n)) == 0 && kernel_supported(n))
                    k = static_cast<int>(n);
        }
        chosen.store(k, std::memory_order_relaxed);
    }
    return static_cast<Kernel>(k);
}

const char *kernel_name(Kernel kernel) {
    switch (kernel) {
    case Kernel::scalar: return "scalar";
    case Kernel::avx2: return "avx2";
    case Kernel::avx512: return "avx512";
    }
    return "?";
}

namespace {

// The kernels of an instruction set, or null for the scalar forms.
const KernelSet *kernel_set(Kernel kernel) {
    switch (kernel) {
#if defined(ICV_CODECS_X86)
    case Kernel::avx2: return &avx2_kernels;
    case Kernel::avx512: return &avx512_kernels;
#else
    case Kernel::avx2:
    case Kernel::avx512:
#endif
    case Kernel::scalar: break;
    }
    return nullptr;
}

}  // namespace

FrameResult frame_sjis_with(Kernel kernel, const unsigned char *in, size_t len, uint32_t *out,
                            size_t room) {
    const KernelSet *set = kernel_set(kernel);
    return set ? set->frame(in, len, out, room) : frame_sjis_scalar(in, len, out, room);
}

EncodeResult encode_utf32be_with(Kernel kernel, UnicodeForm form, const unsigned char *in,
                                 size_t len, unsigned char *out, size_t room) {
    const KernelSet *set = kernel_set(kernel);
    if (set == nullptr)
        return encode_utf32be_scalar(form, in, len, out, room);
    switch (form) {
    case UnicodeForm::utf8: return set->utf8(in, len, out, room);
    case UnicodeForm::utf16le:
    case UnicodeForm::utf16be: return set->utf16(form, in, len, out, room);
    case UnicodeForm::utf32le:
    case UnicodeForm::utf32be: return set->utf32(form, in, len, out, room);
    }
    return {0, 0};
}

}  // namespace icvhost

namespace icvhost {

DecodeResult decode_to_utf32be_with(Kernel kernel, UnicodeForm form, const unsigned char *in,
                                    size_t len, unsigned char *out, size_t room) {
    const KernelSet *set = kernel_set(kernel);
    return set ? set->decode(form, in, len, out, room)
               : decode_to_utf32be_scalar(form, in, len, out, room);
}

}  // namespace icvhost

// The fused Shift_JIS stage's kernels, chosen as the codecs' are.
namespace icvhost {

FusedResult fused_sjis_with(Kernel kernel, const FusedTable &t, const unsigned char *in,
                            size_t len, unsigned char *out, size_t room) {
    switch (kernel) {
#if defined(ICV_CODECS_X86)
    case Kernel::avx2: return fused_sjis_avx2(t, in, len, out, room);
    case Kernel::avx512: return fused_sjis_avx512(t, in, len, out, room);
#else
    case Kernel::avx2:
    case Kernel::avx512:
#endif
    case Kernel::scalar: break;
    }
    return fused_sjis_scalar(t, in, len, out, room);
}

FusedUnitsResult fused_units_with(Kernel kernel, const FusedTable &t, const uint32_t *units,
                                  size_t n, unsigned char *out, size_t room) {
    switch (kernel) {
#if defined(ICV_CODECS_X86)
    case Kernel::avx2: return fused_units_avx2(t, units, n, out, room);
    case Kernel::avx512: return fused_units_avx512(t, units, n, out, room);
#else
    case Kernel::avx2:
    case Kernel::avx512:
#endif
    case Kernel::scalar: break;
    }
    return fused_units_scalar(t, units, n, out, room);
}

}  // namespace icvhost
