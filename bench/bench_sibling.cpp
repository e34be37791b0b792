// Times the family's EUC wide-character and ISO-2022-JP converters beside glibc iconv and ICU
// on the same text, both ways: ISO-2022-JP <-> UTF-32BE against glibc's and ICU's
// ISO-2022-JP, and EUC wide characters <-> UTF-32BE against glibc's EUC-JP <-> UTF-32BE on
// the same text held as EUC-JP bytes. Sizes from a cache's worth to 32 MiB of UTF-32BE; the
// medians and the ratios to each peer are printed at the end.
//
// The text is the mixed Japanese prose of bench/make_corpus.py (prose.sjis, read as code
// page 932: kanji, kana, punctuation and ASCII), without the characters ISO-2022-JP has not (half-width katakana, the
// vendor rows), so that every method converts every character.
//
// Usage: bench_sibling --corpus=DIR [--sizes=65536,33554432] [--quick] [benchmark flags]

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "icv.h"

namespace {

using Bytes = std::vector<char>;

// The entry points of one loaded converter, as load() finds them. run_module() calls them in the
// order open, convert, close, so they must come from the same library.
struct Module {
    icv_state *(*open_attr)(int, void *) = nullptr;
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *) = nullptr;
    void (*close)(icv_state *) = nullptr;
};

Module load(const char *path) {
    Module m;
    // RTLD_LOCAL matters because every module exports the same three symbol names, and a global
    // load could let one module's symbols stand in for another's. The handle is never closed, so
    // the pointers taken from it stay valid until the process ends.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        exit(1);
    }
    m.open_attr = reinterpret_cast<decltype(m.open_attr)>(dlsym(h, "_icv_open_attr"));
    m.iconv = reinterpret_cast<decltype(m.iconv)>(dlsym(h, "_icv_iconv"));
    m.close = reinterpret_cast<decltype(m.close)>(dlsym(h, "_icv_close"));
    return m;
}

// main() fills these before any benchmark runs. The output buffer is shared by all benchmarks, and
// each call writes it again from the start.
Module iso_to_utf32, utf32_to_iso, euc_to_utf32, utf32_to_euc;
Bytes output;

// Converts all of `in` with a module and its closing call; the output size, or 0.
size_t run_module(const Module &m, const Bytes &in, Bytes &out) {
    // A fresh state is opened and closed on every call, so for the modules that cost is part of
    // the measured time, while glibc and ICU reuse converters opened once.
    icv_state *cd = m.open_attr(0, nullptr);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    const size_t r = m.iconv(cd, &ip, &il, &op, &ol);
    // The call without input lets the converter write whatever ends the stream, such as the escape
    // back to ASCII in ISO-2022-JP. It carries on from the same op and ol, so those bytes count in
    // the result.
    m.iconv(cd, nullptr, nullptr, &op, &ol);
    m.close(cd);
    // Input left over counts as failure just like an error return. Both give 0, which timed()
    // reports as a failed conversion.
    return r == static_cast<size_t>(-1) || il != 0 ? 0 : out.size() - ol;
}

size_t run_glibc(iconv_t cd, const Bytes &in, Bytes &out) {
    // The descriptor is reused from call to call, so it is put back in its initial state first.
    // Otherwise a shift state left by a call that stopped early would carry over into this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv(cd, nullptr, nullptr, &op, &ol);
    return r == static_cast<size_t>(-1) || il != 0 ? 0 : out.size() - ol;
}

size_t run_icu(UConverter *to, UConverter *from, const Bytes &in, Bytes &out) {
    UErrorCode status = U_ZERO_ERROR;
    const char *ip = in.data();
    char *op = out.data();
    // The null pivot arguments make ICU use its own intermediate UTF-16 buffer, which requires the
    // flush flag to be true. The reset flag, the first of the two, clears both converters, which
    // are shared by the two directions and kept between calls.
    ucnv_convertEx(to, from, &op, out.data() + out.size(), &ip, in.data() + in.size(), nullptr,
                   nullptr, nullptr, nullptr, true, true, &status);
    return U_FAILURE(status) ? 0 : static_cast<size_t>(op - out.data());
}

// Converts a whole buffer outside the timed runs. Four output bytes for each input byte covers the
// widest growth here, a single-byte character becoming one UTF-32BE unit. A failed conversion
// gives an empty result, not a partial one.
Bytes glibc_convert(const char *to, const char *from, const Bytes &in) {
    iconv_t cd = iconv_open(to, from);
    Bytes out(in.size() * 4 + 64);
    out.resize(run_glibc(cd, in, out));
    iconv_close(cd);
    return out;
}

// The text at one size, in every form.
struct Text {
    size_t chars = 0;
    Bytes utf32, iso, euc_wide, euc_bytes;
};
// Cache filled by text_of(), keyed by the size asked for. Map nodes do not move, so a reference to
// one text stays good while others are added.
std::map<size_t, Text> texts;

Bytes base_utf32;

// Appends the usable characters of prose.sjis to base_utf32. A missing directory or file leaves it
// empty, which main() checks for.
void read_corpus(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "prose.sjis")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::ifstream f(dir + "/" + n, std::ios::binary);
        const Bytes sjis((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const Bytes u = glibc_convert("UTF-32BE", "CP932", sjis);
        for (size_t i = 0; i + 4 <= u.size(); i += 4) {
            const auto *p = reinterpret_cast<const unsigned char *>(u.data() + i);
            // Assembles the big-endian unit by hand, so the host's byte order does not matter: 00
            // 00 30 42 gives 0x3042.
            const uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3];
            const bool kana = v >= 0xFF61 && v <= 0xFF9F;
            const bool vendor = v >= 0xE000 && v <= 0xF8FF;
            if (!kana && !vendor)
                base_utf32.insert(base_utf32.end(), u.begin() + static_cast<long>(i),
                                  u.begin() + static_cast<long>(i) + 4);
        }
    }
}

// The text lives in a static buffer that the next call overwrites, so use it before calling again.
// A direction without an ICU time prints as a dash.
const char *icu_ratio(double mod, double icu) {
    static char buf[16];
    if (icu <= 0)
        return "-";
    snprintf(buf, sizeof buf, "%.2f", mod / icu);
    return buf;
}

// Builds the text for a size on first use. The forms are derived from one another, so the order of
// the steps below matters.
const Text &text_of(size_t size) {
    auto it = texts.find(size);
    if (it != texts.end())
        return it->second;
    Text t;
    // Repeats the base text and cuts the last copy to fit: with 40000 base bytes and a size of
    // 65536 it adds 40000, then 25536. An empty base would loop forever, and a size that is not a
    // multiple of 4 would split a character.
    while (t.utf32.size() < size)
        t.utf32.insert(t.utf32.end(), base_utf32.begin(),
                       base_utf32.begin() +
                           static_cast<long>(std::min(base_utf32.size(), size - t.utf32.size())));
    t.chars = t.utf32.size() / 4;
    Bytes out(t.utf32.size() * 2 + 64);
    // Keep only what ISO-2022-JP can hold, so that every method takes every character.
    t.iso.assign(out.begin(), out.begin() + static_cast<long>(run_module(utf32_to_iso, t.utf32, out)));
    // From here the UTF-32BE is what came back from ISO-2022-JP, so its length can differ from the
    // size asked for and the characters are counted again.
    t.utf32 = glibc_convert("UTF-32BE", "ISO-2022-JP", t.iso);
    t.chars = t.utf32.size() / 4;
    // Encoded again from the final UTF-32BE by glibc, so all three methods read the same
    // ISO-2022-JP bytes.
    t.iso = glibc_convert("ISO-2022-JP", "UTF-32BE", t.utf32);
    Bytes wide(t.utf32.size() + 64);
    t.euc_wide.assign(wide.begin(), wide.begin() + static_cast<long>(run_module(utf32_to_euc, t.utf32, wide)));
    t.euc_bytes = glibc_convert("EUC-JP", "UTF-32BE", t.utf32);
    return texts.emplace(size, std::move(t)).first->second;
}

// The best time per call of each method, by (direction, size).
std::map<std::pair<std::string, size_t>, std::map<std::string, double>> best;

// Runs f once per iteration and keeps the fastest single call, which is what the closing table is
// computed from. A result of 0 ends the benchmark before anything is stored in best.
template <class F>
void timed(benchmark::State &state, const std::string &direction, const std::string &method,
           size_t size, size_t chars, F f) {
    double fastest = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const size_t n = f();
        const auto t1 = std::chrono::steady_clock::now();
        if (n == 0) {
            state.SkipWithError("conversion failed");
            return;
        }
        benchmark::DoNotOptimize(n);
        fastest = std::min(fastest, std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chars));
    state.counters["chars"] = static_cast<double>(chars);
    // A new map entry starts at 0, which here means no time yet. The library may run a benchmark
    // several times while it settles the iteration count, so later runs are merged by minimum.
    double &b = best[{direction, size}][method];
    b = b == 0 ? fastest : std::min(b, fastest);
}

void register_all(const std::vector<size_t> &sizes) {
    for (size_t size : sizes) {
        struct Way {
            const char *direction, *method;
            std::function<size_t(const Text &)> run;
        };
        // Being static, these are opened once for all sizes, can be used by the lambdas without
        // capture, and still exist when the benchmarks run after this function has returned.
        static iconv_t g_iso_in = iconv_open("UTF-32BE", "ISO-2022-JP");
        static iconv_t g_iso_out = iconv_open("ISO-2022-JP", "UTF-32BE");
        static iconv_t g_euc_in = iconv_open("UTF-32BE", "EUC-JP");
        static iconv_t g_euc_out = iconv_open("EUC-JP", "UTF-32BE");
        UErrorCode status = U_ZERO_ERROR;
        static UConverter *icu_iso = ucnv_open("ISO_2022,locale=ja,version=0", &status);
        static UConverter *icu_utf32 = ucnv_open("UTF-32BE", &status);
        // The EUC directions have no ICU entry. There the module reads wide characters and glibc
        // reads EUC-JP bytes of the same text, so rates are compared in characters, not bytes.
        const std::vector<Way> ways = {
            {"ISO-2022-JP->UTF-32BE", "module", [](const Text &t) { return run_module(iso_to_utf32, t.iso, output); }},
            {"ISO-2022-JP->UTF-32BE", "glibc", [](const Text &t) { return run_glibc(g_iso_in, t.iso, output); }},
            {"ISO-2022-JP->UTF-32BE", "icu", [](const Text &t) { return run_icu(icu_utf32, icu_iso, t.iso, output); }},
            {"UTF-32BE->ISO-2022-JP", "module", [](const Text &t) { return run_module(utf32_to_iso, t.utf32, output); }},
            {"UTF-32BE->ISO-2022-JP", "glibc", [](const Text &t) { return run_glibc(g_iso_out, t.utf32, output); }},
            {"UTF-32BE->ISO-2022-JP", "icu", [](const Text &t) { return run_icu(icu_iso, icu_utf32, t.utf32, output); }},
            {"EUC->UTF-32BE", "module", [](const Text &t) { return run_module(euc_to_utf32, t.euc_wide, output); }},
            {"EUC->UTF-32BE", "glibc", [](const Text &t) { return run_glibc(g_euc_in, t.euc_bytes, output); }},
            {"UTF-32BE->EUC", "module", [](const Text &t) { return run_module(utf32_to_euc, t.utf32, output); }},
            {"UTF-32BE->EUC", "glibc", [](const Text &t) { return run_glibc(g_euc_out, t.utf32, output); }},
        };
        for (const Way &w : ways) {
            char name[96];
            snprintf(name, sizeof name, "%s/%s/%zu", w.direction, w.method, size);
            // The registered closure runs after ways is gone, so it captures copies.
            auto run = w.run;
            const std::string direction = w.direction, method = w.method;
            benchmark::RegisterBenchmark(name, [=](benchmark::State &state) {
                // Fetched before timed() starts its clock, so building the text is not measured.
                const Text &t = text_of(size);
                timed(state, direction, method, size, t.chars, [&] { return run(t); });
            })->Unit(benchmark::kMicrosecond);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string corpus;
    std::vector<size_t> sizes = {65536, 33554432};
    bool quick = false;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--corpus=", 0) == 0) {
            corpus = a.substr(9);
        } else if (a.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            // For "--sizes=65536,33554432" the first number starts at 8 and the comma is at 13, so
            // the next starts at 14. With no further comma the rest of the string is taken and the
            // loop ends.
            for (size_t at = 8; at < a.size();) {
                const size_t comma = a.find(',', at);
                sizes.push_back(std::stoul(a.substr(at, comma - at)));
                at = comma == std::string::npos ? a.size() : comma + 1;
            }
        } else if (a == "--quick") {
            quick = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // A writable array, because the argument list holds char pointers and a string literal is
    // const.
    static char min_time[] = "--benchmark_min_time=0.01s";
    if (quick)
        rest.push_back(min_time);
    iso_to_utf32 = load(ICV_SIBLING_DIR "/ISO-2022-JP_TO_UTF-32BE.so");
    utf32_to_iso = load(ICV_SIBLING_DIR "/UTF-32BE_TO_ISO-2022-JP.so");
    euc_to_utf32 = load(ICV_SIBLING_DIR "/wchar_t-eucJP_TO_UTF-32BE.so");
    utf32_to_euc = load(ICV_SIBLING_DIR "/UTF-32BE_TO_wchar_t-eucJP.so");
    read_corpus(corpus);
    // Must come before any call to text_of(), whose fill loop needs a base text that is not empty.
    if (base_utf32.empty()) {
        fprintf(stderr, "no prose.sjis in --corpus=%s\n", corpus.c_str());
        return 1;
    }
    // Sized once for the largest text, since the benchmarks never grow it.
    output.resize(*std::max_element(sizes.begin(), sizes.end()) * 2 + 4096);
    register_all(sizes);
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\n%-24s %10s %14s %14s %14s %10s %10s\n", "direction", "bytes", "module Mch/s",
           "glibc Mch/s", "icu Mch/s", "x glibc", "x icu");
    for (auto &[key, methods] : best) {
        // The count comes from the cached text, not from size / 4, because the trip through
        // ISO-2022-JP may have changed it.
        const size_t chars = text_of(key.second).chars;
        // Millions of characters per second at the fastest call: 16384 characters in 10
        // microseconds give 1638.4. A method that was filtered out or failed gives 0.
        auto rate = [&](const char *m) {
            auto it = methods.find(m);
            return it == methods.end() || it->second == 0 ? 0.0 : chars / it->second / 1e6;
        };
        const double mod = rate("module"), gl = rate("glibc"), icu = rate("icu");
        printf("%-24s %10zu %14.1f %14.1f %14.1f %10.2f %10s\n", key.first.c_str(), key.second,
               mod, gl, icu, gl > 0 ? mod / gl : 0.0,
               icu_ratio(mod, icu));
    }
    return 0;
}
