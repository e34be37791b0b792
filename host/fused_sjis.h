// The fused Shift_JIS stage: Shift_JIS bytes straight to UTF-8 or UTF-16, with no wide-unit
// or UTF-32 buffer between them, for the plain case of the stream. Its table is asked of the
// loaded module when the stage is built: every single byte and every double-byte code is
// framed as the framing step frames it, converted once by the module's _icv_iconv, and
// re-encoded by the scalar re-encoding, so that the module stays the authority on every value
// and the stage writes exactly what the three steps would. A code the table cannot answer
// (no character, no identical counterpart, a value the forms cannot carry as it stands, or
// longer than the fixed packings) ends a fused run before it; the stream converts that one
// character the ordinary way and resumes. The kernels are in kernels/fused_kernels.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "icv_host.h"
#include "kernels/fused_kernels.h"

namespace icvhost {

class FusedSjis {
  public:
    // Asks `module` about every code, with the behaviour bits `flags` the stream converts
    // with, for output form `form` (UTF-8, UTF-16LE or UTF-16BE). Null when the stage cannot
    // serve: another form, a handle that cannot be opened, or a byte 0x00-0x7F that the module
    // does not map to the same value with identical counterpart (the block copies assume it).
    // With `cp932`, the input is read as code page 932: its ten cells (cp932_cells.h) take
    // code page 932's characters over the module's, as the stream writes them without it.
    static std::unique_ptr<FusedSjis> build(const std::shared_ptr<Module> &module, int flags,
                                            UnicodeForm form, bool stop_at_nul,
                                            bool cp932 = false);
    // True when `module`, with the behaviour bits `flags`, converts each ASCII byte framed
    // alone to itself with identical counterpart: what the stage assumes of ASCII (build gives
    // null otherwise), asked without building its table.
    static bool ascii_is_itself(const std::shared_ptr<Module> &module, int flags);

    // The contract of the kernels (kernels/fused_kernels.h), through the kernel the codecs'
    // dispatch chose.
    FusedResult convert(const unsigned char *in, size_t len, unsigned char *out,
                        size_t room) const;
    // The same through the given kernel, which must be supported.
    FusedResult convert_with(Kernel kernel, const unsigned char *in, size_t len,
                             unsigned char *out, size_t room) const {
        return fused_sjis_with(kernel, table_, in, len, out, room);
    }

    // The same contract through the framed form: the framing kernel turns the bytes into
    // units many characters at a time, and the framed kernel (fused_units_with) looks them up
    // and encodes them, a block of the input at a time, with no UTF-32 between.
    FusedResult convert_framed(const unsigned char *in, size_t len, unsigned char *out,
                               size_t room) const {
        return convert_framed_with(best_kernel(), in, len, out, room);
    }
    FusedResult convert_framed_with(Kernel kernel, const unsigned char *in, size_t len,
                                    unsigned char *out, size_t room) const;

    // How the stream takes a piece of text with the stage, judged from its first bytes: a
    // character at a time (text mostly ASCII), through the framed form, whose kernels take
    // many characters at a time (text dense with double-byte characters), or, for text of
    // double-byte characters nearly throughout where the AVX-512 kernels run, through the
    // framing, the module and the re-encoding, each 512 bits wide.
    enum class Way { characters, framed, passes };
    static Way way(const unsigned char *in, size_t len);
    // The same for the given kernel.
    static Way way_with(Kernel kernel, const unsigned char *in, size_t len);
    // True when the character-at-a-time kernels are the faster way for the text at `in`.
    static bool suits(const unsigned char *in, size_t len) {
        return way(in, len) == Way::characters;
    }
    static bool suits_with(Kernel kernel, const unsigned char *in, size_t len) {
        return way_with(kernel, in, len) == Way::characters;
    }

    const FusedTable &table() const { return table_; }
    // The table with the units' entries (FusedTable::unit_entries) too, which the dense
    // kernel reads; made on first use.
    const FusedTable &dense_table() const;

  private:
    FusedSjis() = default;
    FusedTable table_;
    std::vector<uint16_t> pairs_;  // the storage of table_.pairs
    std::vector<uint32_t> entries_;  // the storage of table_.entries
    std::vector<uint16_t> units_;  // the storage of table_.units
    // The table for the dense kernel, and the storage of its unit_entries, made on first use:
    // a stage serves one stream.
    mutable FusedTable dense_;
    mutable std::vector<uint32_t> unit_entries_;
    // The framed form's units, one block of the input at a time: a stage serves one stream.
    mutable std::vector<uint32_t> framed_;
};

}  // namespace icvhost
