// The signal handlers of pckconv and the little they know: the temporary file's name and the
// mapped input's place, kept in fixed buffers so that a handler reads them without
// allocating or locking. Main code changes them only with the signals blocked.
#include "cleanup.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "options.h"

namespace pckconv {

const char *const input_shrank_text = "input shrank or could not be read while it was converted";

namespace {

// Every signal whose default action ends the process and that another process or the
// terminal sends (SIGQUIT by the quit key, SIGALRM and SIGXCPU by timers and limits).
constexpr int stop_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,  SIGALRM,
                                SIGUSR1, SIGUSR2, SIGXCPU, SIGPROF, SIGVTALRM};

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

char temporary[PATH_MAX];  // empty: no temporary file exists
Text not_written;          // "pckconv: TARGET was not written\n"
const char *volatile mapping_base = nullptr;
volatile size_t mapping_size = 0;
Text mapping_fault;  // "pckconv: NAME: input shrank ... at byte offset "

void remove_temporary() {
    if (temporary[0] != '\0') {
        unlink(temporary);
        temporary[0] = '\0';
    }
}

// The disposition is back to the default (SA_RESETHAND) and the signal is blocked while the
// handler runs, so raising it again ends the process as soon as the handler returns.
void on_stop(int sig) {
    const int saved = errno;
    remove_temporary();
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

// A fault on reading the mapped input (its pages beyond a new end, or a failed read) ends
// the run as a failure; any other SIGBUS is left to its default action, a crash.
void on_bus(int sig, siginfo_t *info, void *) {
    const char *base = mapping_base;
    const char *addr = static_cast<const char *>(info->si_addr);
    if (info->si_code > 0 && base != nullptr && addr >= base && addr < base + mapping_size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapping_fault.put();
        put_number(static_cast<size_t>(addr - base) / page * page);
        if (write(STDERR_FILENO, "\n", 1) < 0) {
            // nothing more can be said
        }
        if (temporary[0] != '\0') {
            remove_temporary();
            not_written.put();
        }
        _exit(exit_failed);
    }
    remove_temporary();
    if (info->si_code <= 0)
        raise(sig);  // sent by a process: ends the tool once the handler returns
    // A genuine fault happens again on return, now with the default action.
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
    // Output past the file size limit (ulimit -f) fails its write with EFBIG instead of
    // killing the tool with SIGXFSZ, so that it ends like a full disk: a message, status 1,
    // and no temporary file left.
    signal(SIGXFSZ, SIG_IGN);
}

void set_temporary(const char *path, const char *target) {
    if (path == nullptr || strlen(path) >= sizeof temporary) {
        temporary[0] = '\0';
        return;
    }
    not_written.set({program, ": ", target, " was not written\n"});
    memcpy(temporary, path, strlen(path) + 1);
}

void watch_mapping(const void *base, size_t size, const char *name) {
    mapping_base = nullptr;
    if (base == nullptr)
        return;
    mapping_fault.set({program, ": ", name, ": ", input_shrank_text, ", at byte offset "});
    mapping_size = size;
    mapping_base = static_cast<const char *>(base);
}

SignalBlock::SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace pckconv
