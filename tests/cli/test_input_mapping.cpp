// A regular file is read through a mapping of it, whose pages behind the conversion are let
// go as the conversion moves on (from boundaries of the large pages the file may be read
// into). However large the file, the peak resident size stays within the bound the manual
// page gives for every kind of input (24 MiB), and what comes out is what the same text
// gives through a pipe, which is read into a buffer instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string tool = PCKCONV_PATH;

// A directory of the test's own, removed with what it holds.
struct TempDir {
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") +
                              "/pckconv-mapping-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr)
            path = name.data();
    }
    ~TempDir() {
        if (!path.empty())
            static_cast<void>(system(("rm -rf '" + path + "'").c_str()));
    }
    std::string path;
};

struct Ran {
    int status = -1;
    rusage usage{};
};

// Runs `program` with `args`, standard output into `output`.
Ran run(const std::string &program, const std::vector<std::string> &args,
        const std::string &output) {
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Ran r;
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
        wait4(pid, &r.status, 0, &r.usage);
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

bool same_files(const std::string &a, const std::string &b) {
    return system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

TEST(InputMapping, LargeFileStaysWithinTheMemoryBound) {
#if defined(ICV_SANITIZED)
    GTEST_SKIP() << "the sanitizers' own memory would be measured";
#endif
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // 40 MiB of short lines, ASCII and kana, so that every page is read by the conversion
    // (no stretch of ASCII long enough to be written as it lies), ending within a page.
    std::string line = "line of text \x82\xa0\x82\xa2\x82\xa4 and \x8a\xbf\x8e\x9a ";
    std::string block;
    while (block.size() < (1u << 20))
        block += line + std::to_string(block.size()) + "\n";
    const std::string input = dir.path + "/large.sjis";
    {
        FILE *f = fopen(input.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(fwrite(block.data(), 1, block.size(), f), block.size());
        ASSERT_EQ(fwrite("\x82\xa0", 1, 2, f), 2u);
        ASSERT_EQ(fclose(f), 0);
    }
    for (const char *to : {"UTF-8", "UTF-16LE"}) {
        SCOPED_TRACE(to);
        const std::string mapped = dir.path + "/mapped.out", piped = dir.path + "/piped.out";
        const Ran m = run(tool, {"-f", "SJIS", "-t", to, input}, mapped);
        EXPECT_TRUE(WIFEXITED(m.status) && WEXITSTATUS(m.status) == 0) << m.status;
        EXPECT_LT(m.usage.ru_maxrss, 24 * 1024) << "peak resident KiB";
        const Ran p = run("/bin/sh", {"-c", "cat \"$1\" | exec \"$0\" -f SJIS -t " +
                                                std::string(to), tool, input}, piped);
        EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.status;
        EXPECT_TRUE(same_files(mapped, piped));
    }
}

}  // namespace
