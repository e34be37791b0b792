// pckconv: converts PCK text, as wide characters or as Shift_JIS bytes, to UTF-32BE through
// the conversion module, in the manner of iconv(1). Each input is handed in windows to the
// host layer's stream, which converts it, applies the policies and reports faults; this file
// ties the options, the inputs, the output file and the messages together.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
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
constexpr uint64_t progress_step = 16u << 20;

std::string hex_bytes(const unsigned char *p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

// Turns the stream's faults into messages naming the input, the offset and the bytes.
class Messages final : public icvhost::Listener {
  public:
    // `illegal_flags`: the policy bits for illegal input, which the warnings name.
    Messages(bool silent, int illegal_flags) : silent_(silent), illegal_flags_(illegal_flags) {}
    void input(const std::string &name) { name_ = name; }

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
                    f.looks_like_bytes ? bytes_hint : "");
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
        std::string action = "replaced";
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
                action.c_str(), bytes.c_str(), f.looks_like_bytes ? bytes_hint : "");
    }

  private:
    // Wide input whose first unit looks like text: under a policy that drops or replaces it
    // the warning says so too, since the rest of the output is as wrong as its start.
    static constexpr const char *bytes_hint =
        " (this looks like text in bytes, not wide characters: for Shift_JIS give -f SJIS)";
    bool silent_;
    int illegal_flags_;
    size_t warnings_ = 0;
    std::string name_;
};

// The amount read so far, on standard error when it is a terminal and progress was asked for.
class Progress {
  public:
    Progress(bool wanted, const std::string &name)
        : shown_(wanted && isatty(STDERR_FILENO)), name_(name) {}
    void at(uint64_t bytes) {
        if (!shown_ || bytes < next_)
            return;
        fprintf(stderr, "\r%s: %s: %llu MiB", program, name_.c_str(),
                static_cast<unsigned long long>(bytes >> 20));
        next_ = bytes + progress_step;
        printed_ = true;
    }
    ~Progress() {
        if (printed_)
            fprintf(stderr, "\n");
    }

  private:
    bool shown_, printed_ = false;
    const std::string &name_;
    uint64_t next_ = progress_step;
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
    stream.begin();
    Progress progress(o.progress, input.name());
    for (;;) {
        const char *data = nullptr;
        size_t size = 0;
        if (!input.next(data, size))
            return input.offset() == 0 ? Outcome::skipped : Outcome::failed;
        if (size == 0)
            return stream.end() ? Outcome::converted : Outcome::failed;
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
            size_t width = 0;
            for (const auto &row : rows)
                width = std::max(width, row.first.size());
            for (const auto &[names, about] : rows)
                printf("  %-*s  %s\n", static_cast<int>(width), names.c_str(), about);
        }
        return printed_status();
    }

    std::string error;
    OutputFile output;
    Messages messages(o.silent, o.flags & (ICV_ILLEGAL_DISCARD | ICV_ILLEGAL_REPLACE_HEX));
    icvhost::StreamSettings settings;
    settings.from = o.form;
    settings.to = o.to;
    settings.flags = o.flags;
    settings.strict = o.strict;
    settings.stop_at_nul = o.stop_at_nul;
    const auto load = [&](icvhost::InputForm from, icvhost::OutputForm to) {
        const icvhost::ModuleNames names = icvhost::module_names(from, to);
        std::shared_ptr<icvhost::Module> module =
            icvhost::Module::load(dir, names.from, names.to, error);
        if (!module) {
            fprintf(stderr, "%s: %s\n", program, error.c_str());
            exit(exit_failed);
        }
        return module;
    };
    std::unique_ptr<icvhost::Stream> stream;
    std::unique_ptr<icvhost::Chain> chain;
    if (icvhost::through_unicode(o.form, o.to))
        chain = icvhost::Chain::open(load(o.form, icvhost::OutputForm::utf32be),
                                     load(icvhost::InputForm::utf32be, o.to), settings, output,
                                     messages, error);
    else
        stream = icvhost::Stream::open(load(o.form, o.to), settings, output, messages, error);
    if (!stream && !chain) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return exit_failed;
    }
    if (!output.open(o.output))
        return exit_failed;

    // An input that cannot be opened or read is reported and the others are converted, as
    // iconv(1) and cat go on; the run then ends with status 1. With none converted at all,
    // the run has failed: a file named with -o is left as it was, not emptied.
    bool ok = true, skipped = false, converted = false;
    const auto run = [&](auto &conversion) {
        for (const std::string &f : o.files) {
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
    if (lost.illegal + lost.incomplete > 0) {
        if (!o.silent)
            fprintf(stderr, "%s: input was dropped or replaced: %llu illegal, %llu incomplete\n",
                    program, static_cast<unsigned long long>(lost.illegal),
                    static_cast<unsigned long long>(lost.incomplete));
        return exit_failed;
    }
    return skipped ? exit_failed : exit_ok;
} catch (const std::bad_alloc &) {
    // Out of memory outside the conversion: whatever was opened has been undone on the way.
    report_allocation_failure();
    return exit_failed;
}
