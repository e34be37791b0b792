// Converts the same text, in one run, with this module (PCK wide characters to UTF-32BE),
// glibc iconv from CP932 and from SHIFT_JIS, ICU's windows-31j converter, and two bounds on
// the same buffers: memcpy of the wide input and a 32-bit byte swap of it. Reports the median
// characters per second of each method for each corpus and buffer size, the ratios to this
// module and to memcpy, and writes them to a CSV file. The module's fast-path kernels are
// timed side by side too, each through a build of the module that forces it (scalar kernel,
// AVX2, AVX-512, where the processor has them), with the AVX-512 to AVX2 ratio.
//
// Usage: bench_convert --corpus=DIR [--csv=FILE] [--sizes=4096,65536,...] [benchmark flags]
// DIR holds the *.sjis files written by bench/make_corpus.py.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "icv.h"

namespace {

struct Corpus {
    std::string name;
    int flags = 0;
    std::vector<char> sjis, wide;
    std::vector<size_t> sjis_end;  // sjis_end[i]: bytes of the first i characters
};

std::vector<Corpus> corpora;
std::string csv_path = "bench/results/bench.csv";
std::vector<size_t> sizes = {4096, 65536, 1 << 20, 32 << 20};
std::vector<char> output;

// Wide characters and character boundaries of Shift_JIS text, through the module's own
// reverse mapping, as a host that holds PCK text in wchar_t form would have it.
void widen(Corpus &c) {
    const auto *p = reinterpret_cast<const unsigned char *>(c.sjis.data());
    const size_t n = c.sjis.size();
    c.sjis_end.push_back(0);
    for (size_t i = 0; i < n;) {
        const int b = p[i];
        const bool lead = ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) && i + 1 < n;
        const int32_t unit = lead ? __get_pckwchar(2, b, p[i + 1]) : __get_pckwchar(0, b, 0);
        i += lead ? 2 : 1;
        char u[4];
        memcpy(u, &unit, 4);
        c.wide.insert(c.wide.end(), u, u + 4);
        c.sjis_end.push_back(i);
    }
}

// A copy of `base` with every 1000th unit replaced: by an illegal unit under the hex
// policies, or by restorable "IL--41" text under a restore bit.
Corpus with_specials(const Corpus &base, bool restore) {
    Corpus c;
    c.name = base.name + (restore ? "+restore" : "+illegal");
    c.flags = restore ? ICV_ILLEGAL_RESTORE_HEX
                      : ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX;
    const size_t units = base.wide.size() / 4;
    static const uint32_t text[6] = {'I', 'L', '-', '-', '4', '1'};
    for (size_t i = 0; i < units; ++i) {
        if (i % 1000 == 999) {
            if (restore) {
                for (uint32_t u : text)
                    c.wide.insert(c.wide.end(), reinterpret_cast<const char *>(&u),
                                  reinterpret_cast<const char *>(&u) + 4);
                i += 5;
            } else {
                const uint32_t illegal = 0x80;
                c.wide.insert(c.wide.end(), reinterpret_cast<const char *>(&illegal),
                              reinterpret_cast<const char *>(&illegal) + 4);
            }
            continue;
        }
        c.wide.insert(c.wide.end(), base.wide.begin() + static_cast<long>(4 * i),
                      base.wide.begin() + static_cast<long>(4 * i + 4));
    }
    return c;
}

size_t chars_for(const Corpus &c, size_t size) { return std::min(size, c.wide.size()) / 4; }

void count(benchmark::State &state, size_t chars) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chars));
    state.counters["chars"] = static_cast<double>(chars);
}

// The entry points of a build of the module: the one linked in, whose kernel the resolver
// chooses, or a build that forces one kernel, loaded beside it.
struct Entry {
    icv_state *(*open_attr)(int, void *) = _icv_open_attr;
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *) = _icv_iconv;
    void (*close)(icv_state *) = _icv_close;
};

bool load_build(const char *path, Entry &e) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return false;
    }
    e.open_attr = reinterpret_cast<decltype(e.open_attr)>(dlsym(h, "_icv_open_attr"));
    e.iconv = reinterpret_cast<decltype(e.iconv)>(dlsym(h, "_icv_iconv"));
    e.close = reinterpret_cast<decltype(e.close)>(dlsym(h, "_icv_close"));
    return e.open_attr && e.iconv && e.close;
}

// The forced kernels this processor can run, by method name.
std::vector<std::pair<std::string, Entry>> kernels;

void load_kernels() {
    struct Build {
        const char *name, *file;
        bool runs;
    };
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl");
#else
    const bool avx2 = false, avx512 = false;
#endif
    const Build builds[] = {
        {"kernel-scalar", "wchar_t-PCK_TO_UTF-32BE-scalar.so", true},
        {"kernel-avx2", "wchar_t-PCK_TO_UTF-32BE-avx2.so", avx2},
        {"kernel-avx512", "wchar_t-PCK_TO_UTF-32BE-avx512.so", avx512},
    };
    for (const Build &b : builds) {
        Entry e;
        if (b.runs && load_build((std::string(ICV_VARIANT_DIR "/") + b.file).c_str(), e))
            kernels.emplace_back(b.name, e);
    }
}

void bench_module_with(benchmark::State &state, const Entry &e, const Corpus *c,
                       size_t size) {
    const size_t chars = chars_for(*c, size);
    icv_state *cd = e.open_attr(c->flags, nullptr);
    for (auto _ : state) {
        char *in = const_cast<char *>(c->wide.data());
        size_t inleft = chars * 4;
        char *out = output.data();
        size_t outleft = output.size();
        const size_t r = e.iconv(cd, &in, &inleft, &out, &outleft);
        if (r == static_cast<size_t>(-1) || inleft != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    e.close(cd);
    count(state, chars);
}

void bench_module(benchmark::State &state, const Corpus *c, size_t size) {
    bench_module_with(state, Entry{}, c, size);
}

// The kernels side by side: every iteration converts the text once with each, in turn, so
// that a drift of the machine's speed touches all alike. Each kernel's rate is its quickest
// conversion, reported as a counter named after it.
void bench_kernels(benchmark::State &state, const Corpus *c, size_t size) {
    const size_t chars = chars_for(*c, size);
    std::vector<icv_state *> handles;
    for (const auto &[name, e] : kernels)
        handles.push_back(e.open_attr(c->flags, nullptr));
    std::vector<double> best(kernels.size(), 1e30);
    for (auto _ : state) {
        for (size_t k = 0; k < kernels.size(); ++k) {
            char *in = const_cast<char *>(c->wide.data());
            size_t inleft = chars * 4;
            char *out = output.data();
            size_t outleft = output.size();
            const auto start = std::chrono::steady_clock::now();
            const size_t r = kernels[k].second.iconv(handles[k], &in, &inleft, &out, &outleft);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (r == static_cast<size_t>(-1) || inleft != 0) {
                state.SkipWithError("conversion failed");
                break;
            }
            best[k] = std::min(best[k], took.count());
        }
    }
    for (size_t k = 0; k < kernels.size(); ++k) {
        kernels[k].second.close(handles[k]);
        state.counters[kernels[k].first] = static_cast<double>(chars) / best[k];
    }
    count(state, chars);
}

void bench_glibc(benchmark::State &state, const Corpus *c, size_t size, const char *from) {
    const size_t chars = chars_for(*c, size);
    iconv_t cd = iconv_open("UTF-32BE", from);
    for (auto _ : state) {
        char *in = const_cast<char *>(c->sjis.data());
        size_t inleft = c->sjis_end[chars];
        char *out = output.data();
        size_t outleft = output.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &inleft, &out, &outleft) == static_cast<size_t>(-1)) {
            state.SkipWithError("glibc iconv cannot convert this text");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    iconv_close(cd);
    count(state, chars);
}

void bench_icu(benchmark::State &state, const Corpus *c, size_t size) {
    const size_t chars = chars_for(*c, size);
    UErrorCode status = U_ZERO_ERROR;
    UConverter *from = ucnv_open("windows-31j", &status);
    UConverter *to = ucnv_open("UTF-32BE", &status);
    std::vector<UChar> pivot(4096);
    for (auto _ : state) {
        const char *in = c->sjis.data();
        char *out = output.data();
        UChar *source = pivot.data(), *target = pivot.data();
        status = U_ZERO_ERROR;
        ucnv_convertEx(to, from, &out, output.data() + output.size(), &in,
                       c->sjis.data() + c->sjis_end[chars], pivot.data(), &source, &target,
                       pivot.data() + pivot.size(), true, true, &status);
        if (U_FAILURE(status)) {
            state.SkipWithError("ICU cannot convert this text");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    ucnv_close(from);
    ucnv_close(to);
    count(state, chars);
}

void bench_memcpy(benchmark::State &state, const Corpus *c, size_t size) {
    const size_t chars = chars_for(*c, size);
    for (auto _ : state) {
        memcpy(output.data(), c->wide.data(), chars * 4);
        benchmark::ClobberMemory();
    }
    count(state, chars);
}

void bench_bswap(benchmark::State &state, const Corpus *c, size_t size) {
    const size_t chars = chars_for(*c, size);
    for (auto _ : state) {
        const char *in = c->wide.data();
        char *out = output.data();
        for (size_t i = 0; i < chars; ++i) {
            uint32_t v;
            memcpy(&v, in + 4 * i, 4);
            v = __builtin_bswap32(v);
            memcpy(out + 4 * i, &v, 4);
        }
        benchmark::ClobberMemory();
    }
    count(state, chars);
}

// Collects the medians and prints, after the run, the ratio table and the CSV.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.aggregate_name != "median" || r.error_occurred)
                continue;
            // Names are corpus/size/method.
            const std::string name = r.run_name.function_name;
            const size_t a = name.find('/'), b = name.rfind('/');
            auto &methods = rates_[{name.substr(0, a), std::stoul(name.substr(a + 1, b - a - 1))}];
            if (name.substr(b + 1) == "kernels") {
                for (const auto &[counter, value] : r.counters)
                    if (counter.rfind("kernel-", 0) == 0)
                        methods[counter] = value;
                continue;
            }
            methods[name.substr(b + 1)] = r.counters.at("items_per_second");
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ofstream csv(csv_path);
        csv << "corpus,bytes,method,chars_per_second,ratio_to_module,ratio_to_memcpy\n";
        printf("\n%-16s %9s %-14s %14s %10s %10s\n", "corpus", "bytes", "method", "Mchar/s",
               "vs module", "vs memcpy");
        for (const auto &[key, methods] : rates_) {
            const double module = methods.count("module") ? methods.at("module") : 0;
            const double copy = methods.count("memcpy") ? methods.at("memcpy") : 0;
            for (const auto &[method, rate] : methods) {
                const double to_module = module ? rate / module : 0;
                const double to_memcpy = copy ? rate / copy : 0;
                printf("%-16s %9zu %-14s %14.1f %10.3f %10.3f\n", key.first.c_str(),
                       key.second, method.c_str(), rate / 1e6, to_module, to_memcpy);
                csv << key.first << ',' << key.second << ',' << method << ',' << rate << ','
                    << to_module << ',' << to_memcpy << '\n';
            }
        }
        // The kernels side by side (each its quickest conversion, taken in turn), and the
        // AVX-512 kernel against the AVX2 kernel.
        printf("\n%-16s %9s %12s %12s %12s %14s\n", "corpus", "bytes", "scalar", "avx2",
               "avx512", "avx512/avx2");
        for (const auto &[key, by_method] : rates_) {
            const auto &methods = by_method;  // a binding the lambda can capture
            auto rate = [&methods](const char *m) {
                return methods.count(m) ? methods.at(m) / 1e6 : 0.0;
            };
            const double p = rate("kernel-scalar"), a2 = rate("kernel-avx2"),
                         a5 = rate("kernel-avx512");
            if (p == 0 && a2 == 0 && a5 == 0)
                continue;
            printf("%-16s %9zu %12.1f %12.1f %12.1f %14.3f\n", key.first.c_str(), key.second,
                   p, a2, a5, a2 > 0 ? a5 / a2 : 0.0);
        }
        printf("CSV written to %s\n", csv_path.c_str());
    }

  private:
    std::map<std::pair<std::string, size_t>, std::map<std::string, double>> rates_;
};

bool load_corpora(const std::string &dir) {
    for (const char *name : {"ascii", "prose", "kanji", "kana", "vendor"}) {
        std::ifstream f(dir + "/" + name + ".sjis", std::ios::binary);
        if (!f) {
            fprintf(stderr, "missing %s/%s.sjis: run bench/make_corpus.py %s\n", dir.c_str(),
                    name, dir.c_str());
            return false;
        }
        Corpus c;
        c.name = name;
        c.sjis.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        widen(c);
        corpora.push_back(std::move(c));
    }
    const Corpus &prose = corpora[1];
    corpora.push_back(with_specials(prose, false));
    corpora.push_back(with_specials(prose, true));
    // A buffer of plain ASCII and one of plain katakana: the best case of the fast path.
    for (int kana = 0; kana < 2; ++kana) {
        Corpus c;
        c.name = kana ? "pure-kana" : "pure-ascii";
        for (size_t i = 0; i < (8u << 20); ++i) {
            const char b = static_cast<char>(kana ? 0xA1 + i % 63 : 0x20 + i % 0x5F);
            c.sjis.push_back(b);
        }
        widen(c);
        corpora.push_back(std::move(c));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--corpus=", 0) == 0) {
            dir = a.substr(9);
        } else if (a.rfind("--csv=", 0) == 0) {
            csv_path = a.substr(6);
        } else if (a.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            for (size_t at = 8; at < a.size();) {
                const size_t comma = a.find(',', at);
                sizes.push_back(std::stoul(a.substr(at, comma - at)));
                at = comma == std::string::npos ? a.size() : comma + 1;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (dir.empty() || !load_corpora(dir)) {
        fprintf(stderr, "usage: %s --corpus=DIR [--csv=FILE] [--sizes=N,...]\n", argv[0]);
        return 2;
    }
    load_kernels();
    size_t largest = 0;
    for (const Corpus &c : corpora)
        largest = std::max(largest, c.wide.size());
    output.assign(largest * 8 + 4096, 0);

    for (const Corpus &c : corpora) {
        for (size_t size : sizes) {
            const std::string prefix = c.name + "/" + std::to_string(size) + "/";
            auto reg = [&](const std::string &method, auto fn) {
                benchmark::RegisterBenchmark((prefix + method).c_str(), fn, &c, size)
                    ->Repetitions(5)
                    ->ReportAggregatesOnly(true)
                    ->MinTime(0.05)
                    ->UseRealTime();
            };
            reg("module", bench_module);
            if (!kernels.empty())
                reg("kernels", bench_kernels);
            reg("memcpy", bench_memcpy);
            if (c.flags != 0)
                continue;  // the policies have no counterpart in the peers
            reg("bswap", bench_bswap);
            reg("glibc-CP932", [](benchmark::State &s, const Corpus *k, size_t n) {
                bench_glibc(s, k, n, "CP932");
            });
            reg("glibc-SHIFT_JIS", [](benchmark::State &s, const Corpus *k, size_t n) {
                bench_glibc(s, k, n, "SHIFT_JIS");
            });
            reg("icu-windows-31j", bench_icu);
        }
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
