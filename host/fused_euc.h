// The fused EUC-JP stage: EUC-JP bytes straight to UTF-8 or UTF-16, with no wide-unit or
// UTF-32 buffer between them, for the plain case of the stream. Its table is asked of the
// loaded module when the stage is built: every single byte and every code of code sets 1, 2
// and 3 is framed as the framing step frames it, the units converted by the module's
// _icv_iconv in one call, and each value re-encoded by the scalar re-encoding, so that the
// module stays the authority on every value and the stage writes exactly what the three steps
// would. A code the table cannot answer (no character, no identical counterpart, a value the
// forms cannot carry as it stands, or longer than an entry) ends a fused run before it; the
// stream converts that one character the ordinary way and resumes. The kernels are in
// kernels/fused_euc_kernels.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "icv_host.h"
#include "kernels/fused_euc_kernels.h"

namespace icvhost {

class FusedEuc {
  public:
    // Asks `module` (EUC wide units to UTF-32BE) about every code for output form `form`
    // (UTF-8, UTF-16LE or UTF-16BE), checking that the behaviour bits `flags` the stream
    // converts with give the same values. Null when the stage cannot serve: another form, a
    // handle that cannot be opened, a module that does not give one value for each unit, or a
    // byte 0x00-0x7F that the module does not map to the same value with identical
    // counterpart (the block copies assume it).
    static std::unique_ptr<FusedEuc> build(const std::shared_ptr<Module> &module, int flags,
                                           UnicodeForm form, bool stop_at_nul);

    // The contract of the kernels (kernels/fused_euc_kernels.h), through the kernel the
    // codecs' dispatch chose, or the given one, which must be supported.
    FusedResult convert(const unsigned char *in, size_t len, unsigned char *out,
                        size_t room) const {
        return fused_euc_with(kernel_, table_, in, len, out, room);
    }
    FusedResult convert_with(Kernel kernel, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room) const {
        return fused_euc_with(kernel, table_, in, len, out, room);
    }

    // True when the stage is the faster way for the text at `in`, judged from its first
    // bytes: text dense with double-byte characters goes faster through the framing, the
    // module's table and the re-encoding, whose kernels take many characters at a time.
    static bool suits(const unsigned char *in, size_t len);

    const FusedEucTable &table() const { return table_; }

  private:
    FusedEuc() = default;
    FusedEucTable table_;
    Kernel kernel_ = Kernel::scalar;
    std::vector<uint32_t> cells_;  // the storage of table_.set1 and table_.set3
};

}  // namespace icvhost
