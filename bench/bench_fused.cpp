// The fused Shift_JIS -> UTF-8 stage beside the three-pass path it replaces and beside glibc
// iconv and ICU, on the same text in one run: the host's stream with the stage and without it
// (ICV_HOST_FUSED=0: framing, module, re-encoding), the stage's kernels alone, glibc's CP932
// to UTF-8, ICU's windows-31j to UTF-8, and memcpy of the same bytes as the bound. Each text
// is converted whole, again and again; after the run a table gives each method's median
// input megabytes per second and its ratios to the three-pass stream and to glibc.
//
// Usage: bench_fused --corpus=DIR [--module-dir=DIR] [--quick] [benchmark flags]
// DIR holds NAME.1m.sjis files (bench/make_real_corpus.sh), or any *.sjis given with
// --text=PATH (repeatable). --quick runs each benchmark once, briefly.

#include "fused_sjis.h"
#include "fused_bench_support.h"

namespace {

struct SjisForm {
    static constexpr icvhost::InputForm input = icvhost::InputForm::sjis;
    using Stage = icvhost::FusedSjis;
    static constexpr const char *glibc_name = "CP932";
    static constexpr const char *icu_name = "windows-31j";
    static constexpr const char *module_name = "wchar_t-PCK";
    static constexpr bool corpus = true;
    static constexpr const char *usage =
        "--corpus=DIR [--text=PATH]... [--quick] [benchmark flags]";
    static icvhost::FrameResult frame(const unsigned char *in, size_t size, uint32_t *units,
                                      size_t room) {
        return icvhost::frame_sjis_scalar(in, size, units, room);
    }
};

}  // namespace

int main(int argc, char **argv) { return fusedbench::run<SjisForm>(argc, argv); }
