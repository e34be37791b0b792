// Streaming conversion through a loaded module: input bytes go in as windows of any size,
// output leaves through a sink in the Unicode form asked for, and every fault (its kind, byte
// offset, character index and the input's own bytes) is told to a listener. A unit or
// character split across a window edge is carried over, and replacement text that might
// straddle an edge is held back until the rest of it has been seen, so the result never
// depends on how the input was cut.
//
// The stream coordinates the stages, each of which knows nothing of those above it: the
// input framing (sjis_framing.h), the module, the fault policy (fault_policy.h), the map of
// non-identical units (non_identical_map.h) and the output stage (output_stage.h), which
// encodes the module's UTF-32BE into the output form (unicode_forms.h).
//
// The way back runs the other way round: Unicode input is decoded into UTF-32BE
// (unicode_decode.h), in pieces, and a module from UTF-32BE toward a PCK form writes the
// output form itself, which the output stage hands on as it stands. The decoder's faults
// and the characters the module has no identical counterpart for (found by asking the
// module, non_identical_map.h) go to the fault policy with the input's own bytes, at their
// offsets in the input, and the policy runs the module's own handlers, which write its
// output form.
//
// From Unicode to Unicode no module converts: the decoded UTF-32BE goes to the output stage,
// which encodes it into the output form, and the decoder's faults go to the policy as on the
// way back, whose handlers (those of the module toward UTF-32BE) write UTF-32BE too.
//
// A new output form from the PCK forms is a name in forms.cpp and an encoder beside the
// others; a new output form from Unicode is a name and a row of module_names() in forms.cpp
// and the module that writes it (nothing here changes); a new input form is a name and a
// framing (or decoding) codec beside sjis_framing.h and unicode_decode.h, with its
// process_* step here; the module is whichever Module the caller loaded, as long as it reads
// wide units or UTF-32BE and has the family's handlers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_policy.h"
#include "forms.h"
#include "icv_host.h"
#include "kernels/kernels.h"
#include "non_identical_map.h"
#include "output_stage.h"
#include "sink.h"

namespace icvhost {

struct StreamSettings {
    InputForm from = InputForm::wide;
    OutputForm to = OutputForm::utf32be;
    int flags = 0;             // behaviour bits of the module
    bool strict = false;       // a character without identical counterpart fails
    bool stop_at_nul = false;  // end the conversion at the first NUL character
    // Illegal and incomplete input replaced under ICV_REPLACE_INVALID gets the replacement
    // character itself, never the non-identical policy that the module's bits would pass it
    // through (dropped, or "NI--XX" text for an illegal byte).
    bool plain_replacement = false;
    // Each character without identical counterpart that the policy converts is told to the
    // listener as a handled fault too: under every policy for Shift_JIS input, and for wide
    // input where no non-identical bit is set (the module then writes U+FFFD for it).
    bool tell_non_identical = false;
    // The output starts with a byte-order mark (UTF-16 and UTF-32 without a byte order in
    // their name always do).
    bool byte_order_mark = false;
    // What line ends are written as.
    LineEnd line_end = LineEnd::keep;
    // A byte-order mark of the input's Unicode form at its start is skipped.
    bool read_mark = true;
    // Input bytes of the run (across inputs) below which the fused stages are not built, nor
    // the tables of values of EUC-JP and ISO-2022-JP input: each is asked of the module at
    // a few tenths of a millisecond to a millisecond, more than a small input costs the
    // ordinary way, whose output is the same. They are built before the window that reaches
    // this size is converted; 0: when the stream is opened.
    size_t fused_after = 0;
};

struct UnitRun;
struct DecodedRun;
class FusedSjis;
class FusedEuc;

// Converts one input after another on one module handle.
class Stream {
  public:
    // Opens a handle of `module` for the settings; null with `error` set on failure.
    static std::unique_ptr<Stream> open(std::shared_ptr<Module> module,
                                        const StreamSettings &settings, Sink &sink,
                                        Listener &listener, std::string &error);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Starts a new input: offsets and character indexes count from 0 again. `fixed`: the
    // windows' bytes cannot change while the stream reads them (a buffer of the caller's own,
    // or a mapping of a file no other user may write). Only then is long ASCII written from
    // where it lies once it has been checked; otherwise another writer could change it between
    // the check and the write, and bytes never converted would reach the output.
    void begin(bool fixed = true);
    // Starts a new output as well (a byte-order mark goes before its first byte again).
    void new_output() { output_.new_output(); }
    // What the input's first bytes, as far as they have been fed, look like when Shift_JIS
    // is read: a hint for the messages about its faults.
    InputHint input_hint() const;
    // Converts the next `size` bytes of the input. False when the conversion must stop with
    // failure: a fault that no policy handles (told to the listener) or a sink that failed.
    bool feed(const char *data, size_t size);
    // Ends the input: what was held back is converted as the input's last bytes.
    bool end();
    // Hands the converted bytes still buffered to the sink.
    bool flush();

    // True once a NUL character ended the conversion (stop_at_nul); later input is ignored.
    bool stopped() const { return stopped_; }
    // Takes input again after a NUL stopped it: for a stage that went on past the place
    // where the conversion it serves ended otherwise.
    void resume() { stopped_ = false; }
    // Input bytes held back undecided (a character cut by the window's end) until more
    // input or the end comes: the last bytes fed.
    size_t held() const { return carry_.size(); }
    // Non-identical conversions so far, as the module counts them.
    uint64_t non_identical() const;
    const Losses &losses() const { return policy_.losses(); }

  private:
    Stream(const StreamSettings &settings, std::unique_ptr<Converter> conv, Sink &sink,
           Listener &listener);
    bool process(const char *data, size_t size, bool last, size_t &consumed);
    bool process_wide(const char *data, size_t size, bool last, size_t &consumed);
    bool process_sjis(const char *data, size_t size, bool last, size_t &consumed);
    bool process_unicode(const char *data, size_t size, bool last, size_t &consumed);
    bool convert_decoded(DecodedRun &r, bool open, size_t &consumed);
    bool convert_values(DecodedRun &r, size_t from, size_t to);
    bool convert_values_module(DecodedRun &r, size_t first, size_t count);
    // The EUC-JP family's input forms.
    bool process_euc(const char *data, size_t size, bool last, size_t &consumed);
    bool process_iso2022jp(const char *data, size_t size, bool last, size_t &consumed);
    bool iso2022jp_illegal(const Place &at);
    size_t iso2022jp_text(const char *p, size_t left, bool last, unsigned char &byte);
    bool run_fused(const unsigned char *bytes, size_t end, size_t &pos, bool framed);
    bool run_fused_euc(const unsigned char *bytes, size_t end, size_t &pos);
    template <class Convert>
    bool run_fused_stage(const unsigned char *bytes, size_t end, size_t &pos, Convert convert);
    bool pass_values(DecodedRun &r, size_t first, size_t count);
    bool convert_units(UnitRun &r, bool open, size_t &consumed);
    bool convert_plain(UnitRun &r, size_t from, size_t to);
    bool convert_module(UnitRun &r, size_t first, const char *p, size_t bytes);
    void tell_replaced_units(UnitRun &r, size_t first, const char *out, size_t units);
    bool restore(unsigned char byte);
    bool write_units(const char *p, size_t bytes);
    // Runs `apply` on the area its writes go to (UTF-32 output, or wide output's own).
    template <class Apply>
    bool in_policy_room(Apply apply);
    bool ok(OutputStatus s);

    const StreamSettings settings_;
    std::unique_ptr<Converter> conv_;
    FaultPolicy policy_;
    OutputStage output_;
    NonIdenticalMap non_identical_;
    ValueProbe value_probe_;                // Unicode input: the values the module lacks
    std::vector<unsigned char> decoded_;    // Unicode input decoded into UTF-32BE
    bool mark_seen_ = false;                // the start of the input was looked at for a mark
    UnicodeForm form_ = UnicodeForm::utf8;  // what Unicode input is decoded as (its mark's order)
    std::vector<char> carry_;      // bytes held back from the last window
    std::vector<unsigned char> head_;  // the input's first bytes, for input_hint()
    bool ended_ = false;
    std::vector<uint32_t> units_;  // Shift_JIS input framed as wide units
    // EUC wide units: the module's value of each, by dense index, for the plain runs.
    bool probe_euc_values(const std::shared_ptr<Module> &module);
    std::vector<uint32_t> euc_values_;
    // ISO-2022-JP input: the module's value of each JIS X 0208 pair, for the plain runs.
    bool probe_iso2022jp_values(const std::shared_ptr<Module> &module);
    size_t iso2022jp_plain(const unsigned char *p, size_t left, Area &out);
    std::vector<uint32_t> iso_values_;
    bool single_shift_checked_ = false;  // EUC-JP output: the run holds no U+008E or U+008F
    std::unique_ptr<FusedSjis> fused_;  // Shift_JIS straight to the output form, or null
    std::unique_ptr<FusedEuc> fused_euc_;  // EUC-JP straight to the output form, or null
    // The module the fused stage and the tables of values are still to be asked of
    // (fused_after), or null; which of them are.
    std::shared_ptr<Module> deferred_module_;
    bool build_fused_ = false, probe_euc_ = false, probe_iso_ = false;
    // The run has reached fused_after, but the fused stage waits for the first piece that is
    // not long ASCII (Shift_JIS toward UTF-8, where the module writes ASCII as itself): input
    // that is all ASCII never asks for the stage's table.
    bool fused_due_ = false;
    // What FusedSjis::ascii_is_itself said, once asked.
    bool ascii_known_ = false, ascii_itself_ = false;
    bool input_fixed_ = true;  // the input's bytes cannot change under the stream (begin)
    uint64_t fed_ = 0;  // input bytes fed in the run
    void build_deferred();
    void build_fused(const std::shared_ptr<Module> &module);
    uint64_t offset_ = 0;  // input bytes dealt with
    uint64_t index_ = 0;   // characters dealt with
    bool stopped_ = false;
};

}  // namespace icvhost
