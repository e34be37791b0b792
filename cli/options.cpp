// Option parsing of pckconv.
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "icv.h"

#ifndef PCKCONV_VERSION
#define PCKCONV_VERSION "unknown"
#endif

namespace pckconv {

const char *const program = "pckconv";

namespace {


[[noreturn]] void usage_error(const std::string &message) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
            message.c_str(), program);
    exit(exit_usage);
}

void print_help() {
    printf(
        "Usage: %s [OPTION...] [FILE...]\n"
        "Convert Japanese PCK text, as Shift_JIS bytes or PCK wide characters, to Unicode,\n"
        "and Unicode back to PCK or into another Unicode form.\n"
        "With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "Encodings (names are matched without regard to case; -l lists them):\n"
        "  -f, --from-code=NAME     wchar_t-PCK (32-bit little-endian wide characters, the\n"
        "                           default), SJIS (Shift_JIS bytes; also PCK, SHIFT_JIS,\n"
        "                           SHIFT-JIS, MS_KANJI), or UTF-8, UTF-16LE, UTF-16BE,\n"
        "                           UTF-32LE, UTF-32BE (a leading byte-order mark of that\n"
        "                           form is skipped). Not CP932: its mapping differs\n"
        "                           in ten cells (see the manual page)\n"
        "  -t, --to-code=NAME       from PCK: UTF-8 (the default), UTF-16LE, UTF-16BE,\n"
        "                           UTF-32LE, UTF-32BE (the module's own output), or\n"
        "                           wchar_t-PCK (wide characters, from Shift_JIS input);\n"
        "                           from Unicode: SJIS (the default), wchar_t-PCK, or\n"
        "                           any Unicode form above\n"
        "  -l, --list               list the input and output forms with their names\n"
        "\n"
        "Unconvertible input:\n"
        "  -c                       drop illegal input (as --illegal=discard)\n"
        "      --illegal=POLICY     fail (default), discard, hex (\"IL--XX\" text per byte)\n"
        "                           or replace (U+FFFD, or ? toward PCK, per byte; also\n"
        "                           replaces incomplete input)\n"
        "      --incomplete=POLICY  fail (default) or replace (U+FFFD; this also replaces\n"
        "                           illegal input unless --illegal says discard or hex)\n"
        "      --non-identical=POLICY\n"
        "                           keep (U+FFFD, or ? toward PCK; the default), discard,\n"
        "                           hex (\"NI--XX\"\n"
        "                           text per input byte) or transliterate (dropped)\n"
        "      --restore-hex        turn \"IL--XX\"/\"NI--XX\" text in the input back into\n"
        "                           the raw byte XX\n"
        "      --stop-at-nul        end the conversion at the first NUL character\n"
        "      --keep-nul           with --stop-at-nul, convert NUL like any character\n"
        "      --strict             fail at the first character without an identical\n"
        "                           counterpart\n"
        "\n"
        "Output and reporting:\n"
        "  -o, --output=FILE        write to FILE (a regular file is replaced only when the\n"
        "                           run succeeds; - is standard output)\n"
        "  -s, --silent             no warnings about dropped, replaced or restored input\n"
        "      --stats              print the count of non-identical conversions\n"
        "      --progress           show progress on a terminal\n"
        "      --module-dir=DIR     load conversion modules from DIR\n"
        "      --buffer-size=BYTES  most bytes read at a time (default 65536)\n"
        "  -h, --help               show this help and exit\n"
        "  -V, --version            show the version and exit\n"
        "\n"
        "Exit status: 0 on success; 1 when the conversion failed, input could not be read or\n"
        "output written, or illegal or incomplete input was dropped or replaced under a\n"
        "policy; 2 on a usage error. Characters without an identical counterpart leave the\n"
        "status at 0 unless --strict is given.\n",
        program);
}

enum class Illegal { unset, fail, discard, hex, replace };
enum class Incomplete { unset, fail, replace };

}  // namespace

int printed_status() {
    if (fflush(stdout) == 0 && !ferror(stdout))
        return exit_ok;
    fprintf(stderr, "%s: <stdout>: write error: %s\n", program, strerror(errno));
    return exit_failed;
}

Options parse_options(int argc, char **argv) {
    enum {
        opt_illegal = 256, opt_incomplete, opt_non_identical, opt_restore, opt_keep_nul,
        opt_stop_nul, opt_strict, opt_stats, opt_progress, opt_module_dir, opt_buffer
    };
    static const option long_options[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"list", no_argument, nullptr, 'l'},
        {"output", required_argument, nullptr, 'o'},
        {"silent", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"illegal", required_argument, nullptr, opt_illegal},
        {"incomplete", required_argument, nullptr, opt_incomplete},
        {"non-identical", required_argument, nullptr, opt_non_identical},
        {"restore-hex", no_argument, nullptr, opt_restore},
        {"keep-nul", no_argument, nullptr, opt_keep_nul},
        {"stop-at-nul", no_argument, nullptr, opt_stop_nul},
        {"strict", no_argument, nullptr, opt_strict},
        {"stats", no_argument, nullptr, opt_stats},
        {"progress", no_argument, nullptr, opt_progress},
        {"module-dir", required_argument, nullptr, opt_module_dir},
        {"buffer-size", required_argument, nullptr, opt_buffer},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    Illegal illegal = Illegal::unset;
    Incomplete incomplete = Incomplete::unset;
    int non_identical = 0;
    bool non_identical_given = false;
    bool to_given = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f:t:lo:schV", long_options, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'f':
            if (!icvhost::find_input_form(arg, o.form)) {
                const std::string why = icvhost::refused_form_reason(arg);
                usage_error("conversion from '" + arg + "' is not supported" +
                            (why.empty() ? " (pckconv -l lists the forms)" : ": " + why));
            }
            break;
        case 't':
            if (!icvhost::find_output_form(arg, o.to)) {
                const std::string why = icvhost::refused_form_reason(arg);
                usage_error("conversion to '" + arg + "' is not supported" +
                            (why.empty() ? " (pckconv -l lists the forms)"
                                         : ": " + why + "; or -t SJIS"));
            }
            to_given = true;
            break;
        case 'l': o.list = true; break;
        case 'o':
            // "-" is standard output, as for iconv(1); an empty name names no file, and
            // would otherwise be taken for no -o at all.
            if (arg.empty())
                usage_error("-o takes a file name, or - for standard output");
            o.output = arg == "-" ? "" : arg;
            break;
        case 's': o.silent = true; break;
        case 'c': illegal = Illegal::discard; break;
        case 'h': print_help(); exit(printed_status());
        case 'V': printf("%s %s\n", program, PCKCONV_VERSION); exit(printed_status());
        case opt_illegal:
            if (arg == "fail")
                illegal = Illegal::fail;
            else if (arg == "discard")
                illegal = Illegal::discard;
            else if (arg == "hex")
                illegal = Illegal::hex;
            else if (arg == "replace")
                illegal = Illegal::replace;
            else
                usage_error("--illegal takes fail, discard, hex or replace");
            break;
        case opt_incomplete:
            if (arg == "fail")
                incomplete = Incomplete::fail;
            else if (arg == "replace")
                incomplete = Incomplete::replace;
            else
                usage_error("--incomplete takes fail or replace");
            break;
        case opt_non_identical:
            non_identical_given = arg != "keep";
            if (arg == "keep")
                non_identical = 0;
            else if (arg == "discard")
                non_identical = ICV_NON_IDENTICAL_DISCARD;
            else if (arg == "hex")
                non_identical = ICV_NON_IDENTICAL_REPLACE_HEX;
            else if (arg == "transliterate")
                non_identical = ICV_NON_IDENTICAL_TRANSLITERATE;
            else
                usage_error("--non-identical takes keep, discard, hex or transliterate");
            break;
        case opt_restore: o.flags |= ICV_RESTORE_HEX_ANY; break;
        case opt_keep_nul: o.flags |= ICV_IGNORE_NULL; break;
        case opt_stop_nul: o.stop_at_nul = true; break;
        case opt_strict: o.strict = true; break;
        case opt_stats: o.stats = true; break;
        case opt_progress: o.progress = true; break;
        case opt_module_dir:
            if (arg.empty())
                usage_error("--module-dir takes a directory");
            o.module_dir = arg;
            break;
        case opt_buffer: {
            char *end = nullptr;
            errno = 0;
            const unsigned long long n = strtoull(arg.c_str(), &end, 10);
            if (errno != 0 || end == arg.c_str() || *end != '\0' || n < 1 || n > (1u << 30))
                usage_error("--buffer-size takes a number of bytes from 1 to 1073741824");
            o.buffer_size = static_cast<size_t>(n);
            break;
        }
        case ':': usage_error(std::string("option requires an argument: ") + argv[optind - 1]);
        default:
            usage_error(optopt ? std::string("invalid option -- '") + static_cast<char>(optopt) + "'"
                               : std::string("unrecognized option '") + argv[optind - 1] + "'");
        }
    }
    // One behaviour bit replaces incomplete input and, unless a stronger illegal-input bit
    // is set, illegal input too: the combinations that would need them apart are refused.
    if (illegal == Illegal::replace && incomplete == Incomplete::fail)
        usage_error("--illegal=replace also replaces incomplete input; drop --incomplete=fail");
    if (illegal == Illegal::fail && incomplete == Incomplete::replace)
        usage_error("--incomplete=replace also replaces illegal input; with it, choose "
                    "--illegal=replace, discard or hex");
    o.flags |= illegal == Illegal::discard ? ICV_ILLEGAL_DISCARD
               : illegal == Illegal::hex   ? ICV_ILLEGAL_REPLACE_HEX
               : illegal == Illegal::replace || incomplete == Incomplete::replace
                   ? ICV_REPLACE_INVALID
                   : 0;
    if (incomplete == Incomplete::replace)
        o.flags |= ICV_REPLACE_INVALID;
    o.flags |= non_identical;
    if (o.strict && non_identical_given)
        usage_error("--strict fails at characters without an identical counterpart; "
                    "drop --non-identical, which would convert them");
    // Unicode input goes back to PCK: Shift_JIS unless another form is asked for.
    if (!to_given && icvhost::unicode_input(o.form))
        o.to = icvhost::OutputForm::sjis;
    switch (icvhost::refused_settings(o.form, o.to, o.flags)) {
    case icvhost::Refusal::none: break;
    case icvhost::Refusal::wide_needs_sjis:
        usage_error("-t wchar_t-PCK makes wide characters from Shift_JIS bytes or Unicode; "
                    "give -f SJIS or a Unicode form");
    case icvhost::Refusal::sjis_needs_unicode:
        usage_error("-t SJIS makes Shift_JIS bytes from Unicode; give -f UTF-8 or another "
                    "Unicode form");
    case icvhost::Refusal::restore_needs_unicode:
        usage_error("--restore-hex writes raw bytes into Unicode or Shift_JIS output; it "
                    "does not apply to -t wchar_t-PCK");
    }
    if (o.to == icvhost::OutputForm::wide && o.form == icvhost::InputForm::sjis) {
        if (o.strict || non_identical_given)
            usage_error("-t wchar_t-PCK converts no character to Unicode; --strict and "
                        "--non-identical do not apply");
    }
    if (icvhost::unicode_input(o.form) && icvhost::unicode_output(o.to) &&
        (o.strict || non_identical_given))
        usage_error("from Unicode to Unicode every character has its counterpart; --strict "
                    "and --non-identical do not apply");
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    if (o.files.empty())
        o.files.push_back("-");
    return o;
}

}  // namespace pckconv
