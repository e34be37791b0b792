// What the tool undoes when it is stopped from outside: the temporary output file is
// removed on SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT and the other signals that end a
// process by default and can be caught, after which the tool ends as the signal
// would have ended it; and a mapped input that shrinks or fails under the conversion (the
// kernel's SIGBUS on reading it) ends the tool with a message and status 1 instead of a
// crash; output beyond the file size limit fails as a write error. The handlers only use
// calls that are safe in a signal handler.
#pragma once

#include <signal.h>
#include <stddef.h>

namespace pckconv {

// Installs the handlers, leaving alone a signal the caller had ignored (nohup, a shell's
// background job). Called once, before any temporary file exists.
void install_cleanup_handlers();

// The temporary file to remove if the tool is stopped, and the target it stands in for,
// named in the message of a failed run; null `path` when there is none any more. The
// caller blocks the signals around creating or renaming the file (see SignalBlock).
void set_temporary(const char *path, const char *target);

// The mapped input being read, [base, base + size), named `name` in messages; null base
// when there is none.
void watch_mapping(const void *base, size_t size, const char *name);

// The text that says an input shrank or could not be read any more.
extern const char *const input_shrank_text;

// Blocks the cleanup signals while it lives, so that a file is never created or renamed
// without the handler knowing of it.
class SignalBlock {
  public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock &) = delete;
    SignalBlock &operator=(const SignalBlock &) = delete;

  private:
    sigset_t saved_;
};

}  // namespace pckconv
