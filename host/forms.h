// The forms a stream reads and writes, and the names users give them: the input forms the
// host frames into the module's units, the output forms it encodes the module's UTF-32BE
// into, the table of accepted names, and the refusal of names this mapping must not pass
// for (code page 932) and of settings no form pair can carry.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace icvhost {

// How the input bytes are to be read.
enum class InputForm {
    wide,  // PCK wide characters: 32-bit little-endian units, the module's own input
    sjis,  // Shift_JIS bytes
    // The EUC-JP family, through the EUC and ISO-2022-JP modules.
    euc,        // EUC-JP bytes, framed into EUC wide units
    euc_wide,   // EUC wide characters: 32-bit little-endian units, the EUC module's input
    iso2022jp,  // ISO-2022-JP bytes, read by their module as they are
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

// The "<from>" of the module that converts an input form to UTF-32BE.
const char *input_module(InputForm form);
// True for the input forms read by a module of EUC wide units (EUC-JP bytes and the wide form).
constexpr bool euc_units(InputForm form) {
    return form == InputForm::euc || form == InputForm::euc_wide;
}

// Settings that no conversion between the two forms can carry: wide output is made from
// Shift_JIS input only, and restored raw bytes need a Unicode output form.
enum class Refusal { none, wide_needs_sjis, restore_needs_unicode };
Refusal refused_settings(InputForm from, OutputForm to, int flags);

}  // namespace icvhost
