// Streaming conversion through a loaded module: input bytes go in as windows of any size,
// output leaves through a sink, and every fault (its kind, byte offset, character index and
// the input's own bytes) is told to a listener. A unit or character split across a window
// edge is carried over, and replacement text that might straddle an edge is held back until
// the rest of it has been seen, so the result never depends on how the input was cut.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "icv_host.h"

namespace icvhost {

// How the input bytes are to be read.
enum class InputForm {
    wide,  // PCK wide characters: 32-bit little-endian units, the module's own input
    sjis,  // Shift_JIS bytes
};

enum class FaultKind {
    illegal,        // bytes that are no character
    incomplete,     // a character cut short by the end of the input
    non_identical,  // a character without an identical counterpart
    failure,        // the conversion module failed for another reason (`error` says why)
};

// One fault as the listener sees it. `bytes` points at the input's own bytes of the faulty
// character, valid only during the call.
struct Fault {
    FaultKind kind;
    bool handled;  // a policy dealt with it and the conversion goes on; false: it stops here
    int error;     // errno of a failure
    uint64_t offset;  // byte offset of the character in this input
    uint64_t index;   // its character index
    const unsigned char *bytes;
    size_t length;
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
    int flags = 0;             // behaviour bits of the module
    bool stop_at_nul = false;  // end the conversion at the first NUL character
};

// What the policies dropped or replaced, over every input of the stream.
struct Losses {
    uint64_t illegal = 0, incomplete = 0;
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
    Stream(const StreamSettings &settings, std::unique_ptr<Converter> conv, Sink &sink,
           Listener &listener);
    bool convert_wide(const char *data, size_t size);
    void add_sjis(const unsigned char *p, size_t n, bool eof);
    void add_sjis_byte(unsigned b);
    void push_unit(uint32_t unit, uint64_t origin, unsigned char length);
    uint32_t unit_at(size_t i) const;
    bool convert_pending(bool eof);
    bool convert_view(bool eof, size_t &consumed);
    bool convert_region(size_t n, size_t &consumed);
    bool apply_policy(char *&in, size_t n);
    void tell(FaultKind kind, bool handled, int error, size_t at, const char *in, size_t left);

    const StreamSettings settings_;
    std::unique_ptr<Converter> conv_;
    Sink &sink_;
    Listener &listener_;
    const int user_flags_, strict_flags_;
    std::vector<char> out_;
    size_t used_ = 0;
    std::vector<char> pending_;  // units carried over to the next window, or all Shift_JIS units
    char *view_ = nullptr;       // what is being converted: pending units or the caller's bytes
    size_t view_size_ = 0;
    uint64_t view_offset_ = 0;   // wide input: the view's byte offset in the input
    std::vector<uint64_t> origin_;              // Shift_JIS input: byte offset of each unit
    std::vector<unsigned char> source_length_;  // and how many bytes it came from
    int lead_ = -1;
    size_t fill_ = 0;  // Shift_JIS input: units made so far in the pending buffers
    uint64_t file_offset_ = 0, unit_index_ = 0;
    bool stopped_ = false;
    Losses losses_;
};

}  // namespace icvhost
