// Streaming conversion through a loaded module: input bytes go in as windows of any size,
// output leaves through a sink in the Unicode form asked for, and every fault (its kind, byte
// offset, character index and the input's own bytes) is told to a listener. A unit or
// character split across a window edge is carried over, and replacement text that might
// straddle an edge is held back until the rest of it has been seen, so the result never
// depends on how the input was cut.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "icv_host.h"

namespace icvhost {

class FusedSjis;

// How the input bytes are to be read.
enum class InputForm {
    wide,  // PCK wide characters: 32-bit little-endian units, the module's own input
    sjis,  // Shift_JIS bytes
};

// What is written.
enum class OutputForm {
    utf8,
    utf16le,
    utf16be,
    utf32le,
    utf32be,  // the module's own output, untouched
    wide,     // PCK wide characters, from Shift_JIS input: the framing step alone
};

// An encoding name as users give it, matched without regard to case.
struct FormName {
    const char *name;
    bool input;  // a name of an input form (else of an output form)
    InputForm in;
    OutputForm out;
    const char *about;  // what the form is, on the form's first name; null on the others
};
// Every accepted name, input forms first, the preferred name of each form first among its
// names.
const std::vector<FormName> &form_names();
// The form a name stands for, in any case and with or without '-' and '_'; false when it
// names none.
bool find_input_form(const std::string &name, InputForm &form);
bool find_output_form(const std::string &name, OutputForm &form);

// A Shift_JIS code that this module maps otherwise than Microsoft's code page 932.
struct MappingDifference {
    uint16_t code;
    uint32_t here, cp932;
};
// Every such code, in code order.
const std::vector<MappingDifference> &cp932_differences();
// Why a known name of another encoding is refused (code page 932 under its names), or empty.
std::string refused_form_reason(const std::string &name);

enum class FaultKind {
    illegal,        // bytes that are no character
    incomplete,     // a character cut short by the end of the input
    non_identical,  // a character without an identical counterpart (told only when fatal)
    failure,        // the conversion failed for another reason (`error` says why)
};

// One fault as the listener sees it. `bytes` points at the input's own bytes of the faulty
// character, valid only during the call; null for a failure that belongs to no input byte.
struct Fault {
    FaultKind kind;
    bool handled;     // a policy dealt with it and the conversion goes on; false: it stops
    int error;        // errno of a failure
    uint64_t offset;  // byte offset of the character in this input
    uint64_t index;   // its character index
    const unsigned char *bytes;
    size_t length;
    // Wide input refused at its very first unit, whose high bytes look like text: the input
    // is probably Shift_JIS bytes.
    bool looks_like_bytes;
};

// Where converted bytes go. A write that fails says why itself and returns false.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool write(const char *data, size_t size) = 0;
};

// Told of every fault, in input order.
class Listener {
  public:
    virtual ~Listener() = default;
    virtual void fault(const Fault &f) = 0;
};

struct StreamSettings {
    InputForm from = InputForm::wide;
    OutputForm to = OutputForm::utf32be;
    int flags = 0;             // behaviour bits of the module
    bool strict = false;       // a character without identical counterpart fails
    bool stop_at_nul = false;  // end the conversion at the first NUL character
};

// What the policies dropped or replaced, and what was restored, over every input.
struct Losses {
    uint64_t illegal = 0, incomplete = 0;
    uint64_t restored = 0;  // raw bytes written in place of replacement text
};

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

    // Starts a new input: offsets and character indexes count from 0 again.
    void begin();
    // Converts the next `size` bytes of the input. False when the conversion must stop with
    // failure: a fault that no policy handles (told to the listener) or a sink that failed.
    bool feed(const char *data, size_t size);
    // Ends the input: what was held back is converted as the input's last bytes.
    bool end();
    // Hands the converted bytes still buffered to the sink.
    bool flush();

    // True once a NUL character ended the conversion (stop_at_nul); later input is ignored.
    bool stopped() const { return stopped_; }
    // Non-identical conversions so far, as the module counts them.
    uint64_t non_identical() const;
    const Losses &losses() const { return losses_; }

  private:
    struct Segment;
    Stream(const StreamSettings &settings, std::unique_ptr<Converter> conv, Sink &sink,
           Listener &listener);
    bool process(const char *data, size_t size, bool last, size_t &consumed);
    bool process_wide(const char *data, size_t size, bool last, size_t &consumed);
    bool process_sjis(const char *data, size_t size, bool last, size_t &consumed);
    bool run_fused(const unsigned char *bytes, size_t end, size_t &pos);
    bool convert_units(Segment &s, bool open, size_t &consumed);
    bool convert_plain(Segment &s, size_t from, size_t to);
    bool convert_module(Segment &s, size_t first, const char *p, size_t bytes);
    template <class Call>
    bool run_handler(Call call);
    bool illegal_bytes(const unsigned char *p, size_t n);
    bool module_policy(char *&in, size_t n);
    bool handle_non_identical(Segment &s, size_t at);
    bool handle_sjis_fault(FaultKind kind, const unsigned char *p, size_t n,
                           uint64_t offset);
    bool write_units(const char *p, size_t bytes);
    bool emit_raw(unsigned char byte);
    bool room_for(size_t bytes);
    bool drain();
    bool put(const char *data, size_t size);
    void tell(FaultKind kind, bool handled, int error, Segment &s, size_t at,
              size_t left_bytes);
    void tell_at(FaultKind kind, bool handled, int error, uint64_t offset, uint64_t index,
                 const unsigned char *bytes, size_t length);
    // The first unit of the run in [from, to) without identical counterpart, or `to`.
    size_t next_non_identical(const Segment &s, size_t from, size_t to) const;

    const StreamSettings settings_;
    std::unique_ptr<Converter> conv_;
    const FamilyHelpers &helpers_;
    Sink &sink_;
    Listener &listener_;
    const int user_flags_;    // the caller's behaviour bits, for the policy handlers
    const int module_flags_;  // what the module converts with: the host finds the faults
    std::vector<char> carry_;   // bytes held back from the last window
    std::vector<uint32_t> units_;  // Shift_JIS input framed as wide units
    std::vector<char> utf32_;   // the module's output
    size_t utf32_used_ = 0;
    std::vector<char> out_;     // the output form's bytes, when that is not UTF-32BE
    size_t out_used_ = 0;
    std::vector<uint8_t> non_identical_map_;  // by unit value: no identical counterpart
    std::unique_ptr<FusedSjis> fused_;  // Shift_JIS straight to the output form, or null
    uint64_t offset_ = 0;  // input bytes dealt with
    uint64_t index_ = 0;   // characters dealt with
    bool stopped_ = false;
    bool sink_failed_ = false;
    Losses losses_;
};

}  // namespace icvhost
