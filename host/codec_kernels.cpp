// The choice of kernel for the Shift_JIS framing and the UTF-32BE re-encoding: the widest
// instruction set the processor supports, asked once, on first use.
#include "codec_kernels.h"

namespace icvhost {

// Reports which kernels can run, settles on one for the whole process, and runs the Shift_JIS
// framing or UTF-32BE re-encoding for a kernel given by name. Only plain is reported as supported,
// so best_kernel() yields plain, and both _with functions end in the plain routines whichever
// kernel they are handed.
bool kernel_supported(Kernel kernel) {
    switch (kernel) {
    case Kernel::plain: return true;
    case Kernel::avx2: return false;
    case Kernel::avx512: return false;
    }
    return false;
}

Kernel best_kernel() {
    // Tried from widest to narrowest, so the first supported kernel wins. A function-local static
    // is initialised once even if threads race to the first call.
    static const Kernel best = kernel_supported(Kernel::avx512) ? Kernel::avx512
                               : kernel_supported(Kernel::avx2) ? Kernel::avx2
                                                                : Kernel::plain;
    return best;
}

const char *kernel_name(Kernel kernel) {
    switch (kernel) {
    case Kernel::plain: return "plain";
    case Kernel::avx2: return "avx2";
    case Kernel::avx512: return "avx512";
    }
    // Reached only by a value outside the enumerators; the caller still gets a printable string.
    return "?";
}

FrameResult frame_sjis_with(Kernel kernel, const unsigned char *in, size_t len, uint32_t *out,
                            size_t room) {
    switch (kernel) {
    case Kernel::plain:
    case Kernel::avx2:
    case Kernel::avx512: break;
    }
    return frame_sjis_plain(in, len, out, room);
}

EncodeResult encode_utf32be_with(Kernel kernel, UnicodeForm form, const unsigned char *in,
                                 size_t len, unsigned char *out, size_t room) {
    switch (kernel) {
    case Kernel::plain:
    case Kernel::avx2:
    case Kernel::avx512: break;
    }
    return encode_utf32be_plain(form, in, len, out, room);
}

}  // namespace icvhost
