// The fused Shift_JIS stage: Shift_JIS bytes straight to UTF-8 or UTF-16, with no wide-unit
// or UTF-32 buffer between them, for the plain case of the stream. Its table is asked of the
// loaded module when the stage is built: every single byte and every double-byte code is
// framed as the framing step frames it, converted once by the module's _icv_iconv, and
// re-encoded by the plain re-encoding, so that the module stays the authority on every value
// and the stage writes exactly what the three steps would. A code the table cannot answer
// (no character, no identical counterpart, a value the forms cannot carry as it stands, or
// longer than the fixed packings) ends a fused run before it; the caller converts that one
// character the ordinary way and resumes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "icv_host.h"
#include "unicode_forms.h"

namespace icvhost {

struct FusedResult {
    size_t read;     // input bytes taken, whole characters only
    size_t written;  // output bytes stored
    size_t chars;    // characters converted
};

// The table of one output form. Each entry is the character's output bytes in the order they
// are written (at most 3), packed from the low byte up, with their count in the top byte; an
// entry of 0 is a character the fused stage does not convert.
struct FusedTable {
    UnicodeForm form = UnicodeForm::utf8;
    bool stop_at_nul = false;         // NUL's entry is 0
    uint32_t single[256] = {};        // by byte: the single-byte characters
    // By lead << 8 | trail: the double-byte characters; row 0 (a byte alone) repeats `single`,
    // so that one look-up serves both.
    std::vector<uint32_t> pairs;
};


// The longest entry, in bytes: the stage is never given less room than this to make progress.
constexpr size_t fused_most_per_char = 3;

enum class FusedKernel { plain, scalar, avx2, avx512 };

// True when this processor can run `kernel` (and the build has it).
bool fused_kernel_supported(FusedKernel kernel);
// The fastest supported kernel, chosen once on first use.
FusedKernel fused_best_kernel();
const char *fused_kernel_name(FusedKernel kernel);

class FusedSjis {
  public:
    // Asks `module` about every code, with the behaviour bits `flags` the stream converts
    // with, for output form `form` (UTF-8, UTF-16LE or UTF-16BE). Null when the stage cannot
    // serve: another form, a handle that cannot be opened, or a byte 0x00-0x7F that the module
    // does not map to the same value with identical counterpart (the block copies assume it).
    static std::unique_ptr<FusedSjis> build(const std::shared_ptr<Module> &module, int flags,
                                            UnicodeForm form, bool stop_at_nul);

    // Converts the longest prefix of whole characters of `in` that the table answers and that
    // fits in `room` bytes. It stops before a byte that begins no character the table has, a
    // lead byte that ends the window, NUL when stopping at NUL, or when the next character
    // does not fit. It never reads past in[len-1] nor writes past out[room-1]; bytes between
    // out[written] and out[room-1] may have been overwritten.
    FusedResult convert(const unsigned char *in, size_t len, unsigned char *out,
                        size_t room) const;
    // The same through the given kernel, which must be supported.
    FusedResult convert_with(FusedKernel kernel, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room) const;

    // True when the stage is the faster way for the text at `in`, judged from its first
    // bytes: text dense with double-byte characters goes faster through the framing, the
    // module and the re-encoding, whose kernels take many characters at a time.
    static bool suits(const unsigned char *in, size_t len);

    const FusedTable &table() const { return table_; }

  private:
    FusedSjis() = default;
    FusedTable table_;
};

// The kernels, each with the contract of FusedSjis::convert. The plain one converts a
// character at a time and is the reference the others are tested against.
FusedResult fused_sjis_plain(const FusedTable &t, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room);
FusedResult fused_sjis_scalar(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room);
#if defined(ICV_CODECS_X86)
FusedResult fused_sjis_avx2(const FusedTable &t, const unsigned char *in, size_t len,
                            unsigned char *out, size_t room);
FusedResult fused_sjis_avx512(const FusedTable &t, const unsigned char *in, size_t len,
                              unsigned char *out, size_t room);
#endif

}  // namespace icvhost
