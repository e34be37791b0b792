// The fused EUC-JP -> UTF-8 stage beside the three-pass path it replaces and beside glibc
// iconv and ICU, on the same text in one run: the host's stream with the stage and without it
// (ICV_HOST_FUSED=0: framing, the module's table, re-encoding), the stage's kernels alone,
// glibc's EUC-JP to UTF-8, ICU's EUC-JP to UTF-8, and memcpy of the same bytes as the bound.
// Each text is converted whole, again and again; after the run a table gives each method's
// median input megabytes per second and its ratios to the three-pass stream and to glibc.
//
// Usage: bench_fused_euc --text=PATH... [--module-dir=DIR] [--quick] [benchmark flags]
// Each PATH is EUC-JP text (edict, or text made with iconv -t EUC-JP). --quick runs each
// benchmark once, briefly.
#include "euc_framing.h"
#include "fused_euc.h"
#include "fused_bench_support.h"

namespace {

struct EucForm {
    static constexpr icvhost::InputForm input = icvhost::InputForm::euc;
    using Stage = icvhost::FusedEuc;
    static constexpr const char *glibc_name = "EUC-JP";
    static constexpr const char *icu_name = "EUC-JP";
    static constexpr const char *module_name = "wchar_t-eucJP";
    static constexpr bool corpus = false;
    static constexpr const char *usage = "--text=PATH... [--quick] [benchmark flags]";
    static icvhost::FrameResult frame(const unsigned char *in, size_t size, uint32_t *units,
                                      size_t room) {
        return icvhost::frame_euc_scalar(in, size, units, room);
    }
};

}  // namespace

int main(int argc, char **argv) { return fusedbench::run<EucForm>(argc, argv); }
