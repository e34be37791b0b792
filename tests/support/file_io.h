// Whole files in and out, for the tests that run the tool on files.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "support.h"

namespace icvtest {

inline Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<long>(data.size()));
}

}  // namespace icvtest
