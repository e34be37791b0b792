// The forms a stream reads and writes, and the names users give them: the input forms the
// host frames into the module's units or decodes into Unicode, the output forms it encodes
// the module's UTF-32BE into or that a module toward PCK writes, the module each pair of
// forms is converted by, the table of accepted names, and the refusal of names this mapping
// must not pass for (code page 932) and of settings no form pair can carry.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace icvhost {

// How the input bytes are to be read.
enum class InputForm {
    wide,  // PCK wide characters: 32-bit little-endian units, the module's own input
    sjis,  // Shift_JIS bytes
    // Unicode, decoded into UTF-32BE for a module toward PCK or a relative of it
    utf8,
    utf16le,
    utf16be,
    utf32le,
    utf32be,
};
// True for the Unicode input forms.
constexpr bool unicode_input(InputForm f) { return f != InputForm::wide && f != InputForm::sjis; }

// What is written.
enum class OutputForm {
    utf8,
    utf16le,
    utf16be,
    utf32le,
    utf32be,  // the module's own output, untouched
    wide,     // PCK wide characters: from Shift_JIS input the framing step alone, from
              // Unicode input what the module toward wide characters writes
    sjis,     // Shift_JIS bytes, from Unicode input, as the module toward PCK writes them
};

// True for the Unicode output forms.
constexpr bool unicode_output(OutputForm f) { return f != OutputForm::wide && f != OutputForm::sjis; }

// The module that converts between two forms, by the names it is loaded under
// ("<from>_TO_<to>.so"). From the PCK forms it is the one toward UTF-32BE; from Unicode it
// is the one from UTF-32BE toward the output form. A module toward another byte or wide form
// is one more output form and one more row here.
struct ModuleNames {
    const char *from, *to;
};
ModuleNames module_names(InputForm from, OutputForm to);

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

// Settings that no conversion between the two forms can carry: wide output is made from
// Shift_JIS or Unicode input, Shift_JIS output from Unicode input, Unicode output from the
// PCK forms or from Unicode, and restored raw bytes need an output form of bytes.
enum class Refusal {
    none,
    wide_needs_sjis,        // wide characters from wide characters
    sjis_needs_unicode,     // Shift_JIS from a PCK form
    restore_needs_unicode,  // restoring raw bytes into wide characters
};
Refusal refused_settings(InputForm from, OutputForm to, int flags);

}  // namespace icvhost
