// The names of the forms, their matching as iconv(1) users write them, and the refusals.
#include "forms.h"

#include <ctype.h>

#include "icv.h"

namespace icvhost {

namespace {

// Names are compared as iconv(1) users write them: in any case, and with or without the
// hyphens and underscores ("utf8", "UTF16LE", "SHIFTJIS", "WCHAR-T-PCK").
bool same_name(const char *known, const std::string &given) {
    const auto folded = [](const char *p) {
        std::string f;
        for (; *p != '\0'; ++p)
            if (*p != '-' && *p != '_')
                f += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        return f;
    };
    return folded(known) == folded(given.c_str());
}

}  // namespace

const std::vector<FormName> &form_names() {
    static const std::vector<FormName> names = {
        {"SJIS", true, InputForm::sjis, OutputForm::wide, "bytes: Shift_JIS (the default)"},
        {"PCK", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"SHIFT_JIS", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"SHIFT-JIS", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"MS_KANJI", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"CSSHIFTJIS", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"CP932", true, InputForm::cp932, OutputForm::wide,
         "bytes: Windows code page 932, Shift_JIS as Windows maps it"},
        {"WINDOWS-31J", true, InputForm::cp932, OutputForm::wide, nullptr},
        {"MS932", true, InputForm::cp932, OutputForm::wide, nullptr},
        {"SJIS-WIN", true, InputForm::cp932, OutputForm::wide, nullptr},
        {"wchar_t-PCK", true, InputForm::wide, OutputForm::wide,
         "wide: 32-bit little-endian units"},
        {"UTF-8", false, InputForm::wide, OutputForm::utf8, "UTF-8 (the default)"},
        {"UTF-16LE", false, InputForm::wide, OutputForm::utf16le, "UTF-16, low byte first"},
        {"UTF-16BE", false, InputForm::wide, OutputForm::utf16be, "UTF-16, high byte first"},
        {"UTF-32LE", false, InputForm::wide, OutputForm::utf32le, "UTF-32, low byte first"},
        {"UTF-32BE", false, InputForm::wide, OutputForm::utf32be,
         "UTF-32, high byte first (the module's)"},
        {"wchar_t-PCK", false, InputForm::wide, OutputForm::wide,
         "wide: PCK units, from Shift_JIS input"},
    };
    return names;
}

bool find_input_form(const std::string &name, InputForm &form) {
    for (const FormName &n : form_names())
        if (n.input && same_name(n.name, name)) {
            form = n.in;
            return true;
        }
    return false;
}

bool find_output_form(const std::string &name, OutputForm &form) {
    for (const FormName &n : form_names())
        if (!n.input && same_name(n.name, name)) {
            form = n.out;
            return true;
        }
    return false;
}

Refusal refused_settings(InputForm from, OutputForm to, int flags) {
    if (to == OutputForm::wide && !shift_jis_bytes(from))
        return Refusal::wide_needs_sjis;
    if (to == OutputForm::wide && (flags & ICV_RESTORE_HEX_ANY))
        return Refusal::restore_needs_unicode;
    return Refusal::none;
}

}  // namespace icvhost
