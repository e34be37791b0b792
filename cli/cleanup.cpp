// The signal handlers of pckconv and the little they know: the temporary file's name, the
// created target's identity and the mapped input's place, kept in fixed buffers so that a
// handler reads them without allocating or locking. Main code changes them only with the
// signals blocked.
#include "cleanup.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include "options.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PCKCONV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PCKCONV_SANITIZED 1
#endif
#endif

namespace pckconv {

const char *const input_shrank_text = "input shrank or could not be read while it was converted";

namespace {

// Every signal whose default action ends the process and that another process, the terminal
// or the process itself sends (SIGQUIT by the quit key, SIGALRM and SIGXCPU by timers and
// limits, SIGABRT by abort()).
constexpr int stop_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,   SIGALRM,
                                SIGUSR1, SIGUSR2, SIGXCPU, SIGPROF, SIGVTALRM, SIGABRT};
// Faults of the tool itself. The sanitizers report these with their own handlers.
#ifndef PCKCONV_SANITIZED
constexpr int fault_signals[] = {SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
#endif

// A message written from a handler: fixed text, built beforehand.
struct Text {
    char data[PATH_MAX + 160];
    size_t length;

    void set(std::initializer_list<const char *> parts) {
        length = 0;
        for (const char *part : parts) {
            const size_t n = strnlen(part, sizeof data - length);
            memcpy(data + length, part, n);
            length += n;
        }
    }
    void put() const {
        if (length > 0 && write(STDERR_FILENO, data, length) < 0) {
            // nothing more can be said
        }
    }
};

int temporary_dir = -1;
char temporary[NAME_MAX + 1];  // empty: no named temporary file exists
int created_dir = -1;
char created[NAME_MAX + 1];    // empty: no created target to remove
dev_t created_dev;
ino_t created_ino;
bool output_pending = false;
Text not_written;  // "pckconv: TARGET was not written\n"
const char *volatile mapping_base = nullptr;
volatile size_t mapping_size = 0;
Text mapping_fault;  // "pckconv: NAME: input shrank ... at byte offset "
size_t failed_size = 0;

void remove_files() {
    if (temporary[0] != '\0') {
        unlinkat(temporary_dir, temporary, 0);
        temporary[0] = '\0';
    }
    if (created[0] != '\0') {
        struct stat st;
        if (fstatat(created_dir, created, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == created_dev && st.st_ino == created_ino && S_ISREG(st.st_mode) &&
            st.st_size == 0)
            unlinkat(created_dir, created, 0);
        created[0] = '\0';
    }
}

// The disposition is back to the default (SA_RESETHAND) and the signal is blocked while the
// handler runs, so raising it again ends the process as soon as the handler returns.
void on_stop(int sig) {
    const int saved = errno;
    remove_files();
    raise(sig);
    errno = saved;
}

void put_number(unsigned long long n) {
    char digits[24];
    size_t i = sizeof digits;
    do {
        digits[--i] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    if (write(STDERR_FILENO, digits + i, sizeof digits - i) < 0) {
        // nothing more can be said
    }
}

// A fault: the files go, and the fault ends the tool with its default action, a crash.
void on_fault(int sig, siginfo_t *info, void *) {
    remove_files();
    if (info->si_code <= 0)
        raise(sig);  // sent by a process: ends the tool once the handler returns
    // A genuine fault happens again on return, now with the default action.
}

// A fault on reading the mapped input (its pages beyond a new end, or a failed read) ends
// the run as a failure; any other SIGBUS is a fault like the others.
void on_bus(int sig, siginfo_t *info, void *context) {
    const char *base = mapping_base;
    const char *addr = static_cast<const char *>(info->si_addr);
    if (info->si_code > 0 && base != nullptr && addr >= base && addr < base + mapping_size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapping_fault.put();
        put_number(static_cast<size_t>(addr - base) / page * page);
        if (write(STDERR_FILENO, "\n", 1) < 0) {
            // nothing more can be said
        }
        remove_files();
        if (output_pending)
            not_written.put();
        _exit(exit_failed);
    }
    on_fault(sig, info, context);
}

}  // namespace

void install_cleanup_handlers() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (const int sig : stop_signals)
        sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESETHAND;
    action.sa_handler = on_stop;
    for (const int sig : stop_signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
    action.sa_flags = SA_RESETHAND | SA_SIGINFO;
    action.sa_sigaction = on_bus;
    sigaction(SIGBUS, &action, nullptr);
#ifndef PCKCONV_SANITIZED
    action.sa_sigaction = on_fault;
    for (const int sig : fault_signals)
        sigaction(sig, &action, nullptr);
#endif
    // Output past the file size limit (ulimit -f) fails its write with EFBIG instead of
    // killing the tool with SIGXFSZ, so that it ends like a full disk: a message, status 1,
    // and no temporary file left.
    signal(SIGXFSZ, SIG_IGN);
}

void watch_output(const char *target) {
    output_pending = false;
    if (target == nullptr)
        return;
    not_written.set({program, ": ", target, " was not written\n"});
    output_pending = true;
}

void set_temporary(int dir, const char *name) {
    if (name == nullptr || strlen(name) >= sizeof temporary) {
        temporary[0] = '\0';
        return;
    }
    temporary_dir = dir;
    memcpy(temporary, name, strlen(name) + 1);
}

void set_created(int dir, const char *name, dev_t dev, ino_t ino) {
    if (name == nullptr || strlen(name) >= sizeof created) {
        created[0] = '\0';
        return;
    }
    created_dir = dir;
    created_dev = dev;
    created_ino = ino;
    memcpy(created, name, strlen(name) + 1);
}

void watch_mapping(const void *base, size_t size, const char *name) {
    mapping_base = nullptr;
    if (base == nullptr)
        return;
    mapping_fault.set({program, ": ", name, ": ", input_shrank_text, ", at byte offset "});
    mapping_size = size;
    mapping_base = static_cast<const char *>(base);
}

size_t failed_allocation_size() { return failed_size; }

SignalBlock::SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace pckconv

// The tool's allocations, through malloc as the library's own are, with the size of a failed
// one kept for the message. The sanitizers bring allocators of their own, which stay.
#ifndef PCKCONV_SANITIZED
void *operator new(size_t size) {
    if (void *p = malloc(size > 0 ? size : 1))
        return p;
    pckconv::failed_size = size;
    throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
#endif
