// Bytes as text for failure messages: each byte as two hexadecimal digits and a space
// ("82 A0 "), for a std::vector<uint8_t> or a std::string alike.
#pragma once

#include <stdio.h>

#include <string>

namespace icvtest {

template <class ByteString>
std::string hex(const ByteString &b) {
    std::string s;
    char buf[4];
    for (const auto c : b) {
        snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
        s += buf;
    }
    return s;
}

}  // namespace icvtest
