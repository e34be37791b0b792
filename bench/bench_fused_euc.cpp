// The fused EUC-JP -> UTF-8 stage beside the three-pass path it replaces and beside glibc
// iconv and ICU, on the same text in one run: the host's stream with the stage and without it
// (ICV_HOST_FUSED=0: framing, the module's table, re-encoding), the stage's kernels alone,
// glibc's EUC-JP to UTF-8, ICU's EUC-JP to UTF-8, and memcpy of the same bytes as the bound.
// Each text is converted whole, again and again; after the run a table gives each method's
// median input megabytes per second and its ratios to the three-pass stream and to glibc.
//
// Usage: bench_fused_euc --text=PATH... [--module-dir=DIR] [--quick] [benchmark flags]
// Each PATH is EUC-JP text (edict, or text made with iconv -t EUC-JP). --quick runs each
// benchmark once, briefly.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ucnv.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "euc_framing.h"
#include "fused_euc.h"
#include "kernels/kernels.h"
#include "stream.h"

namespace {

using icvhost::Kernel;

struct Text {
    std::string name;
    std::vector<unsigned char> euc;  // whole characters
};

std::vector<Text> texts;
std::string module_dir;
bool quick = false;
std::vector<unsigned char> output;
std::shared_ptr<icvhost::Module> module;

void count(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

class NullSink final : public icvhost::Sink {
  public:
    bool write(const char *, size_t size) override {
        bytes += size;
        return true;
    }
    size_t bytes = 0;
};
class NullListener final : public icvhost::Listener {
  public:
    void fault(const icvhost::Fault &) override { ++faults; }
    size_t faults = 0;
};

// The host's stream, EUC-JP to UTF-8, with or without the fused stage; the text fed whole.
void bench_stream(benchmark::State &state, const Text *t, bool fused) {
    if (fused)
        unsetenv("ICV_HOST_FUSED");
    else
        setenv("ICV_HOST_FUSED", "0", 1);
    NullSink sink;
    NullListener listener;
    icvhost::StreamSettings settings;
    settings.from = icvhost::InputForm::euc;
    settings.to = icvhost::OutputForm::utf8;
    settings.flags = ICV_ILLEGAL_REPLACE_HEX | ICV_REPLACE_INVALID;
    std::string error;
    auto s = icvhost::Stream::open(module, settings, sink, listener, error);
    unsetenv("ICV_HOST_FUSED");
    if (!s) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        s->begin();
        if (!s->feed(reinterpret_cast<const char *>(t->euc.data()), t->euc.size()) ||
            !s->end() || !s->flush()) {
            state.SkipWithError("the stream failed");
            break;
        }
    }
    benchmark::DoNotOptimize(sink.bytes);
    count(state, t->euc.size());
}

// The stage's kernel alone, over the text; characters it stops before are skipped here (real
// text has next to none), so this is the kernel's own speed.
void bench_kernel(benchmark::State &state, const Text *t, const icvhost::FusedEuc *stage,
                  Kernel k) {
    for (auto _ : state) {
        size_t at = 0;
        while (at < t->euc.size()) {
            const icvhost::FusedResult r = stage->convert_with(
                k, t->euc.data() + at, t->euc.size() - at, output.data(), output.size());
            at += r.read + (r.read + at < t->euc.size() ? 1 : 0);
            benchmark::DoNotOptimize(r);
        }
        benchmark::ClobberMemory();
    }
    count(state, t->euc.size());
}

void bench_glibc(benchmark::State &state, const Text *t) {
    iconv_t cd = iconv_open("UTF-8", "EUC-JP");
    for (auto _ : state) {
        char *in = reinterpret_cast<char *>(const_cast<unsigned char *>(t->euc.data()));
        size_t inleft = t->euc.size();
        char *out = reinterpret_cast<char *>(output.data());
        size_t outleft = output.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &inleft, &out, &outleft) == static_cast<size_t>(-1)) {
            state.SkipWithError("glibc iconv cannot convert this text");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    count(state, t->euc.size());
}

void bench_icu(benchmark::State &state, const Text *t) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter *from = ucnv_open("EUC-JP", &status);
    UConverter *to = ucnv_open("UTF-8", &status);
    std::vector<UChar> pivot(16384);
    for (auto _ : state) {
        const char *in = reinterpret_cast<const char *>(t->euc.data());
        char *out = reinterpret_cast<char *>(output.data());
        UChar *source = pivot.data(), *target = pivot.data();
        status = U_ZERO_ERROR;
        ucnv_convertEx(to, from, &out, out + output.size(), &in, in + t->euc.size(),
                       pivot.data(), &source, &target, pivot.data() + pivot.size(), true, true,
                       &status);
        if (U_FAILURE(status)) {
            state.SkipWithError("ICU cannot convert this text");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    ucnv_close(from);
    ucnv_close(to);
    count(state, t->euc.size());
}

void bench_memcpy(benchmark::State &state, const Text *t) {
    for (auto _ : state) {
        memcpy(output.data(), t->euc.data(), t->euc.size());
        benchmark::ClobberMemory();
    }
    count(state, t->euc.size());
}

// Collects the medians and prints, after the run, the ratio table. Names are text/method.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) {
                failed_ = true;
                continue;
            }
            if (quick ? !r.aggregate_name.empty() : r.aggregate_name != "median")
                continue;
            const std::string name = r.run_name.function_name;
            const size_t b = name.find('/');
            rates_[name.substr(0, b)][name.substr(b + 1)] = r.counters.at("bytes_per_second");
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%-10s %-18s %10s %12s %9s\n", "text", "method", "MB/s", "vs 3-pass", "vs glibc");
        for (const auto &[text, methods] : rates_) {
            const double base = methods.count("three-pass") ? methods.at("three-pass") : 0;
            const double glibc = methods.count("glibc") ? methods.at("glibc") : 0;
            for (const auto &[method, rate] : methods)
                printf("%-10s %-18s %10.0f %12s %9s\n", text.c_str(), method.c_str(), rate / 1e6,
                       ratio(rate, base).c_str(), ratio(rate, glibc).c_str());
        }
    }
    bool failed() const { return failed_; }

  private:
    static std::string ratio(double rate, double base) {
        char buf[32] = "";
        if (base > 0)
            snprintf(buf, sizeof buf, "%.2f", rate / base);
        return buf;
    }
    bool failed_ = false;
    std::map<std::string, std::map<std::string, double>> rates_;
};

bool load_text(const std::string &path, const std::string &name) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    Text t;
    t.name = name;
    t.euc.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Whole characters only: a piece cut from a longer text may end inside one.
    std::vector<uint32_t> units(t.euc.size());
    size_t whole = 0;
    while (whole < t.euc.size()) {
        const icvhost::FrameResult r = icvhost::frame_euc_scalar(
            t.euc.data() + whole, t.euc.size() - whole, units.data(), units.size());
        whole += r.read;
        if (whole + 1 >= t.euc.size() || r.read == 0)
            break;
        ++whole;  // a byte that begins no character: kept, the policies handle it
    }
    t.euc.resize(whole);
    texts.push_back(std::move(t));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> extra;
    module_dir = ICV_BENCH_MODULE_DIR;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--text=", 0) == 0)
            extra.push_back(a.substr(7));
        else if (a.rfind("--module-dir=", 0) == 0)
            module_dir = a.substr(13);
        else if (a == "--quick")
            quick = true;
        else
            rest.push_back(argv[i]);
    }
    for (const std::string &p : extra) {
        const size_t slash = p.rfind('/');
        std::string name = p.substr(slash == std::string::npos ? 0 : slash + 1);
        name = name.substr(0, name.find('.'));
        if (!load_text(p, name))
            fprintf(stderr, "cannot read %s\n", p.c_str());
    }
    if (texts.empty()) {
        fprintf(stderr, "usage: %s --text=PATH... [--quick] [benchmark flags]\n", argv[0]);
        return 2;
    }
    std::string error;
    module = icvhost::Module::load(module_dir, "wchar_t-eucJP", "UTF-32BE", error);
    if (!module) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const auto stage = icvhost::FusedEuc::build(module, 0, icvhost::UnicodeForm::utf8, false);
    if (!stage) {
        fprintf(stderr, "the fused stage cannot serve this module\n");
        return 2;
    }
    size_t most = 0;
    for (const Text &t : texts)
        most = std::max(most, t.euc.size());
    output.assign(3 * most + 64, 0);

    auto reg = [](const std::string &name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Repetitions(quick ? 1 : 5)
            ->ReportAggregatesOnly(!quick)
            ->MinTime(quick ? 0.001 : 0.1)
            ->UseRealTime();
    };
    for (const Text &t : texts) {
        const Text *p = &t;
        reg(t.name + "/fused", [p](benchmark::State &s) { bench_stream(s, p, true); });
        reg(t.name + "/three-pass", [p](benchmark::State &s) { bench_stream(s, p, false); });
        for (Kernel k : {Kernel::scalar, Kernel::avx2, Kernel::avx512})
            if (icvhost::kernel_supported(k))
                reg(t.name + "/kernel-" + icvhost::kernel_name(k),
                    [p, k, &stage](benchmark::State &s) { bench_kernel(s, p, stage.get(), k); });
        reg(t.name + "/glibc", [p](benchmark::State &s) { bench_glibc(s, p); });
        reg(t.name + "/icu", [p](benchmark::State &s) { bench_icu(s, p); });
        reg(t.name + "/memcpy", [p](benchmark::State &s) { bench_memcpy(s, p); });
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
