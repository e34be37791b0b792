// The forms a stream reads and writes, and the names users give them: the input forms the
// host frames into the module's units or decodes into Unicode, the output forms it encodes
// the module's UTF-32BE into or that a module toward PCK writes, the module each pair of
// forms is converted by, the table of accepted names, and the refusal of settings no form
// pair can carry.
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
    // Unicode, decoded into UTF-32BE for a module toward PCK or a relative of it
    utf8,
    utf16le,
    utf16be,
    utf32le,
    utf32be,
    // Without a byte order in the name: read in the order their byte-order mark gives (the
    // mark is removed), little-endian without one, as glibc's iconv(1) and Python read them
    // on these machines.
    utf16,
    utf32,
    // As glibc reads them: UCS-2 little-endian, UCS-4 big-endian, a leading U+FEFF a
    // character like any other; in UCS-2 a surrogate unit is illegal input.
    ucs2,
    ucs4,
    // The EUC-JP family, through the EUC and ISO-2022-JP modules toward UTF-32BE.
    euc,        // EUC-JP bytes, framed into EUC wide units
    euc_wide,   // EUC wide characters: 32-bit little-endian units, the EUC module's input
    iso2022jp,  // ISO-2022-JP bytes, read by their module as they are
};
// Input read as Shift_JIS bytes (under either mapping).
constexpr bool shift_jis_bytes(InputForm f) { return f == InputForm::sjis || f == InputForm::cp932; }
// True for the Unicode input forms.
constexpr bool unicode_input(InputForm f) {
    return f == InputForm::utf8 || f == InputForm::utf16le || f == InputForm::utf16be ||
           f == InputForm::utf32le || f == InputForm::utf32be || f == InputForm::utf16 ||
           f == InputForm::utf32 || f == InputForm::ucs2 || f == InputForm::ucs4;
}
// True for the input forms read by a module of EUC wide units (EUC-JP bytes and the wide form).
constexpr bool euc_units(InputForm f) { return f == InputForm::euc || f == InputForm::euc_wide; }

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
    // Without a byte order in the name: little-endian after a byte-order mark, as iconv(1),
    // uconv and Python write them on these machines.
    utf16,
    utf32,
    // The EUC-JP family, from Unicode input, as the modules from UTF-32BE write them.
    euc,        // EUC-JP bytes: the EUC wide units the module writes, unframed
    euc_wide,   // EUC wide characters, as the module writes them
    iso2022jp,  // ISO-2022-JP bytes, as the module writes them, ending in ASCII
};
// True for the output forms a module toward a Japanese form writes (from Unicode input).
constexpr bool module_output(OutputForm f) {
    return f == OutputForm::wide || f == OutputForm::sjis || f == OutputForm::euc ||
           f == OutputForm::euc_wide || f == OutputForm::iso2022jp;
}

// The byte-order mark of a Unicode output form (U+FEFF in that form), or empty for the
// Japanese forms; `size` bytes at the result.
const unsigned char *byte_order_mark(OutputForm f, size_t &size);
// The output forms that carry a mark without being asked.
constexpr bool marked_form(OutputForm f) { return f == OutputForm::utf16 || f == OutputForm::utf32; }

// What the start of an input looks like when it is read as Shift_JIS bytes, for a hint in
// the messages about its faults.
enum class InputHint { none, utf8_mark, utf8, utf16_mark, utf16 };
// Judges the first `size` bytes of an input (a few kilobytes are enough; `whole`: they are
// all of it, so a character cut at the end is no sign).
InputHint judge_input_start(const unsigned char *p, size_t size, bool whole);

// True for the Unicode output forms.
constexpr bool unicode_output(OutputForm f) { return !module_output(f); }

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
