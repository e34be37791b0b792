// Helpers of the fuzz targets: output buffers that end at an inaccessible page, so that any
// byte stored past the room given faults at once, and conversions run whole or in steps.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "icv.h"

// The fast path's kernel, chosen at each call in the build of the module the fuzzers carry
// (ICV_SELECTABLE_KERNEL, module/fast_path.inc).
extern "C" int icv_kernel_choice;

namespace icvfuzz {

// Values of icv_kernel_choice. A vector kernel the processor lacks gives way to the
// resolver's choice.
enum Kernel { resolver_choice = 0, character_at_a_time = 1, scalar = 2, avx2 = 3, avx512 = 4 };
constexpr int kernels = 5;

// Sets the kernel for the calls made while it lives.
struct UsingKernel {
    explicit UsingKernel(int kernel) : saved(icv_kernel_choice) { icv_kernel_choice = kernel; }
    ~UsingKernel() { icv_kernel_choice = saved; }
    UsingKernel(const UsingKernel &) = delete;
    UsingKernel &operator=(const UsingKernel &) = delete;
    int saved;
};

using Bytes = std::vector<uint8_t>;

inline void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// `size` writable bytes directly followed by a page that can be neither read nor written.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(size_t size) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (size + page - 1) / page * page + page;
        void *p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                       0);
        check(p != MAP_FAILED);
        base_ = static_cast<uint8_t *>(p);
        check(mprotect(base_ + span_ - page, page, PROT_NONE) == 0);
        data_ = base_ + span_ - page - size;
    }
    ~GuardedBuffer() { munmap(base_, span_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *data() { return data_; }
    char *chars() { return reinterpret_cast<char *>(data_); }
    size_t size() const { return size_; }

  private:
    uint8_t *base_, *data_;
    size_t size_, span_;
};

// Input copied to the end of a guarded region, so that reading past it faults as well.
class GuardedInput {
  public:
    explicit GuardedInput(const uint8_t *data, size_t size) : buffer_(size) {
        if (size)
            memcpy(buffer_.data(), data, size);
    }
    char *chars() { return buffer_.chars(); }
    size_t size() const { return buffer_.size(); }

  private:
    GuardedBuffer buffer_;
};

// The last `size` bytes of a region that ends at an inaccessible page, made once for each
// `Slot` and handed out again for every buffer; a fresh buffer when the region is too small.
// For targets that make many calls with small buffers, where a mapping for each would cost
// more than the call. Only one such buffer of a slot may be in use at a time.
template <int Slot>
class ReusedGuard {
  public:
    explicit ReusedGuard(size_t size) : size_(size) {
        static GuardedBuffer region(size_t{1} << 20);
        if (size <= region.size()) {
            data_ = region.data() + region.size() - size;
        } else {
            own_ = std::make_unique<GuardedBuffer>(size);
            data_ = own_->data();
        }
    }
    uint8_t *data() { return data_; }
    char *chars() { return reinterpret_cast<char *>(data_); }
    size_t size() const { return size_; }

  private:
    size_t size_;
    uint8_t *data_;
    std::unique_ptr<GuardedBuffer> own_;
};

struct Run {
    size_t result = 0;
    int error = 0;
    Bytes out;
    size_t consumed = 0;
    uint64_t count = 0;
    int32_t bom_written = 0;  // afterwards
};

inline bool same(const Run &a, const Run &b) {
    return a.result == b.result && a.error == b.error && a.out == b.out &&
           a.consumed == b.consumed && a.count == b.count && a.bom_written == b.bom_written;
}

// One _icv_iconv call on cd; checks that a failure leaves every cursor where it was and that
// success moves them consistently. Appends the committed output to run.
inline void call(icv_state *cd, char *in, size_t len, size_t room, Run &run) {
    GuardedBuffer out(room);
    char *ip = in, *op = out.chars();
    size_t il = len, ol = room;
    errno = 0;
    run.result = _icv_iconv(cd, &ip, &il, &op, &ol);
    run.error = run.result == static_cast<size_t>(-1) ? errno : 0;
    check(ip == in + (len - il) && il <= len);
    check(op == out.chars() + (room - ol) && ol <= room);
    run.out.insert(run.out.end(), out.data(), out.data() + (room - ol));
    run.consumed += len - il;
    run.count = cd->nonid_count;
    run.bom_written = cd->bom_written;
}

}  // namespace icvfuzz
