// Where pckconv's output goes. The target named with -o is opened as a shell's `>` opens it
// (for writing, created when missing, never truncated, never made the controlling terminal),
// so that the kernel resolves the name and applies every check it makes there; what the
// open gives is then written as what it is. A FIFO, device or socket is written into
// directly, and so is one of the tool's own descriptors by its name (/dev/stdout, /dev/fd/N).
// A regular file gets the run's output only once the run has succeeded: the output goes to
// a temporary file first, which then either replaces the file atomically (renamed over it
// through its directory, held open and checked to hold that very file, taking the file's
// mode, owner, group, ACL, extended attributes and attribute flags) or, where a rename could
// not keep what the file is, is copied into the file in place.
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
    // A run that neither finished nor failed explicitly (an exception) fails here.
    ~OutputFile();

    // Standard output for an empty path; otherwise what `path` names. False, after a
    // message, when it cannot be written.
    bool open(const std::string &path);
    // Writes everything or says why not on standard error (nothing when the reader of a
    // pipe has gone).
    bool write(const char *p, size_t n) override;
    // Completes the output: a regular file gets the temporary file's contents.
    bool finish();
    // Ends a failed run: the temporary file is removed, leaving the target as it was (a file
    // this run created is removed), and the message says what became of the target.
    void fail();

  private:
    bool open_regular(int target, const struct stat &st, bool created);
    bool make_temporary(int dir);
    bool take_identity();
    int replace();
    bool copy_in_place();
    void close_all();

    int fd_ = -1;               // where write() writes: the target, or the temporary file
    bool owned_ = false;        // fd_ is closed here
    bool failed_ = false;       // a write failed: later writes fail without a message
    bool broken_pipe_ = false;  // the reader went away: failure without a message
    std::string name_;          // the path as given, for messages
    // A regular target: its descriptor as the open gave it, its directory and name there
    // (dir_ -1 when the name is not the file's own, so that it can only be written in
    // place), and where the temporary file lies (temp_dir_, temp_name_ when it has a name).
    int target_ = -1;
    int dir_ = -1;
    std::string base_;
    struct stat target_st_ {};
    bool created_ = false;  // this run created the target, still empty
    int temp_dir_ = -1;
    std::string temp_name_;
    bool unnamed_ = false;  // the temporary file has no name (O_TMPFILE)
    bool fail_quietly_ = false;  // the failure was told already
};

}  // namespace pckconv
