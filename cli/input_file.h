// One input of pckconv: a named file or standard input, handed out as successive windows of
// bytes. A regular file is mapped and its windows lie in the mapping, whose pages behind are
// let go as the conversion moves on; anything else is read into a buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pckconv {

class InputFile {
  public:
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile();

    // Opens `path` ("-": standard input). `window` is the most bytes one window holds. False,
    // after a message, when it cannot be opened.
    bool open(const std::string &path, size_t window);
    // The name used in messages: the path, or "<stdin>".
    const std::string &name() const { return name_; }

    // The next window of the input: `size` is 0 at its end. The previous window may be
    // released. False, after a message, on a read error. A window holds at most 4 MiB,
    // whatever `window` says, so that memory stays bounded for every kind of input.
    bool next(const char *&data, size_t &size);
    // Bytes handed out so far.
    uint64_t offset() const { return offset_; }
    // True when the windows' bytes cannot change while they are read: read into the buffer
    // here, or mapped from a file that no one but this process's user (or root) may write.
    bool fixed() const { return fixed_; }

  private:
    void close_input();
    // True, after a message, when the regular file is now shorter than when it was opened.
    bool shrank() const;

    std::string name_;
    int fd_ = -1;
    bool owned_ = false;  // fd_ was opened here and is closed here
    size_t window_ = 0;
    // A mapped regular file.
    char *map_ = nullptr;
    size_t map_size_ = 0, released_ = 0;
    // Anything else: read into this buffer, which grows up to the window (at most 4 MiB) while
    // reads fill it.
    std::vector<char> buffer_;
    bool filled_ = false;
    off_t regular_size_ = -1;  // a regular file's size when opened; -1 for anything else
    bool fixed_ = true;
    uint64_t offset_ = 0;
};

}  // namespace pckconv
