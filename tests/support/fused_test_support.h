// Helpers of the fused-stage tests: reading a file whole, and text made with glibc's iconv
// from UTF-8 into the stage's input form.
#pragma once

#include <iconv.h>
#include <stdint.h>

#include <fstream>
#include <iterator>

#include "support.h"

namespace icvtest {

inline Bytes read_file(const char *path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// `utf8` in the code set glibc calls `to`; what it cannot convert ends the text there.
inline Bytes iconv_from_utf8(const char *to, const Bytes &utf8) {
    iconv_t cd = iconv_open(to, "UTF-8");
    Bytes out(utf8.size() * 2 + 16);
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(utf8.data()));
    size_t il = utf8.size();
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

}  // namespace icvtest
