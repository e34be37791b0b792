// The output stage: owns the buffer of the module's output, the buffer of the asked form's
// bytes and the sink. The stream converts into the module's area; the stage re-encodes the
// UTF-32BE found there into the output form and hands full buffers to the sink. A module
// toward PCK writes the output form itself, and its area is handed on as it stands. Raw bytes
// (restored from replacement text) and wide units pass around the re-encoding, in order.
// Each call returns what went wrong instead of reporting it: the stream decides what a
// failure means.
#pragma once

#include <stddef.h>

#include <vector>

#include "forms.h"
#include "sink.h"

namespace icvhost {

// Bytes of a wide unit and of one UTF-32 character.
constexpr size_t unit_bytes = 4;
// Units converted in one piece: their UTF-32 output fills one buffer, which stays in the
// caches between the module, the re-encoding and the write.
constexpr size_t piece_units = 64 * 1024;
// The UTF-32 form of one "IL--XX" replacement text.
constexpr size_t text_bytes = 24;
// Room kept for the text a policy writes for one character: a text for each of up to four
// bytes, each preceded by the replacement character's own text.
constexpr size_t policy_room = 8 * text_bytes;

// What line ends are written as: as they come, or every CR LF, lone CR and lone LF as one
// line end of the form chosen.
enum class LineEnd { keep, lf, crlf, cr };

enum class OutputStatus {
    ok,
    sink_failed,  // the sink refused a write (it said why); nothing more is written
    unencodable,  // the module wrote a value that no Unicode form can carry
};

// Where a writer may store bytes: `at` and the room after it. A writer moves both.
struct Area {
    char *at;
    size_t room;
};

class OutputStage {
  public:
    // `mark`: the output starts with a byte-order mark (always for the forms that carry one).
    // `module_form`: the module writes the output form itself (a module toward PCK).
    OutputStage(OutputForm to, bool module_form, Sink &sink, bool mark = false,
                LineEnd line_end = LineEnd::keep)
        : to_(to), unframe_(module_form && to == OutputForm::euc),
          as_written_((module_form && !unframe_) || to == OutputForm::utf32be), sink_(sink),
          line_end_(line_end), mark_(mark || marked_form(to)), mark_due_(mark_) {}
    OutputStage(OutputForm to, Sink &sink, bool mark, LineEnd line_end = LineEnd::keep)
        : OutputStage(to, false, sink, mark, line_end) {}
    // A new output begins, which starts with its own mark.
    void new_output() { mark_due_ = mark_; }

    // Makes room for `bytes` of UTF-32 output (at most a piece and a policy's room), growing
    // the buffer as the input asks for it and handing on what it holds when it is full.
    OutputStatus reserve(size_t bytes);
    // The free part of the UTF-32 buffer, and the commit of what was written into it.
    Area utf32_area() { return {utf32_.data() + utf32_used_, utf32_.size() - utf32_used_}; }
    void utf32_commit(const Area &a) { utf32_used_ = static_cast<size_t>(a.at - utf32_.data()); }
    // At least `bytes` of room in the output form's buffer, for writers of that form (wide
    // output's policies), and the commit of what they wrote.
    Area form_area(size_t bytes);
    void form_commit(const Area &a) { out_used_ = static_cast<size_t>(a.at - out_.data()); }

    // Re-encodes the UTF-32 output into the output form (or, for UTF-32BE, hands it on).
    OutputStatus drain();
    // Hands everything buffered to the sink.
    OutputStatus flush();
    // Bytes that are already the output form (ASCII toward UTF-8), after everything buffered
    // and as it would have been written: with the mark before the output's first byte and
    // the line ends rewritten as asked. They go to the sink from where they lie, uncopied
    // when they need no rewriting.
    OutputStatus pass(const char *data, size_t size);
    // A raw byte, between the characters around it.
    OutputStatus raw(unsigned char byte);
    // Wide units, written as they are.
    OutputStatus units(const char *p, size_t bytes);

  private:
    OutputStatus put(const char *data, size_t size);
    OutputStatus put_lines(const char *data, size_t size);
    OutputStatus write_out(const char *data, size_t size);
    bool drain_utf32le_lines(const char *&from, size_t &left);
    OutputStatus drained_ = OutputStatus::ok;  // what drain_utf32le_lines() wrote gave

    const OutputForm to_;
    // EUC-JP output: the module's EUC wide units, unframed into bytes on the way out.
    OutputStatus drain_unframed();
    const bool unframe_;
    const bool as_written_;  // the module's output is the output form
    Sink &sink_;
    bool sink_failed_ = false;
    const LineEnd line_end_;
    bool after_cr_ = false;    // the last chunk ended in CR: an LF next belongs to it
    std::vector<char> lines_;  // a chunk with its line ends rewritten
    const bool mark_;
    bool mark_due_;  // the mark goes before the first byte of the output
    std::vector<char> utf32_;  // the module's output
    size_t utf32_used_ = 0;
    std::vector<char> out_;  // the output form's bytes, when that is not UTF-32BE
    size_t out_used_ = 0;
};

}  // namespace icvhost
