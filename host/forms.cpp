// The names of the forms, their matching as iconv(1) users write them, and the refusals.
#include "forms.h"

#include <ctype.h>

#include <algorithm>

#include "icv.h"

namespace icvhost {

namespace {

// Names are compared as iconv(1) users write them: in any case, and with or without the
// hyphens and underscores ("utf8", "UTF16LE", "SHIFTJIS", "WCHAR-T-PCK").
bool same_name(const char *known, const std::string &given) {
    // Both the table's name and the user's go through this one folding, so the table may spell its
    // names for display: "wchar_t-PCK" and "WCHAR-T-PCK" both become "WCHARTPCK".
    const auto folded = [](const char *p) {
        std::string f;
        // toupper is defined only for EOF and the values of unsigned char, so each byte is cast
        // before the call; a name byte of 0x80 or more would otherwise be negative where char is
        // signed.
        for (; *p != '\0'; ++p)
            if (*p != '-' && *p != '_')
                f += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        return f;
    };
    // A given name that is empty or only hyphens and underscores folds to nothing and matches no
    // entry, since each known name keeps some letters.
    return folded(known) == folded(given.c_str());
}

}  // namespace

// A row fills both form fields, but only the one its `input` flag selects means anything: the
// `wide` in the other field is a filler and must not be read. A name may stand once for each
// direction, as "UTF-8" does, and need not mean the same form in both.
const std::vector<FormName> &form_names() {
    // Built once, at the first call, and kept to the end of the program, so callers may hold the
    // reference and the rows' pointers.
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
        {"UTF-8", true, InputForm::utf8, OutputForm::wide, "UTF-8"},
        {"UTF-16LE", true, InputForm::utf16le, OutputForm::wide, "UTF-16, low byte first"},
        {"UTF-16BE", true, InputForm::utf16be, OutputForm::wide, "UTF-16, high byte first"},
        {"UTF-32LE", true, InputForm::utf32le, OutputForm::wide, "UTF-32, low byte first"},
        {"UTF-32BE", true, InputForm::utf32be, OutputForm::wide, "UTF-32, high byte first"},
        {"UTF-16", true, InputForm::utf16, OutputForm::wide,
         "UTF-16 in its mark's order, else low byte first"},
        {"UTF-32", true, InputForm::utf32, OutputForm::wide,
         "UTF-32 in its mark's order, else low byte first"},
        {"UCS-2", true, InputForm::ucs2, OutputForm::wide,
         "UTF-16LE without surrogates, no mark removed"},
        {"UCS-4", true, InputForm::ucs4, OutputForm::wide, "UTF-32BE, no mark removed"},
        // The EUC-JP family.
        {"EUC-JP", true, InputForm::euc, OutputForm::wide, "EUC-JP bytes"},
        {"EUCJP", true, InputForm::euc, OutputForm::wide, nullptr},
        {"wchar_t-eucJP", true, InputForm::euc_wide, OutputForm::wide,
         "EUC wide characters, 32-bit little-endian units"},
        {"ISO-2022-JP", true, InputForm::iso2022jp, OutputForm::wide, "ISO-2022-JP bytes"},
        {"JIS", true, InputForm::iso2022jp, OutputForm::wide, nullptr},
        {"CSISO2022JP", true, InputForm::iso2022jp, OutputForm::wide, nullptr},
        {"UTF-8", false, InputForm::wide, OutputForm::utf8, "UTF-8 (the default)"},
        {"UTF-16LE", false, InputForm::wide, OutputForm::utf16le, "UTF-16, low byte first"},
        {"UCS-2", false, InputForm::wide, OutputForm::utf16le, nullptr},
        {"UTF-16BE", false, InputForm::wide, OutputForm::utf16be, "UTF-16, high byte first"},
        {"UTF-32LE", false, InputForm::wide, OutputForm::utf32le, "UTF-32, low byte first"},
        {"UTF-32BE", false, InputForm::wide, OutputForm::utf32be,
         "UTF-32, high byte first (the module's)"},
        {"UCS-4", false, InputForm::wide, OutputForm::utf32be, nullptr},
        {"UTF-16", false, InputForm::wide, OutputForm::utf16, "UTF-16LE after a mark"},
        {"UTF-32", false, InputForm::wide, OutputForm::utf32, "UTF-32LE after a mark"},
        {"wchar_t-PCK", false, InputForm::wide, OutputForm::wide,
         "wide: PCK units, from any form"},
        {"SJIS", false, InputForm::wide, OutputForm::sjis, "Shift_JIS bytes, from any form"},
        {"PCK", false, InputForm::wide, OutputForm::sjis, nullptr},
        {"SHIFT_JIS", false, InputForm::wide, OutputForm::sjis, nullptr},
        {"SHIFT-JIS", false, InputForm::wide, OutputForm::sjis, nullptr},
        {"MS_KANJI", false, InputForm::wide, OutputForm::sjis, nullptr},
        {"CSSHIFTJIS", false, InputForm::wide, OutputForm::sjis, nullptr},
        // The EUC-JP family, from Unicode input or another Japanese form.
        {"EUC-JP", false, InputForm::wide, OutputForm::euc, "EUC-JP bytes, from any form"},
        {"EUCJP", false, InputForm::wide, OutputForm::euc, nullptr},
        {"wchar_t-eucJP", false, InputForm::wide, OutputForm::euc_wide,
         "EUC wide characters, from any form"},
        {"ISO-2022-JP", false, InputForm::wide, OutputForm::iso2022jp,
         "ISO-2022-JP bytes, from any form"},
        {"JIS", false, InputForm::wide, OutputForm::iso2022jp, nullptr},
        {"CSISO2022JP", false, InputForm::wide, OutputForm::iso2022jp, nullptr},
    };
    return names;
}

// The first matching row wins. Spellings that fold alike, such as "SHIFT_JIS" and "SHIFT-JIS",
// must therefore name the same form. On false, `form` keeps the caller's value.
bool find_input_form(const std::string &name, InputForm &form) {
    for (const FormName &n : form_names())
        if (n.input && same_name(n.name, name)) {
            form = n.in;
            return true;
        }
    return false;
}

// Searches only the output rows, so the result can differ from the input side: "UCS-2" gives
// utf16le here but its own form ucs2 there, and "CP932", an input name only, is not found.
bool find_output_form(const std::string &name, OutputForm &form) {
    for (const FormName &n : form_names())
        if (!n.input && same_name(n.name, name)) {
            form = n.out;
            return true;
        }
    return false;
}

const unsigned char *byte_order_mark(OutputForm f, size_t &size) {
    static const unsigned char utf8[] = {0xEF, 0xBB, 0xBF};
    // One array serves two marks: its first two bytes are the UTF-16LE mark, all four the UTF-32LE
    // mark. The `size` set below tells them apart.
    static const unsigned char le[] = {0xFF, 0xFE, 0x00, 0x00};
    static const unsigned char be16[] = {0xFE, 0xFF};
    static const unsigned char be32[] = {0x00, 0x00, 0xFE, 0xFF};
    // There is no default label, so a compiler that checks switches over enums can point out a
    // form added without a decision here.
    switch (f) {
    case OutputForm::utf8: size = 3; return utf8;
    case OutputForm::utf16le:
    case OutputForm::utf16: size = 2; return le;
    case OutputForm::utf16be: size = 2; return be16;
    case OutputForm::utf32le:
    case OutputForm::utf32: size = 4; return le;
    case OutputForm::utf32be: size = 4; return be32;
    case OutputForm::wide:
    case OutputForm::sjis:
    case OutputForm::euc:
    case OutputForm::euc_wide:
    case OutputForm::iso2022jp: break;
    }
    size = 0;
    return nullptr;
}

// The tests run from the surest sign to the weakest, and the first that holds decides. An empty
// input passes through them all and gives none.
InputHint judge_input_start(const unsigned char *p, size_t size, bool whole) {
    if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        return InputHint::utf8_mark;
    // Only two bytes are looked at, so a UTF-32LE mark, FF FE 00 00, is also reported as
    // utf16_mark.
    if (size >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF)))
        return InputHint::utf16_mark;
    // UTF-16 of Japanese or Latin text: a zero byte in most units of one parity (the high
    // bytes of ASCII), or Japanese units whose bytes Shift_JIS would reject; zeros are all
    // but absent from Shift_JIS text.
    size_t zeros[2] = {0, 0};
    // Even and odd offsets are counted apart, because the zero high bytes of ASCII in UTF-16 all
    // fall on one side: the odd one in little-endian, the even one in big-endian.
    for (size_t i = 0; i < size; ++i)
        zeros[i % 2] += p[i] == 0;
    // The limit is a quarter of all bytes on one side, which is half of the 16-bit units. "ABCD"
    // in UTF-16LE has 8 bytes with 4 zeros at odd offsets, and 4 * 4 >= 8 holds. Below 8 bytes the
    // count is too small to judge by.
    if (size >= 8 && std::max(zeros[0], zeros[1]) * 4 >= size)
        return InputHint::utf16;
    // UTF-8: every byte forms a well-made sequence, and some sequence is longer than a byte.
    size_t longer = 0;
    for (size_t i = 0; i < size;) {
        const unsigned b = p[i];
        // The length comes from the lead byte; 0 marks a byte that cannot start a sequence: a
        // continuation byte (80 to BF), C0 or C1, which would only begin overlong forms, and F5
        // upward, beyond U+10FFFF.
        const size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                  : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (n == 0)
            return InputHint::none;
        // The last sequence runs past the sample. In E3 81 82 E3 81 the second character needs 6
        // bytes of 5: if that is the whole input, it is not well-made UTF-8; if more follows, the
        // sample merely cut it, and the complete character before it decides.
        if (i + n > size)
            return whole ? InputHint::none : longer > 0 ? InputHint::utf8 : InputHint::none;
        for (size_t k = 1; k < n; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return InputHint::none;
        // Single bytes add nothing, so pure ASCII, which reads the same as UTF-8, ends as none and
        // gives no hint.
        longer += n > 1;
        i += n;
    }
    return longer > 0 ? InputHint::utf8 : InputHint::none;
}

ModuleNames module_names(InputForm from, OutputForm to) {
    // A Japanese input form settles the module alone, whatever `to` is: its module goes to
    // UTF-32BE. Only Unicode input gets past this switch.
    switch (from) {
    case InputForm::euc:
    case InputForm::euc_wide: return {"wchar_t-eucJP", "UTF-32BE"};
    case InputForm::iso2022jp: return {"ISO-2022-JP", "UTF-32BE"};
    case InputForm::wide:
    case InputForm::sjis:
    case InputForm::cp932: return {"wchar_t-PCK", "UTF-32BE"};
    default: break;
    }
    // From Unicode to Unicode no module converts: the one toward UTF-32BE lends its policy
    // handlers, which write the replacement texts in UTF-32BE for the output stage.
    if (unicode_output(to))
        return {"wchar_t-PCK", "UTF-32BE"};
    // Here the input is Unicode and the output Japanese. EUC-JP bytes and EUC wide characters
    // share a module, since the bytes are made from its wide units.
    switch (to) {
    case OutputForm::euc:
    case OutputForm::euc_wide: return {"UTF-32BE", "wchar_t-eucJP"};
    case OutputForm::iso2022jp: return {"UTF-32BE", "ISO-2022-JP"};
    default: break;
    }
    // Only sjis and wide are left, so UTF-8 to Shift_JIS, for example, loads the pair "UTF-32BE"
    // and "PCK".
    return {"UTF-32BE", to == OutputForm::sjis ? "PCK" : "wchar_t-PCK"};
}

// The checks are ordered, and a pair that breaks several rules reports the first: EUC-JP to PCK
// wide characters with a restore bit set gives wide_needs_sjis.
Refusal refused_settings(InputForm from, OutputForm to, int flags) {
    // Despite the name, this is true for the EUC-JP and ISO-2022-JP outputs as well as the PCK
    // ones.
    const bool pck_output = module_output(to);
    if (to == OutputForm::wide && !unicode_input(from) && !shift_jis_bytes(from))
        return Refusal::wide_needs_sjis;
    // Wide output is left out because the check above has judged it: Shift_JIS bytes may become
    // wide characters without a Unicode step. The refusal covers each other Japanese output, so
    // EUC-JP to ISO-2022-JP also gives sjis_needs_unicode.
    if (pck_output && to != OutputForm::wide && !unicode_input(from))
        return Refusal::sjis_needs_unicode;
    // A restored raw byte has no place among 32-bit wide units. The byte outputs, such as
    // Shift_JIS and EUC-JP, pass with the same flags.
    if ((to == OutputForm::wide || to == OutputForm::euc_wide) && (flags & ICV_RESTORE_HEX_ANY))
        return Refusal::restore_needs_unicode;
    return Refusal::none;
}

}  // namespace icvhost
