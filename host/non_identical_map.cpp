// Probing the module for the units it gives U+FFFD for.
#include "non_identical_map.h"

#include <stdlib.h>
#include <string.h>

#include "pck_facts.h"

namespace icvhost {

namespace {

// EUC wide units in a dense numbering: code set 0 (0x000-0x0FF), code set 2 (0x100-0x17F),
// code set 1 (0x4000-0x7FFF) and code set 3 (0x8000-0xBFFF) by their 14 field bits; count
// and inverse for the probe. Units outside these forms are never marked.
constexpr uint32_t euc_count = 0xC000;
inline uint32_t euc_index(uint32_t u) {
    if (u < 0x100)
        return u;
    const uint32_t set = u >> 28, fields = u & 0x3FFF;
    if ((u & 0xCFFFC000) != 0)
        return euc_count;
    return set == 1 ? (fields < 0x80 ? 0x100 + fields : euc_count)
           : set == 3 ? 0x4000 + fields
           : set == 2 ? 0x8000 + fields
                      : euc_count;
}
uint32_t euc_unit(uint32_t i) {
    if (i < 0x100)
        return i;
    if (i < 0x180)
        return 0x10000000 + (i - 0x100);
    if (i < 0x4000)
        return 0xFFFFFFFF;  // no unit
    return (i < 0x8000 ? 0x30000000 : 0x20000000) + (i & 0x3FFF);
}
uint32_t pck_unit(uint32_t i) { return i; }

}  // namespace

bool NonIdenticalMap::probe(const std::shared_ptr<Module> &module) {
    euc_ = false;
    return probe_units(module, pck::last_unit + 1, pck_unit);
}

bool NonIdenticalMap::probe_euc(const std::shared_ptr<Module> &module) {
    euc_ = true;
    return probe_units(module, euc_count, euc_unit);
}

bool NonIdenticalMap::probe_units(const std::shared_ptr<Module> &module, uint32_t count,
                                  uint32_t (*unit_at)(uint32_t)) {
    std::unique_ptr<Converter> probe = Converter::open(module, 0);
    if (!probe)
        return false;
    bits_.assign(count / 8 + 1, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t u = unit_at(i);
        if (u == 0xFFFFFFFF)
            continue;
        char in[4], out[8];
        memcpy(in, &u, 4);
        char *ip = in, *op = out;
        size_t il = 4, ol = sizeof out;
        if (probe->convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != sizeof out - 4)
            continue;
        uint32_t got;
        memcpy(&got, out, 4);
        if (__builtin_bswap32(got) == pck::no_character)
            bits_[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    return true;
}

size_t NonIdenticalMap::next(const char *units, size_t from, size_t to) const {
    const uint8_t *map = bits_.data();
    if (euc_) {
        for (size_t i = from; i < to; ++i) {
            uint32_t u;
            memcpy(&u, units + 4 * i, 4);
            const uint32_t k = euc_index(u);
            if (k < euc_count && (map[k >> 3] >> (k & 7) & 1) != 0)
                return i;
        }
        return to;
    }
    for (size_t i = from; i < to; ++i) {
        uint32_t u;
        memcpy(&u, units + 4 * i, 4);  // the host is little-endian, like the units
        if (u <= pck::last_unit && (map[u >> 3] >> (u & 7) & 1) != 0)
            return i;
    }
    return to;
}

bool ValueProbe::open(const std::shared_ptr<Module> &module) {
    conv_ = Converter::open(module, 0);
    if (!conv_)
        return false;
    known_ = static_cast<uint8_t *>(known_storage_.allocate(0x110000));
    identical_ = static_cast<uint64_t *>(identical_storage_.allocate(0x110000 / 8));
    return true;
}

// calloc leaves memory it has just mapped as the system gave it, zero and untouched; where
// it fails, the allocation goes through operator new, which fails or reports as any other.
void *ValueProbe::Zeroed::allocate(size_t bytes) {
    reset();
    p_ = calloc(bytes, 1);
    from_calloc_ = p_ != nullptr;
    if (p_ == nullptr) {
        p_ = ::operator new(bytes);
        memset(p_, 0, bytes);
    }
    return p_;
}

void ValueProbe::Zeroed::reset() {
    if (from_calloc_)
        free(p_);
    else
        ::operator delete(p_);
    p_ = nullptr;
    from_calloc_ = false;
}

bool ValueProbe::non_identical(uint32_t value) {
    uint8_t &known = known_[value];
    if (known == 0) {
        const unsigned char in[4] = {
            static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        char out[64];
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));  // only read
        char *op = out;
        size_t il = sizeof in, ol = sizeof out;
        const uint64_t before = conv_->non_identical();
        const bool failed = conv_->convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1);
        known = failed || conv_->non_identical() != before ? 2 : 1;
        if (known == 1)
            identical_[value / 64] |= uint64_t{1} << (value % 64);
        conv_->reset();
    }
    return known == 2;
}

size_t ValueProbe::next(const unsigned char *values, size_t from, size_t to) {
    const uint64_t *identical = identical_;
    for (size_t i = from; i < to; ++i) {
        uint32_t v;
        memcpy(&v, values + 4 * i, 4);
        v = __builtin_bswap32(v);  // big-endian values on a little-endian host
        if (v < 0x110000 && !(identical[v / 64] >> (v % 64) & 1) && non_identical(v))
            return i;
    }
    return to;
}

}  // namespace icvhost
