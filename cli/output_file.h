// Where pckconv's output goes: standard output, or a temporary file beside the named one that
// is renamed into place only when the run succeeds.
#pragma once

#include <string>

#include "stream.h"

namespace pckconv {

class OutputFile final : public icvhost::Sink {
  public:
    // Standard output for an empty path; otherwise a temporary file beside `path`. False,
    // after a message, when it cannot be created.
    bool open(const std::string &path);
    // Writes everything or says why not on standard error.
    bool write(const char *p, size_t n) override;
    // Publishes the output: the temporary file is synced and renamed over the target.
    bool finish();
    // Removes the temporary file of a failed run; the target is left as it was.
    void abandon();
    ~OutputFile();

  private:
    int fd_ = -1;
    std::string name_, final_, temp_;
};

}  // namespace pckconv
