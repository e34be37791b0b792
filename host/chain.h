// Conversion between two Japanese forms in one run: the input form's module toward UTF-32BE,
// then a module from UTF-32BE toward the output form, as two streams one after the other.
// The first stage's faults are the input's own; the second stage's (a character the output
// form has no identical counterpart for) are told at the input character they came from: its
// offset, index and bytes in the original input. Under --strict, where the fault's place is
// the message, the input is handed to the first stage one byte at a time so that each
// character's output is known with its input bytes; otherwise windows go through whole and
// a second stage's fault, which then never stops the run, is placed at its window. Under
// --non-identical=hex the text names the input's own bytes: the input goes a byte at a time
// too, and a character whose value the output form lacks is handed on as the "NI--XX" text
// of each of its input bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "forms.h"
#include "stream.h"

namespace icvhost {

// True when the two forms are converted through Unicode by two stages: a Japanese input form
// toward a Japanese output form, except Shift_JIS to wide characters, which is framing alone.
// Code page 932 to wide characters goes through Unicode too: its cells that Windows maps
// apart reach PCK as the characters they are, not as the same bytes.
constexpr bool through_unicode(InputForm from, OutputForm to) {
    return !unicode_input(from) && module_output(to) &&
           !(from == InputForm::sjis && to == OutputForm::wide);
}

class Chain {
  public:
    // `first`: the module from the input form toward UTF-32BE; `second`: the module from
    // UTF-32BE toward the output form. Null with `error` set on failure.
    static std::unique_ptr<Chain> open(std::shared_ptr<Module> first,
                                       std::shared_ptr<Module> second,
                                       const StreamSettings &settings, Sink &sink,
                                       Listener &listener, std::string &error);
    ~Chain();
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    void begin();
    bool feed(const char *data, size_t size);
    bool end();
    bool flush();
    bool stopped() const { return first_->stopped(); }
    uint64_t non_identical() const {
        return first_->non_identical() + second_->non_identical() + texts_;
    }
    Losses losses() const;
    // The stage that reads the input, which knows what the input looks like.
    const Stream &input_stage() const { return *first_; }

  private:
    class Middle;
    class Relay;
    Chain(Listener &listener, bool exact);
    void as_text();  // the piece in the middle becomes the texts of its input bytes
    bool pass();  // hands the first stage's output so far to the second

    Listener &listener_;
    const bool exact_;  // the input goes to the first stage a byte at a time
    std::unique_ptr<Middle> middle_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<Stream> first_, second_;
    // Where the second stage's input came from: each piece of the first stage's output, by
    // the second stage's index of its first character, with the input bytes that gave it.
    struct Origin {
        uint64_t index;   // the second stage's character index of the piece's start
        uint64_t offset;  // input offset of the bytes that gave it
        uint64_t input_index;  // their character index in the input
        std::vector<unsigned char> bytes;
    };
    std::deque<Origin> origins_;
    uint64_t passed_ = 0;       // characters handed to the second stage
    uint64_t offset_ = 0;       // input bytes fed
    uint64_t start_ = 0;        // input offset of the bytes whose output has not appeared
    uint64_t characters_ = 0;   // input characters whose output has appeared
    std::vector<unsigned char> pending_;  // the input bytes from start_ on
    bool ok_ = true;
    ValueProbe probe_;    // --non-identical=hex: the values the output form lacks
    uint64_t texts_ = 0;  // characters handed on as text
    friend class Middle;
    friend class Relay;
};

}  // namespace icvhost
