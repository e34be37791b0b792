// Helpers shared by the tests of the Shift_JIS framing and the Unicode forms: the kernels this
// processor runs, texts to feed them (random bytes, random valid text, the project's Japanese
// seed text) and glibc iconv as an independent converter.
#pragma once

#include <iconv.h>
#include <stdint.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "every_kernel.h"
#include "kernels/kernels.h"

namespace icvtest {

using Bytes = std::vector<uint8_t>;

// Every kernel of the codecs this processor can run, the scalar form first.
inline std::vector<icvhost::Kernel> runnable_kernels() {
    std::vector<icvhost::Kernel> ks;
    for (Isa isa : every_isa) {
        const icvhost::Kernel k = isa == Isa::scalar ? icvhost::Kernel::scalar
                                  : isa == Isa::avx2 ? icvhost::Kernel::avx2
                                                     : icvhost::Kernel::avx512;
        if (icvhost::kernel_supported(k))
            ks.push_back(k);
    }
    return ks;
}

// The whole of `in` converted by glibc iconv, or an empty result with ok false.
struct IconvResult {
    bool ok = false;
    Bytes out;
};
inline IconvResult iconv_convert(const char *from, const char *to, const Bytes &in) {
    IconvResult r;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return r;
    r.out.resize(in.size() * 4 + 16);
    char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data()));
    size_t il = in.size();
    char *op = reinterpret_cast<char *>(r.out.data());
    size_t ol = r.out.size();
    r.ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
    r.out.resize(r.out.size() - ol);
    iconv_close(cd);
    return r;
}

// The project's Japanese seed text, UTF-8.
inline Bytes seed_text_utf8() {
    std::ifstream f(ICV_SEED_TEXT_PATH, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string t = s.str();
    return Bytes(t.begin(), t.end());
}

}  // namespace icvtest
