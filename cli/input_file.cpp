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

#include "cleanup.h"
#include "options.h"

namespace pckconv {

namespace {

// Mapped pages behind the conversion are released in steps of this size.
constexpr size_t release_step = size_t{4} << 20;
// The large pages a mapped file may be read into (the size of one on x86-64, and on arm64
// with 4 KiB pages). A release ends on such a boundary, so that it never cuts one that is
// mapped whole, which would have its rest mapped again page by page.
constexpr size_t huge_page = size_t{2} << 20;
static_assert(release_step % huge_page == 0);
// A read buffer starts this small and doubles, up to the window, while reads fill it; it
// never grows past a release step, so that a device or pipe that always fills it (/dev/zero)
// holds no more memory than a mapped file, whatever --buffer-size asks for.
constexpr size_t first_read = 64 * 1024;
constexpr size_t largest_read = release_step;

}  // namespace

InputFile::~InputFile() { close_input(); }

void InputFile::close_input() {
    if (map_ != nullptr) {
        watch_mapping(nullptr, 0, nullptr);
        munmap(map_, map_size_);
    }
    map_ = nullptr;
    regular_size_ = -1;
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
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        regular_size_ = st.st_size;
        const size_t size = static_cast<size_t>(st.st_size);
        void *map = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0) : MAP_FAILED;
        if (map != MAP_FAILED) {
            map_ = static_cast<char *>(map);
            map_size_ = size;
            // Another user who may write the file could change the mapped bytes during the
            // run: a mapping is only as fixed as its file's write permission.
            fixed_ = (st.st_uid == geteuid() || st.st_uid == 0) &&
                     (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
            madvise(map_, map_size_, MADV_SEQUENTIAL);
            // What the file system reads from the disk for this mapping goes into large pages
            // where it can hold them. They stay in the page cache, for this run and every
            // later reader, and are mapped whole: one fault and one entry for 2 MiB, where
            // pages of 4 KiB each take their own entry, made when read and cleared when
            // released, which is most of what mapping a file costs. Ignored where the kernel
            // has no such pages.
            madvise(map_, map_size_, MADV_HUGEPAGE);
            // Pages past a new, shorter end raise SIGBUS when read: the handler ends the run
            // with a message instead of a crash.
            watch_mapping(map_, map_size_, name_.c_str());
        }
    }
    return true;
}

bool InputFile::shrank() const {
    struct stat st;
    if (regular_size_ < 0 || (fstat(fd_, &st) == 0 && st.st_size >= regular_size_))
        return false;
    fprintf(stderr, "%s: %s: %s, at byte offset %llu\n", program, name_.c_str(),
            input_shrank_text, static_cast<unsigned long long>(offset_));
    return true;
}

bool InputFile::next(const char *&data, size_t &size) {
    if (map_ != nullptr) {
        const size_t pos = static_cast<size_t>(offset_);
        if (pos - released_ >= release_step) {
            const size_t upto = pos / huge_page * huge_page;
            madvise(map_ + released_, upto - released_, MADV_DONTNEED);
            released_ = upto;
        }
        // Windows of a mapping stay within one release step, so that the pages in memory
        // stay few whatever window was asked for.
        data = map_ + pos;
        size = std::min({window_, release_step, map_size_ - pos});
        offset_ += size;
        // A file cut within its last page reads as zeros there, with no SIGBUS: at the end
        // its size is looked at again.
        return size > 0 || !shrank();
    }
    // The last window filled the buffer: more may be waiting, so read more at a time. The
    // buffer grows only here, once the caller is done with the last window.
    const size_t most = std::min(window_, largest_read);
    if (buffer_.empty())
        buffer_.resize(std::min(most, first_read));
    else if (filled_ && buffer_.size() < most)
        buffer_.resize(std::min(most, 2 * buffer_.size()));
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
        // A regular file that ends before the size it had when opened has shrunk meanwhile.
        return size > 0 || regular_size_ < 0 || offset_ >= static_cast<uint64_t>(regular_size_) ||
               !shrank();
    }
}

}  // namespace pckconv
