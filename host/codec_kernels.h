// The kernels behind frame_sjis and encode_utf32be, by instruction set, and the choice among
// them. Internal to the host layer: the dispatching functions choose the best kernel the
// processor supports once; the tests call each kernel by name to check every one on this
// machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sjis_framing.h"
#include "unicode_forms.h"

namespace icvhost {

enum class Kernel { plain, avx2, avx512 };

// True when this processor can run `kernel` (and the build has it).
bool kernel_supported(Kernel kernel);
// The kernel the dispatching functions use.
Kernel best_kernel();
const char *kernel_name(Kernel kernel);

// The same contracts as frame_sjis and encode_utf32be, through the given kernel, which must
// be supported.
FrameResult frame_sjis_with(Kernel kernel, const unsigned char *in, size_t len, uint32_t *out,
                            size_t room);
EncodeResult encode_utf32be_with(Kernel kernel, UnicodeForm form, const unsigned char *in,
                                 size_t len, unsigned char *out, size_t room);

// One instruction set's kernels, each with the contract of frame_sjis or of encode_utf32be
// for the forms it serves.
struct KernelSet {
    FrameResult (*frame)(const unsigned char *in, size_t len, uint32_t *out, size_t room);
    EncodeResult (*utf8)(const unsigned char *in, size_t len, unsigned char *out, size_t room);
    EncodeResult (*utf16)(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                          size_t room);
    EncodeResult (*utf32)(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                          size_t room);
};

#if defined(ICV_CODECS_X86)
extern const KernelSet avx2_kernels;    // codecs_avx2.cpp
extern const KernelSet avx512_kernels;  // codecs_avx512.cpp
#endif

}  // namespace icvhost
