// The units a module converts to U+FFFD, found once by asking the module itself: each unit
// is converted alone by a handle of its own, and those that give U+FFFD are marked. The
// stream consults the map where it must stop at such a character, or hand its own input
// bytes to the policy, rather than let the module deal with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "icv_host.h"

namespace icvhost {

class NonIdenticalMap {
  public:
    // An empty map, which marks nothing.
    NonIdenticalMap() = default;
    // Probes every unit that can be a character through a fresh handle of `module`; false
    // with errno set when no handle could be opened.
    bool probe(const std::shared_ptr<Module> &module);
    // The same for a module that reads EUC wide units: every unit the EUC-JP framing makes.
    bool probe_euc(const std::shared_ptr<Module> &module);
    bool empty() const { return bits_.empty(); }
    // The first of the units[from..to) (4 bytes each, host order) that is marked, or `to`.
    size_t next(const char *units, size_t from, size_t to) const;

  private:
    bool probe_units(const std::shared_ptr<Module> &module, uint32_t count,
                     uint32_t (*unit_at)(uint32_t));
    std::vector<uint8_t> bits_;  // by unit value, or for EUC units by euc_index
    bool euc_ = false;
};

// The Unicode values a module toward PCK (or another form) converts without an identical
// counterpart, asked of the module one value at a time, the first time each is met: a value
// is marked when converting it alone on a handle of its own raises the handle's count of
// non-identical conversions. Any module of the family counts so, whatever its output form.
class ValueProbe {
  public:
    // Opens the probe's handle; false with errno set when it cannot be opened.
    bool open(const std::shared_ptr<Module> &module);
    bool empty() const { return !conv_; }
    // The first of the UTF-32BE values[from..to) (4 bytes each, scalar values) that the
    // module converts otherwise than identically, or `to`.
    size_t next(const unsigned char *values, size_t from, size_t to);

  private:
    bool non_identical(uint32_t value);
    std::unique_ptr<Converter> conv_;
    // Zeroed storage whose pages are touched only where written: the maps cover every value
    // (1.2 MB) and a run meets few of them, so that filling them at open cost a small
    // file's conversion more than its characters did.
    class Zeroed {
      public:
        Zeroed() = default;
        Zeroed(const Zeroed &) = delete;
        Zeroed &operator=(const Zeroed &) = delete;
        ~Zeroed() { reset(); }
        void *allocate(size_t bytes);
        void reset();

      private:
        void *p_ = nullptr;
        bool from_calloc_ = false;
    };
    Zeroed known_storage_, identical_storage_;
    uint8_t *known_ = nullptr;  // by value: 0 not asked yet, 1 identical, 2 non-identical
    uint64_t *identical_ = nullptr;  // a bit by value: known to be identical (a small map)
};

}  // namespace icvhost
