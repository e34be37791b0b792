// Where pckconv's output goes, written as what the target is: standard output; the file a
// symlink names; a FIFO, device or socket, written into directly; one of the tool's own
// descriptors by its name (/dev/stdout, /dev/fd/N); or a regular file, replaced atomically
// by a temporary file beside it that takes the file's mode, owner and group, renamed over it
// only when the run succeeds.
#pragma once

#include <sys/stat.h>

#include <string>

#include "stream.h"

namespace pckconv {

class OutputFile final : public icvhost::Sink {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Standard output for an empty path; otherwise what `path` names. False, after a
    // message, when it cannot be written.
    bool open(const std::string &path);
    // Writes everything or says why not on standard error (nothing when the reader of a
    // pipe has gone).
    bool write(const char *p, size_t n) override;
    // Completes the output: a temporary file is synced and renamed over the target.
    bool finish();
    // Ends a failed run: a temporary file is removed, leaving the target as it was, and the
    // message says what became of the target.
    void fail();

  private:
    bool open_direct(int fd, bool owned);
    bool open_replacement(const std::string &file, const struct stat *existing);
    void remove_temporary();

    int fd_ = -1;
    bool owned_ = false;        // fd_ is closed here
    bool failed_ = false;       // a write failed: later writes fail without a message
    bool broken_pipe_ = false;  // the reader went away: failure without a message
    std::string name_;          // the path as given, for messages
    std::string final_, temp_;  // a replaced regular file and its temporary file
};

}  // namespace pckconv
