// What the tool undoes when it is stopped from outside or by a fault: the named temporary
// output file, if there is one, and the target file the run created and has not written yet,
// are removed on SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGABRT, the other signals that
// end a process by default and can be caught, and the faults (SIGSEGV, SIGILL, SIGFPE,
// SIGTRAP, SIGSYS), after which the tool ends as the signal would have ended it. A mapped
// input that shrinks or fails under the conversion (the kernel's SIGBUS on reading it) ends
// the tool with a message and status 1 instead of a crash; output beyond the file size limit
// fails as a write error. The handlers only use calls that are safe in a signal handler, and
// name files only relative to a directory held open, never by a path that could have changed.
//
// Allocation failure: the tool's operator new records the size it was asked for before it
// throws, so that the run ends with a message naming that size, status 1, and its temporary
// file removed.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

namespace pckconv {

// Installs the handlers, leaving alone a signal the caller had ignored (nohup, a shell's
// background job). Called once, before any temporary file exists.
void install_cleanup_handlers();

// The output file a run is replacing, named in the message of a run ended by a fault on its
// input; null when the output is finished or there is none.
void watch_output(const char *target);

// The named temporary file to remove if the tool is stopped, relative to the directory `dir`
// (a descriptor the caller keeps open); null `name` when there is none any more. The caller
// blocks the signals around creating, linking or renaming the file (see SignalBlock).
void set_temporary(int dir, const char *name);

// The empty target file this run created, to remove if the tool is stopped before it is
// written: removed only while `name` in `dir` is still that file (device and inode) and
// still empty. Null `name` when there is none.
void set_created(int dir, const char *name, dev_t dev, ino_t ino);

// The mapped input being read, [base, base + size), named `name` in messages; null base
// when there is none.
void watch_mapping(const void *base, size_t size, const char *name);

// The text that says an input shrank or could not be read any more.
extern const char *const input_shrank_text;

// The size of the allocation that failed last (the tool's operator new throws
// std::bad_alloc after recording it); 0 when none failed or the size is not known.
size_t failed_allocation_size();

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
