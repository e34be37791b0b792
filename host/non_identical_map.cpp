// Probing the module for the units it gives U+FFFD for.
#include "non_identical_map.h"

#include <string.h>

#include "pck_facts.h"

namespace icvhost {

bool NonIdenticalMap::probe(const std::shared_ptr<Module> &module) {
    std::unique_ptr<Converter> probe = Converter::open(module, 0);
    if (!probe)
        return false;
    bits_.assign(pck::last_unit / 8 + 1, 0);
    for (uint32_t u = 0; u <= pck::last_unit; ++u) {
        char in[4], out[8];
        memcpy(in, &u, 4);
        char *ip = in, *op = out;
        size_t il = 4, ol = sizeof out;
        if (probe->convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != sizeof out - 4)
            continue;
        uint32_t got;
        memcpy(&got, out, 4);
        if (__builtin_bswap32(got) == pck::no_character)
            bits_[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
    }
    return true;
}

size_t NonIdenticalMap::next(const char *units, size_t from, size_t to) const {
    const uint8_t *map = bits_.data();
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
    known_.assign(0x110000, 0);
    return true;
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
        conv_->reset();
    }
    return known == 2;
}

size_t ValueProbe::next(const unsigned char *values, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        const unsigned char *p = values + 4 * i;
        const uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        if (v < known_.size() && known_[v] != 1 && non_identical(v))
            return i;
    }
    return to;
}

}  // namespace icvhost
