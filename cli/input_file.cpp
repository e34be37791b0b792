// The inputs of pckconv.
#include "input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "options.h"

namespace pckconv {

namespace {

// Mapped pages behind the conversion are released in steps of this size.
constexpr size_t release_step = size_t{4} << 20;
// A read buffer starts this small and doubles, up to the window, while reads fill it.
constexpr size_t first_read = 64 * 1024;

}  // namespace

InputFile::~InputFile() { close_input(); }

void InputFile::close_input() {
    if (map_ != nullptr)
        munmap(map_, map_size_);
    map_ = nullptr;
    if (owned_ && fd_ >= 0)
        close(fd_);
    fd_ = -1;
    owned_ = false;
}

bool InputFile::open(const std::string &path, size_t window) {
    close_input();
    name_ = path == "-" ? "<stdin>" : path;
    window_ = window;
    offset_ = 0;
    released_ = 0;
    fd_ = STDIN_FILENO;
    if (path != "-") {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            fprintf(stderr, "%s: %s: cannot open: %s\n", program, name_.c_str(),
                    strerror(errno));
            return false;
        }
        owned_ = true;
    }
    struct stat st;
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const size_t size = static_cast<size_t>(st.st_size);
        void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (map != MAP_FAILED) {
            map_ = static_cast<char *>(map);
            map_size_ = size;
            madvise(map_, map_size_, MADV_SEQUENTIAL);
        }
    }
    return true;
}

bool InputFile::next(const char *&data, size_t &size) {
    if (map_ != nullptr) {
        const size_t pos = static_cast<size_t>(offset_);
        if (pos - released_ >= release_step) {
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            const size_t upto = pos / page * page;
            madvise(map_ + released_, upto - released_, MADV_DONTNEED);
            released_ = upto;
        }
        data = map_ + pos;
        size = std::min(window_, map_size_ - pos);
        offset_ += size;
        return true;
    }
    // The last window filled the buffer: more may be waiting, so read more at a time. The
    // buffer grows only here, once the caller is done with the last window.
    if (buffer_.empty())
        buffer_.resize(std::min(window_, first_read));
    else if (filled_ && buffer_.size() < window_)
        buffer_.resize(std::min(window_, 2 * buffer_.size()));
    for (;;) {
        const ssize_t got = read(fd_, buffer_.data(), buffer_.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "%s: %s: read error: %s\n", program, name_.c_str(),
                    strerror(errno));
            return false;
        }
        data = buffer_.data();
        size = static_cast<size_t>(got);
        offset_ += size;
        filled_ = size == buffer_.size();
        return true;
    }
}

}  // namespace pckconv
