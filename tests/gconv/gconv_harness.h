// What the bridge's tests share: iconv(3) driven as a careful caller drives it (input in
// pieces, output in rooms, more room only when not even one character fits, then the flush
// call), and running a program with its output in a file, for iconv(1), Perl and the other
// clients.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support.h"

extern char **environ;

namespace icvtest {

struct Glibc {
    Bytes out;
    int error = 0;  // errno of the call that ended the conversion, 0 for none
    size_t consumed = 0;
    bool opened = true;
    size_t irreversible = 0;  // the sum of the results of the calls that succeeded
    Bytes flushed{};          // what the flush call wrote (also at the end of `out`)
    bool stored_past_room = false;
    size_t flush_result = 0;
};

// Converts with iconv(3), feeding `piece` bytes of input at a time and giving `room` bytes
// of output (more when even one character does not fit), as a careful caller would; every
// call's stores are checked against the room it was given.
inline Glibc through_glibc(const char *to, const char *from, const Bytes &in, size_t piece,
                           size_t room) {
    Glibc g;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        g.opened = false;
        return g;
    }
    size_t fed = 0, room_now = room;
    Bytes pending;
    while (true) {
        const size_t take = std::min(piece, in.size() - fed);
        pending.insert(pending.end(), in.begin() + static_cast<long>(fed),
                       in.begin() + static_cast<long>(fed + take));
        fed += take;
        char *ip = reinterpret_cast<char *>(pending.data());
        size_t il = pending.size();
        for (;;) {
            Bytes out(room_now + guard_bytes, guard);
            char *op = reinterpret_cast<char *>(out.data());
            size_t ol = room_now;
            const size_t r = iconv(cd, &ip, &il, &op, &ol);
            const int error = r == static_cast<size_t>(-1) ? errno : 0;
            if (r != static_cast<size_t>(-1))
                g.irreversible += r;
            if (!std::all_of(out.begin() + static_cast<long>(room_now), out.end(),
                             [](uint8_t b) { return b == guard; }))
                g.stored_past_room = true;
            g.out.insert(g.out.end(), out.begin(), out.begin() + static_cast<long>(room_now - ol));
            if (error == E2BIG) {
                room_now = ol == room_now ? room_now * 2 : room;  // no progress: more room
                continue;
            }
            room_now = room;
            if (error == EILSEQ || (error == EINVAL && fed == in.size())) {
                g.error = error;
                g.consumed += pending.size() - il;
                iconv_close(cd);
                return g;
            }
            break;
        }
        g.consumed += pending.size() - il;
        pending.erase(pending.begin(), pending.end() - static_cast<long>(il));
        if (fed == in.size())
            break;
    }
    Bytes tail(64);
    char *op = reinterpret_cast<char *>(tail.data());
    size_t ol = tail.size();
    g.flush_result = iconv(cd, nullptr, nullptr, &op, &ol);
    g.flushed.assign(tail.begin(), tail.begin() + static_cast<long>(64 - ol));
    g.out.insert(g.out.end(), g.flushed.begin(), g.flushed.end());
    iconv_close(cd);
    return g;
}

// Runs a program with its standard output in `out` and its errors dropped; its exit status,
// or -1 when it could not be run or did not exit.
inline int run_to_file(std::vector<std::string> args, const std::string &out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Bytes read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_all(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<long>(data.size()));
}

// A directory of its own under /tmp, removed with what it holds.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/pck-gconv-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path.empty())
            run_to_file({"rm", "-rf", path}, "/dev/null");
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name, const Bytes &contents) const {
        const std::string p = path + "/" + name;
        write_all(p, contents);
        return p;
    }
};

}  // namespace icvtest
