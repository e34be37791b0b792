// pckconv: converts PCK text, as wide characters or as Shift_JIS bytes, to UTF-32BE through
// the conversion module, in the manner of iconv(1). Input is streamed in fixed-size buffers,
// so memory stays the same whatever the input size; a unit or character split across a
// buffer edge is carried over, and replacement text that might straddle an edge is held back
// until the rest of it has been read, so the result never depends on the buffer size.
//
// Illegal input is found by converting with the illegal-input bits cleared: the module then
// stops at each illegal unit, the tool notes where it was, and converts just that unit again
// with the caller's bits so that the module applies the chosen policy itself. The output is
// byte for byte what one _icv_iconv call with the caller's bits gives.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "icv_host.h"
#include "program_location.h"

#ifndef PCKCONV_VERSION
// A build that does not define PCKCONV_VERSION makes --version print "pckconv unknown".
#define PCKCONV_VERSION "unknown"
#endif

namespace {

// These three statuses are what --help promises to scripts, so a new failure path has to pick one
// of them.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // conversion or I/O failure, or input lost under a policy
constexpr int exit_usage = 2;   // bad options or unknown encodings

// The two names select the module to load, and main() joins them with "_TO_" to recognise that
// same module in the --list output.
constexpr const char *module_from = "wchar_t-PCK";
constexpr const char *module_to = "UTF-32BE";
// Size of one unit on both sides of the input handling: file bytes in wide form, converted
// Shift_JIS characters in bytes form. A byte position in the view divided by 4 is therefore a unit
// index.
constexpr size_t unit_bytes = 4;
constexpr size_t text_units = 6;          // units of one "IL--XX" replacement text
// Output gathers here and is written when the module runs out of room, at the end of the run, or
// while a policy is being applied. The size does not affect the result, because a conversion that
// stops for want of room resumes where it was.
constexpr size_t output_buffer = 256 * 1024;
constexpr size_t max_warnings = 10;       // per-occurrence warnings shown per run
// 16777216 bytes, the least distance between two progress messages.
constexpr uint64_t progress_step = 16u << 20;

// The form of the input. Wide input goes to the module as it was read; bytes are first turned into
// wide units, so the same module serves both.
enum class Form { wide, bytes };

// The parsed command line. Stream keeps a reference to it, so it must outlive the conversion. With
// flags at 0 the run ends at the first illegal or incomplete input, as neither policy test in
// convert_region() passes.
struct Options {
    Form form = Form::wide;
    std::string output;
    std::string module_dir;
    std::vector<std::string> files;
    int flags = 0;
    bool silent = false, stats = false, strict = false, progress = false, list = false;
    bool stop_at_nul = false;
    size_t buffer_size = 64 * 1024;
};

const char *program = "pckconv";

// Since this does not return, parse() can call it in the middle of a switch without falling into
// the next case.
[[noreturn]] void usage_error(const std::string &message) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
            message.c_str(), program);
    exit(exit_usage);
}

// The only format arguments are the two uses of the program name at either end of the text, so a
// literal percent sign added here would have to be doubled.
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

// Encoding names compare without regard to ASCII case, so "pck" selects the Shift_JIS form just as
// "PCK" does.
bool same_name(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Replaces the bits of `mask` in `flags` with `bits`.
void choose(int &flags, int mask, int bits) { flags = (flags & ~mask) | bits; }

// Turns the arguments into Options, exiting on the spot for --help, --version and usage errors.
// Options are applied in command line order, so a later policy generally overrides an earlier one;
// clashes between --illegal and --incomplete are settled after the loop, when both are known.
Options parse(int argc, char **argv) {
    enum {
        // Numbering from 256 keeps the long-only options clear of every value a single option
        // letter can have.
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
    // Messages come from usage_error() instead of getopt. The leading ':' in the option string
    // below goes with this: it makes a missing argument come back as ':' rather than '?'.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f:t:lo:schV", long_options, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'f':
            if (same_name(arg, "wchar_t-PCK"))
                o.form = Form::wide;
            else if (same_name(arg, "PCK"))
                o.form = Form::bytes;
            else
                usage_error("conversion from '" + arg + "' is not supported");
            break;
        case 't':
            // There is one target, so the name is checked and nothing is stored.
            if (!same_name(arg, module_to))
                usage_error("conversion to '" + arg + "' is not supported");
            break;
        case 'l': o.list = true; break;
        case 'o': o.output = arg; break;
        case 's': o.silent = true; break;
        case 'c': choose(o.flags, ICV_ILLEGAL_DISCARD, ICV_ILLEGAL_DISCARD); break;
        case 'h': print_help(); exit(exit_ok);
        case 'V': printf("%s %s\n", program, PCKCONV_VERSION); exit(exit_ok);
        case opt_illegal:
            // Forget an earlier --illegal=replace, so that "--illegal=replace --illegal=hex" does
            // not trip the clash test after the loop.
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
                // Replacement is not one of the two illegal-input choices but a separate bit,
                // which also covers incomplete input. The choices are cleared first so that
                // discard or hex does not remain beside it.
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
                // Takes back an earlier --incomplete=fail, so the last of the two options decides.
                incomplete_fail = false;
                o.flags |= ICV_REPLACE_INVALID;
            } else
                usage_error("--incomplete takes fail or replace");
            break;
        case opt_non_identical: {
            // The non-identical choices exclude one another, so the whole group is cleared before
            // one is set; "keep" is the group with no bit set.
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
        // Besides reaching the module, these bits make convert_view() hold back a possible start
        // of a replacement text at the end of each view.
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
            // Each test catches a different bad number: errno an overflow, end == arg an argument
            // without digits, *end trailing text as in "64k", and the range the rest. "-5" is
            // refused by the range, since strtoull wraps it round to a huge value.
            if (errno != 0 || end == arg.c_str() || *end != '\0' || n < 1 || n > (1u << 30))
                usage_error("--buffer-size takes a number of bytes from 1 to 1073741824");
            o.buffer_size = static_cast<size_t>(n);
            break;
        }
        // By now getopt has stepped past the option that lacks its argument, so it is the word
        // just before optind.
        case ':': usage_error(std::string("option requires an argument: ") + argv[optind - 1]);
        default:
            // getopt_long leaves the letter in optopt for an unknown short option and 0 for an
            // unknown long one, whose spelling is then taken from argv.
            usage_error(optopt ? std::string("invalid option -- '") + static_cast<char>(optopt) + "'"
                               : std::string("unrecognized option '") + argv[optind - 1] + "'");
        }
    }
    // A single bit replaces both illegal and incomplete input, so this pair of wishes cannot be
    // expressed in the flags and is refused.
    if (illegal_replace && incomplete_fail)
        usage_error("--illegal=replace also replaces incomplete input; drop --incomplete=fail");
    // The bit can still be set by an earlier --illegal=replace or --incomplete=replace that a
    // later option overrode. For "--incomplete=replace --incomplete=fail" it is set by the first
    // option and cleared here.
    if (incomplete_fail && (o.flags & ICV_REPLACE_INVALID) && !illegal_replace)
        o.flags &= ~ICV_REPLACE_INVALID;
    // What getopt_long leaves from optind on are the input names, converted in this order into one
    // output.
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    if (o.files.empty())
        o.files.push_back("-");
    return o;
}

// Formats bytes for messages, separated by spaces: 0x81 0x20 becomes "81 20". The buffer holds
// exactly the longest piece, a space, two digits and the terminator.
std::string hex_bytes(const unsigned char *p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

// Upper case only: "IL--4a" does not count as a replacement text here, so text_prefix() rejects
// "IL--a".
bool is_digit_unit(uint32_t u) { return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F'); }

// True when the units could be the start of a replacement text that more input completes.
bool text_prefix(const uint32_t *u, size_t n) {
    // A full six-unit text needs no more input and is therefore not a prefix, and neither is an
    // empty tail.
    if (n == 0 || n >= text_units || (u[0] != 'I' && u[0] != 'N'))
        return false;
    // The second letter depends on the first: the texts begin with "IL" or with "NI".
    const uint32_t second = u[0] == 'I' ? 'L' : 'I';
    for (size_t i = 1; i < n; ++i) {
        // Unit 1 must be the second letter, units 2 and 3 dashes, and unit 4 the first hex digit.
        // "IL-" and "NI--8" pass; "IL-4" fails at unit 3, so it is converted without waiting.
        const bool ok = i == 1 ? u[i] == second : i < 4 ? u[i] == '-' : is_digit_unit(u[i]);
        if (!ok)
            return false;
    }
    return true;
}

// Where the output goes: standard output, or a temporary file renamed into place on success.
class Sink {
  public:
    // Sets up the destination without touching an existing target: until finish() renames it, the
    // output lies in a temporary file. An empty temp_ marks standard output, which finish() and
    // abandon() then leave alone.
    bool open(const std::string &path) {
        if (path.empty()) {
            fd_ = STDOUT_FILENO;
            name_ = "<stdout>";
            return true;
        }
        final_ = path;
        name_ = path;
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // The temporary file lies in the target's own directory, because rename() cannot cross
        // file systems. "out/a.txt" gives "out/.a.txt.pckconv-XXXXXX", and "/a.txt", whose
        // directory part is empty, gives "/.a.txt.pckconv-XXXXXX".
        temp_ = dir + "/." + base + ".pckconv-XXXXXX";
        // mkstemp replaces the X's inside temp_ itself, so temp_ afterwards holds the real name
        // for the rename or the unlink.
        fd_ = mkstemp(temp_.data());
        if (fd_ < 0) {
            fprintf(stderr, "%s: cannot create output file beside %s: %s\n", program,
                    path.c_str(), strerror(errno));
            // No file was made, so abandon() must find nothing to remove.
            temp_.clear();
            return false;
        }
        // mkstemp creates the file for its owner alone. This gives it the mode an ordinarily
        // created file would have: with a umask of 022, 0666 becomes 0644.
        if (fchmod(fd_, 0666 & ~current_umask()) != 0) {
            // keeps mkstemp's owner-only mode
        }
        return true;
    }

    // Loops because write() may accept part of the data, as pipes and full disks do, or be
    // interrupted by a signal. On failure the message is printed here, so callers just pass the
    // false on.
    bool write(const char *p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(),
                        strerror(errno));
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Publishes the output: the temporary file is synced and renamed over the target.
    bool finish() {
        // Standard output has been written directly, so there is nothing to publish.
        if (temp_.empty())
            return true;
        // The data is synced before the rename, so that after a crash the target's name does not
        // stand for contents that had not reached the disk. close() is checked too, as some file
        // systems report a failed write only there.
        if (fsync(fd_) != 0 || close(fd_) != 0) {
            fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(),
                    strerror(errno));
            fd_ = -1;
            abandon();
            return false;
        }
        // The descriptor is closed; without this, abandon() after a failed rename would close that
        // number a second time.
        fd_ = -1;
        if (rename(temp_.c_str(), final_.c_str()) != 0) {
            fprintf(stderr, "%s: cannot rename output into place as %s: %s\n", program,
                    final_.c_str(), strerror(errno));
            abandon();
            return false;
        }
        // From here on the file is the target. Clearing the name keeps the destructor's abandon()
        // from trying to unlink it.
        temp_.clear();
        return true;
    }

    // Removes the temporary file of a failed run; the target is left as it was.
    void abandon() {
        // Makes the call harmless for standard output, after a successful finish(), and when
        // repeated, as happens when main() abandons the output and the destructor then runs.
        if (temp_.empty())
            return;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        unlink(temp_.c_str());
        temp_.clear();
    }

    // Covers returns and exceptions that reach neither finish() nor abandon(), so that no
    // temporary file is left behind.
    ~Sink() { abandon(); }

  private:
    // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file created by another thread in between would miss it.
    static mode_t current_umask() {
        const mode_t m = umask(0);
        umask(m);
        return m;
    }
    int fd_ = -1;
    std::string name_, final_, temp_;
};

// The amount read so far, on standard error when it is a terminal and progress was asked for.
class Progress {
  public:
    // The name is kept by reference; the callers pass Stream's name_, which outlives the object
    // and does not change during a file.
    Progress(bool wanted, const std::string &name)
        : shown_(wanted && isatty(STDERR_FILENO)), name_(name) {}
    // The first message comes at 16 MiB, and each one moves the mark 16 MiB past the position just
    // shown. The carriage return makes each message overwrite the last on the same line.
    void at(uint64_t bytes) {
        if (!shown_ || bytes < next_)
            return;
        fprintf(stderr, "\r%s: %s: %llu MiB", program, name_.c_str(),
                static_cast<unsigned long long>(bytes >> 20));
        next_ = bytes + progress_step;
        printed_ = true;
    }
    // Ends the line that the carriage returns kept rewriting, so that what follows starts on a
    // line of its own.
    ~Progress() {
        if (printed_)
            fprintf(stderr, "\n");
    }

  private:
    bool shown_, printed_ = false;
    const std::string &name_;
    uint64_t next_ = progress_step;
};

// Counts of what the policies dropped or replaced.
struct Losses {
    // Counts units and not bytes: one illegal unit adds one, however much text the policy put in
    // its place. A non-zero sum makes main() exit with status 1 even though the output is
    // published.
    uint64_t illegal = 0, incomplete = 0;
    size_t warnings = 0;
};

// Converts one input after another on one handle, streaming through fixed buffers.
class Stream {
  public:
    using ReverseMapping = int32_t (*)(uint32_t, int, int);

    // Splits the flags in two: the strict set, with the illegal-input bits cleared, is installed
    // at once and stays in force except inside apply_policy(). The handle and the sink are kept by
    // reference and must outlive this object.
    Stream(const Options &o, icvhost::Converter &conv, ReverseMapping to_wide, Sink &sink)
        : o_(o), conv_(conv), to_wide_(to_wide), sink_(sink), user_flags_(o.flags),
          strict_flags_(o.flags & ~ICV_ILLEGAL_ANY), out_(output_buffer) {
        conv_.set_flags(strict_flags_);
    }

    // Converts one file ("-": standard input). False when the run must stop with failure.
    bool convert_file(const std::string &path) {
        name_ = path == "-" ? "<stdin>" : path;
        int fd = STDIN_FILENO;
        if (path != "-") {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                fprintf(stderr, "%s: %s: cannot open: %s\n", program, name_.c_str(),
                        strerror(errno));
                return false;
            }
        }
        const bool ok = stream(fd);
        // Standard input was not opened here, so it is left open.
        if (fd != STDIN_FILENO)
            close(fd);
        return ok;
    }

    // Empties the output buffer even when the write fails. The final flush in main() then has
    // nothing to write after an earlier write error, so the error is not reported twice.
    bool flush() {
        const bool ok = sink_.write(out_.data(), used_);
        used_ = 0;
        return ok;
    }

    // Set once the module has ended the conversion early, and not reset between files, so main()
    // leaves the remaining files unread.
    bool stopped() const { return stopped_; }
    const Losses &losses() const { return losses_; }

  private:
    bool stream(int fd) {
        struct stat st;
        // Only wide input can be converted where it lies, as Shift_JIS bytes have to be rebuilt as
        // units first. Pipes, files that report a size of 0 and files that cannot be mapped take
        // the reading path.
        if (o_.form == Form::wide && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            const size_t size = static_cast<size_t>(st.st_size);
            void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                const bool ok = stream_mapped(static_cast<char *>(map), size);
                munmap(map, size);
                return ok;
            }
        }
        return stream_read(fd);
    }

    // A regular file of wide characters is converted where it lies, mapped into memory, a
    // buffer's worth at a time; the pages behind are let go, so memory stays bounded.
    bool stream_mapped(char *map, size_t size) {
        // Tells the kernel to read ahead, as the mapping is walked once from front to back.
        madvise(map, size, MADV_SEQUENTIAL);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t window = o_.buffer_size;
        constexpr size_t release_step = size_t{4} << 20;
        // pos is the first byte not yet converted, released the end of the pages already given
        // back, and span the size of the next view, normally one window.
        size_t pos = 0, released = 0, span = window;
        file_offset_ = size;
        unit_index_ = 0;
        Progress progress(o_.progress, name_);
        while (pos < size && !stopped_) {
            progress.at(pos);
            view_ = map + pos;
            view_size_ = std::min(span, size - pos);
            view_offset_ = pos;
            size_t consumed = 0;
            // The view that reaches the end of the file is converted as the last one: nothing is
            // held back, and a partial unit there counts as incomplete input.
            if (!convert_view(pos + view_size_ == size, consumed))
                return false;
            if (consumed == 0 && pos + view_size_ < size) {
                // Without growing, the same view would be tried for ever. With --buffer-size=1 the
                // span goes 1, 2, 3, 4 before one unit can be converted, and then falls back to 1.
                span += window;  // a unit or a replacement text reaches past the window
                continue;
            }
            span = window;
            // Just the converted part is passed over; units that were held back open the next
            // view.
            pos += consumed;
            unit_index_ += consumed / unit_bytes;
            if (pos - released >= release_step) {
                // Rounded down to a page edge, since madvise needs an aligned start and the page
                // holding pos is still needed. With 4096-byte pages, pos 4194404 releases up to
                // 4194304.
                const size_t upto = pos / page * page;
                madvise(map + released, upto - released, MADV_DONTNEED);
                released = upto;
            }

        }
        return true;
    }

    bool stream_read(int fd) {
        std::vector<char> chunk(o_.buffer_size);
        // Every input starts clean, so a character cut short at the end of one file is not
        // completed by the start of the next.
        pending_.clear();
        origin_.clear();
        source_length_.clear();
        lead_ = -1;
        file_offset_ = 0;
        unit_index_ = 0;
        Progress progress(o_.progress, name_);
        for (;;) {
            const ssize_t got = read(fd, chunk.data(), chunk.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                fprintf(stderr, "%s: %s: read error: %s\n", program, name_.c_str(),
                        strerror(errno));
                return false;
            }
            // The end of the input shows as an empty read. It still goes through both steps below,
            // which turn a waiting lead byte into a unit and convert what was held back.
            const bool eof = got == 0;
            add_input(reinterpret_cast<const unsigned char *>(chunk.data()),
                      static_cast<size_t>(got), eof);
            if (!convert_pending(eof))
                return false;
            if (stopped_ || eof)
                break;
            progress.at(file_offset_);
        }
        return true;
    }

    // Appends input to the pending units: wide characters as they are, Shift_JIS bytes
    // turned into wide characters with the module family's own reverse mapping.
    void add_input(const unsigned char *p, size_t n, bool eof) {
        if (o_.form == Form::wide) {
            // Bytes are appended without regard to unit edges. After a read of 65537 bytes, say,
            // one byte stays pending until the next read completes its unit.
            pending_.insert(pending_.end(), p, p + n);
            file_offset_ += n;
            return;
        }
        // Room for one unit per byte, and one more; trimmed to what was made afterwards.
        fill_ = origin_.size();
        // The extra unit is for a lead byte carried over from the last chunk. With 0x81 waiting,
        // the single byte 0x20 makes two units, the illegal lead and then the 0x20. Sizing first
        // lets push_unit() store without checking.
        pending_.resize(unit_bytes * (fill_ + n + 1));
        origin_.resize(fill_ + n + 1);
        source_length_.resize(fill_ + n + 1);
        // file_offset_ moves on after each byte, so add_byte() sees the offset of the very byte it
        // is given.
        for (size_t i = 0; i < n; ++i, ++file_offset_)
            add_byte(p[i]);
        size_t bytes = unit_bytes * fill_;
        // Stored as one byte rather than a whole unit, so that the module meets a partial unit and
        // the incomplete-input policy applies instead of the illegal one.
        if (eof && lead_ >= 0) {
            // A lead byte cut short by the end of the input: an incomplete unit of one byte.
            pending_[bytes++] = static_cast<char>(lead_);
            origin_[fill_] = file_offset_ - 1;
            source_length_[fill_++] = 1;
            lead_ = -1;
        }
        pending_.resize(bytes);
        origin_.resize(fill_);
        source_length_.resize(fill_);
    }

    // Shift_JIS decoding with one byte of memory in lead_, which lets a pair be split across two
    // reads. The bytes 0x81 0x40 make one unit of length 2; 0x81 0x20 make two units of length 1.
    void add_byte(unsigned b) {
        if (lead_ >= 0) {
            const unsigned lead = static_cast<unsigned>(lead_);
            lead_ = -1;
            // The trail byte range leaves out 0x7F. The value is checked here, so to_wide_ is
            // asked about a pair only when both bytes lie in range.
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
                push_unit(static_cast<uint32_t>(to_wide_(2, static_cast<int>(lead),
                                                         static_cast<int>(b))),
                          file_offset_ - 1, 2);
                return;
            }
            // No trail byte: the lead byte alone is illegal, and b starts afresh.
            push_unit(lead, file_offset_ - 1, 1);
        }
        // Lead bytes come in two ranges; the bytes 0xA0 to 0xDF between them stand alone. Nothing
        // is stored until the next byte, or the end of the input, decides what the lead byte
        // becomes.
        if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
            lead_ = static_cast<int>(b);
            return;
        }
        // A single byte, or one that starts no character: as a unit, the module refuses the
        // latter as illegal.
        push_unit(static_cast<uint32_t>(to_wide_(0, static_cast<int>(b), 0)),
                  file_offset_, 1);
    }

    // add_input() must have made room at fill_. The three buffers are filled in step, so that
    // entry i of origin_ and source_length_ describes unit i of pending_.
    void push_unit(uint32_t unit, uint64_t origin, unsigned char length) {
        memcpy(pending_.data() + unit_bytes * fill_, &unit, 4);  // the host is little-endian
        origin_[fill_] = origin;
        source_length_[fill_++] = length;
    }

    uint32_t unit_at(size_t i) const {
        uint32_t v;
        // Copied rather than read through a pointer, since the view is a plain character buffer.
        memcpy(&v, view_ + unit_bytes * i, 4);
        return v;
    }

    // Converts what is pending, then drops what was converted.
    bool convert_pending(bool eof) {
        view_ = pending_.data();
        view_size_ = pending_.size();
        // file_offset_ counts all bytes read, so taking off those still pending gives the file
        // offset of the first of them. locate() uses this for wide input alone; Shift_JIS input
        // has origin_ instead.
        view_offset_ = file_offset_ - pending_.size();
        size_t consumed = 0;
        const bool ok = convert_view(eof, consumed);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(consumed));
        if (o_.form == Form::bytes) {
            // Rounded up because a lead byte cut short at the end takes one byte of pending_ but a
            // full entry in the two side vectors: 9 bytes consumed remove 3 entries.
            const size_t units = (consumed + unit_bytes - 1) / unit_bytes;
            origin_.erase(origin_.begin(), origin_.begin() + static_cast<long>(units));
            source_length_.erase(source_length_.begin(),
                                 source_length_.begin() + static_cast<long>(units));
        }
        unit_index_ += consumed / unit_bytes;
        return ok;
    }

    // Converts the view, keeping back a partial unit and, under the restore bits, the start
    // of a replacement text that more input may complete, unless the view ends the input.
    bool convert_view(bool eof, size_t &consumed) {
        size_t n = view_size_;
        if (!eof) {
            // A unit cut by the end of the view waits; at the end of the input it goes to the
            // module, which reports it as incomplete.
            n -= n % unit_bytes;
            if (user_flags_ & ICV_RESTORE_HEX_ANY) {
                // The last units, fewer than a whole text; the earliest that could begin one
                // and everything after it wait for more input.
                const size_t units = n / unit_bytes;
                // Five units are enough to look at, as a complete text is six. With 16384 units
                // ending in "IL--4", from is 16379, the prefix matches there, and n becomes 65516,
                // leaving 20 bytes for the next view.
                const size_t from = units > text_units - 1 ? units - (text_units - 1) : 0;
                uint32_t tail[text_units - 1];
                for (size_t j = from; j < units; ++j)
                    tail[j - from] = unit_at(j);
                for (size_t i = from; i < units; ++i) {
                    // The scan runs forward because the earliest possible start must be kept: a
                    // later one would let the beginning of the text be converted without its end.
                    if (text_prefix(tail + (i - from), units - i)) {
                        n = i * unit_bytes;
                        break;
                    }
                }
            }
        }
        return convert_region(n, consumed);
    }

    // Converts view_[0, n); `consumed` says how far it got.
    bool convert_region(size_t n, size_t &consumed) {
        consumed = 0;
        char *const start = view_;
        char *in = start;
        size_t left = n;
        // Each turn either ends the region or removes the cause of the stop: a full output buffer
        // is flushed, and an illegal or incomplete unit is converted under the caller's policy.
        // The module moves in, left, out and room on as far as it got, so a retry continues from
        // there.
        while (left > 0) {
            char *out = out_.data() + used_;
            size_t room = out_.size() - used_;
            const size_t r = conv_.convert(&in, &left, &out, &room);
            used_ = out_.size() - room;
            consumed = static_cast<size_t>(in - start);
            if (r != static_cast<size_t>(-1)) {
                if (left > 0)
                    stopped_ = true;  // a NUL ended the conversion in string mode
                return true;
            }
            // Saved at once, because the calls below may change errno.
            const int error = errno;
            // The buffer is full but the input is fine. After the flush, the conversion goes on
            // from the unit that did not fit.
            if (error == E2BIG) {
                if (!flush())
                    return false;
                continue;
            }
            // Taken before the policy moves in forward, so that the warning names the offending
            // unit and not the one after it.
            const size_t at = consumed / unit_bytes;
            if (error == EILSEQ && (user_flags_ & ICV_ILLEGAL_ANY)) {
                if (!apply_policy(in, unit_bytes))
                    return false;
                // apply_policy() was given a count of its own and moved only in, so the region's
                // count is lowered here to match.
                left -= unit_bytes;
                ++losses_.illegal;
                warn("illegal input", at, "dropped or replaced");
                continue;
            }
            if (error == EINVAL && (user_flags_ & ICV_REPLACE_INVALID)) {
                if (!apply_policy(in, left))
                    return false;
                ++losses_.incomplete;
                warn("incomplete input", at, "replaced");
                // Incomplete input is the last of the region, so this ends the loop.
                left = 0;
                continue;
            }
            report(error, at, in, left);
            return false;
        }
        consumed = static_cast<size_t>(in - start);
        return true;
    }

    // Converts the `n` bytes at `in` with the caller's bits, so the module applies its policy.
    bool apply_policy(char *&in, size_t n) {
        // The caller's bits hold for these n bytes alone. They are taken off again before
        // returning, whatever the result, or later illegal units would be dropped without being
        // counted or located.
        conv_.set_flags(user_flags_);
        size_t left = n;
        bool ok = true;
        for (;;) {
            char *out = out_.data() + used_;
            size_t room = out_.size() - used_;
            const size_t r = conv_.convert(&in, &left, &out, &room);
            used_ = out_.size() - room;
            // Only want of room can make a policy fail; anything else would be a module fault.
            if (r == static_cast<size_t>(-1) && errno == E2BIG && (ok = flush()))
                continue;
            if (r == static_cast<size_t>(-1) && ok) {
                fprintf(stderr, "%s: %s: conversion module failed: %s\n", program,
                        name_.c_str(), strerror(errno));
                ok = false;
            }
            break;
        }
        conv_.set_flags(strict_flags_);
        return ok;
    }

    // Where the unit `at` of the pending input came from.
    void locate(size_t at, uint64_t &offset, uint64_t &index, std::string &bytes,
                const char *in, size_t left) const {
        // Counts units from the start of the file, while `at` counts from the start of the view.
        index = unit_index_ + at;
        if (o_.form == Form::wide) {
            offset = view_offset_ + at * unit_bytes;
            bytes = hex_bytes(reinterpret_cast<const unsigned char *>(in),
                              left < unit_bytes ? left : unit_bytes);
            return;
        }
        offset = at < origin_.size() ? origin_[at] : file_offset_;
        unsigned char src[2];
        const size_t len = at < source_length_.size() ? source_length_[at] : 0;
        // The last unit may be a lone lead byte, which is too short to read as four bytes.
        const uint32_t unit = left >= unit_bytes ? unit_at(at)
                                                 : static_cast<unsigned char>(in[0]);
        if (len == 2) {
            // Undoes the packing of a two-byte code into a wide unit, so that the message shows
            // the bytes as they stood in the file. The two lead byte ranges join without a gap:
            // 0x1FBC gives 0x9FFC, the last code of the first range, and 0x1FBD gives 0xE040, the
            // first of the second.
            const int code = static_cast<int>(unit >= 0x1FBD ? unit + 0xC083 : unit + 0x8040);
            src[0] = static_cast<unsigned char>(code >> 8);
            src[1] = static_cast<unsigned char>(code);
        } else {
            src[0] = static_cast<unsigned char>(unit);
        }
        bytes = hex_bytes(src, len);
    }

    void warn(const char *what, size_t at, const char *done) {
        if (o_.silent)
            return;
        // The first ten warnings are shown, the eleventh is replaced by the notice, and later ones
        // print nothing. The count runs across all files; the totals in main() still include every
        // loss.
        if (losses_.warnings++ >= max_warnings) {
            if (losses_.warnings == max_warnings + 1)
                fprintf(stderr, "%s: further warnings not shown\n", program);
            return;
        }
        uint64_t offset, index;
        std::string bytes;
        // Found again from the view, because the conversion has already moved past the unit by the
        // time it is reported.
        const char *in = view_ + at * unit_bytes;
        locate(at, offset, index, bytes, in, view_size_ - at * unit_bytes);
        fprintf(stderr, "%s: %s: %s at byte offset %llu (character %llu) %s: %s\n", program,
                name_.c_str(), what, static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(index), done, bytes.c_str());
    }

    // Tells of the failure that ends the run, even with --silent, which silences warn() alone. The
    // position is that of the first unit not converted, which is where the module stopped.
    void report(int error, size_t at, const char *in, size_t left) {
        uint64_t offset, index;
        std::string bytes;
        locate(at, offset, index, bytes, in, left);
        const char *what = error == EILSEQ   ? "illegal input"
                           : error == EINVAL ? "incomplete character at end of input"
                                             : strerror(error);
        fprintf(stderr, "%s: %s: cannot convert: %s at byte offset %llu (character %llu): %s\n",
                program, name_.c_str(), what, static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(index), bytes.c_str());
    }

    const Options &o_;
    icvhost::Converter &conv_;
    ReverseMapping to_wide_;
    Sink &sink_;
    // What the caller chose, and the same without the illegal-input bits. The first also decides
    // which errors have a policy and whether text is held back.
    const int user_flags_, strict_flags_;
    // Converted output not yet written; the first used_ bytes are valid. It carries over from file
    // to file, so main() has to flush once more at the end.
    std::vector<char> out_;
    size_t used_ = 0;
    // The reading path's input not yet converted, whose first byte is the start of a unit.
    std::vector<char> pending_;
    char *view_ = nullptr;    // what is being converted: the pending units or mapped input
    size_t view_size_ = 0;
    uint64_t view_offset_ = 0;  // wide input: the view's byte offset in the file
    std::vector<uint64_t> origin_;               // Shift_JIS input: byte offset of each unit
    std::vector<unsigned char> source_length_;   // and how many bytes it came from
    // A lead byte still waiting for its trail byte, or -1 for none.
    int lead_ = -1;
    size_t fill_ = 0;  // Shift_JIS input: units made so far in the pending buffers
    // file_offset_ counts the bytes read on the reading path, and unit_index_ is the number of the
    // view's first unit; both start again with each file.
    uint64_t file_offset_ = 0, unit_index_ = 0;
    std::string name_;
    bool stopped_ = false;
    Losses losses_;
};

std::string find_module_dir(const Options &o) {
    if (!o.module_dir.empty())
        return o.module_dir;
    // An explicit --module-dir has already won, so a program that cannot find its own location can
    // still be used with that option.
    const std::string dir = pckconv::module_dir_beside_program();
    if (dir.empty()) {
        fprintf(stderr, "%s: cannot find the program's own location to load its module; "
                        "use --module-dir\n", program);
        exit(exit_failed);
    }
    return dir;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);  // a closed pipe is reported as a write error
    const Options o = parse(argc, argv);
    // Resolved before anything else, since both --list and the conversion need it.
    const std::string dir = find_module_dir(o);

    if (o.list) {
        const std::vector<std::string> names = icvhost::list_modules(dir);
        if (names.empty()) {
            fprintf(stderr, "%s: no conversion modules in %s\n", program, dir.c_str());
            return exit_failed;
        }
        for (const std::string &n : names) {
            // A name has the form FROM_TO_TO, and the 4 is the length of "_TO_":
            // "wchar_t-PCK_TO_UTF-32BE" prints as "wchar_t-PCK -> UTF-32BE". That module gets a
            // second line, because this tool also feeds it Shift_JIS bytes.
            const size_t sep = n.find("_TO_");
            printf("%s -> %s\n", n.substr(0, sep).c_str(), n.substr(sep + 4).c_str());
            if (n == std::string(module_from) + "_TO_" + module_to)
                printf("PCK -> %s (Shift_JIS bytes, through %s)\n", module_to, module_from);
        }
        return exit_ok;
    }

    std::string error;
    std::shared_ptr<icvhost::Module> module = icvhost::Module::load(dir, module_from, module_to,
                                                                    error);
    if (!module) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return exit_failed;
    }
    std::unique_ptr<icvhost::Converter> conv = icvhost::Converter::open(module, o.flags);
    if (!conv) {
        fprintf(stderr, "%s: cannot open a conversion handle: %s\n", program, strerror(errno));
        return exit_failed;
    }
    // Lets the module end the conversion at a NUL; convert_region() recognises that by a
    // successful call that leaves input over.
    if (o.stop_at_nul)
        conv->handle()->string_mode = 1;

    // The reverse mapping comes from the loaded module, so that the wide values made from bytes
    // agree with those the module converts. Wide input does not need it, hence the null test for
    // the bytes form alone.
    const auto to_wide =
        reinterpret_cast<Stream::ReverseMapping>(module->symbol("__get_pckwchar"));
    if (o.form == Form::bytes && to_wide == nullptr) {
        fprintf(stderr, "%s: %s has no __get_pckwchar for Shift_JIS input\n", program,
                module->path().c_str());
        return exit_failed;
    }

    // Opened after the module, the handle and the mapping are known to be there, so a failed setup
    // creates no temporary file.
    Sink sink;
    if (!sink.open(o.output))
        return exit_failed;
    Stream stream(o, *conv, to_wide, sink);
    bool ok = true;
    for (const std::string &f : o.files) {
        // The first failing file ends the run; with -o, output from the files before it is
        // discarded as well.
        if (!stream.convert_file(f)) {
            ok = false;
            break;
        }
        if (stream.stopped())
            break;
    }
    // The flush stands first so that it runs after a failure too: on standard output, what was
    // converted before the error still appears. Its result must be known before the output is
    // published.
    ok = stream.flush() && ok;
    const uint64_t non_identical = conv->handle()->nonid_count;
    if (!ok) {
        sink.abandon();
        if (!o.output.empty())
            fprintf(stderr, "%s: %s was not written\n", program, o.output.c_str());
        return exit_failed;
    }
    // Checked before finish(), so that a strict failure leaves the -o target as it was. Standard
    // output has been written by this point.
    if (o.strict && non_identical > 0) {
        fprintf(stderr, "%s: cannot convert: %llu characters have no identical counterpart\n",
                program, static_cast<unsigned long long>(non_identical));
        sink.abandon();
        return exit_failed;
    }
    if (!sink.finish())
        return exit_failed;
    if (o.stats)
        fprintf(stderr, "%s: non-identical conversions: %llu\n", program,
                static_cast<unsigned long long>(non_identical));
    // The output is already in place here: a run that lost input under a policy delivers its
    // result and still reports status 1.
    const Losses &lost = stream.losses();
    if (lost.illegal + lost.incomplete > 0) {
        if (!o.silent)
            fprintf(stderr, "%s: input was dropped or replaced: %llu illegal, %llu incomplete\n",
                    program, static_cast<unsigned long long>(lost.illegal),
                    static_cast<unsigned long long>(lost.incomplete));
        return exit_failed;
    }
    return exit_ok;
}
