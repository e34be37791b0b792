// The fault policy: what becomes of input the module cannot convert as it stands. The module
// converts at full speed with the policy bits cleared and stops at each fault; the stream
// hands the fault here, with the input's own bytes, and this object applies the caller's
// policy through the family's own handlers, under the caller's bits, counts the loss and
// tells the listener. One method per kind of fault; each returns false when the conversion
// must stop, having told the listener why.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "forms.h"
#include "icv_host.h"
#include "output_stage.h"
#include "sink.h"

namespace icvhost {

// What the policies dropped or replaced, and what was restored, over every input.
struct Losses {
    uint64_t illegal = 0, incomplete = 0;
    uint64_t restored = 0;  // raw bytes written in place of replacement text
};

// Where a fault lies: its input offset and character index, and its own input bytes.
struct Place {
    uint64_t offset;
    uint64_t index;
    const unsigned char *bytes;
    size_t length;
};

class FaultPolicy {
  public:
    // `flags`: the caller's behaviour bits. The handle is set to the module's bits, which
    // leave the illegal-input and restore policies (and, for Shift_JIS and Unicode input,
    // the non-identical one) to this object. Wide output from Shift_JIS input is written by
    // the writers of wide characters; every other output by the module's own handlers,
    // which write the module's output form.
    FaultPolicy(Converter &conv, InputForm from, OutputForm to, int flags, bool strict,
                Listener &listener);
    // True when the module has every handler and writer the policy calls.
    static bool usable(const FamilyHelpers &h);

    int user_flags() const { return user_; }
    int module_flags() const { return module_; }
    bool restoring() const { return (user_ & ICV_RESTORE_HEX_ANY) != 0; }
    const Losses &losses() const { return losses_; }

    // Illegal input at `at`. `unit`: wide input, the unit the module refused, which moves
    // past it as the module applies the policy; null: the Shift_JIS bytes of `at`.
    bool illegal(const Place &at, char **unit, Area &out);
    // A character cut short by the end of the input. `rest`: wide input, its `rest_bytes`
    // bytes, which the module's policy consumes; null: a Shift_JIS lead byte.
    bool incomplete(const Place &at, char **rest, size_t rest_bytes, Area &out);
    // A character without identical counterpart, found by the host.
    bool non_identical(const Place &at, Area &out);
    // A replacement text's byte restored.
    void restored() { ++losses_.restored; }
    // A failure of no input byte: told, and the conversion stops.
    void failure(int error);
    // A fault the module reported for another reason (`error`): told; the conversion stops.
    void refused(int error, const Place &at);

  private:
    void tell(FaultKind kind, bool handled, int error, const Place &at);
    template <class Handler>
    bool decide(FaultKind kind, bool handled, const Place &at, uint64_t &lost, char **in,
                size_t n, Area &out, Handler handler);
    bool module_rule(char **in, size_t n, Area &out);
    template <class Call>
    bool run_handler(Area &out, Call call);
    bool wide_writers(bool illegal, const Place &at, Area &out);

    Converter &conv_;
    const FamilyHelpers &helpers_;
    const InputForm from_;
    const bool to_wide_;  // wide output made by the framing alone
    const bool strict_;
    const int user_;    // the caller's behaviour bits, for the policy handlers
    const int module_;  // what the module converts with: the host finds the faults
    Listener &listener_;
    Losses losses_;
};

}  // namespace icvhost
