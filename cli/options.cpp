// Option parsing of pckconv.
#include "options.h"

#include "chain.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "icv.h"

#ifndef PCKCONV_VERSION
// Takes effect only when the build defines no version of its own; the #ifndef keeps a definition
// from the compiler's command line from being redefined. -V prints this text after the program
// name.
#define PCKCONV_VERSION "unknown"
#endif

namespace pckconv {

// A const object at namespace scope has internal linkage by default. The extern declaration in
// options.h, included above, is what makes this definition visible to the other sources that print
// the name.
const char *const program = "pckconv";

namespace {


// The [[noreturn]] matters to the callers: they use this call as the last branch of a chain and
// carry on as if the value were valid, and the ':' case in parse_options has no break after it.
// The message goes through %s, so a percent sign in a user's argument is printed as it is.
[[noreturn]] void usage_error(const std::string &message) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
            message.c_str(), program);
    exit(exit_usage);
}

// The whole text is one printf format whose only conversion is the %s for the program name, so a
// literal percent sign added here has to be written %%. Write errors are not looked at here:
// printed_status finds them afterwards. The defaults named in the text are set in Options (65536
// is its 64 * 1024), so a change there needs one here.
void print_help() {
    printf(
        "Usage: %s [OPTION...] [FILE...]\n"
        "Convert Japanese text, Shift_JIS bytes or PCK wide characters, to Unicode,\n"
        "and Unicode back to Shift_JIS or PCK wide characters; EUC-JP and ISO-2022-JP\n"
        "too, both ways; and one Unicode form into another.\n"
        "With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "Encodings (names in any case, with or without - and _; -l lists them):\n"
        "  -f, --from-code=NAME     SJIS (Shift_JIS bytes, the default; also PCK,\n"
        "                           SHIFT_JIS, SHIFT-JIS, MS_KANJI, CSSHIFTJIS), CP932\n"
        "                           (Shift_JIS as Windows maps it; also WINDOWS-31J,\n"
        "                           MS932, SJIS-WIN), wchar_t-PCK (PCK wide\n"
        "                           characters, 32-bit little-endian units), EUC-JP\n"
        "                           (also EUCJP), wchar_t-eucJP (EUC wide characters),\n"
        "                           ISO-2022-JP (also JIS, CSISO2022JP), or UTF-8,\n"
        "                           UTF-16LE, UTF-16BE, UTF-32LE, UTF-32BE (a leading\n"
        "                           byte-order mark of that form is skipped), UTF-16,\n"
        "                           UTF-32 (in their mark's order, else little-endian),\n"
        "                           UCS-2, UCS-4 (as glibc reads them)\n"
        "  -t, --to-code=NAME       from the Japanese forms: UTF-8 (the default),\n"
        "                           UTF-16LE, UTF-16BE, UTF-32LE, UTF-32BE, UTF-16 and\n"
        "                           UTF-32 (little-endian after a mark), UCS-2, UCS-4,\n"
        "                           or wchar_t-PCK (wide units, from Shift_JIS bytes);\n"
        "                           from Unicode: SJIS (the default), wchar_t-PCK,\n"
        "                           EUC-JP, wchar_t-eucJP, ISO-2022-JP or any Unicode\n"
        "                           form above; from one Japanese form: any other (or\n"
        "                           the same), through Unicode; //IGNORE and //TRANSLIT\n"
        "                           as for iconv\n"
        "  -l, --list               list the input and output forms with their names\n"
        "\n"
        "Input that cannot be converted:\n"
        "  -c                       drop illegal input (as --illegal=discard)\n"
        "      --illegal=POLICY     bytes that are no character: fail (the default),\n"
        "                           discard, hex (\"IL--XX\" text a byte) or replace\n"
        "                           (U+FFFD, or ? toward PCK, a byte; also replaces\n"
        "                           incomplete input)\n"
        "      --incomplete=POLICY  a character cut short by the end of the input:\n"
        "                           fail (the default) or replace (U+FFFD)\n"
        "      --non-identical=POLICY\n"
        "                           a character without an identical counterpart:\n"
        "                           replace (U+FFFD, or ? toward PCK), discard, hex\n"
        "                           (\"NI--XX\" text a byte) or fail; not given: replace,\n"
        "                           with a warning and exit status 1 (old names: keep\n"
        "                           for replace, transliterate for discard)\n"
        "      --strict             the same as --non-identical=fail\n"
        "      --restore-hex        turn \"IL--XX\"/\"NI--XX\" text in the input back\n"
        "                           into the raw byte XX\n"
        "      --stop-at-nul        end the conversion at the first NUL character\n"
        "      --keep-nul           with --stop-at-nul, convert NUL like any character\n"
        "\n"
        "Output and reporting:\n"
        "  -o, --output=FILE        write to FILE (a regular file is replaced only when\n"
        "                           the run succeeds; - is standard output)\n"
        "      --bom                start Unicode output with a byte-order mark\n"
        "      --eol=END            write every line end (CR LF, CR or LF) as lf, crlf\n"
        "                           or cr; keep (the default) leaves them as they are\n"
        "      --in-place           replace each FILE by its conversion, as -o FILE\n"
        "                           would; a file that fails is left as it was\n"
        "  -s, --silent             no warnings about lost or restored input\n"
        "      --stats              print the count of non-identical conversions\n"
        "      --progress           show progress on standard error, if a terminal\n"
        "      --module-dir=DIR     load conversion modules from DIR\n"
        "      --buffer-size=BYTES  most bytes read at a time (default 65536)\n"
        "  -h, --help               show this help and exit\n"
        "  -V, --version            show the version and exit\n"
        "\n"
        "Exit status: 0 on success; 1 when the conversion failed, input could not be\n"
        "read or output written, or input was dropped or replaced (characters without\n"
        "an identical counterpart only when no --non-identical policy was given);\n"
        "2 on a usage error.\n",
        program);
}

// In these three enums, unset is kept apart from the value that acts as the default, so that
// parse_options can tell a policy the user asked for from one nobody mentioned. For example,
// --incomplete=replace is refused together with an explicit --illegal=fail, but accepted when
// --illegal was not given.
enum class Illegal { unset, fail, discard, hex, replace };
enum class Incomplete { unset, fail, replace };
// Here unset and replace lead to the same flag bits; they differ in that unset leaves
// warn_non_identical on.
enum class NonIdentical { unset, replace, discard, hex, fail };

}  // namespace

int printed_status() {
    // Output to a file or pipe is buffered, so a full disk may show only at the flush. ferror adds
    // the case where an earlier write failed and this flush has nothing left to report.
    if (fflush(stdout) == 0 && !ferror(stdout))
        return exit_ok;
    fprintf(stderr, "%s: <stdout>: write error: %s\n", program, strerror(errno));
    return exit_failed;
}

// Works in stages whose order matters. The loop stores plain settings in the result but keeps the
// three policies and the -t suffixes in locals. After it, the suffixes are merged into the
// policies, the policies become flag bits, the output form gets its final default, and only then
// is the pair of forms checked against the settings. The operands come last. Contradictions are
// therefore found whichever way round the options were given.
Options parse_options(int argc, char **argv) {
    // Numbering starts at 256, above the character codes used for short options, so a long-only
    // option cannot be mistaken for a letter in the switch.
    enum {
        opt_illegal = 256, opt_incomplete, opt_non_identical, opt_restore, opt_keep_nul,
        opt_stop_nul, opt_strict, opt_stats, opt_progress, opt_module_dir, opt_buffer,
        opt_bom, opt_eol, opt_in_place
    };
    // With a null flag member, getopt_long returns the last member of the entry, so --from-code
    // and -f reach the same case. The all-zero entry ends the table. getopt_long also accepts
    // unambiguous abbreviations, so a new name can make a shortened one ambiguous: --in already
    // fits both --incomplete and --in-place.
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
        {"bom", no_argument, nullptr, opt_bom},
        {"eol", required_argument, nullptr, opt_eol},
        {"in-place", no_argument, nullptr, opt_in_place},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    Illegal illegal = Illegal::unset;
    Incomplete incomplete = Incomplete::unset;
    NonIdentical non_identical = NonIdentical::unset;
    // The suffixes are only noted during the loop, because a policy option that contradicts them
    // may still follow.
    bool ignore_suffix = false, translit_suffix = false;
    // Needed because o.to starts as UTF-8 and cannot show whether -t UTF-8 was given; for Unicode
    // input the two cases end in different output forms.
    bool to_given = false;
    // Silences getopt's own messages, so that errors come out through usage_error with its wording
    // and exit status.
    opterr = 0;
    int c;
    // The colon that opens the option string makes a missing argument return ':' instead of '?',
    // which gives it a message of its own below.
    while ((c = getopt_long(argc, argv, ":f:t:lo:schV", long_options, nullptr)) != -1) {
        // optarg is null for options without an argument, and a std::string must not be built from
        // a null pointer.
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'f':
            if (!icvhost::find_input_form(arg, o.form))
                usage_error("conversion from '" + arg +
                            "' is not supported (pckconv -l lists the forms)");
            break;
        case 't': {
            // iconv(1)'s suffixes: "//IGNORE" drops what cannot be converted, "//TRANSLIT"
            // converts characters without identical counterpart to U+FFFD.
            std::string name = arg;
            // Peels suffixes off from the right; the resize runs after each pass.
            // "UTF-8//TRANSLIT//IGNORE" yields IGNORE, is cut to "UTF-8//TRANSLIT", yields
            // TRANSLIT, and ends as "UTF-8", where rfind finds nothing more. A bare "UTF-8//"
            // gives an empty suffix and is refused.
            for (size_t at; (at = name.rfind("//")) != std::string::npos; name.resize(at)) {
                const std::string suffix = name.substr(at + 2);
                if (strcasecmp(suffix.c_str(), "IGNORE") == 0)
                    ignore_suffix = true;
                else if (strcasecmp(suffix.c_str(), "TRANSLIT") == 0)
                    translit_suffix = true;
                else
                    usage_error("'" + arg + "': the suffixes are //IGNORE and //TRANSLIT");
            }
            // Looks up the name without its suffixes, while the message quotes the argument as it
            // was typed.
            if (!icvhost::find_output_form(name, o.to))
                usage_error("conversion to '" + arg +
                            "' is not supported (pckconv -l lists the forms)");
            to_given = true;
            break;
        }
        case opt_bom: o.bom = true; break;
        case opt_in_place: o.in_place = true; break;
        case opt_eol:
            if (arg == "keep")
                o.eol = icvhost::LineEnd::keep;
            else if (arg == "lf")
                o.eol = icvhost::LineEnd::lf;
            else if (arg == "crlf")
                o.eol = icvhost::LineEnd::crlf;
            else if (arg == "cr")
                o.eol = icvhost::LineEnd::cr;
            else
                usage_error("--eol takes lf, crlf, cr or keep");
            break;
        // Unlike -h and -V, this only records the request, so the remaining options are still read
        // and checked.
        case 'l': o.list = true; break;
        case 'o':
            // "-" is standard output, as for iconv(1); an empty name names no file, and
            // would otherwise be taken for no -o at all.
            if (arg.empty())
                usage_error("-o takes a file name, or - for standard output");
            // Stored as an empty name, which is what OutputFile::open takes for standard output.
            // The check for an empty argument has to come first, as the two could not be told
            // apart afterwards.
            o.output = arg == "-" ? "" : arg;
            break;
        case 's': o.silent = true; break;
        case 'c':
            // Repeating -c, or adding it to --illegal=discard, is harmless. This test covers an
            // --illegal that came earlier; one that comes later meets the comparison in its own
            // case.
            if (illegal != Illegal::unset && illegal != Illegal::discard)
                usage_error("-c drops illegal input, --illegal says otherwise; give one");
            illegal = Illegal::discard;
            break;
        // Exits from inside the loop, so options further on are never looked at: -h followed by an
        // unknown option prints the help, while the unknown option first is a usage error.
        case 'h': print_help(); exit(printed_status());
        case 'V': printf("%s %s\n", program, PCKCONV_VERSION); exit(printed_status());
        case opt_illegal: {
            // Kept so that the new policy can be compared with the old one once it is parsed. hex
            // given twice passes, hex and then replace does not, and a discard left by -c counts
            // like one given by name.
            const Illegal before = illegal;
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
            if (before != Illegal::unset && before != illegal)
                usage_error("--illegal (or -c) given twice asks for different policies; "
                            "give one");
            break;
        }
        case opt_incomplete:
            if (arg == "fail")
                incomplete = Incomplete::fail;
            else if (arg == "replace")
                incomplete = Incomplete::replace;
            else
                usage_error("--incomplete takes fail or replace");
            break;
        case opt_non_identical: {
            // "keep" and "transliterate", the old names, wrote U+FFFD and dropped the
            // character: they are taken for what they did.
            const NonIdentical before = non_identical;
            if (arg == "replace" || arg == "keep")
                non_identical = NonIdentical::replace;
            else if (arg == "discard" || arg == "transliterate")
                non_identical = NonIdentical::discard;
            else if (arg == "hex")
                non_identical = NonIdentical::hex;
            else if (arg == "fail")
                non_identical = NonIdentical::fail;
            else
                usage_error("--non-identical takes replace, discard, hex or fail");
            // Compares the parsed policies, not the words, so keep followed by replace is no
            // contradiction. A --strict given earlier has left fail here and takes part in the
            // same way.
            if (before != NonIdentical::unset && before != non_identical)
                usage_error("--non-identical (or --strict) given twice asks for different "
                            "policies; give one");
            break;
        }
        case opt_restore: o.flags |= ICV_RESTORE_HEX_ANY; break;
        // Has a meaning only beside --stop-at-nul, which may come later on the command line; the
        // pairing is therefore checked after the loop.
        case opt_keep_nul: o.flags |= ICV_IGNORE_NULL; break;
        case opt_stop_nul: o.stop_at_nul = true; break;
        case opt_strict:
            if (non_identical != NonIdentical::unset && non_identical != NonIdentical::fail)
                usage_error("--strict fails at characters without an identical counterpart; "
                            "drop --non-identical, which would convert them");
            non_identical = NonIdentical::fail;
            break;
        case opt_stats: o.stats = true; break;
        case opt_progress: o.progress = true; break;
        case opt_module_dir:
            if (arg.empty())
                usage_error("--module-dir takes a directory");
            o.module_dir = arg;
            break;
        case opt_buffer: {
            char *end = nullptr;
            // strtoull reports overflow only through errno and does not clear it on success, so an
            // old value would look like a failure.
            errno = 0;
            const unsigned long long n = strtoull(arg.c_str(), &end, 10);
            // Refuses, in order, overflow, text with no digits, trailing text such as the k of
            // "64k", and values outside 1 to 1 << 30. strtoull accepts a minus sign and wraps the
            // value round, so "-1" becomes the largest unsigned long long and fails the upper
            // limit.
            if (errno != 0 || end == arg.c_str() || *end != '\0' || n < 1 || n > (1u << 30))
                usage_error("--buffer-size takes a number of bytes from 1 to 1073741824");
            o.buffer_size = static_cast<size_t>(n);
            break;
        }
        // getopt_long has already stepped past the option, so optind - 1 is the word that lacks
        // its argument.
        case ':': usage_error(std::string("option requires an argument: ") + argv[optind - 1]);
        default:
            // An unknown short letter is taken from optopt, since it may stand inside a group such
            // as -sx. For an unknown long option optopt is 0, and the whole word is quoted from
            // argv.
            usage_error(optopt ? std::string("invalid option -- '") + static_cast<char>(optopt) + "'"
                               : std::string("unrecognized option '") + argv[optind - 1] + "'");
        }
    }
    // Taken before the suffixes are merged in below, which overwrite non_identical; the check for
    // Unicode to Unicode needs to know whether an option, not a suffix, set the policy.
    const bool non_identical_option = non_identical != NonIdentical::unset;
    // The suffixes stand for policies; an option that says otherwise contradicts them.
    if (translit_suffix) {
        if (non_identical != NonIdentical::unset && non_identical != NonIdentical::replace)
            usage_error("//TRANSLIT converts characters without identical counterpart to "
                        "U+FFFD; --non-identical or --strict says otherwise");
        // An explicit replace, not unset: with //TRANSLIT the user has chosen the replacement, so
        // the warning and exit status 1 that go with unset do not apply.
        non_identical = NonIdentical::replace;
    }
    if (ignore_suffix) {
        if (illegal != Illegal::unset && illegal != Illegal::discard)
            usage_error("//IGNORE drops illegal input; --illegal says otherwise");
        illegal = Illegal::discard;
        // With both suffixes, //TRANSLIT has already set replace, which stays, and //IGNORE adds
        // only the dropping of illegal input. A replace or hex policy given as an option is kept
        // as well.
        if (non_identical == NonIdentical::unset)
            non_identical = NonIdentical::discard;
        else if (non_identical == NonIdentical::fail)
            usage_error("//IGNORE drops characters without identical counterpart; --strict "
                        "fails at them");
    }
    // One behaviour bit replaces incomplete input and, unless a stronger illegal-input bit
    // is set, illegal input too: the combinations that would need them apart are refused.
    if (illegal == Illegal::replace && incomplete == Incomplete::fail)
        usage_error("--illegal=replace also replaces incomplete input; drop --incomplete=fail");
    if (illegal == Illegal::fail && incomplete == Incomplete::replace)
        usage_error("--incomplete=replace also replaces illegal input; with it, choose "
                    "--illegal=replace, discard or hex");
    // Picks at most one illegal-input bit. With --incomplete=replace and no --illegal this already
    // gives ICV_REPLACE_INVALID; fail and unset on their own add nothing.
    o.flags |= illegal == Illegal::discard ? ICV_ILLEGAL_DISCARD
               : illegal == Illegal::hex   ? ICV_ILLEGAL_REPLACE_HEX
               : illegal == Illegal::replace || incomplete == Incomplete::replace
                   ? ICV_REPLACE_INVALID
                   : 0;
    // Matters when discard or hex was chosen above: the chain stopped there, and incomplete input
    // still needs its own bit. With --illegal=hex --incomplete=replace, both bits are set.
    if (incomplete == Incomplete::replace)
        o.flags |= ICV_REPLACE_INVALID;
    // replace, fail and unset all add no bit; the two fields set next carry the difference between
    // them.
    o.flags |= non_identical == NonIdentical::discard ? ICV_NON_IDENTICAL_DISCARD
               : non_identical == NonIdentical::hex   ? ICV_NON_IDENTICAL_REPLACE_HEX
                                                      : 0;
    o.strict = non_identical == NonIdentical::fail;
    // A first answer only: the checks below clear it for pairs of forms where no character can
    // lack a counterpart.
    o.warn_non_identical = non_identical == NonIdentical::unset;
    if ((o.flags & ICV_IGNORE_NULL) && !o.stop_at_nul)
        usage_error("--keep-nul only changes what --stop-at-nul does; give both or neither");
    // Unicode input goes back to PCK: Shift_JIS unless another form is asked for.
    if (!to_given && icvhost::unicode_input(o.form))
        o.to = icvhost::OutputForm::sjis;
    // Between two Japanese forms the conversion goes through Unicode in two stages: the
    // output form's settings are those of Unicode input.
    switch (icvhost::refused_settings(
        icvhost::through_unicode(o.form, o.to) ? icvhost::InputForm::utf8 : o.form, o.to,
        o.flags)) {
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point here when Refusal gains one.
    case icvhost::Refusal::none: break;
    case icvhost::Refusal::wide_needs_sjis:
    case icvhost::Refusal::sjis_needs_unicode:
        // Every Japanese form goes to every other through Unicode: no such pair is left.
        usage_error("this pair of forms cannot be converted");
    case icvhost::Refusal::restore_needs_unicode:
        usage_error("--restore-hex writes raw bytes into Unicode or byte output; it "
                    "does not apply to -t wchar_t-PCK or -t wchar_t-eucJP");
    }
    // o.to is final by now, so a form chosen by default is judged like one given with -t. Its name
    // has to be looked up for the message because the spelling from the command line was not kept;
    // the loop takes an output entry that has a description.
    if (icvhost::module_output(o.to) && o.bom) {
        std::string name;
        for (const icvhost::FormName &n : icvhost::form_names())
            if (!n.input && n.out == o.to && n.about != nullptr)
                name = n.name;
        usage_error("--bom marks Unicode output; -t " + name + " is not Unicode");
    }
    // Concerns only the direct way from Shift_JIS bytes to wide units. A pair that reaches the
    // wide form through Unicode keeps these options, since its characters do pass through Unicode.
    if (o.to == icvhost::OutputForm::wide && icvhost::shift_jis_bytes(o.form) &&
        !icvhost::through_unicode(o.form, o.to)) {
        if (o.eol != icvhost::LineEnd::keep)
            usage_error("--eol rewrites the line ends of Unicode output; -t wchar_t-PCK "
                        "writes the input's own units");
        // Tests the merged policy, so a suffix on -t counts here too, whereas the check for
        // Unicode to Unicode looks at the options alone.
        if (non_identical != NonIdentical::unset)
            usage_error("-t wchar_t-PCK converts no character to Unicode; --strict and "
                        "--non-identical do not apply");
        if (o.stats)
            usage_error("-t wchar_t-PCK converts no character to Unicode; --stats would "
                        "count nothing");
        // Has to come after the general assignment above, which would otherwise turn the warning
        // on again.
        o.warn_non_identical = false;
    }
    if (icvhost::unicode_input(o.form) && icvhost::unicode_output(o.to)) {
        // //TRANSLIT and //IGNORE, which iconv users add to any target, stay harmless.
        if (non_identical_option)
            usage_error("from Unicode to Unicode every character has its counterpart; "
                        "--strict and --non-identical do not apply");
        o.warn_non_identical = false;
    }
    // getopt_long moves operands behind the options as it scans, so from optind on only file names
    // are left, even when some stood between options.
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    if (o.in_place) {
        if (!o.output.empty())
            usage_error("--in-place writes each FILE over itself; -o names another output");
        // Relies on the "-" for standard input not having been added yet. If the default below
        // came first, the list would never be empty here and the user would be told about a "-"
        // that was not typed.
        if (o.files.empty())
            usage_error("--in-place converts the files named; give at least one FILE");
        for (const std::string &f : o.files)
            if (f == "-")
                usage_error("--in-place converts files; standard input (-) has no place");
    }
    // Gives callers a list with at least one entry, so reading standard input needs no special
    // case for a missing FILE.
    if (o.files.empty())
        o.files.push_back("-");
    return o;
}

}  // namespace pckconv
