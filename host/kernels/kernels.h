// The kernels behind the host's codecs, the Shift_JIS framing (sjis_framing.h), the
// UTF-32BE encoding (unicode_forms.h) and the decoding of the Unicode forms into UTF-32BE
// (unicode_decode.h): one interface, a scalar form (scalar.cpp) and one
// file per instruction set (avx2.cpp, avx512.cpp), and the dispatch (dispatch.cpp) that
// picks the widest the processor runs, once. A vector kernel takes whole blocks while it can
// and hands the rest to the scalar form, which stops where the contract says. Tests and
// fuzzers call each kernel by name, so that every one is checked on the machine at hand.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace icvhost {

struct FrameResult {
    size_t read;     // input bytes taken
    size_t written;  // units stored
};

enum class UnicodeForm { utf8, utf16le, utf16be, utf32le, utf32be };

struct EncodeResult {
    size_t read;     // input bytes taken (a multiple of 4)
    size_t written;  // output bytes stored
};

struct DecodeResult {
    size_t read;     // input bytes taken
    size_t written;  // output bytes stored (a multiple of 4)
};

enum class Kernel { scalar, avx2, avx512 };

// True when this processor can run `kernel` (and the build has it).
bool kernel_supported(Kernel kernel);
// The kernel the codecs use.
Kernel best_kernel();
const char *kernel_name(Kernel kernel);

// The contracts of frame_sjis and encode_utf32be, through the given kernel, which must be
// supported.
FrameResult frame_sjis_with(Kernel kernel, const unsigned char *in, size_t len, uint32_t *out,
                            size_t room);
EncodeResult encode_utf32be_with(Kernel kernel, UnicodeForm form, const unsigned char *in,
                                 size_t len, unsigned char *out, size_t room);
DecodeResult decode_to_utf32be_with(Kernel kernel, UnicodeForm form, const unsigned char *in,
                                    size_t len, unsigned char *out, size_t room);

// The scalar forms: a character at a time, the forms the vector kernels are checked against
// and finish with.
FrameResult frame_sjis_scalar(const unsigned char *in, size_t len, uint32_t *out, size_t room);
EncodeResult encode_utf32be_scalar(UnicodeForm form, const unsigned char *in, size_t len,
                                   unsigned char *out, size_t room);
DecodeResult decode_to_utf32be_scalar(UnicodeForm form, const unsigned char *in, size_t len,
                                      unsigned char *out, size_t room);
// The scalar decoding with a bound: it begins no character at or past in[limit], so that a
// vector kernel can hand it a stretch of mixed text and take over again after it.
DecodeResult decode_to_utf32be_scalar_until(UnicodeForm form, const unsigned char *in,
                                            size_t len, size_t limit, unsigned char *out,
                                            size_t room);

// One instruction set's kernels, each with the contract of frame_sjis or of encode_utf32be
// for the forms it serves.
struct KernelSet {
    FrameResult (*frame)(const unsigned char *in, size_t len, uint32_t *out, size_t room);
    EncodeResult (*utf8)(const unsigned char *in, size_t len, unsigned char *out, size_t room);
    EncodeResult (*utf16)(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                          size_t room);
    EncodeResult (*utf32)(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                          size_t room);
    DecodeResult (*decode)(UnicodeForm form, const unsigned char *in, size_t len,
                           unsigned char *out, size_t room);
};

#if defined(ICV_CODECS_X86)
extern const KernelSet avx2_kernels;    // avx2.cpp
extern const KernelSet avx512_kernels;  // avx512.cpp
#endif

}  // namespace icvhost
