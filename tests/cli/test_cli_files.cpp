// The tool and the file system, as a user meets them: what -o writes into (a symlink's file,
// a FIFO, a device, a socket, the tool's own standard output, a regular file replaced with
// its mode and owner kept), names as long as the directory takes, signals during a run,
// input that shrinks while it is converted, and a reader that goes away. After every run the
// only thing changed in the scratch directory is what -o names.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "file_io.h"
#include "support.h"
#include "tool_run.h"

extern char **environ;

using namespace icvtest;

namespace {

Bytes read_all(int fd) {
    Bytes out;
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

// Reads a FIFO opened without blocking until the tool, whose end `done` says, has gone and
// nothing more is there; a reader that waits for no writer forever.
Bytes collect_fifo(int fd, const std::atomic<bool> &done) {
    Bytes out;
    unsigned char buf[65536];
    for (;;) {
        const bool finished = done.load();
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        if (finished)
            return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Accepts one connection on a listening socket opened without blocking and reads it to its
// end; gives up once the tool has gone without connecting.
Bytes collect_socket(int listener, const std::atomic<bool> &done) {
    for (;;) {
        const bool finished = done.load();
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Bytes got = read_all(fd);
            close(fd);
            return got;
        }
        if (finished)
            return {};
        pollfd p{listener, POLLIN, 0};
        poll(&p, 1, 10);
    }
}

// What a directory entry is, to tell whether a run changed it.
struct Entry {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    off_t size;
    ino_t ino;
    long mtime_ns;
    std::string link;
    bool operator==(const Entry &) const = default;
};

std::map<std::string, Entry> snapshot(const std::string &dir) {
    std::map<std::string, Entry> entries;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return entries;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0)
            continue;
        // A directory's own times change with its entries, which are compared one by one.
        const long mtime =
            S_ISDIR(st.st_mode) ? 0 : st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
        Entry entry{st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_ino, mtime, ""};
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = readlink((dir + "/" + name).c_str(), buf, sizeof buf);
            entry.link.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        entries[name] = entry;
    }
    closedir(d);
    return entries;
}

// The names whose entries differ between two snapshots, or that are only in one.
std::vector<std::string> changed(const std::map<std::string, Entry> &before,
                                 const std::map<std::string, Entry> &after) {
    std::vector<std::string> names;
    for (const auto &[name, entry] : after) {
        const auto it = before.find(name);
        if (it == before.end() || !(it->second == entry))
            names.push_back(name);
    }
    for (const auto &[name, entry] : before)
        if (after.find(name) == after.end())
            names.push_back(name);
    return names;
}

// True when process `pid` has a file open in `dir` other than `except`: its temporary file.
bool holds_file_in(pid_t pid, const std::string &dir, const std::string &except) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (const dirent *e = readdir(d)) {
        char link[4096];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), link, sizeof link);
        const std::string to(link, n > 0 ? static_cast<size_t>(n) : 0);
        found = found || (to.rfind(dir + "/", 0) == 0 && to != except);
    }
    closedir(d);
    return found;
}

// Given as a standard stream of Tool: the tool starts with that descriptor closed.
constexpr int closed_stream = -2;

// A running pckconv with the given descriptors as its standard streams (-1: /dev/null).
class Tool {
  public:
    Tool(std::vector<std::string> args, int in, int out, int err) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const int fds[3] = {in, out, err};
        for (int i = 0; i < 3; ++i) {
            if (fds[i] >= 0)
                posix_spawn_file_actions_adddup2(&fa, fds[i], i);
            else if (fds[i] == closed_stream)
                posix_spawn_file_actions_addclose(&fa, i);
            else
                posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i ? O_WRONLY : O_RDONLY, 0);
        }
        args.insert(args.begin(), PCKCONV_PATH);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, PCKCONV_PATH, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    pid_t pid() const { return pid_; }
    // The wait status; a tool still running after a minute is killed, and the test fails.
    int wait() {
        int status = 0;
        for (int i = 0; i < 60000; ++i) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR))
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "pckconv did not end; killed";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return status;
    }

  private:
    pid_t pid_ = -1;
};

std::string exit_text(int status) {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

struct Result {
    int status;  // as waitpid gives it
    Bytes out;
    std::string err;
};

class CliFiles : public ScratchDirTest {
  protected:
    CliFiles() : ScratchDirTest("pckconv-files") {}
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(mkdir(path("in").c_str(), 0755), 0);
        input_ = path("in/text.wide");
        write_file(input_, input_units_);
        bad_input_ = path("in/bad.wide");
        write_file(bad_input_, units({0x41, 0x80}));
        ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    }

    // Runs the tool to its end, standard output into a pipe that is read meanwhile.
    Result run(std::vector<std::string> args, int out_fd = -1) const {
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        Tool tool(std::move(args), -1, out_fd >= 0 ? out_fd : out[1], err[1]);
        close(out[1]);
        close(err[1]);
        auto err_text = std::async(std::launch::async, [fd = err[0]] { return read_all(fd); });
        Result r{};
        r.out = read_all(out[0]);
        const Bytes e = err_text.get();
        r.err.assign(e.begin(), e.end());
        r.status = tool.wait();
        close(out[0]);
        close(err[0]);
        return r;
    }

    // The conversion of input_ to UTF-32BE.
    std::vector<std::string> convert_to(const std::string &target) const {
        return {"-f", "wchar_t-PCK", "-t", "UTF-32BE", "-o", target, input_};
    }

    std::string input_, bad_input_;
    const Bytes input_units_ = units({0x41, 0x85F, 0xB1, 0x0A});
    const Bytes expected_ = be32({0x41, 0x4E9C, 0xFF71, 0x0A});
};

#define EXPECT_EXIT_CODE(r, code) \
    EXPECT_TRUE(WIFEXITED((r).status) && WEXITSTATUS((r).status) == (code)) \
        << exit_text((r).status) << "\n" << (r).err

TEST_F(CliFiles, SymlinkedTargetIsWrittenThroughItsLinks) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;  // link name, what it names
        std::string file;  // the file the chain ends at, relative to out/
        bool file_exists;
    };
    const Case cases[] = {
        {"relative link to a file", {{"link", "file"}}, "file", true},
        {"chain of links, absolute and relative",
         {{"link", "hop"}, {"hop", "OUT/sub/file"}}, "sub/file", true},
        {"dangling link: the file is created", {{"link", "new"}}, "new", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = path("out");
        ASSERT_EQ(system(("rm -rf '" + out + "' && mkdir -p '" + out + "/sub'").c_str()), 0);
        for (const auto &[link, to] : c.links) {
            std::string target = to;
            if (target.rfind("OUT/", 0) == 0)
                target = out + target.substr(3);
            ASSERT_EQ(symlink(target.c_str(), (out + "/" + link).c_str()), 0);
        }
        const std::string file = out + "/" + c.file;
        if (c.file_exists) {
            write_file(file, Bytes{'o', 'l', 'd'});
            ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        }
        const auto before = snapshot(out), before_sub = snapshot(out + "/sub");
        const Result r = run(convert_to(out + "/link"));
        EXPECT_EXIT_CODE(r, 0);
        EXPECT_EQ(hex(read_file(file)), hex(expected_));
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (c.file_exists) {
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
        // The links are still links naming what they named; only the file changed.
        const std::string leaf = c.file.substr(c.file.rfind('/') + 1);
        const bool in_sub = c.file.find('/') != std::string::npos;
        for (const std::string &name : changed(before, snapshot(out)))
            EXPECT_TRUE(!in_sub && name == leaf) << "changed: " << name;
        for (const std::string &name : changed(before_sub, snapshot(out + "/sub")))
            EXPECT_TRUE(in_sub && name == leaf) << "changed: sub/" << name;
    }
}

TEST_F(CliFiles, RegularFileIsReplacedKeepingModeAndOwner) {
    const std::string target = path("out/file");
    for (const mode_t mode : {0600, 0640, 0604, 0755}) {
        SCOPED_TRACE(mode);
        write_file(target, Bytes{'o', 'l', 'd'});
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
        }
        const auto before = snapshot(path("out"));
        const Result r = run(convert_to(target));
        EXPECT_EXIT_CODE(r, 0);
        EXPECT_EQ(hex(read_file(target)), hex(expected_));
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
        EXPECT_EQ(changed(before, snapshot(path("out"))), std::vector<std::string>{"file"});
    }
    // A new file gets the mode a shell's redirection would give it.
    const mode_t old_mask = umask(027);
    const Result r = run(convert_to(path("out/new")));
    umask(old_mask);
    EXPECT_EXIT_CODE(r, 0);
    struct stat st;
    ASSERT_EQ(stat(path("out/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CliFiles, FailedRunLeavesTheTargetAndDirectoryAlone) {
    const std::string target = path("out/file");
    write_file(target, Bytes{'o', 'l', 'd'});
    const auto before = snapshot(path("out"));
    Result r = run({"-o", target, bad_input_});
    EXPECT_EXIT_CODE(r, 1);
    EXPECT_NE(r.err.find("was not written"), std::string::npos) << r.err;
    EXPECT_TRUE(changed(before, snapshot(path("out"))).empty());

    // A directory is not a file to write into.
    r = run(convert_to(path("out")));
    EXPECT_EXIT_CODE(r, 1);
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
    EXPECT_TRUE(changed(before, snapshot(path("out"))).empty());

    // A target that may not be written is not replaced behind its owner's back.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(target.c_str(), 0444), 0);
        const auto locked = snapshot(path("out"));
        r = run(convert_to(target));
        EXPECT_EXIT_CODE(r, 1);
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        EXPECT_TRUE(changed(locked, snapshot(path("out"))).empty());
    }
}

TEST_F(CliFiles, NamesAsLongAsTheDirectoryTakes) {
    const long longest = pathconf(path("out").c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 16);
    for (const long length : {longest - 16, longest - 1, longest}) {
        SCOPED_TRACE(length);
        const std::string target = path("out/") + std::string(static_cast<size_t>(length), 'n');
        const auto before = snapshot(path("out"));
        Result r = run(convert_to(target));
        EXPECT_EXIT_CODE(r, 0);
        EXPECT_EQ(hex(read_file(target)), hex(expected_));
        r = run(convert_to(target));  // replacing it too
        EXPECT_EXIT_CODE(r, 0);
        EXPECT_EQ(changed(before, snapshot(path("out"))).size(), 1u);
        unlink(target.c_str());
    }
}

// FIFOs, devices, sockets and the tool's own descriptors are written into as they are.
TEST_F(CliFiles, NonRegularTargetsAreWrittenDirectly) {
    const std::string fifo = path("out/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Directly and through a symlink, which stays.
    ASSERT_EQ(symlink("fifo", path("out/to-fifo").c_str()), 0);
    for (const std::string &name : {fifo, path("out/to-fifo")}) {
        SCOPED_TRACE(name);
        const auto before = snapshot(path("out"));
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::atomic<bool> done{false};
        auto reader = std::async(std::launch::async, [&] { return collect_fifo(fd, done); });
        const Result r = run(convert_to(name));
        done = true;
        EXPECT_EXIT_CODE(r, 0);
        EXPECT_EQ(hex(reader.get()), hex(expected_));
        close(fd);
        // Written into, so its times change; still the same FIFO, and the link still a link.
        for (const std::string &entry : changed(before, snapshot(path("out"))))
            EXPECT_EQ(entry, "fifo");
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_ino, before.at("fifo").ino);
        ASSERT_EQ(lstat(path("out/to-fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }

    // A character device: the null device, made in the scratch directory when we may, so
    // that the system's own is never at stake; otherwise the system's.
    std::string device = path("out/null");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        ASSERT_NE(geteuid(), 0u) << "mknod: " << strerror(errno);
        device = "/dev/null";
    }
    {
        const auto before = snapshot(path("out"));
        const Result r = run(convert_to(device));
        EXPECT_EXIT_CODE(r, 0);
        struct stat st;
        ASSERT_EQ(lstat(device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_TRUE(changed(before, snapshot(path("out"))).empty());
    }

    // A listening socket: the tool connects and sends.
    {
        const std::string name = path("out/sock");
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(name.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, name.c_str(), name.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        const auto before = snapshot(path("out"));
        std::atomic<bool> done{false};
        auto reader =
            std::async(std::launch::async, [&] { return collect_socket(listener, done); });
        const Result r = run(convert_to(name));
        done = true;
        EXPECT_EXIT_CODE(r, 0);
        EXPECT_EQ(hex(reader.get()), hex(expected_));
        close(listener);
        EXPECT_TRUE(changed(before, snapshot(path("out"))).empty());
    }

    // The tool's own standard output by its descriptor name: into the pipe, and into a file
    // opened for appending, whose contents stay.
    {
        const Result r = run(convert_to("/dev/fd/1"));
        EXPECT_EXIT_CODE(r, 0);
        EXPECT_EQ(hex(r.out), hex(expected_));
        ASSERT_EQ(symlink("/dev/fd/1", path("out/to-stdout").c_str()), 0);
        const Result through_link = run(convert_to(path("out/to-stdout")));
        EXPECT_EXIT_CODE(through_link, 0);
        EXPECT_EQ(hex(through_link.out), hex(expected_));

        const std::string log = path("out/log");
        write_file(log, Bytes{'o', 'l', 'd'});
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const Result appended = run(convert_to("/dev/fd/1"), fd);
        close(fd);
        EXPECT_EXIT_CODE(appended, 0);
        EXPECT_EQ(hex(read_file(log)), hex(Bytes{'o', 'l', 'd'} + expected_));
    }
}

// A signal during a run into a regular file removes the temporary file and ends the tool as
// the signal would.
TEST_F(CliFiles, SignalsRemoveTheTemporaryFile) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's run-time holds an asynchronous signal back until the tool reaches one
    // of its own points; a signal that arrives as the tool goes into a blocking read can then
    // wait for input that never comes. The plain and AddressSanitizer builds test this.
    GTEST_SKIP() << "signals are deferred by ThreadSanitizer";
#endif
    const std::string target = path("out/file");
    write_file(target, Bytes{'o', 'l', 'd'});
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        const auto before = snapshot(path("out"));
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        Tool tool({"-o", target, "-"}, in[0], -1, -1);
        close(in[0]);
        // Some input, then the tool waits for more with its temporary file open.
        Bytes some;
        for (int i = 0; i < 4096; ++i)
            append_unit(some, 0x85F);
        ASSERT_EQ(write(in[1], some.data(), some.size()), static_cast<ssize_t>(some.size()));
        bool temporary_seen = false;
        for (int i = 0; i < 2000 && !temporary_seen; ++i) {
            // Named or not (O_TMPFILE shows as "DIR/#INODE (deleted)"), the tool holds it open.
            temporary_seen = holds_file_in(tool.pid(), path("out"), target);
            if (!temporary_seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(temporary_seen);
        kill(tool.pid(), sig);
        const int status = tool.wait();
        close(in[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << exit_text(status);
        EXPECT_TRUE(changed(before, snapshot(path("out"))).empty());
        EXPECT_EQ(read_file(target), (Bytes{'o', 'l', 'd'}));
    }
}

// Input that shrinks while the tool converts it, mapped or read: a clear message, status 1,
// and no temporary file or changed target.
TEST_F(CliFiles, InputThatShrinksWhileConvertedFails) {
    Bytes big;
    big.reserve(32u << 20);
    for (size_t i = 0; i < (8u << 20); ++i)
        append_unit(big, 0x41 + i % 26);
    const std::string input = path("in/big.wide");
    const std::string target = path("out/file");
    for (const char *form : {"wchar_t-PCK", "PCK"}) {
        SCOPED_TRACE(form);
        write_file(input, big);
        write_file(target, Bytes{'o', 'l', 'd'});
        const auto before = snapshot(path("out"));
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        // Small buffers keep the tool busy with the start of the file for a while.
        Tool tool({"-f", form, "-t", "UTF-32BE", "--buffer-size=4", "-o", target,
                   input},
                  -1, -1, err[1]);
        close(err[1]);
        auto err_text = std::async(std::launch::async, [fd = err[0]] { return read_all(fd); });
        // Stopped once it has the input mapped or has read some of it; then the file shrinks.
        bool busy = false;
        const std::string proc = "/proc/" + std::to_string(tool.pid());
        for (int i = 0; i < 4000 && !busy; ++i) {
            kill(tool.pid(), SIGSTOP);
            std::string maps;
            {
                const Bytes m = read_file(proc + "/maps");
                maps.assign(m.begin(), m.end());
            }
            busy = maps.find(input) != std::string::npos;
            for (int fd = 3; fd < 16 && !busy; ++fd) {
                char link[4096];
                const ssize_t n =
                    readlink((proc + "/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
                if (n <= 0 || std::string(link, static_cast<size_t>(n)) != input)
                    continue;
                const Bytes info = read_file(proc + "/fdinfo/" + std::to_string(fd));
                busy = std::string(info.begin(), info.end()).rfind("pos:\t0\n", 0) != 0;
            }
            if (busy) {
                ASSERT_EQ(truncate(input.c_str(), 4096), 0);
            }
            kill(tool.pid(), SIGCONT);
            if (!busy)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(busy);
        const int status = tool.wait();
        const Bytes e = err_text.get();
        close(err[0]);
        const std::string message(e.begin(), e.end());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << exit_text(status)
                                                                   << "\n" << message;
        EXPECT_NE(message.find(input + ": input shrank or could not be read"),
                  std::string::npos)
            << message;
        EXPECT_TRUE(changed(before, snapshot(path("out"))).empty());
    }
}

// A reader that goes away ends the tool quietly: by SIGPIPE, or with status 1 when the
// caller ignores that signal.
TEST_F(CliFiles, ClosedPipeEndsQuietly) {
    Bytes big;
    for (int i = 0; i < 200000; ++i)
        append_unit(big, 0x41 + i % 26);
    write_file(input_, big);
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        struct sigaction old_action{}, ignore{};
        ignore.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigaction(SIGPIPE, &ignore, &old_action);
        Tool tool({"-f", "wchar_t-PCK", "-t", "UTF-32BE", input_}, -1, out[1], err[1]);
        sigaction(SIGPIPE, &old_action, nullptr);
        close(out[1]);
        close(err[1]);
        unsigned char first[4];
        EXPECT_EQ(read(out[0], first, sizeof first), 4);
        close(out[0]);
        const Bytes e = read_all(err[0]);
        close(err[0]);
        const int status = tool.wait();
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << exit_text(status);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << exit_text(status);
        }
        EXPECT_EQ(std::string(e.begin(), e.end()), "");
    }
}

// A full file system: one message, status 1, the old file kept and no temporary file left.
// Needs a small file system of its own, which only a privileged caller can mount.
TEST_F(CliFiles, FullFileSystemKeepsTheOldFile) {
    const std::string mount_point = path("small");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system: " << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    Bytes big;
    for (int i = 0; i < 100000; ++i)
        append_unit(big, 0x41 + i % 26);
    write_file(input_, big);
    const std::string target = mount_point + "/file";
    write_file(target, Bytes{'o', 'l', 'd'});
    const auto before = snapshot(mount_point);
    const Result r = run(convert_to(target));
    EXPECT_EXIT_CODE(r, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No space left on device"), r.err.rfind("No space left on device"))
        << "said more than once:\n" << r.err;
    EXPECT_NE(r.err.find("was not written"), std::string::npos) << r.err;
    EXPECT_TRUE(changed(before, snapshot(mount_point)).empty());
    EXPECT_EQ(read_file(target), (Bytes{'o', 'l', 'd'}));
}

// Output past the file size limit (ulimit -f) ends as a full disk does, not by SIGXFSZ with
// the temporary file left behind.
TEST_F(CliFiles, FileSizeLimitKeepsTheOldFile) {
    Bytes big;
    for (int i = 0; i < 100000; ++i)
        append_unit(big, 0x41 + i % 26);
    write_file(input_, big);
    const std::string target = path("out/file");
    write_file(target, Bytes{'o', 'l', 'd'});
    const auto before = snapshot(path("out"));
    const std::string script = "ulimit -f 64 && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"-c", script, PCKCONV_PATH};
    for (const std::string &a : convert_to(target))
        args.push_back(a);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char *> argv = {const_cast<char *>("sh")};
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    const Bytes e = read_all(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string text(e.begin(), e.end());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << exit_text(status) << text;
    EXPECT_NE(text.find("File too large"), std::string::npos) << text;
    EXPECT_NE(text.find("was not written"), std::string::npos) << text;
    EXPECT_TRUE(changed(before, snapshot(path("out"))).empty());
    EXPECT_EQ(read_file(target), (Bytes{'o', 'l', 'd'}));
}

TEST_F(CliFiles, OutputMayBeItsOwnInput) {
    const Result r = run({"-f", "wchar_t-PCK", "-t", "UTF-32BE", "-o", input_, input_});
    EXPECT_EXIT_CODE(r, 0);
    EXPECT_EQ(hex(read_file(input_)), hex(expected_));
}

// Started with standard error (or output, or input) closed, the tool writes its result and
// nothing else into the file named by -o: the temporary file does not take the free
// descriptor's place and with it the warnings meant for standard error.
TEST_F(CliFiles, ClosedStandardStreamsStayOutOfTheOutputFile) {
    write_file(input_, units({0x41, 0x80, 0x42}));
    const Bytes want = be32({0x41, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x42});  // one a byte
    for (int closed = 0; closed < 3; ++closed) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const std::string target = path("out/file");
        unlink(target.c_str());
        int fds[3] = {-1, -1, -1};
        fds[closed] = closed_stream;
        Tool tool({"-f", "wchar_t-PCK", "-t", "UTF-32BE", "--illegal=replace", "-o", target,
                   input_},
                  fds[0], fds[1], fds[2]);
        const int status = tool.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << exit_text(status);
        EXPECT_EQ(hex(read_file(target)), hex(want));
    }
}

// Shift_JIS with long stretches of ASCII, between Japanese, a byte that begins no character,
// a NUL and line ends of every kind: toward UTF-8 the stretches are written as they lie in the
// input. Each run gives the output, messages and status of the run without the fused stage
// (ICV_HOST_FUSED=0, where nothing is written that way), into a pipe, a regular file named
// with -o, standard output on a regular file, /dev/null and --in-place, read from a mapped
// file and from a pipe.
TEST_F(CliFiles, LongAsciiGivesTheSameToEveryOutput) {
    Bytes ascii;
    for (size_t i = 0; ascii.size() < 150000; ++i) {
        ascii.push_back(static_cast<uint8_t>(0x20 + i % 95));
        if (i % 61 == 60)
            for (const char c : std::string(i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r"))
                ascii.push_back(static_cast<uint8_t>(c));
    }
    const Bytes japanese = {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0x0A, 0x82, 0xA0, 0xB1};
    const Bytes bad = {0xFF};
    const Bytes nul = {0x00};
    Bytes text = ascii;
    for (const Bytes *b : std::initializer_list<const Bytes *>{&japanese, &ascii, &bad, &ascii,
                                                                 &nul, &japanese, &ascii})
        text.insert(text.end(), b->begin(), b->end());
    const std::string input = path("in/ascii.sjis");
    write_file(input, text);
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-c"}, {"--illegal=hex"}, {"--eol=crlf", "-c"}, {"--eol=lf", "--bom", "-c"},
        {"--stop-at-nul", "-c"}, {"--buffer-size=1000000", "-c"}, {"--buffer-size=20000", "-c"},
        {"-t", "UTF-16LE", "-c"}};
    // One run, its output taken from where it went.
    const auto convert = [&](std::vector<std::string> args, const std::string &how, bool fused) {
        if (!fused)
            setenv("ICV_HOST_FUSED", "0", 1);
        Result r{};
        const std::string file = path("out/file");
        if (how == "pipe") {
            args.push_back(input);
            r = run(args);
        } else if (how == "-o file" || how == "in place") {
            write_file(file, how == "in place" ? text : Bytes{'o', 'l', 'd'});
            args.insert(args.end(), {how == "in place" ? "--in-place" : "-o", file});
            if (how == "-o file")
                args.push_back(input);
            r = run(args);
            r.out = read_file(file);
        } else if (how == "stdout file") {
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            args.push_back(input);
            r = run(args, fd);
            close(fd);
            r.out = read_file(file);
        } else if (how == "/dev/null") {
            args.insert(args.end(), {"-o", "/dev/null", input});
            r = run(args);
        } else {  // read from a pipe
            int in[2], out[2], err[2];
            EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
            EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
            EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
            Tool tool(args, in[0], out[1], err[1]);
            close(in[0]);
            close(out[1]);
            close(err[1]);
            // The tool stops reading at a failure: the writer then gets EPIPE, not the signal
            // (ignored only once the tool is started, which keeps its own).
            struct sigaction old_action{}, ignore{};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &old_action);
            auto writer = std::async(std::launch::async, [&, fd = in[1]] {
                for (size_t at = 0; at < text.size();) {
                    const ssize_t n = ::write(fd, text.data() + at, std::min<size_t>(
                                                                        text.size() - at, 30000));
                    if (n <= 0)
                        break;
                    at += static_cast<size_t>(n);
                }
                close(fd);
            });
            auto err_text = std::async(std::launch::async, [fd = err[0]] { return read_all(fd); });
            r.out = read_all(out[0]);
            writer.get();
            sigaction(SIGPIPE, &old_action, nullptr);
            const Bytes e = err_text.get();
            r.err.assign(e.begin(), e.end());
            r.status = tool.wait();
            close(out[0]);
            close(err[0]);
        }
        unsetenv("ICV_HOST_FUSED");
        return r;
    };
    for (const std::vector<std::string> &options : option_sets) {
        std::vector<std::string> args = {"-f", "SJIS", "-t", "UTF-8"};
        args.insert(args.end(), options.begin(), options.end());
        for (const char *how :
             {"pipe", "-o file", "stdout file", "/dev/null", "in place", "stdin pipe"}) {
            std::string shown;
            for (const std::string &a : options)
                shown += a + " ";
            SCOPED_TRACE(shown + how);
            const Result want = convert(args, how, false);
            const Result got = convert(args, how, true);
            EXPECT_EQ(got.status, want.status) << got.err;
            EXPECT_EQ(got.err, want.err);
            EXPECT_TRUE(got.out == want.out);
            // The byte that begins no character fails the run without a policy: what came
            // before it is written into streams, and a file is left as it was.
            const std::string kind = how;
            if (!options.empty() && kind != "/dev/null") {
                EXPECT_GT(got.out.size(), text.size() / 2);
            } else if (kind == "-o file") {
                EXPECT_TRUE(got.out == (Bytes{'o', 'l', 'd'}));
            } else if (kind == "in place") {
                EXPECT_TRUE(got.out == text);
            } else if (kind != "/dev/null") {
                EXPECT_EQ(got.out.size(), ascii.size() * 2 + 16);
            }
        }
    }
}

// What a run of the tool whose output pipe filled gave: its output, wait status and messages.
struct StalledRun {
    Bytes got;
    int status = 0;
    std::string message;
};

// Converts `input` to UTF-8 into a pipe that is read only once it is full, so that the tool
// then waits inside a write; `meanwhile` changes the input there, then the pipe is read out.
void run_stalled(const std::string &input, const std::function<void()> &meanwhile,
                 StalledRun &run) {
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    Tool tool({"-f", "SJIS", "-t", "UTF-8", "--buffer-size=1048576", input}, -1, out[1],
              err[1]);
    close(out[1]);
    close(err[1]);
    auto err_text = std::async(std::launch::async, [fd = err[0]] { return read_all(fd); });
    bool full = false;
    for (int i = 0; i < 5000 && !full; ++i) {
        int queued = 0;
        full = ioctl(out[0], FIONREAD, &queued) == 0 && queued >= fcntl(out[0], F_GETPIPE_SZ);
        if (!full)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(full);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    meanwhile();
    run.got = read_all(out[0]);
    run.status = tool.wait();
    const Bytes e = err_text.get();
    close(out[0]);
    close(err[0]);
    run.message.assign(e.begin(), e.end());
}

// A mapped input that shrinks while its ASCII is being written from the mapping into a pipe
// that is full: the write meets the lost pages, and the run ends with the message about the
// input, status 1, as when the conversion itself reads them.
TEST_F(CliFiles, InputThatShrinksUnderAWriteFromItFails) {
    const Bytes ascii(8u << 20, 'a');
    const std::string input = path("in/ascii.sjis");
    write_file(input, ascii);
    // Once the pipe is full, the tool waits inside a write of a window of the mapping.
    StalledRun run;
    ASSERT_NO_FATAL_FAILURE(run_stalled(
        input, [&] { ASSERT_EQ(truncate(input.c_str(), 4096), 0); }, run));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
        << exit_text(run.status) << "\n"
        << run.message;
    EXPECT_NE(run.message.find(input + ": input shrank or could not be read"), std::string::npos)
        << run.message;
    EXPECT_LT(run.got.size(), ascii.size());
}

// An input that another user may write can change while the tool converts it. Whatever it
// changes to, the tool writes only what it converted: bytes it never read as ASCII (here
// 0xFF, which begins no character) never reach the UTF-8 output as they stand.
TEST_F(CliFiles, InputOthersMayWriteIsNeverWrittenAsItLies) {
    const Bytes ascii(8u << 20, 'a');
    const std::string input = path("in/shared.sjis");
    write_file(input, ascii);
    ASSERT_EQ(chmod(input.c_str(), 0664), 0);
    // Once the pipe is full, the tool waits inside a write; the file's bytes then change.
    StalledRun run;
    ASSERT_NO_FATAL_FAILURE(run_stalled(
        input,
        [&] {
            const Bytes changed(ascii.size(), 0xFF);
            const int fd = open(input.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0),
                      static_cast<ssize_t>(changed.size()));
            close(fd);
        },
        run));
    EXPECT_TRUE(WIFEXITED(run.status)) << exit_text(run.status) << "\n" << run.message;
    EXPECT_EQ(std::count(run.got.begin(), run.got.end(), uint8_t{0xFF}), 0) << run.message;
}

}  // namespace
