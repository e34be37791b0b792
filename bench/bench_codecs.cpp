// The host's Shift_JIS framing and UTF-32BE re-encoding, each kernel beside the scalar form and
// beside glibc iconv on the same text, in one run: the framing against glibc's CP932 to
// UTF-32BE (the nearest whole job iconv offers: it frames and maps), each encoder against
// glibc's UTF-32BE to the same form, and the whole path (framing, module, encoder) with each
// kernel against glibc's CP932 to the same form. Buffers of --size input bytes (default 64 KiB, so that they
// stay in the caches) are converted again and again; the table after the run gives each
// method's median input bytes per second and characters per second, and its ratios to glibc
// and to the scalar form.
//
// Usage: bench_codecs --corpus=DIR [--size=BYTES] [--quick] [benchmark flags]
// DIR holds the *.sjis files written by bench/make_corpus.py; --quick runs each benchmark
// once, briefly, to show that all of them run.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "icv.h"

namespace {

using icvhost::Kernel;
using icvhost::UnicodeForm;

// One text held in each shape the benchmarks read. load_corpora fills it once; afterwards the
// benchmarks only read it through const pointers, so every method works on the same characters.
struct Corpus {
    std::string name;
    std::vector<unsigned char> sjis;   // whole characters, about --size bytes
    std::vector<uint32_t> wide;        // its PCK units
    std::vector<unsigned char> utf32;  // the module's UTF-32BE of it
    // Indexed in step with forms[]: a form added there needs a larger array here, since
    // load_corpora fills one entry for each form.
    std::vector<unsigned char> in_form[5];  // the same text in each Unicode form (forms[])
};

struct FormName {
    UnicodeForm form;
    const char *name;
};
// The names serve twice, as part of the benchmark names and as the charset names given to
// iconv_open. Each states its byte order, so glibc writes no byte order mark that the encoders'
// output would lack.
constexpr FormName forms[] = {{UnicodeForm::utf8, "UTF-8"},
                              {UnicodeForm::utf16le, "UTF-16LE"},
                              {UnicodeForm::utf16be, "UTF-16BE"},
                              {UnicodeForm::utf32le, "UTF-32LE"},
                              {UnicodeForm::utf32be, "UTF-32BE"}};

// Must not grow once main has begun registering: the registered lambdas hold pointers to its
// elements.
std::vector<Corpus> corpora;
size_t piece_size = 65536;
bool quick = false;
// Scratch buffers shared by the benchmarks and sized once in main, so no allocation falls inside a
// timed loop.
std::vector<unsigned char> output;
std::vector<uint32_t> units;
std::vector<unsigned char> utf32;

// Call after the timed loop, when state.iterations() is final. The totals become the
// bytes_per_second and items_per_second counters that RatioReporter looks up by name.
void count(benchmark::State &state, size_t bytes, size_t chars) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chars));
}

void bench_frame(benchmark::State &state, const Corpus *c, Kernel k) {
    for (auto _ : state) {
        const icvhost::FrameResult r =
            icvhost::frame_sjis_with(k, c->sjis.data(), c->sjis.size(), units.data(), units.size());
        // A kernel that stops early would be credited with bytes it never framed, so the run is
        // marked as an error instead of reporting a rate.
        if (r.read != c->sjis.size()) {
            state.SkipWithError("framing stopped early");
            break;
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    count(state, c->sjis.size(), c->wide.size());
}

void bench_encode(benchmark::State &state, const Corpus *c, Kernel k, UnicodeForm form) {
    for (auto _ : state) {
        const icvhost::EncodeResult r = icvhost::encode_utf32be_with(
            k, form, c->utf32.data(), c->utf32.size(), output.data(), output.size());
        if (r.read != c->utf32.size()) {
            state.SkipWithError("encoding stopped early");
            break;
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    // Bytes here are UTF-32BE input, four for each character, so compare these MB/s with other
    // encoders and not with the framing; characters per second compare across both.
    count(state, c->utf32.size(), c->wide.size());
}

// Decoding a Unicode form into UTF-32BE, the first stage of the way back.
void bench_decode(benchmark::State &state, const Corpus *c, Kernel k, size_t f) {
    // f picks both the input text and the form passed to the decoder, so the two cannot disagree.
    const std::vector<unsigned char> &in = c->in_form[f];
    for (auto _ : state) {
        const icvhost::DecodeResult r = icvhost::decode_to_utf32be_with(
            k, forms[f].form, in.data(), in.size(), output.data(), output.size());
        if (r.read != in.size()) {
            state.SkipWithError("decoding stopped early");
            break;
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    count(state, in.size(), c->wide.size());
}

// Framing, the module and the encoder, as the host runs them on Shift_JIS input, with the
// kernels of one instruction set.
void bench_path(benchmark::State &state, const Corpus *c, Kernel k, UnicodeForm form) {
    // Opened once outside the loop, so its cost is not timed. k goes to the framing and the
    // encoder; the module call between them takes no kernel argument.
    icv_state *cd = _icv_open();
    for (auto _ : state) {
        const icvhost::FrameResult f =
            icvhost::frame_sjis_with(k, c->sjis.data(), c->sjis.size(), units.data(), units.size());
        char *in = reinterpret_cast<char *>(units.data());
        // Each framed unit is a uint32_t, and the module counts its input in bytes.
        size_t inleft = f.written * 4;
        char *out = reinterpret_cast<char *>(utf32.data());
        size_t outleft = utf32.size();
        // The order matters: the module runs only when the framing has consumed the whole text.
        // The call moves the pointers and lowers the counts, which is why all four are set afresh
        // in each iteration.
        if (f.read != c->sjis.size() ||
            _icv_iconv(cd, &in, &inleft, &out, &outleft) == static_cast<size_t>(-1)) {
            state.SkipWithError("conversion failed");
            break;
        }
        // outleft has dropped by the bytes written. With the default size the buffer has 262208
        // bytes; if 64 are left, n is 262144, or 65536 characters.
        const size_t n = utf32.size() - outleft;
        // The module's own output is already UTF-32BE, so for that form the path ends here without
        // an encoder.
        if (form != UnicodeForm::utf32be)
            benchmark::DoNotOptimize(
                icvhost::encode_utf32be_with(k, form, utf32.data(), n, output.data(), output.size()));
        benchmark::ClobberMemory();
    }
    _icv_close(cd);
    count(state, c->sjis.size(), c->wide.size());
}

void bench_glibc(benchmark::State &state, const std::vector<unsigned char> *in_bytes, size_t chars,
                 const char *from, const char *to) {
    iconv_t cd = iconv_open(to, from);
    for (auto _ : state) {
        // The cast only satisfies iconv's signature, which takes a non-const pointer; the input
        // text is not written.
        char *in = reinterpret_cast<char *>(const_cast<unsigned char *>(in_bytes->data()));
        size_t inleft = in_bytes->size();
        char *out = reinterpret_cast<char *>(output.data());
        size_t outleft = output.size();
        // Puts the descriptor back into its initial state, so each iteration starts alike although
        // the descriptor is reused.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv also returns -1 when the output is full or the input ends inside a character, so
        // passing this test means that the whole text was converted.
        if (iconv(cd, &in, &inleft, &out, &outleft) == static_cast<size_t>(-1)) {
            state.SkipWithError("glibc iconv cannot convert this text");
            break;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    count(state, in_bytes->size(), chars);
}

// Collects the medians and prints, after the run, the ratio table. Names are
// work/corpus/method; the method "glibc" is the peer, "scalar" the scalar form.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) {
                failed_ = true;
                continue;
            }
            // A quick run has a single repetition and keeps its plain result. Otherwise only the
            // median is kept, and the mean and deviation rows are passed over.
            if (quick ? !r.aggregate_name.empty() : r.aggregate_name != "median")
                continue;
            const std::string name = r.run_name.function_name;
            // Splits at the last slash: "encode-UTF-8/prose/avx2" gives the work
            // "encode-UTF-8/prose" and the method "avx2".
            const size_t b = name.rfind('/');
            rates_[name.substr(0, b)][name.substr(b + 1)] = {r.counters.at("bytes_per_second"),
                                                             r.counters.at("items_per_second")};
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n%-24s %-8s %10s %10s %9s %9s\n", "work/corpus", "method", "MB/s", "Mchar/s",
               "vs glibc", "vs scalar");
        for (const auto &[work, methods] : rates_) {
            // A base stays 0 when its benchmark did not run, for instance because a filter left it
            // out; ratio then leaves the column blank.
            const double glibc = methods.count("glibc") ? methods.at("glibc").first : 0;
            const double scalar = methods.count("scalar") ? methods.at("scalar").first : 0;
            for (const auto &[method, rate] : methods) {
                printf("%-24s %-8s %10.0f %10.0f", work.c_str(), method.c_str(), rate.first / 1e6,
                       rate.second / 1e6);
                printf(" %9s %9s\n", ratio(rate.first, glibc).c_str(), ratio(rate.first, scalar).c_str());
            }
        }
    }

    bool failed() const { return failed_; }

  private:
    bool failed_ = false;
    // A rate of 300 over a base of 120 gives "2.50"; a base of 0 gives an empty string and avoids
    // the division.
    static std::string ratio(double rate, double base) {
        char buf[32] = "";
        if (base > 0)
            snprintf(buf, sizeof buf, "%.2f", rate / base);
        return buf;
    }
    // Work and corpus, then method, to bytes per second and characters per second.
    std::map<std::string, std::map<std::string, std::pair<double, double>>> rates_;
};

// Needs piece_size to be final, and gives up at the first file that is missing or does not
// convert.
bool load_corpora(const std::string &dir) {
    for (const char *name : {"ascii", "prose", "kanji", "kana", "vendor"}) {
        std::ifstream f(dir + "/" + name + ".sjis", std::ios::binary);
        if (!f) {
            fprintf(stderr, "missing %s/%s.sjis: run bench/make_corpus.py %s\n", dir.c_str(), name,
                    dir.c_str());
            return false;
        }
        Corpus c;
        c.name = name;
        std::vector<unsigned char> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The characters of the first --size bytes.
        c.wide.resize(std::min(all.size(), piece_size));
        const icvhost::FrameResult r = icvhost::frame_sjis_scalar(
            all.data(), std::min(all.size(), piece_size), c.wide.data(), c.wide.size());
        // r.read sets the length, not the limit: if a double-byte character starts at the last
        // byte allowed, that byte is left out and the text ends on a whole character.
        c.sjis.assign(all.begin(), all.begin() + static_cast<long>(r.read));
        c.wide.resize(r.written);
        // Room for one four-byte code for each unit; a text that needed more would fail the check
        // after the conversion.
        c.utf32.resize(c.wide.size() * 4);
        icv_state *cd = _icv_open();
        char *in = reinterpret_cast<char *>(c.wide.data());
        size_t inleft = c.wide.size() * 4;
        char *out = reinterpret_cast<char *>(c.utf32.data());
        size_t outleft = c.utf32.size();
        const size_t done = _icv_iconv(cd, &in, &inleft, &out, &outleft);
        _icv_close(cd);
        if (done == static_cast<size_t>(-1) || inleft != 0) {
            fprintf(stderr, "%s/%s.sjis: the module cannot convert it\n", dir.c_str(), name);
            return false;
        }
        // The scalar encoder prepares the decoders' input, so all kernels and glibc decode
        // identical bytes. Four bytes a character is the most any of these forms takes, so the
        // UTF-32 size is enough before the trim to e.written.
        for (size_t n = 0; n < std::size(forms); ++n) {
            c.in_form[n].resize(c.utf32.size() + 16);
            const icvhost::EncodeResult e = icvhost::encode_utf32be_scalar(
                forms[n].form, c.utf32.data(), c.utf32.size(), c.in_form[n].data(),
                c.in_form[n].size());
            c.in_form[n].resize(e.written);
        }
        corpora.push_back(std::move(c));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir;
    // Collects what is left for the benchmark library, which expects the program name first, as in
    // argv.
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // rfind with position 0 can match only at the start, which makes it a prefix test; 9 is
        // the length of "--corpus=".
        if (a.rfind("--corpus=", 0) == 0)
            dir = a.substr(9);
        else if (a.rfind("--size=", 0) == 0)
            piece_size = std::stoul(a.substr(7));
        else if (a == "--quick")
            quick = true;
        else
            rest.push_back(argv[i]);
    }
    if (dir.empty() || !load_corpora(dir)) {
        fprintf(stderr, "usage: %s --corpus=DIR [--size=BYTES] [--quick] [benchmark flags]\n", argv[0]);
        return 2;
    }
    // Sized after the options are read. By default 65536 input bytes give at most 65536 units and,
    // at four bytes each, 262144 bytes in any form; the buffers hold 65600 units, 262208 bytes of
    // UTF-32 and 524352 bytes of output.
    output.assign(piece_size * 8 + 64, 0);
    units.assign(piece_size + 64, 0);
    utf32.assign(piece_size * 4 + 64, 0);

    std::vector<Kernel> kernels;
    // Kernels the processor cannot run are never registered, since calling one would stop the
    // program on an illegal instruction.
    for (Kernel k : {Kernel::scalar, Kernel::avx2, Kernel::avx512})
        if (icvhost::kernel_supported(k))
            kernels.push_back(k);
    // Registers without running. Wall-clock time is the base of the rates, and five repetitions
    // give the reporter its median.
    auto reg = [](const std::string &name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Repetitions(quick ? 1 : 5)
            ->ReportAggregatesOnly(!quick)
            ->MinTime(quick ? 0.001 : 0.05)
            ->UseRealTime();
    };
    for (const Corpus &c : corpora) {
        // The lambdas run only after these loops have ended, so they capture the pointer, kernel
        // and form by value. With three kernels each corpus gets 64 benchmarks: 4 for framing and
        // 20 each for decoding, encoding and the whole path.
        const Corpus *p = &c;
        for (Kernel k : kernels)
            reg("frame/" + c.name + "/" + icvhost::kernel_name(k),
                [p, k](benchmark::State &s) { bench_frame(s, p, k); });
        reg("frame/" + c.name + "/glibc", [p](benchmark::State &s) {
            bench_glibc(s, &p->sjis, p->wide.size(), "CP932", "UTF-32BE");
        });
        for (size_t f = 0; f < std::size(forms); ++f) {
            const std::string work = std::string("decode-") + forms[f].name + "/" + c.name + "/";
            for (Kernel k : kernels)
                reg(work + icvhost::kernel_name(k),
                    [p, k, f](benchmark::State &s) { bench_decode(s, p, k, f); });
            reg(work + "glibc", [p, f](benchmark::State &s) {
                bench_glibc(s, &p->in_form[f], p->wide.size(), forms[f].name, "UTF-32BE");
            });
        }
        for (const FormName &f : forms) {
            const std::string work = std::string("encode-") + f.name + "/" + c.name + "/";
            for (Kernel k : kernels)
                reg(work + icvhost::kernel_name(k),
                    [p, k, f](benchmark::State &s) { bench_encode(s, p, k, f.form); });
            reg(work + "glibc", [p, f](benchmark::State &s) {
                bench_glibc(s, &p->utf32, p->wide.size(), "UTF-32BE", f.name);
            });
            const std::string path = std::string("sjis-to-") + f.name + "/" + c.name + "/";
            for (Kernel k : kernels)
                reg(path + icvhost::kernel_name(k),
                    [p, k, f](benchmark::State &s) { bench_path(s, p, k, f.form); });
            reg(path + "glibc", [p, f](benchmark::State &s) {
                bench_glibc(s, &p->sjis, p->wide.size(), "CP932", f.name);
            });
        }
    }
    // Initialize takes the flags it knows out of the list and lowers the count through this
    // pointer, so it needs a variable of its own.
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // An error in any benchmark gives exit status 1, so a --quick run can serve as a check in a
    // script; bad usage or a corpus that fails to load gives 2.
    return reporter.failed() ? 1 : 0;
}
