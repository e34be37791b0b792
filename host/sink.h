// The two ends a stream talks to: the sink that takes its bytes and the listener told of
// every fault.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pck_facts.h"

namespace icvhost {

// Where converted bytes go. A write that fails says why itself and returns false.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool write(const char *data, size_t size) = 0;
};

enum class FaultKind {
    illegal,        // bytes that are no character
    incomplete,     // a character cut short by the end of the input
    non_identical,  // a character without an identical counterpart (told when fatal, or
                    // converted under tell_non_identical)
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
    // What the policy made of handled illegal input (dropped, hex text, replacement).
    pck::IllegalAction action = pck::IllegalAction::fail;
};

// Told of every fault, in input order.
class Listener {
  public:
    virtual ~Listener() = default;
    virtual void fault(const Fault &f) = 0;
};

}  // namespace icvhost
