// Running the command-line tool in the tests: a fixture with a scratch directory of its own,
// one spawn of a program with its standard streams on files, and a table row of arguments,
// input and what the run must give, with its check. Texts are std::string, as the tool's
// input and output are bytes that the tests write as string literals.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "hex.h"

extern char **environ;

namespace icvtest {

// The whole of a file, empty where it cannot be read.
inline std::string read_text_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces a file's contents with `data`, creating it where it is missing.
inline void write_text_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Runs `program` with `args` (the program's own name put before them) to its end: standard
// input read from the file `in`, standard output and error written to the files `out` and
// `err` (created, or emptied). Returns the exit status, or 128 plus the number of the signal
// that ended it. A program that cannot be started fails the test.
inline int run_with_files(const std::string &program, std::vector<std::string> args,
                          const std::string &in, const std::string &out, const std::string &err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), program);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A test with a scratch directory of its own, /tmp/<prefix>-XXXXXX, made before the test and
// removed with all it holds after it. A fixture derives from it and names its prefix.
class ScratchDirTest : public ::testing::Test {
  protected:
    explicit ScratchDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // A name in the scratch directory.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;

  private:
    std::string prefix_;
};

// What a run of the tool gave: its exit status (128 plus the signal's number for a run that a
// signal ended), standard output and standard error.
struct ToolResult {
    int status;
    std::string out;
    std::string err;
};

// A scratch directory and runs of the tool in it with the arguments as given: no form or
// option is added. Standard input comes from the file "stdin" there, standard output and
// error go to "stdout" and "stderr".
class ToolTest : public ScratchDirTest {
  protected:
    using ScratchDirTest::ScratchDirTest;

#ifdef PCKCONV_PATH
    // Runs `program` (pckconv unless named) with `args`, `input` on standard input.
    ToolResult run(std::vector<std::string> args, const std::string &input = {},
                   const std::string &program = PCKCONV_PATH) const {
        const std::string in = path("stdin"), out = path("stdout"), err = path("stderr");
        write_text_file(in, input);
        const int status = run_with_files(program, std::move(args), in, out, err);
        return {status, read_text_file(out), read_text_file(err)};
    }
#endif
};

// One run in a table: the arguments and standard input, the standard output and exit status
// it must give, a text its standard error must hold ("" for any) and, where given, one it must
// not hold.
struct ToolRow {
    std::vector<std::string> args;
    std::string in;
    std::string out;
    int status;
    const char *said;
    const char *not_said = nullptr;
};

// Checks a run against its row, the arguments and the input named in the failure messages.
inline void expect_row(const ToolRow &row, const ToolResult &r) {
    std::string trace;
    for (const std::string &a : row.args)
        trace += a + " ";
    SCOPED_TRACE(trace + "on " + hex(row.in));
    EXPECT_EQ(hex(r.out), hex(row.out));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
    if (row.not_said != nullptr) {
        EXPECT_EQ(r.err.find(row.not_said), std::string::npos) << r.err;
    }
}

}  // namespace icvtest
