// The fused Shift_JIS stage's path for text dense with double-byte characters, taken apart,
// for each kernel the processor runs: framed-K, the stage's framed form through kernel K (with
// AVX2 the dense kernel, straight from the bytes); two-pass-K, the framing and the units
// kernel one block after the other, as the framed form goes with the other kernels; frame-K
// and units-K, each of those alone; chars-K, the character-at-a-time kernel beside them. On
// the real texts and on made mixes of ASCII and Japanese (mixNN: NN% of the bytes in
// double-byte characters; the table gives the share of bytes 0x80-0xFF). After the run a
// table gives each method's best input megabytes per second of nine runs (the machine is
// shared: the best is the least disturbed; --benchmark_enable_random_interleaving=true
// spreads the disturbance over all), text by text, so that the point where the framed form
// overtakes the character-at-a-time kernel can be read off.
//
// Usage: bench_dense [--corpus=DIR] [--text=PATH]... [--form=utf8|utf16le] [--quick]
//                    [benchmark flags]
// DIR holds NAME.1m.sjis files (bench/make_real_corpus.sh); the made mixes take their
// characters from the first text given.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fused_sjis.h"
#include "kernels/kernels.h"

namespace {

using icvhost::Kernel;

struct Text {
    std::string name;
    std::vector<unsigned char> bytes;  // whole characters, all of which the stage converts
    std::vector<uint32_t> units;       // framed, a block of framed_block bytes at a time
    std::vector<size_t> block_units;   // the units of each block
};

constexpr size_t framed_block = 4096;

std::vector<Text> texts;
bool quick = false;
std::vector<unsigned char> output;
std::unique_ptr<icvhost::FusedSjis> stage;

void count(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Keeps the characters of `raw` that the stage converts (the framing and the table answer
// them), so that every method runs through the whole text.
std::vector<unsigned char> convertible(const std::vector<unsigned char> &raw) {
    std::vector<unsigned char> kept;
    std::vector<unsigned char> out(64);
    size_t i = 0;
    while (i < raw.size()) {
        const size_t n = icvhost::fused_lead(raw[i]) && i + 1 < raw.size() ? 2 : 1;
        const icvhost::FusedResult r =
            stage->convert_with(Kernel::scalar, raw.data() + i, n, out.data(), out.size());
        if (r.read == n)
            kept.insert(kept.end(), raw.begin() + static_cast<long>(i),
                        raw.begin() + static_cast<long>(i + n));
        i += r.read == n ? n : 1;
    }
    return kept;
}

void add_text(const std::string &name, std::vector<unsigned char> bytes) {
    Text t;
    t.name = name;
    t.bytes = convertible(bytes);
    t.units.resize(t.bytes.size());
    size_t at = 0, u = 0;
    while (at < t.bytes.size()) {
        const size_t span = std::min(framed_block, t.bytes.size() - at);
        icvhost::FrameResult f = icvhost::frame_sjis_scalar(t.bytes.data() + at, span,
                                                            t.units.data() + u, span);
        if (f.read + 1 == span && at + span < t.bytes.size())
            f.read = span;  // as the framed form does not, but close enough for timing
        t.block_units.push_back(f.written);
        at += span;
        u += f.written;
    }
    t.units.resize(u);
    texts.push_back(std::move(t));
}

bool load_text(const std::string &path, const std::string &name) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    add_text(name, std::vector<unsigned char>(std::istreambuf_iterator<char>(f),
                                              std::istreambuf_iterator<char>()));
    return true;
}

// A made text of about a megabyte with about the given share of its bytes in double-byte
// characters: runs of ASCII and of Japanese characters, each of a length drawn around a mean
// (the Japanese runs two characters long where the share allows, as in word lists),
// characters drawn from `from`.
void add_mix(const Text &from, unsigned percent) {
    std::vector<std::vector<unsigned char>> ascii, japanese;
    for (size_t i = 0; i < from.bytes.size();) {
        const size_t n = icvhost::fused_lead(from.bytes[i]) ? 2 : 1;
        std::vector<unsigned char> c(from.bytes.begin() + static_cast<long>(i),
                                     from.bytes.begin() + static_cast<long>(i + n));
        (c[0] < 0x80 ? ascii : japanese).push_back(c);
        i += n;
    }
    if (ascii.empty() || japanese.empty())
        return;
    const double d = percent / 100.0;
    const double q = d / (2 - d);  // the share of characters that are double-byte
    double mean_j = 2, mean_a = mean_j * (1 - q) / q;
    if (mean_a < 1.5) {
        mean_a = 1.5;
        mean_j = mean_a * q / (1 - q);
    }
    uint64_t seed = 0x9E3779B97F4A7C15ull * (percent + 1);
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    auto chance = [&next](double p) { return static_cast<double>(next() >> 11) * 0x1p-53 < p; };
    std::vector<unsigned char> bytes;
    bool in_japanese = false;
    while (bytes.size() < (1u << 20)) {
        const auto &pool = in_japanese ? japanese : ascii;
        for (unsigned char b : pool[next() % pool.size()])
            bytes.push_back(b);
        if (chance(1 / (in_japanese ? mean_j : mean_a)))
            in_japanese = !in_japanese;
    }
    char name[16];
    snprintf(name, sizeof name, "mix%02u", percent);
    add_text(name, std::move(bytes));
}

void bench_framed(benchmark::State &state, const Text *t, Kernel k) {
    for (auto _ : state) {
        const icvhost::FusedResult r = stage->convert_framed_with(
            k, t->bytes.data(), t->bytes.size(), output.data(), output.size());
        if (r.read != t->bytes.size()) {
            state.SkipWithError("the framed form stopped");
            break;
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    count(state, t->bytes.size());
}

void bench_chars(benchmark::State &state, const Text *t, Kernel k) {
    for (auto _ : state) {
        const icvhost::FusedResult r = stage->convert_with(k, t->bytes.data(), t->bytes.size(),
                                                           output.data(), output.size());
        if (r.read != t->bytes.size()) {
            state.SkipWithError("the kernel stopped");
            break;
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    count(state, t->bytes.size());
}

void bench_frame(benchmark::State &state, const Text *t, Kernel k) {
    std::vector<uint32_t> units(framed_block);
    for (auto _ : state) {
        for (size_t at = 0; at < t->bytes.size(); at += framed_block) {
            const size_t span = std::min(framed_block, t->bytes.size() - at);
            const icvhost::FrameResult f =
                icvhost::frame_sjis_with(k, t->bytes.data() + at, span, units.data(), units.size());
            benchmark::DoNotOptimize(f);
        }
        benchmark::ClobberMemory();
    }
    count(state, t->bytes.size());
}

// The framing and the units kernel one block after the other, as the framed form goes where
// no kernel takes the bytes straight.
void bench_two_pass(benchmark::State &state, const Text *t, Kernel k) {
    std::vector<uint32_t> units(framed_block + 1);
    for (auto _ : state) {
        size_t at = 0, o = 0;
        while (at < t->bytes.size()) {
            const size_t span = std::min(framed_block, t->bytes.size() - at);
            const icvhost::FrameResult f =
                icvhost::frame_sjis_with(k, t->bytes.data() + at, span, units.data(), units.size());
            const icvhost::FusedUnitsResult r = icvhost::fused_units_with(
                k, stage->table(), units.data(), f.written, output.data() + o, output.size() - o);
            o += r.written;
            at += f.read ? f.read : 1;
        }
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
    count(state, t->bytes.size());
}

void bench_units(benchmark::State &state, const Text *t, Kernel k) {
    for (auto _ : state) {
        size_t u = 0, o = 0;
        for (size_t n : t->block_units) {
            const icvhost::FusedUnitsResult r = icvhost::fused_units_with(
                k, stage->table(), t->units.data() + u, n, output.data() + o, output.size() - o);
            u += n;
            o += r.written;
        }
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
    count(state, t->bytes.size());
}

// Collects the medians and prints them after the run, one line a text, one column a method.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) {
                failed_ = true;
                continue;
            }
            if (quick ? !r.aggregate_name.empty() : r.aggregate_name != "best")
                continue;
            const std::string name = r.run_name.function_name;
            const size_t b = name.find('/');
            const std::string method = name.substr(b + 1);
            if (std::find(methods_.begin(), methods_.end(), method) == methods_.end())
                methods_.push_back(method);
            rates_[name.substr(0, b)][method] = r.counters.at("bytes_per_second");
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nMB/s of input\n%-9s %6s", "text", "high%");
        for (const std::string &m : methods_)
            printf(" %15s", m.c_str());
        printf("\n");
        for (const Text &t : texts) {
            size_t high = 0;
            for (unsigned char b : t.bytes)
                high += b >> 7;
            printf("%-9s %6.1f", t.name.c_str(), 100.0 * static_cast<double>(high) /
                                                     static_cast<double>(t.bytes.size()));
            for (const std::string &m : methods_) {
                const auto &row = rates_[t.name];
                if (row.count(m))
                    printf(" %15.0f", row.at(m) / 1e6);
                else
                    printf(" %15s", "");
            }
            printf("\n");
        }
    }
    bool failed() const { return failed_; }

  private:
    bool failed_ = false;
    std::vector<std::string> methods_;
    std::map<std::string, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    std::string dir, form_name = "utf8";
    std::vector<std::string> extra;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--corpus=", 0) == 0)
            dir = a.substr(9);
        else if (a.rfind("--text=", 0) == 0)
            extra.push_back(a.substr(7));
        else if (a.rfind("--form=", 0) == 0)
            form_name = a.substr(7);
        else if (a == "--quick")
            quick = true;
        else
            rest.push_back(argv[i]);
    }
    const icvhost::UnicodeForm form = form_name == "utf16le"   ? icvhost::UnicodeForm::utf16le
                                      : form_name == "utf16be" ? icvhost::UnicodeForm::utf16be
                                                               : icvhost::UnicodeForm::utf8;
    std::string error;
    const auto module = icvhost::Module::load(ICV_BENCH_MODULE_DIR, "wchar_t-PCK", "UTF-32BE", error);
    if (!module) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    stage = icvhost::FusedSjis::build(module, 0, form, false);
    if (!stage) {
        fprintf(stderr, "the fused stage cannot serve this module\n");
        return 2;
    }
    if (!dir.empty())
        for (const char *name : {"csv", "manpages", "dict", "html", "ascii"})
            load_text(dir + "/" + name + ".1m.sjis", name);
    for (const std::string &p : extra) {
        const size_t slash = p.rfind('/');
        std::string name = p.substr(slash == std::string::npos ? 0 : slash + 1);
        if (!load_text(p, name.substr(0, name.find('.'))))
            fprintf(stderr, "cannot read %s\n", p.c_str());
    }
    if (texts.empty()) {
        fprintf(stderr, "usage: %s --corpus=DIR [--text=PATH]... [--form=utf8|utf16le] [--quick]\n",
                argv[0]);
        return 2;
    }
    const Text source = texts.front();
    for (unsigned percent = 10; percent <= 90; percent += 10)
        add_mix(source, percent);
    size_t most = 0;
    for (const Text &t : texts)
        most = std::max(most, t.bytes.size());
    output.assign(3 * most + 64, 0);

    auto reg = [](const std::string &name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Repetitions(quick ? 1 : 9)
            ->ComputeStatistics("best", [](const std::vector<double> &v) {
                return *std::max_element(v.begin(), v.end());  // applied to the rates
            })
            ->ReportAggregatesOnly(!quick)
            ->MinTime(quick ? 0.001 : 0.05)
            ->UseRealTime();
    };
    for (const Text &t : texts) {
        const Text *p = &t;
        for (Kernel k : {Kernel::scalar, Kernel::avx2, Kernel::avx512}) {
            if (!icvhost::kernel_supported(k))
                continue;
            const std::string kn = icvhost::kernel_name(k);
            reg(t.name + "/chars-" + kn, [p, k](benchmark::State &s) { bench_chars(s, p, k); });
            reg(t.name + "/framed-" + kn, [p, k](benchmark::State &s) { bench_framed(s, p, k); });
            reg(t.name + "/two-pass-" + kn, [p, k](benchmark::State &s) { bench_two_pass(s, p, k); });
            reg(t.name + "/frame-" + kn, [p, k](benchmark::State &s) { bench_frame(s, p, k); });
            reg(t.name + "/units-" + kn, [p, k](benchmark::State &s) { bench_units(s, p, k); });
        }
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
