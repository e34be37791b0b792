// The output of pckconv. The name given with -o is resolved by the kernel alone: the tool
// opens it as a shell's `>` does, so that symlinks, permissions, sticky directories and the
// protections for symlinks, regular files and FIFOs there are checked exactly as they are for
// the shell, and a refused open is reported with the kernel's reason. The tool never reads a
// symlink to open what it names itself; names of its own descriptors are the only names it
// interprets, as the descriptors they stand for.
//
// A regular file is written through a temporary file, made without a name where the file
// system can (O_TMPFILE), so that even SIGKILL leaves nothing behind, and otherwise as a
// short hidden name beside the file. The temporary file is made, linked, renamed and removed
// only relative to a directory descriptor, never by a path name that could change under the
// run. It replaces the target when the target's name in that directory is still the very
// file the open gave, with one link, on the directory's own file system, and its owner,
// group, mode, extended attributes (ACLs among them) and attribute flags can all be given to
// the temporary file; otherwise the temporary file's contents are copied into the target in
// place at the end, which keeps the file what it is, as `>` would.
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "cleanup.h"
#include "options.h"

namespace pckconv {

namespace {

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

// True when `name` in `dir` is, itself and not through a symlink, the file `st` describes.
bool holds(int dir, const std::string &name, const struct stat &st) {
    struct stat here;
    return dir >= 0 && fstatat(dir, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
           here.st_dev == st.st_dev && here.st_ino == st.st_ino;
}

// A name for a temporary file: short and fixed in length, so that any directory takes it.
std::string temporary_name() {
    static const char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const unsigned long n = static_cast<unsigned long>(getpid()) * 2654435761u +
                                static_cast<unsigned long>(clock());
        memcpy(random, &n, sizeof random);
    }
    std::string name = ".pckconv-";
    for (const unsigned char r : random)
        name += letters[r % (sizeof letters - 1)];
    return name;
}

// The names of a file's extended attributes; false when they cannot be listed (no
// attributes at all on a file system without them is an empty list).
bool attribute_names(int fd, std::vector<std::string> &names) {
    names.clear();
    for (;;) {
        const ssize_t need = flistxattr(fd, nullptr, 0);
        if (need < 0)
            return errno == ENOTSUP;
        std::vector<char> list(static_cast<size_t>(need) + 1);
        const ssize_t got = flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE)
            continue;  // grown meanwhile
        if (got < 0)
            return false;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            const std::string name(list.data() + at);
            at += name.size() + 1;
            if (!name.empty())
                names.push_back(name);
        }
        return true;
    }
}

// Gives `to` exactly the extended attributes of `from`; false when one cannot be copied.
bool copy_attributes(int from, int to) {
    std::vector<std::string> wanted, present;
    if (!attribute_names(from, wanted) || !attribute_names(to, present))
        return false;
    for (const std::string &name : present) {
        bool keep = false;
        for (const std::string &w : wanted)
            keep = keep || w == name;
        if (!keep && fremovexattr(to, name.c_str()) != 0)
            return false;
    }
    for (const std::string &name : wanted) {
        std::vector<char> value;
        ssize_t got;
        do {
            const ssize_t need = fgetxattr(from, name.c_str(), nullptr, 0);
            if (need < 0)
                return false;
            value.resize(static_cast<size_t>(need) + 1);
            got = fgetxattr(from, name.c_str(), value.data(), value.size());
        } while (got < 0 && errno == ERANGE);
        if (got < 0 || fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(got), 0) != 0)
            return false;
    }
    return true;
}

// Gives `to` the attribute flags of `from` that a user may set (chattr's), except
// append-only and immutable, which would stop the replacement itself. False when they differ
// and cannot be set.
bool copy_flags(int from, int to) {
    int want = 0, have = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &want) != 0)
        return true;  // the file system has none
    if (ioctl(to, FS_IOC_GETFLAGS, &have) != 0)
        return false;
    const int mask = FS_FL_USER_MODIFIABLE & ~(FS_APPEND_FL | FS_IMMUTABLE_FL);
    if ((want & mask) == (have & mask))
        return true;
    int set = (have & ~mask) | (want & mask);
    return ioctl(to, FS_IOC_SETFLAGS, &set) == 0;
}

// The directory that will hold a temporary file whose contents are copied in place: the
// caller's TMPDIR when it names one, else /tmp.
int scratch_directory() {
    const char *tmpdir = getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') {
        const int fd = ::open(tmpdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    return ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool OutputFile::open(const std::string &path) {
    install_cleanup_handlers();
    if (path.empty()) {
        name_ = "<stdout>";
        fd_ = STDOUT_FILENO;
        return true;
    }
    name_ = path;
    const auto refuse = [&](int error) {
        fprintf(stderr, "%s: %s: cannot write output: %s\n", program, path.c_str(),
                strerror(error));
        return false;
    };
    const int own = own_descriptor(path);
    if (own >= 0) {
        const int mode = fcntl(own, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY)
            return refuse(EBADF);
        fd_ = own;
        return true;
    }
    // The directory the name lies in, held for the replacement; the kernel resolves it.
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    int dir = -1;
    if (!base.empty() && base != "." && base != "..") {
        const std::string dir_path =
            slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        dir = ::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // Opened as `>` opens it, without the truncation: created when the name is free (which
    // this run then knows it made), else opened with O_CREAT all the same, which is what the
    // kernel checks regular files and FIFOs in sticky directories by.
    int fd;
    bool created = false;
    struct stat st {};
    {
        SignalBlock block;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0 && fstat(fd, &st) == 0 && holds(dir, base, st)) {
            created = true;
            set_created(dir, base.c_str(), st.st_dev, st.st_ino);
        }
    }
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        if (dir >= 0)
            close(dir);
        if (error == ENXIO) {
            // A socket, which open() does not take: a listening one is connected to.
            const int s = connect_socket(path);
            if (s >= 0) {
                fd_ = s;
                owned_ = true;
                return true;
            }
        }
        return refuse(error);
    }
    if (!created && fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        if (dir >= 0)
            close(dir);
        return refuse(error);
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO (whose open waited for its reader, as the shell's does) or a device.
        if (dir >= 0)
            close(dir);
        fd_ = fd;
        owned_ = true;
        return true;
    }
    target_ = fd;
    target_st_ = st;
    created_ = created;
    if (holds(dir, base, st)) {
        dir_ = dir;
        base_ = base;
    }
    // The temporary file lies beside the target where it can, else in the scratch directory;
    // one that cannot be renamed over the target is copied into it.
    bool made = dir >= 0 && make_temporary(dir);
    if (!made) {
        const int error = errno;
        const int scratch = scratch_directory();
        made = scratch >= 0 && make_temporary(scratch);
        if (!made) {
            if (scratch >= 0)
                close(scratch);
            if (dir >= 0 && dir != dir_)
                close(dir);
            fprintf(stderr, "%s: %s: cannot create a temporary output file: %s\n", program,
                    name_.c_str(), strerror(dir >= 0 ? error : errno));
            fail_quietly_ = true;
            fail();
            return false;
        }
    }
    if (dir >= 0 && dir != dir_ && dir != temp_dir_)
        close(dir);
    watch_output(name_.c_str());
    return true;
}

bool OutputFile::make_temporary(int dir) {
    // Readable too, for the copy in place.
    int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fd_ = fd;
        owned_ = true;
        temp_dir_ = dir;
        unnamed_ = true;
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        return false;
    for (int tries = 0; tries < 100; ++tries) {
        const std::string name = temporary_name();
        SignalBlock block;
        fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            set_temporary(dir, name.c_str());
            fd_ = fd;
            owned_ = true;
            temp_dir_ = dir;
            temp_name_ = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

namespace {

// Reads a byte of each page of the bytes a write could not read. Output written straight
// from a mapped input (long ASCII toward UTF-8) meets an input that shrank under the run
// there, where the kernel's copy gives EFAULT instead of the SIGBUS a read by the tool gets:
// the read raises that SIGBUS, so the run ends with the message about the input, as when the
// conversion itself reads the lost page.
void touch(const char *p, size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto *v = static_cast<const volatile char *>(p);
    for (size_t at = 0; at < n; at = (at / page + 1) * page)
        static_cast<void>(v[at]);
}

}  // namespace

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
            if (errno == EFAULT)
                touch(p, n);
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

// Gives the temporary file what the target is, as it is now: false when a rename would
// lose any of it.
bool OutputFile::take_identity() {
    struct stat now, made, directory;
    if (fstat(target_, &now) != 0 || now.st_nlink != 1 || !holds(dir_, base_, now) ||
        fstat(dir_, &directory) != 0 || directory.st_dev != now.st_dev ||
        fstat(fd_, &made) != 0 || made.st_dev != now.st_dev)
        return false;
    struct statx sx;
    if (statx(dir_, base_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return false;  // a bind mount: its name cannot be renamed over
    target_st_ = now;
    if ((made.st_uid != now.st_uid || made.st_gid != now.st_gid) &&
        fchown(fd_, now.st_uid, now.st_gid) != 0)
        return false;
    // The mode after the attributes: with an ACL, the group bits set its mask, which they
    // equal on the target. A set-group-ID bit the caller may not set is dropped without an
    // error, so the mode is looked at again.
    return copy_attributes(target_, fd_) && fchmod(fd_, now.st_mode & 07777) == 0 &&
           fstat(fd_, &made) == 0 && made.st_mode == now.st_mode && copy_flags(target_, fd_);
}

// 1: the target was replaced; 0: it cannot be, and gets the contents in place; -1: failure,
// after a message.
int OutputFile::replace() {
    if (dir_ < 0 || temp_dir_ != dir_ || !take_identity())
        return 0;
    // Contents that a crash must not lose are kept until the new ones are on disk: a crash
    // then leaves the old file or the new, never an empty one.
    if (target_st_.st_size > 0 && fdatasync(fd_) != 0) {
        fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(), strerror(errno));
        return -1;
    }
    if (unnamed_) {
        char self[32];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        for (int tries = 0; temp_name_.empty() && tries < 100; ++tries) {
            const std::string name = temporary_name();
            SignalBlock block;
            int linked = linkat(fd_, "", dir_, name.c_str(), AT_EMPTY_PATH);
            if (linked != 0 && errno != EEXIST)
                linked = linkat(AT_FDCWD, self, dir_, name.c_str(), AT_SYMLINK_FOLLOW);
            if (linked == 0) {
                set_temporary(dir_, name.c_str());
                temp_name_ = name;
            } else if (errno != EEXIST) {
                return 0;
            }
        }
        if (temp_name_.empty())
            return 0;
    }
    SignalBlock block;
    // The last look before the rename: the name still holds the file the open gave.
    if (!holds(dir_, base_, target_st_) ||
        renameat(dir_, temp_name_.c_str(), dir_, base_.c_str()) != 0)
        return 0;
    set_temporary(-1, nullptr);
    set_created(-1, nullptr, 0, 0);
    temp_name_.clear();
    return 1;
}

// The temporary file's contents over the target's from its start, the target then cut to
// their length.
bool OutputFile::copy_in_place() {
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return false;
    off_t in = 0, out = 0;
    while (in < st.st_size) {
        const ssize_t n = copy_file_range(fd_, &in, target_, &out,
                                          static_cast<size_t>(st.st_size - in), 0);
        if (n > 0)
            continue;
        if (n == 0) {
            errno = EIO;  // the temporary file ended early
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            return false;
        static char buffer[1 << 16];
        const ssize_t got = pread(fd_, buffer, sizeof buffer, in);
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t w = pwrite(target_, buffer + done, static_cast<size_t>(got - done), out);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            done += w;
            out += w;
        }
        in += got;
    }
    return ftruncate(target_, st.st_size) == 0;
}

bool OutputFile::finish() {
    if (target_ < 0) {
        // Standard output, a descriptor, a FIFO, a device or a socket.
        if (owned_) {
            const int fd = fd_;
            fd_ = -1;
            owned_ = false;
            if (close(fd) != 0 && errno != EINTR) {
                fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(),
                        strerror(errno));
                return false;
            }
        }
        return true;
    }
    const int replaced = replace();
    if (replaced < 0) {
        fail();
        return false;
    }
    if (replaced == 0) {
        // From here the target is changed: a failure leaves it incomplete, and says so.
        set_created(-1, nullptr, 0, 0);
        created_ = false;
        if (!copy_in_place()) {
            fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(),
                    strerror(errno));
            fprintf(stderr, "%s: %s is incomplete: it was being written in place\n", program,
                    name_.c_str());
            fail_quietly_ = true;
            fail();
            return false;
        }
    }
    bool ok = true;
    if (close(target_) != 0 && errno != EINTR) {
        fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(), strerror(errno));
        ok = false;
    }
    target_ = -1;
    close_all();
    return ok;
}

void OutputFile::fail() {
    const bool pending = target_ >= 0;
    if (pending && created_ && dir_ >= 0) {
        // The empty file this run created goes too, as long as it is still that file.
        SignalBlock block;
        struct stat st;
        if (fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == target_st_.st_dev && st.st_ino == target_st_.st_ino &&
            st.st_size == 0)
            unlinkat(dir_, base_.c_str(), 0);
        set_created(-1, nullptr, 0, 0);
    }
    created_ = false;
    close_all();
    if (pending && !broken_pipe_ && !fail_quietly_)
        fprintf(stderr, "%s: %s was not written\n", program, name_.c_str());
}

// Closes every descriptor, removing a named temporary file that is still there.
void OutputFile::close_all() {
    if (!temp_name_.empty()) {
        SignalBlock block;
        unlinkat(temp_dir_, temp_name_.c_str(), 0);
        set_temporary(-1, nullptr);
        temp_name_.clear();
    }
    watch_output(nullptr);
    if (owned_ && fd_ >= 0)
        close(fd_);
    fd_ = -1;
    owned_ = false;
    if (target_ >= 0)
        close(target_);
    target_ = -1;
    if (temp_dir_ >= 0 && temp_dir_ != dir_)
        close(temp_dir_);
    temp_dir_ = -1;
    if (dir_ >= 0)
        close(dir_);
    dir_ = -1;
}

OutputFile::~OutputFile() {
    if (target_ >= 0)
        fail();
    else
        close_all();
}

}  // namespace pckconv
