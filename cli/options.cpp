// Option parsing of pckconv.
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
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
        "Convert PCK text to UTF-32BE. With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "Encodings:\n"
        "  -f, --from-code=NAME     wchar_t-PCK (32-bit little-endian wide characters, the\n"
        "                           default) or PCK (Shift_JIS bytes)\n"
        "  -t, --to-code=NAME       UTF-32BE (the default and only target)\n"
        "  -l, --list               list the conversion modules found, then exit\n"
        "\n"
        "Unconvertible input:\n"
        "  -c                       drop illegal input (as --illegal=discard)\n"
        "      --illegal=POLICY     fail (default), discard, hex (\"IL--XX\" text per byte)\n"
        "                           or replace (U+FFFD per byte; also replaces incomplete\n"
        "                           input)\n"
        "      --incomplete=POLICY  fail (default) or replace (U+FFFD)\n"
        "      --non-identical=POLICY\n"
        "                           keep (U+FFFD, the default), discard, hex (\"NI--XX\"\n"
        "                           text per byte of the unit) or transliterate (dropped)\n"
        "      --restore-hex        turn \"IL--XX\"/\"NI--XX\" text in the input back into\n"
        "                           the raw byte XX\n"
        "      --stop-at-nul        end the conversion at the first NUL character\n"
        "      --keep-nul           with --stop-at-nul, convert NUL like any character\n"
        "      --strict             also fail when a character had no identical counterpart\n"
        "\n"
        "Output and reporting:\n"
        "  -o, --output=FILE        write to FILE (replaced only when the run succeeds)\n"
        "  -s, --silent             no warnings about dropped or replaced input\n"
        "      --stats              print the count of non-identical conversions\n"
        "      --progress           show progress on a terminal\n"
        "      --module-dir=DIR     load conversion modules from DIR\n"
        "      --buffer-size=BYTES  size of the input buffer (default 65536)\n"
        "  -h, --help               show this help and exit\n"
        "  -V, --version            show the version and exit\n"
        "\n"
        "Exit status: 0 on success; 1 when the conversion failed, input could not be read or\n"
        "output written, or input was dropped or replaced under a policy; 2 on a usage error.\n",
        program);
}

bool same_name(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Replaces the bits of `mask` in `flags` with `bits`.
void choose(int &flags, int mask, int bits) { flags = (flags & ~mask) | bits; }

}  // namespace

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
    bool illegal_replace = false, incomplete_fail = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f:t:lo:schV", long_options, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'f':
            if (same_name(arg, "wchar_t-PCK"))
                o.form = icvhost::InputForm::wide;
            else if (same_name(arg, "PCK"))
                o.form = icvhost::InputForm::sjis;
            else
                usage_error("conversion from '" + arg + "' is not supported");
            break;
        case 't':
            if (!same_name(arg, "UTF-32BE"))
                usage_error("conversion to '" + arg + "' is not supported");
            break;
        case 'l': o.list = true; break;
        case 'o': o.output = arg; break;
        case 's': o.silent = true; break;
        case 'c': choose(o.flags, ICV_ILLEGAL_DISCARD, ICV_ILLEGAL_DISCARD); break;
        case 'h': print_help(); exit(exit_ok);
        case 'V': printf("%s %s\n", program, PCKCONV_VERSION); exit(exit_ok);
        case opt_illegal:
            illegal_replace = false;
            if (arg == "fail")
                choose(o.flags, ICV_ILLEGAL_DISCARD | ICV_ILLEGAL_REPLACE_HEX, 0);
            else if (arg == "discard")
                choose(o.flags, ICV_ILLEGAL_DISCARD | ICV_ILLEGAL_REPLACE_HEX,
                       ICV_ILLEGAL_DISCARD);
            else if (arg == "hex")
                choose(o.flags, ICV_ILLEGAL_DISCARD | ICV_ILLEGAL_REPLACE_HEX,
                       ICV_ILLEGAL_REPLACE_HEX);
            else if (arg == "replace") {
                choose(o.flags, ICV_ILLEGAL_DISCARD | ICV_ILLEGAL_REPLACE_HEX, 0);
                o.flags |= ICV_REPLACE_INVALID;
                illegal_replace = true;
            } else
                usage_error("--illegal takes fail, discard, hex or replace");
            break;
        case opt_incomplete:
            if (arg == "fail")
                incomplete_fail = true;
            else if (arg == "replace") {
                incomplete_fail = false;
                o.flags |= ICV_REPLACE_INVALID;
            } else
                usage_error("--incomplete takes fail or replace");
            break;
        case opt_non_identical: {
            const int mask = ICV_NON_IDENTICAL_ANY;
            if (arg == "keep")
                choose(o.flags, mask, 0);
            else if (arg == "discard")
                choose(o.flags, mask, ICV_NON_IDENTICAL_DISCARD);
            else if (arg == "hex")
                choose(o.flags, mask, ICV_NON_IDENTICAL_REPLACE_HEX);
            else if (arg == "transliterate")
                choose(o.flags, mask, ICV_NON_IDENTICAL_TRANSLITERATE);
            else
                usage_error("--non-identical takes keep, discard, hex or transliterate");
            break;
        }
        case opt_restore: o.flags |= ICV_RESTORE_HEX_ANY; break;
        case opt_keep_nul: o.flags |= ICV_IGNORE_NULL; break;
        case opt_stop_nul: o.stop_at_nul = true; break;
        case opt_strict: o.strict = true; break;
        case opt_stats: o.stats = true; break;
        case opt_progress: o.progress = true; break;
        case opt_module_dir: o.module_dir = arg; break;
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
    if (illegal_replace && incomplete_fail)
        usage_error("--illegal=replace also replaces incomplete input; drop --incomplete=fail");
    if (incomplete_fail && (o.flags & ICV_REPLACE_INVALID) && !illegal_replace)
        o.flags &= ~ICV_REPLACE_INVALID;
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    if (o.files.empty())
        o.files.push_back("-");
    return o;
}

}  // namespace pckconv
