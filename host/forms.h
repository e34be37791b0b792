// The forms a stream reads and writes, and the names users give them: the input forms the
// host frames into the module's units, the output forms it encodes the module's UTF-32BE
// into, the table of accepted names, and the refusal of settings no form pair can carry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace icvhost {

// How the input bytes are to be read.
enum class InputForm {
    wide,  // PCK wide characters: 32-bit little-endian units, the module's own input
    sjis,  // Shift_JIS bytes
    // Code page 932, windows' Shift_JIS: framed as Shift_JIS, with the ten cells Windows maps
    // otherwise (cp932_cells.h) converted by the host
    cp932,
};

// Input read as Shift_JIS bytes (under either mapping).
constexpr bool shift_jis_bytes(InputForm f) { return f == InputForm::sjis || f == InputForm::cp932; }

// What is written.
enum class OutputForm {
    utf8,
    utf16le,
    utf16be,
    utf32le,
    utf32be,  // the module's own output, untouched
    wide,     // PCK wide characters, from Shift_JIS input: the framing step alone
    // Without a byte order in the name: little-endian after a byte-order mark, as iconv(1),
    // uconv and Python write them on these machines.
    utf16,
    utf32,
};

// The byte-order mark of a Unicode output form (U+FEFF in that form), or empty for wide
// output; `size` bytes at the result.
const unsigned char *byte_order_mark(OutputForm f, size_t &size);
// The output forms that carry a mark without being asked.
constexpr bool marked_form(OutputForm f) { return f == OutputForm::utf16 || f == OutputForm::utf32; }

// What the start of an input looks like when it is read as Shift_JIS bytes, for a hint in
// the messages about its faults.
enum class InputHint { none, utf8_mark, utf8, utf16_mark, utf16 };
// Judges the first `size` bytes of an input (a few kilobytes are enough; `whole`: they are
// all of it, so a character cut at the end is no sign).
InputHint judge_input_start(const unsigned char *p, size_t size, bool whole);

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

// Settings that no conversion between the two forms can carry: wide output is made from
// Shift_JIS input only, and restored raw bytes need a Unicode output form.
enum class Refusal { none, wide_needs_sjis, restore_needs_unicode };
Refusal refused_settings(InputForm from, OutputForm to, int flags);

}  // namespace icvhost
