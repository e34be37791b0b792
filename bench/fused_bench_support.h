// What the fused-stage benchmarks share: the texts, the host's stream with and without the
// fused stage, the stage's kernels alone, glibc, ICU and memcpy, the ratio table printed after
// the run, and the command line. A Form names what differs between input forms:
//   input        the stream's input form
//   Stage        the fused stage's class (build, convert_with)
//   glibc_name   glibc's name for the input's code set
//   icu_name     ICU's name for it
//   module_name  the module that converts the wide form to UTF-32BE
//   corpus       whether --corpus=DIR (NAME.1m.sjis files) is taken
//   usage        the usage line's arguments, after the program's name
//   frame(...)   the scalar framer, used to keep whole characters only
// Each benchmark program includes this header once and calls run<Form>() from main.
#pragma once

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

#include "kernels/kernels.h"
#include "stream.h"

namespace fusedbench {
namespace {

using icvhost::Kernel;

struct Text {
    std::string name;
    std::vector<unsigned char> bytes;  // whole characters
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

// The host's stream, the form's input to UTF-8, with or without the fused stage; the text fed
// whole.
template <class Form>
void bench_stream(benchmark::State &state, const Text *t, bool fused) {
    if (fused)
        unsetenv("ICV_HOST_FUSED");
    else
        setenv("ICV_HOST_FUSED", "0", 1);
    NullSink sink;
    NullListener listener;
    icvhost::StreamSettings settings;
    settings.from = Form::input;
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
        if (!s->feed(reinterpret_cast<const char *>(t->bytes.data()), t->bytes.size()) ||
            !s->end() || !s->flush()) {
            state.SkipWithError("the stream failed");
            break;
        }
    }
    benchmark::DoNotOptimize(sink.bytes);
    count(state, t->bytes.size());
}

// The stage's kernel alone, over the text; characters it stops before are skipped here (real
// text has next to none), so this is the kernel's own speed.
template <class Form>
void bench_kernel(benchmark::State &state, const Text *t, const typename Form::Stage *stage,
                  Kernel k) {
    for (auto _ : state) {
        size_t at = 0;
        while (at < t->bytes.size()) {
            const icvhost::FusedResult r = stage->convert_with(
                k, t->bytes.data() + at, t->bytes.size() - at, output.data(), output.size());
            at += r.read + (r.read + at < t->bytes.size() ? 1 : 0);
            benchmark::DoNotOptimize(r);
        }
        benchmark::ClobberMemory();
    }
    count(state, t->bytes.size());
}

template <class Form>
void bench_glibc(benchmark::State &state, const Text *t) {
    iconv_t cd = iconv_open("UTF-8", Form::glibc_name);
    for (auto _ : state) {
        char *in = reinterpret_cast<char *>(const_cast<unsigned char *>(t->bytes.data()));
        size_t inleft = t->bytes.size();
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
    count(state, t->bytes.size());
}

template <class Form>
void bench_icu(benchmark::State &state, const Text *t) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter *from = ucnv_open(Form::icu_name, &status);
    UConverter *to = ucnv_open("UTF-8", &status);
    std::vector<UChar> pivot(16384);
    for (auto _ : state) {
        const char *in = reinterpret_cast<const char *>(t->bytes.data());
        char *out = reinterpret_cast<char *>(output.data());
        UChar *source = pivot.data(), *target = pivot.data();
        status = U_ZERO_ERROR;
        ucnv_convertEx(to, from, &out, out + output.size(), &in, in + t->bytes.size(),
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
    count(state, t->bytes.size());
}

void bench_memcpy(benchmark::State &state, const Text *t) {
    for (auto _ : state) {
        memcpy(output.data(), t->bytes.data(), t->bytes.size());
        benchmark::ClobberMemory();
    }
    count(state, t->bytes.size());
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

template <class Form>
bool load_text(const std::string &path, const std::string &name) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    Text t;
    t.name = name;
    t.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Whole characters only: a piece cut from a longer text may end inside one.
    std::vector<uint32_t> units(t.bytes.size());
    size_t whole = 0;
    while (whole < t.bytes.size()) {
        const icvhost::FrameResult r = Form::frame(
            t.bytes.data() + whole, t.bytes.size() - whole, units.data(), units.size());
        whole += r.read;
        if (whole + 1 >= t.bytes.size() || r.read == 0)
            break;
        ++whole;  // a byte that begins no character: kept, the policies handle it
    }
    t.bytes.resize(whole);
    texts.push_back(std::move(t));
    return true;
}

template <class Form>
int run(int argc, char **argv) {
    std::string dir;
    std::vector<std::string> extra;
    module_dir = ICV_BENCH_MODULE_DIR;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (Form::corpus && a.rfind("--corpus=", 0) == 0)
            dir = a.substr(9);
        else if (a.rfind("--text=", 0) == 0)
            extra.push_back(a.substr(7));
        else if (a.rfind("--module-dir=", 0) == 0)
            module_dir = a.substr(13);
        else if (a == "--quick")
            quick = true;
        else
            rest.push_back(argv[i]);
    }
    if (!dir.empty()) {
        for (const char *name : {"dict", "html", "csv", "manpages", "ascii"})
            load_text<Form>(dir + "/" + name + ".1m.sjis", name);
    }
    for (const std::string &p : extra) {
        const size_t slash = p.rfind('/');
        std::string name = p.substr(slash == std::string::npos ? 0 : slash + 1);
        name = name.substr(0, name.find('.'));
        if (!load_text<Form>(p, name))
            fprintf(stderr, "cannot read %s\n", p.c_str());
    }
    if (texts.empty()) {
        fprintf(stderr, "usage: %s %s\n", argv[0], Form::usage);
        return 2;
    }
    std::string error;
    module = icvhost::Module::load(module_dir, Form::module_name, "UTF-32BE", error);
    if (!module) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const auto stage = Form::Stage::build(module, 0, icvhost::UnicodeForm::utf8, false);
    if (!stage) {
        fprintf(stderr, "the fused stage cannot serve this module\n");
        return 2;
    }
    size_t most = 0;
    for (const Text &t : texts)
        most = std::max(most, t.bytes.size());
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
        reg(t.name + "/fused", [p](benchmark::State &s) { bench_stream<Form>(s, p, true); });
        reg(t.name + "/three-pass", [p](benchmark::State &s) { bench_stream<Form>(s, p, false); });
        for (Kernel k : {Kernel::scalar, Kernel::avx2, Kernel::avx512})
            if (icvhost::kernel_supported(k))
                reg(t.name + "/kernel-" + icvhost::kernel_name(k),
                    [p, k, &stage](benchmark::State &s) { bench_kernel<Form>(s, p, stage.get(), k); });
        reg(t.name + "/glibc", [p](benchmark::State &s) { bench_glibc<Form>(s, p); });
        reg(t.name + "/icu", [p](benchmark::State &s) { bench_icu<Form>(s, p); });
        reg(t.name + "/memcpy", [p](benchmark::State &s) { bench_memcpy(s, p); });
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}

}  // namespace
}  // namespace fusedbench
