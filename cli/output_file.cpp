// The output file of pckconv.
#include "output_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "options.h"

namespace pckconv {

namespace {

mode_t current_umask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
}

}  // namespace

bool OutputFile::open(const std::string &path) {
    if (path.empty()) {
        fd_ = STDOUT_FILENO;
        name_ = "<stdout>";
        return true;
    }
    final_ = path;
    name_ = path;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temp_ = dir + "/." + base + ".pckconv-XXXXXX";
    fd_ = mkstemp(temp_.data());
    if (fd_ < 0) {
        fprintf(stderr, "%s: cannot create output file beside %s: %s\n", program,
                path.c_str(), strerror(errno));
        temp_.clear();
        return false;
    }
    if (fchmod(fd_, 0666 & ~current_umask()) != 0) {
        // keeps mkstemp's owner-only mode
    }
    return true;
}

bool OutputFile::write(const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(),
                    strerror(errno));
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool OutputFile::finish() {
    if (temp_.empty())
        return true;
    if (fsync(fd_) != 0 || close(fd_) != 0) {
        fprintf(stderr, "%s: %s: write error: %s\n", program, name_.c_str(),
                strerror(errno));
        fd_ = -1;
        abandon();
        return false;
    }
    fd_ = -1;
    if (rename(temp_.c_str(), final_.c_str()) != 0) {
        fprintf(stderr, "%s: cannot rename output into place as %s: %s\n", program,
                final_.c_str(), strerror(errno));
        abandon();
        return false;
    }
    temp_.clear();
    return true;
}

void OutputFile::abandon() {
    if (temp_.empty())
        return;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    unlink(temp_.c_str());
    temp_.clear();
}

OutputFile::~OutputFile() { abandon(); }

}  // namespace pckconv
