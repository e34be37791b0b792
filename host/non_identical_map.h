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

}  // namespace icvhost
