// The choice of kernel for the Shift_JIS framing and the UTF-32BE re-encoding: the widest
// instruction set the processor supports, asked once, on first use. The AVX-512 kernels need
// the byte and word instructions (BW), the 256-bit forms (VL), the multishift (VBMI) and the
// byte and word compression (VBMI2).
#include "kernels.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace icvhost {

bool kernel_supported(Kernel kernel) {
    switch (kernel) {
    case Kernel::scalar: return true;
#if defined(ICV_CODECS_X86)
    case Kernel::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    case Kernel::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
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
