// Conversion between two Japanese forms in one run: the input form's module toward UTF-32BE,
// then a module from UTF-32BE toward the output form, as two streams one after the other.
// The first stage's faults are the input's own; the second stage's (a character the output
// form has no identical counterpart for) are told at the input character they came from: its
// offset, index and bytes in the original input, as if the input had been handed to the
// first stage one byte at a time, each byte's output going on to the second as it appears.
//
// Under --strict, where the fault's place is the message, and under --non-identical=hex,
// where the text names the input bytes of a character the output form lacks, the input goes
// to the first stage in pieces of up to 64 KiB. Where the first stage told no fault, the piece's output goes on
// to the second whole, each value the output of one input character; a fault the second
// stage tells there is placed afterwards by a replica of the first stage, which converts the
// piece again from the bytes the first stage held undecided at its start (the first stages
// read no shift state, so those bytes are all there is to their state) until the refused
// value appears. Where the first stage told a fault, the replica converts the piece again
// for both stages: in stretches that bisection keeps free of faults and of the values the
// second stage may refuse, and a byte at a time across each of those, so that the faults,
// their order, their places and the place of a refused value come out as a byte at a time.
// The start of each input goes a byte at a time, as the hint about its first bytes is judged
// on what had been read when the first message came. ISO-2022-JP input's module keeps a
// shift state, the set in force with the escape sequence that designated it; every escape
// sequence that designates a set is taken so wherever it lies (its first byte always starts
// a sequence, and its bytes belong to no other), and the state after it is the same whatever
// came before, so the replica starts from the last such sequence before its bytes (or from
// the input's start, in ASCII), then the held bytes. A character's bytes run from the end of
// the last character's that gave output, the escape sequences between included.
//
// U+FFFD between the stages is the first stage's replacement for a character it lost (no
// Japanese form has the character U+FFFD): it goes on as the character the output form's
// module writes for what it lacks, so that the loss is written, counted and told once.
//
// Under --non-identical=hex a piece whose output holds a value the output form lacks is
// converted again by the replica as one whose first stage told a fault: the character whose
// output holds it, found a byte at a time, is handed on as the "NI--XX" text of each of its
// input bytes. With --stop-at-nul the replica converts stretches at once too, unless the
// first stage stopped in the piece.
//
// Otherwise windows go through whole and a second stage's fault, which then never stops the
// run, is placed at its window.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <limits>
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

// The bytes at the start of each input that --strict hands to the first stage one at a time:
// those the stream judges its hint about the input on.
constexpr size_t chain_exact_start = 4096;

class Chain {
  public:
    // `first`: the module from the input form toward UTF-32BE; `second`: the module from
    // UTF-32BE toward the output form. Null with `error` set on failure.
    // `exact_start`: under --strict, the bytes of each input's start handed to the first
    // stage one at a time; every_byte hands all of them so (the reference the faster path
    // is checked against).
    static constexpr size_t every_byte = std::numeric_limits<size_t>::max();
    static std::unique_ptr<Chain> open(std::shared_ptr<Module> first,
                                       std::shared_ptr<Module> second,
                                       const StreamSettings &settings, Sink &sink,
                                       Listener &listener, std::string &error,
                                       size_t exact_start = chain_exact_start);
    ~Chain();
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    // Starts a new input; `fixed` as for Stream::begin.
    void begin(bool fixed = true);
    bool feed(const char *data, size_t size);
    bool end();
    bool flush();
    bool stopped() const { return stopped_; }
    uint64_t non_identical() const {
        return first_->non_identical() - overrun_non_identical_ + second_->non_identical() +
               texts_;
    }
    Losses losses() const;
    // The stage that reads the input, which knows what the input looks like.
    const Stream &input_stage() const { return *first_; }

  private:
    class Middle;
    class Relay;
    class Hold;
    class Count;
    Chain(Listener &listener, bool exact);
    void as_text();  // the piece in the middle becomes the texts of its input bytes
    bool pass();  // hands the first stage's output so far to the second
    void mark_replacements();  // the first stage's U+FFFD as the output form's replacement
    void feed_bytes(const char *data, size_t size);   // a byte at a time
    void feed_window(const char *data, size_t size);  // --strict: the window whole if it can
    void replay(const std::vector<unsigned char> &span, size_t from,
                const std::vector<char> &values);
    bool pass_clean(const unsigned char *bytes, size_t size, size_t held);
    size_t suspect(const std::vector<char> &values, size_t from) const;
    // Where the next piece of the first stage's output begins: the second stage's index of
    // its first value, the input offset and character index of its bytes, those bytes, and
    // the offset of the input fed so far.
    struct Piece {
        uint64_t index, start, characters, offset;
        std::vector<unsigned char> pending;
    };
    void place(const std::vector<unsigned char> &span, size_t from, const Piece &before,
               uint64_t non_identical_before);
    void keep_tail(const unsigned char *bytes, size_t size);
    // ISO-2022-JP input: the designations among the bytes fed, and the replica started in
    // the state the first stage was in before span[0, at).
    void note_designations(const unsigned char *bytes, size_t size);
    void start_replica(Stream &r, const std::vector<unsigned char> &span, size_t at,
                       size_t held);
    size_t unspent(const unsigned char *bytes, size_t size, size_t held) const;

    Listener &listener_;
    const bool exact_;  // --strict or --non-identical=hex: as if a byte at a time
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
    bool stopped_ = false;  // a NUL ended the conversion where the byte-wise one ends it

    // --strict, whole windows (see the top of this file).
    bool windows_ = false;   // windows may go through whole
    size_t exact_start_ = 0;
    uint64_t fed_ = 0;       // bytes of this input fed
    bool bytewise_ = false;  // this input goes on a byte at a time
    std::unique_ptr<Hold> hold_;  // the first stage's listener, which holds a window's faults
    std::unique_ptr<Count> count_;  // the replica's listener, which counts its faults
    std::shared_ptr<Module> first_module_;
    StreamSettings first_settings_;
    std::unique_ptr<Stream> replica_;  // opened when first needed
    Stream *live_ = nullptr;  // the stage whose output a failure left unflushed
    std::shared_ptr<Module> second_module_;
    ValueProbe clean_;  // the values the second stage refuses, opened when first needed
    bool euc_output_ = false;  // the second stage refuses U+008E and U+008F too
    // ISO-2022-JP input, whose set in force (and the module's history of it) is that of the
    // last escape sequence that designates one, or the start's: that sequence, of the bytes
    // fed before the current window, and the last three bytes fed.
    bool iso_ = false;
    unsigned char designation_[3] = {};
    bool designated_ = false;
    unsigned char last3_[3] = {};
    uint32_t replacement_ = 0x3F;  // what the output form's module writes for what it lacks
    std::vector<unsigned char> tail_;  // the bytes the first stage holds undecided
    // What the first stage counted past the place where the byte-wise conversion stops.
    Losses overrun_;
    uint64_t overrun_non_identical_ = 0;
    Losses replayed_losses_;  // what the replica counted of the last window it converted
    uint64_t replayed_non_identical_ = 0;
    friend class Middle;
    friend class Relay;
    friend class Hold;
};

}  // namespace icvhost
