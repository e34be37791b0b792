// -o as an attacker meets it, run as root: a sticky world-writable directory with the
// kernel's protections for symlinks, regular files and FIFOs switched on for the test's own
// run, symlinks and files planted there by another user, directories swapped while the tool
// runs, files with ACLs, extended attributes, attribute flags, hard links, bind mounts and
// names under /proc/PID/fd, signals including SIGKILL, memory running out, and inputs that
// cannot be read. After every run the only file changed is the one the shell's `>` would
// have changed, it is still what it was (owner, mode, ACL, attributes; its inode where a
// rename would lose it), and no temporary file is left anywhere.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

extern char **environ;

namespace {

const std::string tool = PCKCONV_PATH;
// Shift_JIS text and its UTF-8, the conversion every test runs.
const std::string input_text = "abc\x82\xa0\n";
const std::string output_text = "abc\xe3\x81\x82\n";

std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string shq(const std::string &s) {
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Ran {
    int status = -1;  // as waitpid gives it
    std::string out;  // standard output and error together
    rusage usage{};
};

bool exited(const Ran &r, int code) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code; }

std::string describe(const Ran &r) {
    std::string s = WIFEXITED(r.status)     ? "exit " + std::to_string(WEXITSTATUS(r.status))
                    : WIFSIGNALED(r.status) ? std::string("signal ") + strsignal(WTERMSIG(r.status))
                                            : "status " + std::to_string(r.status);
    return s + "\n" + r.out;
}

// Runs `argv` to its end (killed after `limit`), standard input from /dev/null, its output
// and errors collected. `started`, when given, is called with the process id meanwhile.
Ran spawn(std::vector<std::string> argv, std::function<void(pid_t)> started = nullptr,
          std::chrono::seconds limit = std::chrono::seconds(60)) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    auto text = std::async(std::launch::async, [fd = out[0]] {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;)
            if (n > 0)
                s.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        return s;
    });
    if (started)
        started(pid);
    Ran r;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t got = wait4(pid, &r.status, WNOHANG, &r.usage);
        if (got == pid)
            break;
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << argv[0] << " did not end; killed";
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.out = text.get();
    close(out[0]);
    return r;
}

Ran pckconv(std::vector<std::string> args, std::function<void(pid_t)> started = nullptr) {
    args.insert(args.begin(), tool);
    return spawn(std::move(args), std::move(started), std::chrono::seconds(20));
}

Ran shell(const std::string &script) {
    return spawn({"/bin/sh", "-c", script}, nullptr, std::chrono::seconds(20));
}

bool have(const char *program) {
    return shell(std::string("command -v ") + program + " >/dev/null").status == 0;
}

// Everything under a directory, recursively: what each entry is and holds.
using Tree = std::map<std::string, std::string>;

void scan(const std::string &dir, const std::string &prefix, Tree &tree) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " ino " + std::to_string(st.st_ino) +
                           " links " + std::to_string(st.st_nlink);
        if (S_ISREG(st.st_mode))
            what += " [" + read_text(path) + "]";
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
            what += " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        tree[prefix + name] = what;
        if (S_ISDIR(st.st_mode))
            scan(path, prefix + name + "/", tree);
    }
    closedir(d);
}

Tree snapshot(const std::string &dir) {
    Tree t;
    scan(dir, "", t);
    return t;
}

// The entries that differ between two snapshots, or that are only in one.
std::vector<std::string> changed(const Tree &before, const Tree &after) {
    std::vector<std::string> names;
    for (const auto &[name, what] : after) {
        const auto it = before.find(name);
        if (it == before.end() || it->second != what)
            names.push_back(name);
    }
    for (const auto &[name, what] : before)
        if (after.find(name) == after.end())
            names.push_back(name);
    return names;
}

std::string join(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names)
        s += " " + n;
    return s;
}

// The other user, who plants links and owns files: made once, kept for later runs.
uid_t other_user() {
    constexpr const char *name = "pckconv-other";
    for (int tries = 0; tries < 20; ++tries) {
        if (const passwd *pw = getpwnam(name))
            return pw->pw_uid;
        // Two tests may add it at once; the loser finds it on the next look.
        shell(std::string("useradd --system --no-create-home --home-dir /nonexistent "
                          "--shell /usr/sbin/nologin ") + name + " 2>/dev/null");
        if (getpwnam(name) == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return static_cast<uid_t>(-1);
}

// The kernel's protections in sticky directories, switched on while this lives and put back
// as they were after. One test at a time holds them (a lock shared by every process), so
// that none puts back what another set.
class Protections {
  public:
    Protections() {
        lock_ = open("/tmp/pckconv-protections.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
            why_ = std::string("cannot lock the protections: ") + strerror(errno);
            return;
        }
        for (const char *name : names) {
            const std::string path = std::string("/proc/sys/fs/") + name;
            std::string value = read_text(path);
            if (value.empty()) {
                why_ = path + " cannot be read";
                return;
            }
            saved_.push_back(value);
            std::ofstream f(path);
            f << "1\n";
            f.flush();
            if (!f || read_text(path) != "1\n") {
                why_ = path + " cannot be set here";
                return;
            }
        }
    }
    ~Protections() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            std::ofstream f(std::string("/proc/sys/fs/") + names[i]);
            f << saved_[i];
        }
        if (lock_ >= 0)
            close(lock_);  // and with it the lock
    }
    // Empty when they are on; else why not.
    const std::string &unavailable() const { return why_; }

  private:
    static constexpr const char *names[] = {"protected_symlinks", "protected_regular",
                                            "protected_fifos"};
    int lock_ = -1;
    std::vector<std::string> saved_;
    std::string why_;
};

class OutputSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pckconv-safety-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        input_ = root_ + "/in.sjis";
        write_text(input_, input_text);
        bad_input_ = root_ + "/bad.sjis";
        write_text(bad_input_, "ab\x80");
    }
    void TearDown() override {
        shell("chattr -R -a -i " + shq(root_) + " 2>/dev/null; rm -rf " + shq(root_));
    }
    std::string path(const std::string &name) const { return root_ + "/" + name; }
    // The run into `target`.
    Ran convert(const std::string &target, std::function<void(pid_t)> started = nullptr) const {
        return pckconv({"-f", "SJIS", "-o", target, input_}, std::move(started));
    }
    // Names under the scratch directory that look like temporary files.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto &[name, what] : snapshot(root_))
            if (name.find(".pckconv-") != std::string::npos || name.find("(deleted)") != std::string::npos)
                found.push_back(name);
        return found;
    }
    bool root() const { return geteuid() == 0; }

    std::string root_, input_, bad_input_;
};

#define SKIP_UNLESS_ROOT() \
    if (!root()) GTEST_SKIP() << "needs root: other users' files, links and protections"

// Where the kernel refuses the shell's `>` in a sticky directory, the tool is refused too,
// with the kernel's reason, and nothing anywhere changes.
TEST_F(OutputSafety, RefusedWhereTheShellIsRefused) {
    SKIP_UNLESS_ROOT();
    const uid_t other = other_user();
    if (other == static_cast<uid_t>(-1))
        GTEST_SKIP() << "cannot add a user (useradd)";
    Protections on;
    if (!on.unavailable().empty())
        GTEST_SKIP() << on.unavailable();
    struct Case {
        const char *what;
        std::function<void(const std::string &sticky, const std::string &secret)> plant;
    };
    const auto as_other = [other](const std::string &p) {
        ASSERT_EQ(lchown(p.c_str(), other, other), 0) << p;
    };
    const Case cases[] = {
        {"another user's symlink to a root-owned file",
         [&](const std::string &s, const std::string &secret) {
             write_text(secret + "/passwd", "root's\n");
             ASSERT_EQ(symlink((secret + "/passwd").c_str(), (s + "/target").c_str()), 0);
             as_other(s + "/target");
         }},
        {"another user's symlink to a file not there yet",
         [&](const std::string &s, const std::string &secret) {
             ASSERT_EQ(symlink((secret + "/new").c_str(), (s + "/target").c_str()), 0);
             as_other(s + "/target");
         }},
        {"another user's symlink to a block device",
         [&](const std::string &s, const std::string &secret) {
             // A ramdisk number no driver serves: never a real disk, whatever happens.
             ASSERT_EQ(mknod((secret + "/disk").c_str(), S_IFBLK | 0600, makedev(1, 250)), 0);
             ASSERT_EQ(symlink((secret + "/disk").c_str(), (s + "/target").c_str()), 0);
             as_other(s + "/target");
         }},
        {"another user's regular file",
         [&](const std::string &s, const std::string &) {
             write_text(s + "/target", "theirs\n");
             as_other(s + "/target");
         }},
        {"another user's FIFO",
         [&](const std::string &s, const std::string &) {
             ASSERT_EQ(mkfifo((s + "/target").c_str(), 0666), 0);
             as_other(s + "/target");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sticky = path("sticky"), secret = path("secret");
        shell("rm -rf " + shq(sticky) + " " + shq(secret));
        ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
        ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
        c.plant(sticky, secret);
        const Tree before = snapshot(root_);
        const std::string target = sticky + "/target";
        const Ran sh = spawn({"/usr/bin/timeout", "5", "/bin/sh", "-c", ": > " + shq(target)});
        if (exited(sh, 0))
            GTEST_SKIP() << "this kernel lets the shell's > write " << c.what;
        ASSERT_NE(sh.out.find("Permission denied"), std::string::npos) << describe(sh);
        ASSERT_TRUE(changed(before, snapshot(root_)).empty());
        const Ran r = convert(target);
        EXPECT_TRUE(exited(r, 1)) << describe(r);
        EXPECT_NE(r.out.find(target + ": cannot write output: Permission denied"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(join(changed(before, snapshot(root_))), "");
    }
}

// A replaced file keeps its owner, group, mode, ACL, extended attributes and attribute
// flags; a failed run leaves it as it was. Nothing else changes, no temporary file stays.
TEST_F(OutputSafety, ReplacedFileKeepsWhatItIs) {
    SKIP_UNLESS_ROOT();
    for (const char *program : {"setfacl", "getfacl", "setfattr", "getfattr", "chattr", "lsattr"})
        if (!have(program))
            GTEST_SKIP() << program << " is missing (scripts/deps.sh installs acl, attr and "
                                       "e2fsprogs)";
    const uid_t other = other_user();
    if (other == static_cast<uid_t>(-1))
        GTEST_SKIP() << "cannot add a user (useradd)";
    const std::string u = std::to_string(other);
    struct Case {
        const char *what;
        std::string setup;  // shell commands on $f
    };
    const Case cases[] = {
        // A named user may write; the group's bits are the mask, narrower than the group.
        {"ACL with a named user and a mask", "chmod 0660 \"$f\"; setfacl -m u:" + u +
                                                 ":rw,g::rw,m::r \"$f\""},
        {"extended attributes", "setfattr -n user.origin -v mirror \"$f\"; "
                                "setfattr -n user.empty \"$f\""},
        {"another user's file, mode 0604", "chown " + u + ":" + u + " \"$f\"; chmod 0604 \"$f\""},
        {"set-group-ID bit and group", "chgrp " + u + " \"$f\"; chmod 02750 \"$f\""},
        {"attribute flags (no dump, no atime)", "chattr +dA \"$f\""},
    };
    const std::string show =
        "stat -c '%u:%g %a %h' \"$f\"; getfacl -cpn \"$f\"; getfattr -d -m - \"$f\" | "
        "grep -v '^# file'; lsattr -d \"$f\" | cut -d' ' -f1";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = path("out"), f = dir + "/file";
        shell("rm -rf " + shq(dir));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_text(f, "old\n");
        const std::string env = "f=" + shq(f) + "; ";
        const Ran set = shell(env + c.setup);
        if (!exited(set, 0))
            GTEST_SKIP() << "this file system does not take " << c.what << ": " << set.out;
        const std::string identity = shell(env + show).out;
        // A failed run first: nothing at all changes.
        Tree before = snapshot(root_);
        Ran r = pckconv({"-f", "SJIS", "-o", f, bad_input_});
        EXPECT_TRUE(exited(r, 1)) << describe(r);
        EXPECT_EQ(join(changed(before, snapshot(root_))), "");
        r = convert(f);
        EXPECT_TRUE(exited(r, 0)) << describe(r);
        EXPECT_EQ(read_text(f), output_text);
        EXPECT_EQ(shell(env + show).out, identity);
        EXPECT_EQ(join(changed(before, snapshot(root_))), " out/file");
        EXPECT_EQ(join(temporaries()), "");
    }
}

// Where a rename would lose what the file is (its other names, a bind mount over it, a
// deleted file's readers, a symlink's place), the output goes into the file in place, its
// inode kept; a failed run still leaves it untouched.
TEST_F(OutputSafety, WrittenInPlaceWhereARenameWouldLoseTheFile) {
    const std::string dir = path("out");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string file = dir + "/file";
    const auto inode = [](const std::string &p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_ino;
    };
    {
        SCOPED_TRACE("hard links");
        write_text(file, "old, and longer than the new contents\n");
        ASSERT_EQ(link(file.c_str(), (dir + "/other-name").c_str()), 0);
        const ino_t ino = inode(file);
        const Tree before = snapshot(root_);
        Ran r = pckconv({"-f", "SJIS", "-o", file, bad_input_});
        EXPECT_TRUE(exited(r, 1)) << describe(r);
        EXPECT_EQ(join(changed(before, snapshot(root_))), "");
        r = convert(file);
        EXPECT_TRUE(exited(r, 0)) << describe(r);
        EXPECT_EQ(read_text(dir + "/other-name"), output_text);
        EXPECT_EQ(inode(file), ino);
        EXPECT_EQ(join(changed(before, snapshot(root_))), " out/file out/other-name");
        unlink((dir + "/other-name").c_str());
    }
    {
        SCOPED_TRACE("symlink to the file");
        write_text(file, "old\n");
        ASSERT_EQ(symlink("file", (dir + "/link").c_str()), 0);
        const ino_t ino = inode(file);
        const Tree before = snapshot(root_);
        const Ran r = convert(dir + "/link");
        EXPECT_TRUE(exited(r, 0)) << describe(r);
        EXPECT_EQ(read_text(file), output_text);
        EXPECT_EQ(inode(file), ino);
        EXPECT_EQ(join(changed(before, snapshot(root_))), " out/file");
        unlink((dir + "/link").c_str());
    }
    {
        SCOPED_TRACE("deleted file held open by another process, by its /proc name");
        write_text(file, "old\n");
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(unlink(file.c_str()), 0);
        const Tree before = snapshot(root_);
        const std::string name = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
        const Ran r = convert(name);
        EXPECT_TRUE(exited(r, 0)) << describe(r);
        EXPECT_EQ(read_text(name), output_text);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_nlink, 0u);
        close(fd);
        EXPECT_EQ(join(changed(before, snapshot(root_))), "");
    }
    {
        SCOPED_TRACE("bind-mounted file, as containers mount /etc/hosts");
        if (!root() || !have("unshare"))
            GTEST_SKIP() << "needs root and unshare(1) for a mount namespace";
        const std::string source = dir + "/source";
        write_text(file, "covered\n");
        write_text(source, "old, mounted over the file\n");
        const ino_t ino = inode(source);
        const Tree before = snapshot(root_);
        const std::string run = shq(tool) + " -f SJIS -o " + shq(file) + " ";
        const Ran r = shell("unshare -m --propagation private sh -c " +
                            shq("mount --bind " + shq(source) + " " + shq(file) +
                                   " || exit 77; " + run + shq(bad_input_) +
                                   "; test $? = 1 || exit 3; " + run + shq(input_)));
        if (exited(r, 77))
            GTEST_SKIP() << "cannot bind-mount here: " << r.out;
        EXPECT_TRUE(exited(r, 0)) << describe(r);
        EXPECT_EQ(read_text(source), output_text);
        EXPECT_EQ(inode(source), ino);
        EXPECT_EQ(read_text(file), "covered\n");
        EXPECT_EQ(join(changed(before, snapshot(root_))), " out/source");
    }
}

// An append-only or immutable file is refused with the kernel's reason, as the shell's `>`
// is, before anything is converted.
TEST_F(OutputSafety, AppendOnlyAndImmutableAreRefusedAsByTheShell) {
    SKIP_UNLESS_ROOT();
    if (!have("chattr"))
        GTEST_SKIP() << "chattr is missing (scripts/deps.sh installs e2fsprogs)";
    for (const char *flag : {"+a", "+i"}) {
        SCOPED_TRACE(flag);
        const std::string f = path("file");
        write_text(f, "old\n");
        const Ran set = shell(std::string("chattr ") + flag + " " + shq(f));
        if (!exited(set, 0))
            GTEST_SKIP() << "this file system has no " << flag << ": " << set.out;
        const Tree before = snapshot(root_);
        const Ran sh = shell(": > " + shq(f));
        EXPECT_NE(sh.out.find("Operation not permitted"), std::string::npos) << describe(sh);
        const Ran r = convert(f);
        EXPECT_TRUE(exited(r, 1)) << describe(r);
        EXPECT_NE(r.out.find(f + ": cannot write output: Operation not permitted"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(join(changed(before, snapshot(root_))), "");
        shell(std::string("chattr -a -i ") + shq(f));
    }
}

// Another process's pipe by its /proc name is opened by the kernel and written into.
TEST_F(OutputSafety, ProcNameOfAPipeIsWrittenInto) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const Tree before = snapshot(root_);
    const Ran r = convert("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(p[1]));
    close(p[1]);
    EXPECT_TRUE(exited(r, 0)) << describe(r);
    char buf[256];
    const ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), output_text);
    EXPECT_EQ(join(changed(before, snapshot(root_))), "");
}

// A directory on the path swapped for another user's symlink to a root-owned directory while
// runs go on. The kernel follows a symlink within a path there (its protection is for the
// last component), so each run writes the file the path names as it is opened, in the real
// directory or the root-owned one, as `>` would, or fails where the name is missing; no
// temporary file is left anywhere, and nothing else is touched.
TEST_F(OutputSafety, DirectorySwappedDuringRunsLeavesNothingBehind) {
    SKIP_UNLESS_ROOT();
    const uid_t other = other_user();
    if (other == static_cast<uid_t>(-1))
        GTEST_SKIP() << "cannot add a user (useradd)";
    Protections on;
    if (!on.unavailable().empty())
        GTEST_SKIP() << on.unavailable();
    const std::string sticky = path("sticky"), secret = path("secret");
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    write_text(secret + "/keep", "root's\n");
    const std::string sub = sticky + "/sub", real = sticky + "/real", link = sticky + "/link";
    ASSERT_EQ(mkdir(real.c_str(), 0777), 0);
    ASSERT_EQ(chown(real.c_str(), other, other), 0);
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), other, other), 0);
    ASSERT_EQ(rename(real.c_str(), sub.c_str()), 0);
    const Tree secret_before = snapshot(secret);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // sub is the real directory, then the symlink, then the real directory again.
        while (!stop) {
            rename(sub.c_str(), real.c_str());
            rename(link.c_str(), sub.c_str());
            std::this_thread::yield();
            rename(sub.c_str(), link.c_str());
            rename(real.c_str(), sub.c_str());
            std::this_thread::yield();
        }
    });
    int written = 0, refused = 0;
    for (int i = 0; i < 120; ++i) {
        const Ran r = convert(sub + "/file");
        if (exited(r, 0)) {
            ++written;
        } else {
            ++refused;
            EXPECT_TRUE(exited(r, 1)) << describe(r);
        }
    }
    stop = true;
    swapper.join();
    RecordProperty("written", written);
    RecordProperty("refused", refused);
    for (const std::string &name : changed(secret_before, snapshot(secret)))
        EXPECT_EQ(name, "file") << "changed: secret/" << name;
    EXPECT_EQ(join(temporaries()), "");
    const Tree all = snapshot(sticky);
    for (const auto &[name, what] : all)
        EXPECT_TRUE(name == "sub" || name == "link" || name == "real" || name == "sub/file" ||
                    name == "real/file")
            << "left behind: sticky/" << name;
}

// Signals, SIGKILL among them: the target is as it was and nothing else is left. A new
// target is removed again by a caught signal; SIGKILL can only leave it empty, as the
// shell's `>` would have made it.
TEST_F(OutputSafety, SignalsAndKillLeaveNoTemporary) {
#if defined(ICV_SANITIZED_THREAD)
    GTEST_SKIP() << "signals are deferred by ThreadSanitizer";
#endif
    const std::string dir = path("out");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // SIGABRT would dump core.
    const rlimit no_core{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    for (const bool exists : {true, false}) {
        for (const int sig : {SIGKILL, SIGABRT, SIGTERM}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (exists ? ", existing target" : ", new target"));
            const std::string target = dir + "/file";
            unlink(target.c_str());
            if (exists)
                write_text(target, "old\n");
            const Tree before = snapshot(root_);
            int in[2];
            ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            std::vector<std::string> args = {tool, "-f", "SJIS", "-o", target, "-"};
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid;
            ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ), 0);
            posix_spawn_file_actions_destroy(&fa);
            close(in[0]);
            ASSERT_EQ(write(in[1], input_text.data(), input_text.size()),
                      static_cast<ssize_t>(input_text.size()));
            // Once it has its temporary file open (named or not, "DIR/#INODE (deleted)"
            // for O_TMPFILE), it reads the input and waits for more.
            const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
            bool open_temporary = false;
            for (int i = 0; i < 4000 && !open_temporary; ++i) {
                for (int fd = 3; fd < 16 && !open_temporary; ++fd) {
                    char buf[4096];
                    const ssize_t n = readlink((fds + "/" + std::to_string(fd)).c_str(), buf,
                                               sizeof buf);
                    const std::string to(buf, n > 0 ? static_cast<size_t>(n) : 0);
                    open_temporary = to.rfind(dir + "/", 0) == 0 && to != target;
                }
                if (!open_temporary)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(open_temporary);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(pid, sig);
            int status = 0;
            waitpid(pid, &status, 0);
            close(in[1]);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            const std::vector<std::string> left = changed(before, snapshot(root_));
            if (!exists && sig == SIGKILL) {
                EXPECT_EQ(join(left), " out/file");
                EXPECT_EQ(read_text(target), "");
            } else {
                EXPECT_EQ(join(left), "");
            }
        }
    }
}

// Memory running out ends the run with a message naming the size asked for and status 1,
// the target untouched and no temporary file left, whatever the limit it meets.
TEST_F(OutputSafety, OutOfMemoryIsReportedAndCleansUp) {
#if defined(ICV_SANITIZED)
    GTEST_SKIP() << "the sanitizers bring allocators and address space needs of their own";
#endif
    const std::string target = path("file");
    write_text(target, "old\n");
    const Tree before = snapshot(root_);
    int reported = 0;
    // From a limit the tool cannot start under, up to where it reads a device that never
    // ends with the largest buffer it allows: it ends with a report, or is stopped.
    for (int limit = 4000; limit <= 40000 && reported == 0; limit += 2000) {
        SCOPED_TRACE("ulimit -v " + std::to_string(limit));
        const Ran r = shell("ulimit -v " + std::to_string(limit) + " && exec timeout 5 " +
                            shq(tool) + " -t UTF-32BE --buffer-size=1073741824 -o " +
                            shq(target) + " /dev/zero");
        ASSERT_TRUE(WIFEXITED(r.status)) << describe(r);
        EXPECT_EQ(join(changed(before, snapshot(root_))), "");
        if (exited(r, 124))
            break;  // it never ran out
        if (r.out.find("pckconv: out of memory: cannot allocate") != std::string::npos) {
            ++reported;
            EXPECT_TRUE(exited(r, 1)) << describe(r);
            EXPECT_TRUE(std::regex_search(r.out, std::regex("cannot allocate [1-9][0-9]* bytes\n")))
                << r.out;
            EXPECT_NE(r.out.find(target + " was not written"), std::string::npos) << r.out;
        }
    }
    EXPECT_GT(reported, 0);
    EXPECT_EQ(join(temporaries()), "");
}

// Reading a device that never ends, with the largest buffer asked for, the tool's peak
// resident size stays within the bound the manual page gives (24 MiB).
TEST_F(OutputSafety, MemoryStaysBoundedOnADevice) {
#if defined(ICV_SANITIZED)
    GTEST_SKIP() << "the sanitizers' own memory would be measured";
#endif
    for (const char *form : {"wchar_t-PCK", "SJIS"}) {
        SCOPED_TRACE(form);
        const Ran r = pckconv({"-f", form, "-t", "UTF-32BE", "--buffer-size=1073741824", "-o",
                               "/dev/null", "/dev/zero"},
                              [](pid_t pid) {
                                  // Until it has read 256 MiB, more than any buffer it holds.
                                  const std::string io = "/proc/" + std::to_string(pid) + "/io";
                                  for (int i = 0; i < 20000; ++i) {
                                      const std::string s = read_text(io);
                                      const size_t at = s.find("rchar: ");
                                      if (at != std::string::npos &&
                                          std::stoull(s.substr(at + 7)) >= (256ull << 20))
                                          break;
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  }
                                  kill(pid, SIGTERM);
                              });
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM) << describe(r);
        EXPECT_LT(r.usage.ru_maxrss, 24 * 1024) << "peak resident KiB";
    }
}

// A missing or unreadable input is reported and skipped; the others are converted, the
// output completed, and the status is 1, as for iconv(1) and cat.
TEST_F(OutputSafety, UnreadableInputsAreSkipped) {
    const std::string second = path("second.sjis");
    write_text(second, "xyz\n");
    const std::vector<std::string> inputs = {input_, path("missing"), root_, second};
    for (const bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "-o file" : "standard output");
        std::vector<std::string> args = {"-f", "SJIS"};
        const std::string target = path("out.txt");
        if (to_file) {
            args.push_back("-o");
            args.push_back(target);
        }
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Ran r = pckconv(args);
        EXPECT_TRUE(exited(r, 1)) << describe(r);
        EXPECT_NE(r.out.find(path("missing") + ": cannot open: No such file or directory"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(root_ + ": read error: Is a directory"), std::string::npos) << r.out;
        const std::string converted = to_file ? read_text(target) : r.out;
        EXPECT_NE(converted.find(output_text + "xyz\n"), std::string::npos) << converted;
        EXPECT_EQ(r.out.find("was not written"), std::string::npos) << r.out;
    }
    // With no input read at all there is nothing to write: the file is left as it was.
    const std::string target = path("out.txt");
    write_text(target, "old\n");
    const Tree before = snapshot(root_);
    const Ran r = pckconv({"-f", "SJIS", "-o", target, path("missing"), root_});
    EXPECT_TRUE(exited(r, 1)) << describe(r);
    EXPECT_NE(r.out.find(target + " was not written"), std::string::npos) << r.out;
    EXPECT_EQ(join(changed(before, snapshot(root_))), "");
}

// Durability costs one sync where a crash could otherwise lose contents (a file with contents
// replaced by a rename), and none elsewhere: not for a new file, not for the directory.
TEST_F(OutputSafety, SyncsOnlyContentsThatACrashCouldLose) {
#if defined(ICV_SANITIZED)
    GTEST_SKIP() << "the sanitizers' own calls would be counted";
#endif
    if (!have("strace"))
        GTEST_SKIP() << "strace is missing (scripts/deps.sh installs it)";
    const std::string target = path("file");
    const auto syncs = [&] {
        const std::string log = path("strace.log");
        const Ran r = shell("strace -f -qq -o " + shq(log) +
                            " -e trace=fsync,fdatasync,sync,syncfs,sync_file_range,msync " +
                            shq(tool) + " -f SJIS -o " + shq(target) + " " + shq(input_));
        EXPECT_TRUE(exited(r, 0)) << describe(r);
        const std::string calls = read_text(log);
        unlink(log.c_str());
        size_t n = 0;
        for (size_t at = 0; (at = calls.find("sync", at)) != std::string::npos; at += 4)
            ++n;
        return n;
    };
    EXPECT_EQ(syncs(), 0u) << "a new file";
    EXPECT_EQ(syncs(), 1u) << "a file with contents replaced";
    write_text(target, "");
    EXPECT_EQ(syncs(), 0u) << "an empty file replaced";
}

}  // namespace
