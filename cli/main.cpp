// pckconv: converts PCK text, as wide characters or as Shift_JIS bytes, to UTF-32BE through
// the conversion module, in the manner of iconv(1). Each input is handed in windows to the
// host layer's stream, which converts it, applies the policies and reports faults; this file
// ties the options, the inputs, the output file and the messages together.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "chain.h"
#include "cleanup.h"
#include "icv_host.h"
#include "input_file.h"
#include "options.h"
#include "output_file.h"
#include "program_location.h"
#include "stream.h"

using namespace pckconv;

namespace {

constexpr size_t max_warnings = 10;  // per-occurrence warnings shown per run
// Input bytes of a run below which the fused stages are not built (StreamSettings).
constexpr size_t fused_after_bytes = 64 * 1024;

std::string hex_bytes(const unsigned char *p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

// What a replaced character becomes in the output, as the messages say it.
const char *replacement_words(icvhost::InputForm from, icvhost::OutputForm to) {
    using icvhost::OutputForm;
    if (!icvhost::unicode_input(from))
        return to == OutputForm::wide ? "replaced by the unit 0xFFFD" : "replaced by U+FFFD";
    // The modules toward the EUC-JP family write the GETA MARK, those toward PCK "?".
    return to == OutputForm::euc || to == OutputForm::euc_wide || to == OutputForm::iso2022jp
               ? "replaced by the GETA MARK"
               : "replaced by ?";
}

// Turns the stream's faults into messages naming the input, the offset and the bytes.
class Messages final : public icvhost::Listener {
  public:
    // `illegal_flags`: the policy bits for illegal input, which the warnings name;
    // `replaced`: what a replaced character becomes, as the warnings say it (the unit 0xFFFD
    // in wide characters from Shift_JIS, ? toward PCK, U+FFFD in Unicode).
    Messages(bool silent, int illegal_flags, const char *replaced)
        : silent_(silent), illegal_flags_(illegal_flags), replaced_(replaced) {}
    void input(const std::string &name) {
        name_ = name;
        hinted_ = false;
    }
    // The stream whose input_hint() the first message about an input adds.
    void hints_from(const icvhost::Stream *stream) { stream_ = stream; }
    // The hint about the current input, once per input; empty after that or when there is none.
    const char *hint() {
        if (hinted_ || stream_ == nullptr)
            return "";
        hinted_ = true;
        switch (stream_->input_hint()) {
        case icvhost::InputHint::none: break;
        case icvhost::InputHint::utf8_mark:
            return " (the input starts with a UTF-8 byte-order mark: it is UTF-8, not Shift_JIS)";
        case icvhost::InputHint::utf8: return " (the input looks like UTF-8, not Shift_JIS)";
        case icvhost::InputHint::utf16_mark:
            return " (the input starts with a UTF-16 byte-order mark: it is UTF-16, not "
                   "Shift_JIS)";
        case icvhost::InputHint::utf16: return " (the input looks like UTF-16, not Shift_JIS)";
        }
        return "";
    }
    // Characters without identical counterpart replaced under the default policy.
    uint64_t non_identical() const { return non_identical_; }

    void fault(const icvhost::Fault &f) override {
        using icvhost::FaultKind;
        if (f.kind == FaultKind::failure && f.bytes == nullptr) {
            fprintf(stderr, "%s: %s: conversion failed: %s\n", program, name_.c_str(),
                    strerror(f.error));
            return;
        }
        const std::string bytes = hex_bytes(f.bytes, f.length);
        const auto offset = static_cast<unsigned long long>(f.offset);
        const auto index = static_cast<unsigned long long>(f.index);
        if (!f.handled) {
            const char *what =
                f.kind == FaultKind::illegal         ? "illegal input"
                : f.kind == FaultKind::incomplete    ? "incomplete character at end of input"
                : f.kind == FaultKind::non_identical ? "character without identical counterpart"
                                                     : strerror(f.error);
            fprintf(stderr,
                    "%s: %s: cannot convert: %s at byte offset %llu (character %llu): %s%s\n",
                    program, name_.c_str(), what, offset, index, bytes.c_str(),
                    f.looks_like_bytes ? bytes_hint : hint());
            return;
        }
        if (f.kind == FaultKind::non_identical) {
            // Told only under the default policy: the first is shown, the rest counted.
            // Between two Japanese forms, read a window at a time, the second step's
            // character is placed at the window it came from, without its own bytes.
            if (non_identical_++ == 0 && !silent_ && f.length == 0)
                fprintf(stderr,
                        "%s: %s: character without identical counterpart %s, in the input "
                        "read from byte offset %llu%s\n"
                        "%s: (--non-identical=replace accepts such characters, --strict "
                        "fails at them and names their place)\n",
                        program, name_.c_str(), replaced_, offset, hint(), program);
            else if (non_identical_ == 1 && !silent_)
                fprintf(stderr,
                        "%s: %s: character without identical counterpart at byte offset %llu "
                        "(character %llu) %s: %s%s\n"
                        "%s: (--non-identical=replace accepts such characters, --strict "
                        "fails at them)\n",
                        program, name_.c_str(), offset, index, replaced_, bytes.c_str(), hint(),
                        program);
            return;
        }
        if (silent_)
            return;
        if (warnings_++ >= max_warnings) {
            if (warnings_ == max_warnings + 1)
                fprintf(stderr, "%s: further warnings not shown\n", program);
            return;
        }
        const bool illegal = f.kind == FaultKind::illegal;
        std::string action = replaced_;
        if (illegal && (illegal_flags_ & ICV_ILLEGAL_DISCARD)) {
            action = "dropped";
        } else if (illegal && (illegal_flags_ & ICV_ILLEGAL_REPLACE_HEX)) {
            action = "written as ";
            char text[8];
            for (size_t i = 0; i < f.length; ++i) {
                snprintf(text, sizeof text, "IL--%02X", f.bytes[i]);
                action += text;
            }
        }
        fprintf(stderr, "%s: %s: %s at byte offset %llu (character %llu) %s: %s%s\n", program,
                name_.c_str(), illegal ? "illegal input" : "incomplete input", offset, index,
                action.c_str(), bytes.c_str(), f.looks_like_bytes ? bytes_hint : hint());
    }

  private:
    // Wide input whose first unit looks like text: under a policy that drops or replaces it
    // the warning says so too, since the rest of the output is as wrong as its start.
    static constexpr const char *bytes_hint =
        " (this looks like text in bytes, not wide characters: for Shift_JIS give -f SJIS)";
    bool silent_;
    int illegal_flags_;
    const char *replaced_;
    size_t warnings_ = 0;
    uint64_t non_identical_ = 0;
    std::string name_;
    const icvhost::Stream *stream_ = nullptr;
    bool hinted_ = false;
};

// The amount read so far, on standard error when it is a terminal and progress was asked
// for: about once a second, the bytes done, the input's size and the share done when it is
// a regular file, and the rate since the input was opened.
class Progress {
  public:
    Progress(bool wanted, const std::string &path, const std::string &name)
        : shown_(wanted && isatty(STDERR_FILENO)), name_(name) {
        if (!shown_)
            return;
        struct stat st;
        if ((path == "-" ? fstat(STDIN_FILENO, &st) : stat(path.c_str(), &st)) == 0 &&
            S_ISREG(st.st_mode))
            total_ = static_cast<uint64_t>(st.st_size);
        start_ = next_ = now();
        next_ += 1.0;
    }
    void at(uint64_t bytes) {
        if (!shown_)
            return;
        const double t = now();
        if (t < next_)
            return;
        next_ = t + 1.0;
        show(bytes, t);
    }
    // The last figures, when any were shown, and the end of the line.
    void done(uint64_t bytes) {
        if (!printed_)
            return;
        show(bytes, now());
        fprintf(stderr, "\n");
        printed_ = false;
    }
    ~Progress() {
        if (printed_)
            fprintf(stderr, "\n");
    }

  private:
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    static std::string amount(uint64_t bytes) {
        char buf[32];
        if (bytes < (1u << 20))
            snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
        else
            snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
        return buf;
    }
    void show(uint64_t bytes, double t) {
        std::string line = amount(bytes);
        if (total_ > 0)
            line += " of " + amount(total_) + " (" +
                    std::to_string(std::min<uint64_t>(100, bytes * 100 / total_)) + "%)";
        if (t > start_)
            line += ", " + amount(static_cast<uint64_t>(static_cast<double>(bytes) / (t - start_))) + "/s";
        // Spaces cover what a longer line before left.
        const size_t width = line.size();
        line.append(width_ > width ? width_ - width : 0, ' ');
        width_ = width;
        fprintf(stderr, "\r%s: %s: %s", program, name_.c_str(), line.c_str());
        printed_ = true;
    }

    bool shown_, printed_ = false;
    const std::string &name_;
    uint64_t total_ = 0;
    double start_ = 0, next_ = 0;
    size_t width_ = 0;
};

// What became of one input.
enum class Outcome {
    converted,  // to its end, or to a NUL that ended the conversion
    skipped,    // it could not be opened or read at all: reported, and the next one follows
    failed,     // the run must stop with failure
};

// Converts one input through the stream (or the chain of two, between Japanese forms).
template <class Conversion>
Outcome convert_input(const std::string &path, const Options &o, Conversion &stream,
                      Messages &messages) {
    InputFile input;
    if (!input.open(path, o.buffer_size))
        return Outcome::skipped;
    messages.input(input.name());
    stream.begin(input.fixed());
    Progress progress(o.progress, path, input.name());
    for (;;) {
        const char *data = nullptr;
        size_t size = 0;
        if (!input.next(data, size))
            return input.offset() == 0 ? Outcome::skipped : Outcome::failed;
        if (size == 0) {
            progress.done(input.offset());
            return stream.end() ? Outcome::converted : Outcome::failed;
        }
        if (!stream.feed(data, size))
            return Outcome::failed;
        if (stream.stopped())
            return Outcome::converted;
        progress.at(input.offset());
    }
}

// Says that memory ran out, with the size asked for when it is known.
void report_allocation_failure() {
    const size_t size = failed_allocation_size();
    if (size > 0)
        fprintf(stderr, "%s: out of memory: cannot allocate %zu bytes\n", program, size);
    else
        fprintf(stderr, "%s: out of memory\n", program);
}

const char *output_form_name(icvhost::OutputForm f) {
    for (const icvhost::FormName &n : icvhost::form_names())
        if (!n.input && n.out == f)
            return n.name;
    return "";
}

// Standard input, output and error, when the tool was started with any of them closed, take a
// descriptor that can be neither read nor written. Left free, such a number would be the
// next one opened: the temporary output file would become standard error and take the
// tool's messages into the result, or the input file standard output. Reads and writes
// through it fail as they would on the closed descriptor.
void occupy_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int got = open("/dev/null", O_PATH);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

std::string find_module_dir(const Options &o) {
    if (!o.module_dir.empty())
        return o.module_dir;
    const std::string dir = pckconv::module_dir_beside_program();
    if (dir.empty()) {
        fprintf(stderr, "%s: cannot find the program's own location to load its module; "
                        "use --module-dir\n", program);
        exit(exit_failed);
    }
    return dir;
}

// The modules of a run: `first` alone, or, between two Japanese forms, `first` toward
// UTF-32BE and `second` from it toward the output form.
struct Modules {
    std::shared_ptr<icvhost::Module> first, second;
};

// Converts `files` into the output named `output_path` (standard output when empty) and
// reports what was lost; the exit status.
int convert_files(const Options &o, const Modules &modules,
                  const std::vector<std::string> &files, const std::string &output_path) {
    std::string error;
    OutputFile output;
    Messages messages(o.silent, o.flags & (ICV_ILLEGAL_DISCARD | ICV_ILLEGAL_REPLACE_HEX),
                      replacement_words(modules.second ? icvhost::InputForm::utf32be : o.form,
                                        o.to));
    icvhost::StreamSettings settings;
    settings.from = o.form;
    settings.to = o.to;
    settings.flags = o.flags;
    settings.strict = o.strict;
    settings.stop_at_nul = o.stop_at_nul;
    settings.plain_replacement = true;  // U+FFFD for illegal input means U+FFFD
    settings.tell_non_identical = o.warn_non_identical;
    settings.byte_order_mark = o.bom;
    settings.line_end = o.eol;
    // A run of less than a window's worth of input (most single files of a manual or a
    // package) costs less the ordinary way than the fused stage's table costs to build.
    settings.fused_after = fused_after_bytes;
    std::unique_ptr<icvhost::Stream> stream;
    std::unique_ptr<icvhost::Chain> chain;
    if (modules.second)
        chain = icvhost::Chain::open(modules.first, modules.second, settings, output, messages,
                                     error);
    else
        stream = icvhost::Stream::open(modules.first, settings, output, messages, error);
    if (!stream && !chain) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return exit_failed;
    }
    messages.hints_from(chain ? &chain->input_stage() : stream.get());
    if (!output.open(output_path))
        return exit_failed;

    // An input that cannot be opened or read is reported and the others are converted, as
    // iconv(1) and cat go on; the run then ends with status 1. With none converted at all,
    // the run has failed: a file named with -o is left as it was, not emptied.
    bool ok = true, skipped = false, converted = false;
    const auto run = [&](auto &conversion) {
        for (const std::string &f : files) {
            const Outcome outcome = convert_input(f, o, conversion, messages);
            skipped = skipped || outcome == Outcome::skipped;
            converted = converted || outcome == Outcome::converted;
            if (outcome == Outcome::failed) {
                ok = false;
                break;
            }
            if (conversion.stopped())
                break;
        }
        ok = conversion.flush() && ok && converted;
    };
    try {
        if (chain)
            run(*chain);
        else
            run(*stream);
    } catch (const std::bad_alloc &) {
        report_allocation_failure();
        ok = false;
    }
    // The count is of what was converted, up to a failure too.
    if (o.stats)
        fprintf(stderr, "%s: non-identical conversions: %llu\n", program,
                static_cast<unsigned long long>(chain ? chain->non_identical()
                                                         : stream->non_identical()));
    if (!ok) {
        output.fail();
        return exit_failed;
    }
    if (!output.finish())
        return exit_failed;
    const icvhost::Losses lost = chain ? chain->losses() : stream->losses();
    if (lost.restored > 0 && !o.silent && o.to != icvhost::OutputForm::wide)
        fprintf(stderr,
                "%s: %llu %s restored raw from replacement text: the output is not "
                "well-formed %s where %s\n",
                program, static_cast<unsigned long long>(lost.restored),
                lost.restored == 1 ? "byte" : "bytes", output_form_name(o.to),
                lost.restored == 1 ? "it stands" : "they stand");
    const uint64_t replaced = messages.non_identical();
    if (lost.illegal + lost.incomplete + replaced > 0) {
        if (!o.silent)
            fprintf(stderr, "%s: input was dropped or replaced: %llu illegal, %llu incomplete%s\n",
                    program, static_cast<unsigned long long>(lost.illegal),
                    static_cast<unsigned long long>(lost.incomplete),
                    replaced == 0 ? ""
                                  : (", " + std::to_string(replaced) +
                                     " without identical counterpart").c_str());
        return exit_failed;
    }
    return skipped ? exit_failed : exit_ok;
}

}  // namespace

int main(int argc, char **argv) try {
    occupy_closed_standard_descriptors();
    const Options o = parse_options(argc, argv);
    const std::string dir = find_module_dir(o);

    if (o.list) {
        // The forms this tool reads and writes, each with its names, the preferred first.
        for (const bool input : {true, false}) {
            printf("%s\n", input ? "Input forms (-f), names in any case:" : "Output forms (-t):");
            std::vector<std::pair<std::string, const char *>> rows;
            for (const icvhost::FormName &n : icvhost::form_names()) {
                if (n.input != input)
                    continue;
                if (n.about != nullptr)
                    rows.push_back({n.name, n.about});
                else
                    rows.back().first += std::string(", ") + n.name;
            }
            // Names wider than a column of their own are on a line of their own, so that
            // every line fits 80 columns.
            constexpr size_t most_width = 24;
            size_t width = 0;
            for (const auto &row : rows)
                if (row.first.size() <= most_width)
                    width = std::max(width, row.first.size());
            for (const auto &[names, about] : rows)
                if (names.size() > width)
                    printf("  %s\n  %-*s  %s\n", names.c_str(), static_cast<int>(width), "",
                           about);
                else
                    printf("  %-*s  %s\n", static_cast<int>(width), names.c_str(), about);
        }
        return printed_status();
    }

    std::string error;
    const auto load = [&](icvhost::InputForm from, icvhost::OutputForm to) {
        const icvhost::ModuleNames names = icvhost::module_names(from, to);
        std::shared_ptr<icvhost::Module> module =
            icvhost::Module::load(dir, names.from, names.to, error);
        if (!module) {
            // The directory it looked in is in the message; say how to name another.
            fprintf(stderr, "%s: %s\n%s: %s\n", program, error.c_str(), program,
                    o.module_dir.empty()
                        ? "give the directory that holds it with --module-dir=DIR"
                        : "check the directory given with --module-dir");
            exit(exit_failed);
        }
        return module;
    };
    // Between two Japanese forms: through Unicode, in two stages.
    const Modules module =
        icvhost::through_unicode(o.form, o.to)
            ? Modules{load(o.form, icvhost::OutputForm::utf32be),
                      load(icvhost::InputForm::utf32be, o.to)}
            : Modules{load(o.form, o.to), nullptr};
    if (!o.in_place)
        return convert_files(o, module, o.files, o.output);
    // Each file is replaced by its own conversion as -o replaces it, atomically, and only
    // when it succeeded; a file that fails is left as it was and the others are still done.
    int status = exit_ok;
    for (const std::string &f : o.files) {
        // The output is opened first and would create a missing file, which then reads
        // as empty: a name that is no regular file is reported and skipped.
        struct stat st;
        const bool found = stat(f.c_str(), &st) == 0;
        if (!found || !S_ISREG(st.st_mode)) {
            fprintf(stderr, "%s: %s: %s\n", program, f.c_str(),
                    !found ? strerror(errno)
                           : "not a regular file; --in-place replaces regular files");
            status = exit_failed;
            continue;
        }
        if (convert_files(o, module, {f}, f) != exit_ok)
            status = exit_failed;
    }
    return status;
} catch (const std::bad_alloc &) {
    // Out of memory outside the conversion: whatever was opened has been undone on the way.
    report_allocation_failure();
    return exit_failed;
}
