// Converts the same text, in one run, from Unicode to PCK with each converter of this project
// (UTF-32BE and UCS-2 to Shift_JIS bytes and to PCK wide characters), glibc's CP932 encoder
// from UTF-32BE and from UCS-2BE, and ICU's windows-31j converter from UTF-16 (its own form,
// which for this text is the UCS-2). Prints the median characters per second of each method
// for each corpus and size, and each converter's ratio to glibc and to ICU.
//
// The Unicode text is the corpus's Shift_JIS converted by the PCK wide-character converter,
// so every character has a code in every method's mapping, apart from the few the mappings
// assign differently; glibc's and ICU's encoders skip those one unit at a time, which only
// spares them work.
//
// Usage: bench_to_pck --corpus=DIR [--sizes=65536,33554432] [--kernel=portable|avx2|avx512]
//                     [--quick] [benchmark flags]
// DIR holds the *.sjis files written by bench/make_corpus.py. --kernel times the builds that
// force that kernel instead of the modules, whose kernel the resolver chooses.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "icv.h"

namespace {

struct Corpus {
    std::string name;
    std::vector<char> utf32, ucs2;  // big-endian
    std::vector<UChar> utf16;
};

std::vector<Corpus> corpora;
std::vector<size_t> sizes = {65536, 32u << 20};  // bytes of UTF-32BE input per call
std::vector<char> output;
std::string kernel;  // empty: the modules themselves

struct Converter {
    const char *name;
    size_t unit;
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *) = nullptr;
    icv_state *(*open_attr)(int, void *) = nullptr;
    void (*close)(icv_state *) = nullptr;
};

Converter converters[] = {
    {"UTF-32BE_TO_PCK", 4},
    {"UCS-2_TO_PCK", 2},
    {"UTF-32BE_TO_wchar_t-PCK", 4},
    {"UCS-2_TO_wchar_t-PCK", 2},
};

bool load_converters() {
    for (Converter &c : converters) {
        const std::string path = kernel.empty() ? std::string(ICV_MODULE_DIR) + "/" + c.name + ".so"
                                                : std::string(ICV_MODULE_DIR) + "/variants/" +
                                                      c.name + "-" + kernel + ".so";
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        c.iconv = reinterpret_cast<decltype(c.iconv)>(dlsym(h, "_icv_iconv"));
        c.open_attr = reinterpret_cast<decltype(c.open_attr)>(dlsym(h, "_icv_open_attr"));
        c.close = reinterpret_cast<decltype(c.close)>(dlsym(h, "_icv_close"));
    }
    return true;
}

// The corpus's Shift_JIS as UTF-32BE through the PCK wide-character converter, repeated to
// at least `chars` characters; UCS-2 and UTF-16 from it (every value is in the BMP).
Corpus make_corpus(const std::string &name, const std::vector<char> &sjis, size_t chars) {
    std::vector<char> wide;
    const auto *p = reinterpret_cast<const unsigned char *>(sjis.data());
    for (size_t i = 0; i < sjis.size();) {
        const int b = p[i];
        const bool lead =
            ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) && i + 1 < sjis.size();
        const int32_t unit = lead ? __get_pckwchar(2, b, p[i + 1]) : __get_pckwchar(0, b, 0);
        i += lead ? 2 : 1;
        const char *u = reinterpret_cast<const char *>(&unit);
        wide.insert(wide.end(), u, u + 4);
    }
    Corpus c;
    c.name = name;
    std::vector<char> once(wide.size() * 4 + 64);
    icv_state *cd = _icv_open_attr(ICV_NON_IDENTICAL_DISCARD | ICV_ILLEGAL_DISCARD, nullptr);
    char *in = wide.data(), *out = once.data();
    size_t inleft = wide.size(), outleft = once.size();
    _icv_iconv(cd, &in, &inleft, &out, &outleft);
    _icv_close(cd);
    once.resize(once.size() - outleft);
    while (c.utf32.size() < 4 * chars)
        c.utf32.insert(c.utf32.end(), once.begin(), once.end());
    c.utf32.resize(4 * chars);
    for (size_t i = 0; i < c.utf32.size(); i += 4) {
        c.ucs2.push_back(c.utf32[i + 2]);
        c.ucs2.push_back(c.utf32[i + 3]);
        c.utf16.push_back(static_cast<UChar>(static_cast<uint8_t>(c.utf32[i + 2]) << 8 |
                                             static_cast<uint8_t>(c.utf32[i + 3])));
    }
    return c;
}

void count(benchmark::State &state, size_t chars) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chars));
}

void bench_module(benchmark::State &state, const Corpus *c, size_t chars, const Converter *m) {
    icv_state *cd = m->open_attr(0, nullptr);
    const std::vector<char> &text = m->unit == 4 ? c->utf32 : c->ucs2;
    for (auto _ : state) {
        char *in = const_cast<char *>(text.data());
        size_t inleft = chars * m->unit;
        char *out = output.data();
        size_t outleft = output.size();
        if (m->iconv(cd, &in, &inleft, &out, &outleft) == static_cast<size_t>(-1)) {
            state.SkipWithError("the converter failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    m->close(cd);
    count(state, chars);
}

void bench_glibc(benchmark::State &state, const Corpus *c, size_t chars, bool ucs2) {
    iconv_t cd = iconv_open("CP932", ucs2 ? "UCS-2BE" : "UTF-32BE");
    const size_t unit = ucs2 ? 2 : 4;
    const std::vector<char> &text = ucs2 ? c->ucs2 : c->utf32;
    for (auto _ : state) {
        char *in = const_cast<char *>(text.data());
        size_t inleft = chars * unit;
        char *out = output.data();
        size_t outleft = output.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        while (inleft != 0 && iconv(cd, &in, &inleft, &out, &outleft) == static_cast<size_t>(-1)) {
            if (errno != EILSEQ) {
                state.SkipWithError("glibc iconv cannot convert this text");
                break;
            }
            in += unit;  // a character CP932 lacks
            inleft -= unit;
        }
        benchmark::DoNotOptimize(out);
    }
    iconv_close(cd);
    count(state, chars);
}

void bench_icu(benchmark::State &state, const Corpus *c, size_t chars) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter *to = ucnv_open("windows-31j", &status);
    ucnv_setFromUCallBack(to, UCNV_FROM_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
    for (auto _ : state) {
        status = U_ZERO_ERROR;
        char *out = output.data();
        const UChar *in = c->utf16.data();
        ucnv_resetFromUnicode(to);
        ucnv_fromUnicode(to, &out, output.data() + output.size(), &in, in + chars, nullptr, true,
                         &status);
        if (U_FAILURE(status)) {
            state.SkipWithError("ICU cannot convert this text");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    ucnv_close(to);
    count(state, chars);
}

// Collects the medians and prints the ratio table after the run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.aggregate_name != "median" || r.error_occurred)
                continue;
            const std::string name = r.run_name.function_name;  // corpus/bytes/method
            const size_t a = name.find('/'), b = name.rfind('/');
            rates_[{name.substr(0, a), std::stoul(name.substr(a + 1, b - a - 1))}]
                  [name.substr(b + 1)] = r.counters.at("items_per_second");
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%-8s %9s %-24s %9s %11s %9s %10s %8s\n", "corpus", "bytes", "converter",
               "Mchar/s", "glibc CP932", "ICU", "vs glibc", "vs ICU");
        for (const auto &[key, methods] : rates_) {
            for (const Converter &c : converters) {
                if (!methods.count(c.name))
                    continue;
                const double mine = methods.at(c.name);
                const char *peer = c.unit == 4 ? "glibc-UTF-32BE" : "glibc-UCS-2BE";
                const double glibc = methods.count(peer) ? methods.at(peer) : 0;
                const double icu = methods.count("icu") ? methods.at("icu") : 0;
                printf("%-8s %9zu %-24s %9.0f %11.0f %9.0f %10.1f %8.1f\n", key.first.c_str(),
                       key.second, c.name, mine / 1e6, glibc / 1e6, icu / 1e6,
                       glibc ? mine / glibc : 0, icu ? mine / icu : 0);
            }
        }
    }

  private:
    std::map<std::pair<std::string, size_t>, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    std::string dir;
    bool quick = false;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--corpus=", 0) == 0) {
            dir = a.substr(9);
        } else if (a.rfind("--kernel=", 0) == 0) {
            kernel = a.substr(9);
        } else if (a == "--quick") {
            quick = true;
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
    if (dir.empty() || !load_converters()) {
        fprintf(stderr, "usage: %s --corpus=DIR [--sizes=N,...] [--quick]\n", argv[0]);
        return 2;
    }
    const size_t largest = *std::max_element(sizes.begin(), sizes.end()) / 4;
    for (const char *name : {"prose", "kanji", "ascii", "kana", "vendor"}) {
        std::ifstream f(dir + "/" + name + ".sjis", std::ios::binary);
        if (!f) {
            fprintf(stderr, "missing %s/%s.sjis: run bench/make_corpus.py %s\n", dir.c_str(), name,
                    dir.c_str());
            return 2;
        }
        const std::vector<char> sjis{std::istreambuf_iterator<char>(f),
                                     std::istreambuf_iterator<char>()};
        corpora.push_back(make_corpus(name, sjis, largest));
    }
    output.assign(largest * 4 + 4096, 0);

    for (const Corpus &c : corpora) {
        for (size_t size : sizes) {
            const size_t chars = size / 4;
            const std::string prefix = c.name + "/" + std::to_string(size) + "/";
            auto reg = [&](const std::string &method, auto fn) {
                benchmark::RegisterBenchmark((prefix + method).c_str(), fn, &c, chars)
                    ->Repetitions(quick ? 3 : 5)
                    ->ReportAggregatesOnly(true)
                    ->MinTime(quick ? 0.001 : 0.05)
                    ->UseRealTime();
            };
            for (const Converter &m : converters)
                reg(m.name, [&m](benchmark::State &s, const Corpus *k, size_t n) {
                    bench_module(s, k, n, &m);
                });
            reg("glibc-UTF-32BE", [](benchmark::State &s, const Corpus *k, size_t n) {
                bench_glibc(s, k, n, false);
            });
            reg("glibc-UCS-2BE",
                [](benchmark::State &s, const Corpus *k, size_t n) { bench_glibc(s, k, n, true); });
            reg("icu", bench_icu);
        }
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
