// The names of the forms, their matching as iconv(1) users write them, and the refusals.
#include "forms.h"

#include <ctype.h>
#include <stdio.h>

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
        {"wchar_t-PCK", true, InputForm::wide, OutputForm::wide,
         "PCK wide characters, 32-bit little-endian units (the default)"},
        {"SJIS", true, InputForm::sjis, OutputForm::wide, "Shift_JIS bytes"},
        {"PCK", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"SHIFT_JIS", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"SHIFT-JIS", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"MS_KANJI", true, InputForm::sjis, OutputForm::wide, nullptr},
        {"UTF-8", true, InputForm::utf8, OutputForm::wide, "UTF-8"},
        {"UTF-16LE", true, InputForm::utf16le, OutputForm::wide, "UTF-16, low byte first"},
        {"UTF-16BE", true, InputForm::utf16be, OutputForm::wide, "UTF-16, high byte first"},
        {"UTF-32LE", true, InputForm::utf32le, OutputForm::wide, "UTF-32, low byte first"},
        {"UTF-32BE", true, InputForm::utf32be, OutputForm::wide, "UTF-32, high byte first"},
        {"UTF-8", false, InputForm::wide, OutputForm::utf8, "UTF-8 (the default)"},
        {"UTF-16LE", false, InputForm::wide, OutputForm::utf16le, "UTF-16, low byte first"},
        {"UTF-16BE", false, InputForm::wide, OutputForm::utf16be, "UTF-16, high byte first"},
        {"UTF-32LE", false, InputForm::wide, OutputForm::utf32le, "UTF-32, low byte first"},
        {"UTF-32BE", false, InputForm::wide, OutputForm::utf32be,
         "UTF-32, high byte first: the module's own output"},
        {"wchar_t-PCK", false, InputForm::wide, OutputForm::wide,
         "PCK wide characters, from Shift_JIS or Unicode input"},
        {"SJIS", false, InputForm::wide, OutputForm::sjis, "Shift_JIS bytes, from Unicode input"},
        {"PCK", false, InputForm::wide, OutputForm::sjis, nullptr},
        {"SHIFT_JIS", false, InputForm::wide, OutputForm::sjis, nullptr},
        {"SHIFT-JIS", false, InputForm::wide, OutputForm::sjis, nullptr},
        {"MS_KANJI", false, InputForm::wide, OutputForm::sjis, nullptr},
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

const std::vector<MappingDifference> &cp932_differences() {
    // Six JIS X 0208 cells keep their JIS X 0208 values, and the NOT SIGN and BROKEN BAR of
    // the IBM extensions (with their NEC-selected twins) are the Latin-1 characters.
    static const std::vector<MappingDifference> cells = {
        {0x8160, 0x301C, 0xFF5E}, {0x8161, 0x2016, 0x2225}, {0x817C, 0x2212, 0xFF0D},
        {0x8191, 0x00A2, 0xFFE0}, {0x8192, 0x00A3, 0xFFE1}, {0x81CA, 0x00AC, 0xFFE2},
        {0xEEF9, 0x00AC, 0xFFE2}, {0xEEFA, 0x00A6, 0xFFE4}, {0xFA54, 0x00AC, 0xFFE2},
        {0xFA55, 0x00A6, 0xFFE4},
    };
    return cells;
}

std::string refused_form_reason(const std::string &name) {
    static const char *const cp932_names[] = {"CP932", "WINDOWS-31J", "MS932"};
    bool cp932 = false;
    for (const char *n : cp932_names)
        cp932 = cp932 || same_name(n, name);
    if (!cp932)
        return "";
    std::string why = "this mapping differs from code page 932 in " +
                      std::to_string(cp932_differences().size()) + " cells (";
    char buf[64];
    for (const MappingDifference &d : cp932_differences()) {
        snprintf(buf, sizeof buf, "%s0x%04X U+%04X, there U+%04X",
                 &d == &cp932_differences().front() ? "" : "; ", d.code,
                 static_cast<unsigned>(d.here), static_cast<unsigned>(d.cp932));
        why += buf;
    }
    return why + "); use -f SJIS for this mapping";
}

ModuleNames module_names(InputForm from, OutputForm to) {
    // From Unicode to Unicode no module converts: the one toward UTF-32BE lends its policy
    // handlers, which write the replacement texts in UTF-32BE for the output stage.
    if (!unicode_input(from) || unicode_output(to))
        return {"wchar_t-PCK", "UTF-32BE"};
    return {"UTF-32BE", to == OutputForm::sjis ? "PCK" : "wchar_t-PCK"};
}

Refusal refused_settings(InputForm from, OutputForm to, int flags) {
    if (to == OutputForm::wide && from == InputForm::wide)
        return Refusal::wide_needs_sjis;
    if (to == OutputForm::sjis && !unicode_input(from))
        return Refusal::sjis_needs_unicode;
    if (to == OutputForm::wide && (flags & ICV_RESTORE_HEX_ANY))
        return Refusal::restore_needs_unicode;
    return Refusal::none;
}

}  // namespace icvhost
