// The output of pckconv. The target named with -o is looked at before anything is written:
// symlinks in its last component are followed to the name they end at (which need not exist
// yet), names of the tool's own descriptors are written into as those descriptors, a FIFO,
// device or socket is opened or connected and written into as it is, and only a regular file
// (or a name that does not exist yet) is written through a temporary file beside it. The
// temporary name is short and fixed in length, so any name the directory takes works.
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cleanup.h"
#include "options.h"

namespace pckconv {

namespace {

constexpr int max_links = 40;  // symlinks followed in one name, as the kernel allows
constexpr const char *temporary_name = "/.pckconv-XXXXXX";

mode_t current_umask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The descriptor of this process that a name such as /dev/stdout or /dev/fd/3 stands for,
// or -1. Such a name is written into as the descriptor, keeping its offset and append mode,
// instead of being reopened or replaced.
int own_descriptor(const std::string &path) {
    if (path == "/dev/stdin")
        return STDIN_FILENO;
    if (path == "/dev/stdout")
        return STDOUT_FILENO;
    if (path == "/dev/stderr")
        return STDERR_FILENO;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = strlen(prefix);
        if (path.compare(0, n, prefix) != 0)
            continue;
        const std::string digits = path.substr(n);
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return atoi(digits.c_str());
    }
    return -1;
}

// What the last component of a name ends at once its symlinks are followed.
struct Target {
    std::string path;  // the name reached
    int descriptor;    // >= 0: one of the tool's own descriptors
    bool exists;
    struct stat st;    // when it exists
};

// Follows the symlinks of the last component; false with errno set on failure.
bool resolve(const std::string &given, Target &t) {
    t.path = given;
    for (int hops = 0;; ++hops) {
        t.descriptor = own_descriptor(t.path);
        if (t.descriptor >= 0)
            return true;
        if (lstat(t.path.c_str(), &t.st) != 0) {
            t.exists = false;
            return errno == ENOENT;
        }
        t.exists = true;
        if (!S_ISLNK(t.st.st_mode))
            return true;
        if (hops == max_links) {
            errno = ELOOP;
            return false;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(t.path.c_str(), link, sizeof link);
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) == sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string to(link, static_cast<size_t>(n));
        t.path = to[0] == '/' ? to : directory_of(t.path) + "/" + to;
    }
}

// A connection to the listening socket at `path`, or -1 with errno set.
int connect_socket(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (const int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            return fd;
        const int error = errno;
        close(fd);
        errno = error;
        if (error != EPROTOTYPE)
            return -1;
    }
    return -1;
}

}  // namespace

bool OutputFile::open(const std::string &path) {
    install_cleanup_handlers();
    if (path.empty()) {
        name_ = "<stdout>";
        return open_direct(STDOUT_FILENO, false);
    }
    name_ = path;
    const auto refuse = [&](int error) {
        fprintf(stderr, "%s: %s: cannot write output: %s\n", program, path.c_str(),
                strerror(error));
        return false;
    };
    Target t;
    if (!resolve(path, t))
        return refuse(errno);
    if (t.descriptor >= 0) {
        const int mode = fcntl(t.descriptor, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY)
            return refuse(EBADF);
        return open_direct(t.descriptor, false);
    }
    if (!t.exists)
        return open_replacement(t.path, nullptr);
    if (S_ISDIR(t.st.st_mode))
        return refuse(EISDIR);
    if (S_ISREG(t.st.st_mode)) {
        // Replacing needs only the directory's permission; a file its owner made read-only
        // is refused as a shell's redirection would refuse it.
        if (faccessat(AT_FDCWD, t.path.c_str(), W_OK, AT_EACCESS) != 0)
            return refuse(errno);
        return open_replacement(t.path, &t.st);
    }
    if (S_ISSOCK(t.st.st_mode)) {
        const int fd = connect_socket(t.path);
        return fd < 0 ? refuse(errno) : open_direct(fd, true);
    }
    // A FIFO or a device. Opening a FIFO waits for its reader, as a shell's redirection does.
    const int fd = ::open(t.path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return refuse(errno);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // It was replaced by a regular file meanwhile: that is replaced in turn.
        close(fd);
        return open_replacement(t.path, &st);
    }
    return open_direct(fd, true);
}

bool OutputFile::open_direct(int fd, bool owned) {
    fd_ = fd;
    owned_ = owned;
    return true;
}

bool OutputFile::open_replacement(const std::string &file, const struct stat *existing) {
    std::string temp = directory_of(file) + temporary_name;
    int fd;
    {
        SignalBlock block;
        fd = mkstemp(temp.data());
        if (fd >= 0)
            set_temporary(temp.c_str(), name_.c_str());
    }
    if (fd < 0) {
        fprintf(stderr, "%s: cannot create output file beside %s: %s\n", program,
                name_.c_str(), strerror(errno));
        return false;
    }
    fd_ = fd;
    owned_ = true;
    final_ = file;
    temp_ = temp;
    if (existing == nullptr) {
        fchmod(fd, 0666 & ~current_umask());
        return true;
    }
    // The replacement takes the file's owner and group where the caller may give them, and
    // its mode; set-user and set-group bits only along with the owner and group they were
    // set for.
    struct stat made;
    mode_t mode = existing->st_mode & 07777;
    if (fstat(fd, &made) == 0 &&
        (made.st_uid != existing->st_uid || made.st_gid != existing->st_gid)) {
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            if (fchown(fd, static_cast<uid_t>(-1), existing->st_gid) != 0) {
                // the caller's group stays
            }
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
    }
    fchmod(fd, mode);
    return true;
}

bool OutputFile::write(const char *p, size_t n) {
    if (failed_)
        return false;  // said once already
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE) {
                // The reader has gone, and SIGPIPE was ignored by whoever started the tool:
                // the run fails as quietly as the signal would have ended it.
                broken_pipe_ = failed_ = true;
                return false;
            }
            fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(),
                    strerror(errno));
            failed_ = true;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool OutputFile::finish() {
    const auto write_error = [&] {
        fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(), strerror(errno));
        remove_temporary();
        return false;
    };
    if (temp_.empty()) {
        if (owned_) {
            const int fd = fd_;
            fd_ = -1;
            owned_ = false;
            if (close(fd) != 0 && errno != EINTR)
                return write_error();
        }
        return true;
    }
    if (fsync(fd_) != 0)
        return write_error();
    const int fd = fd_;
    fd_ = -1;
    owned_ = false;
    if (close(fd) != 0)
        return write_error();
    int renamed;
    {
        SignalBlock block;
        renamed = rename(temp_.c_str(), final_.c_str());
        if (renamed == 0)
            set_temporary(nullptr, nullptr);
    }
    if (renamed != 0) {
        fprintf(stderr, "%s: cannot rename output into place as %s: %s\n", program,
                final_.c_str(), strerror(errno));
        remove_temporary();
        return false;
    }
    temp_.clear();
    // The new name lasts once the directory is on disk too.
    const int dir = ::open(directory_of(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

void OutputFile::fail() {
    const bool replaced = !temp_.empty();
    remove_temporary();
    if (replaced && !broken_pipe_)
        fprintf(stderr, "%s: %s was not written\n", program, name_.c_str());
}

void OutputFile::remove_temporary() {
    if (owned_ && fd_ >= 0)
        close(fd_);
    fd_ = -1;
    owned_ = false;
    if (temp_.empty())
        return;
    SignalBlock block;
    unlink(temp_.c_str());
    set_temporary(nullptr, nullptr);
    temp_.clear();
}

OutputFile::~OutputFile() { remove_temporary(); }

}  // namespace pckconv
