// The command line of pckconv: what the options ask for, read once at start.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "stream.h"

namespace pckconv {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // conversion or I/O failure, or input lost under a policy
constexpr int exit_usage = 2;   // bad options or unknown encodings

extern const char *const program;

struct Options {
    icvhost::InputForm form = icvhost::InputForm::sjis;
    icvhost::OutputForm to = icvhost::OutputForm::utf8;
    std::string output;
    std::string module_dir;
    std::vector<std::string> files;
    int flags = 0;
    bool silent = false, stats = false, strict = false, progress = false, list = false;
    bool stop_at_nul = false;
    bool bom = false;       // start the output with a byte-order mark
    bool in_place = false;  // each file is its own output
    icvhost::LineEnd eol = icvhost::LineEnd::keep;
    // No --non-identical policy was given: such characters become U+FFFD, are counted and
    // warned about, and make the exit status 1.
    bool warn_non_identical = false;
    size_t buffer_size = 64 * 1024;
};

// Reads the options; prints help or the version and exits, or exits with status 2 after a
// message on a usage error.
Options parse_options(int argc, char **argv);

// The status to end with after printing help, the version or the list of forms: 0, or 1
// after a message when standard output could not take it all.
int printed_status();

}  // namespace pckconv
