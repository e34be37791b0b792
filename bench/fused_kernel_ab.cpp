// Two builds of the fused stage's AVX2 kernel side by side in one process, on the same texts
// and the same table: the kernel of another source tree (renamed fused_sjis_avx2_old at
// compile time) and this tree's (fused_sjis_avx2_new, and its AVX-512 entry point). Each
// round converts each text whole with the old kernel, the new, the new and the old again,
// so that a disturbed machine slows both alike; the median of the rounds' time ratios is the
// figure to read. The outputs are compared byte for byte first. Built and run by
// bench/fused_kernel_ab.sh, which says how.
//
// Usage: fused_kernel_ab FORM NUL ROUNDS KERNEL TEXT...
//   FORM utf8|utf16le|utf16be, NUL 0|1 (stop at NUL), KERNEL new|new512|self (old against old)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fused_sjis.h"

namespace icvhost {
FusedResult fused_sjis_avx2_old(const FusedTable &, const unsigned char *, size_t,
                                unsigned char *, size_t);
FusedResult fused_sjis_avx2_new(const FusedTable &, const unsigned char *, size_t,
                                unsigned char *, size_t);
FusedResult fused_sjis_avx512_new(const FusedTable &, const unsigned char *, size_t,
                                  unsigned char *, size_t);
}  // namespace icvhost

namespace {

using Kernel = icvhost::FusedResult (*)(const icvhost::FusedTable &, const unsigned char *,
                                        size_t, unsigned char *, size_t);

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The whole text through the kernel; a byte it stops before is marked and skipped (real
// text has next to none), so that both kernels cover the same bytes.
size_t run(Kernel k, const icvhost::FusedTable &t, const std::vector<unsigned char> &in,
           std::vector<unsigned char> &out) {
    size_t at = 0, o = 0;
    while (at < in.size()) {
        const icvhost::FusedResult r =
            k(t, in.data() + at, in.size() - at, out.data() + o, out.size() - o);
        at += r.read;
        o += r.written;
        if (at < in.size()) {
            out[o++] = 0xEE;
            ++at;
        }
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s utf8|utf16le|utf16be 0|1 ROUNDS new|new512|self TEXT...\n",
                argv[0]);
        return 2;
    }
    const std::string f = argv[1];
    const icvhost::UnicodeForm form = f == "utf8"      ? icvhost::UnicodeForm::utf8
                                      : f == "utf16le" ? icvhost::UnicodeForm::utf16le
                                                       : icvhost::UnicodeForm::utf16be;
    const bool nul = atoi(argv[2]) != 0;
    const int rounds = std::max(1, atoi(argv[3]));
    const std::string which = argv[4];
    const Kernel old_kernel = icvhost::fused_sjis_avx2_old;
    const Kernel new_kernel = which == "new512" ? icvhost::fused_sjis_avx512_new
                              : which == "self" ? old_kernel
                                                : icvhost::fused_sjis_avx2_new;
    std::string error;
    const auto module = icvhost::Module::load(ICV_AB_MODULE_DIR, "wchar_t-PCK", "UTF-32BE", error);
    if (!module) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const auto stage = icvhost::FusedSjis::build(module, 0, form, nul);
    if (!stage) {
        fprintf(stderr, "the fused stage cannot serve this module\n");
        return 2;
    }
    const icvhost::FusedTable &t = stage->table();
    for (int a = 5; a < argc; ++a) {
        std::ifstream is(argv[a], std::ios::binary);
        const std::vector<unsigned char> in((std::istreambuf_iterator<char>(is)),
                                            std::istreambuf_iterator<char>());
        std::vector<unsigned char> o1(3 * in.size() + 300), o2(3 * in.size() + 300);
        const size_t n1 = run(old_kernel, t, in, o1), n2 = run(new_kernel, t, in, o2);
        const bool same = n1 == n2 && memcmp(o1.data(), o2.data(), n1) == 0;
        std::vector<double> old_times, new_times, ratios;
        for (int r = 0; r < rounds; ++r) {
            const double t0 = now();
            run(old_kernel, t, in, o1);
            const double t1 = now();
            run(new_kernel, t, in, o2);
            const double t2 = now();
            run(new_kernel, t, in, o2);
            const double t3 = now();
            run(old_kernel, t, in, o1);
            const double t4 = now();
            old_times.insert(old_times.end(), {t1 - t0, t4 - t3});
            new_times.insert(new_times.end(), {t2 - t1, t3 - t2});
            ratios.push_back((t1 - t0 + t4 - t3) / (t3 - t1));
        }
        std::sort(old_times.begin(), old_times.end());
        std::sort(new_times.begin(), new_times.end());
        std::sort(ratios.begin(), ratios.end());
        const double mb = static_cast<double>(in.size()) / 1e6;
        const char *slash = strrchr(argv[a], '/');
        printf("%-18s %-6s old %6.0f MB/s  new %6.0f MB/s (medians)  old/new time: %.3f "
               "[%.3f-%.3f]\n",
               slash ? slash + 1 : argv[a], same ? "same" : "DIFFER",
               mb / old_times[old_times.size() / 2], mb / new_times[new_times.size() / 2],
               ratios[ratios.size() / 2], ratios[ratios.size() / 4],
               ratios[3 * ratios.size() / 4]);
        if (!same)
            return 1;
    }
    return 0;
}
