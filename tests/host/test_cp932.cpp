// Code page 932 input against glibc's CP932 converter, code by code: every single byte and
// all 11,280 double-byte codes of the lead and trail byte ranges, each converted alone to
// UTF-32BE under the failing policy, an empty cell (U+FFFD here) counted as refused. Both must agree on the character, or on refusing it.
// The plain Shift_JIS names keep the module's own mapping in the ten cells.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "cp932_cells.h"
#include "stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Collect final : public icvhost::Sink, public icvhost::Listener {
  public:
    bool write(const char *data, size_t size) override {
        out.insert(out.end(), data, data + size);
        return true;
    }
    void fault(const icvhost::Fault &) override { ++faults; }
    Bytes out;
    int faults = 0;
};

std::shared_ptr<icvhost::Module> module() {
    static std::shared_ptr<icvhost::Module> m = [] {
        std::string error;
        auto loaded = icvhost::Module::load(ICV_MODULE_DIR, "wchar_t-PCK", "UTF-32BE", error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }();
    return m;
}

// The UTF-32BE of `code` alone, or "refused".
std::string ours(icvhost::InputForm from, const Bytes &code) {
    icvhost::StreamSettings settings;
    settings.from = from;
    settings.to = icvhost::OutputForm::utf32be;
    settings.tell_non_identical = true;  // an empty cell is a fault, as glibc refuses it
    Collect c;
    std::string error;
    auto s = icvhost::Stream::open(module(), settings, c, c, error);
    if (!s)
        return "open failed: " + error;
    s->begin();
    const bool ok = s->feed(reinterpret_cast<const char *>(code.data()), code.size()) &&
                    s->end() && s->flush();
    if (!ok || c.faults != 0)
        return "refused";
    return std::string(c.out.begin(), c.out.end());
}

std::string glibc(iconv_t cd, const Bytes &code) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    Bytes in = code;
    char out[16];
    char *ip = reinterpret_cast<char *>(in.data()), *op = out;
    size_t il = in.size(), ol = sizeof out;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0)
        return "refused";
    return std::string(out, op);
}

std::string hex(const Bytes &b) {
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02X", c);
        s += buf;
    }
    return s;
}

TEST(Cp932, EveryCodeAsGlibcConvertsIt) {
    iconv_t cd = iconv_open("UTF-32BE", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "glibc has no CP932 converter here";
    std::vector<Bytes> codes;
    for (unsigned b = 0; b < 0x100; ++b)
        codes.push_back({static_cast<unsigned char>(b)});
    size_t doubles = 0;
    for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
        if (lead > 0x9F && lead < 0xE0)
            continue;
        for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F)
                continue;
            codes.push_back({static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)});
            ++doubles;
        }
    }
    ASSERT_EQ(doubles, 11280u);
    size_t differing = 0;
    for (const Bytes &code : codes) {
        const std::string want = glibc(cd, code), got = ours(icvhost::InputForm::cp932, code);
        if (got != want && ++differing <= 20)
            ADD_FAILURE() << "code " << hex(code) << ": "
                          << hex(Bytes(got.begin(), got.end())) << " here, "
                          << hex(Bytes(want.begin(), want.end())) << " from glibc";
    }
    EXPECT_EQ(differing, 0u);
    iconv_close(cd);
}

// The Shift_JIS names keep the module's characters in the cells, and the code page 932 cells
// are converted wherever they fall in longer input.
TEST(Cp932, CellsOnlyUnderTheWindowsNames) {
    for (const icvhost::Cp932Cell &cell : icvhost::cp932_cells) {
        const Bytes code{static_cast<unsigned char>(cell.code >> 8),
                         static_cast<unsigned char>(cell.code)};
        const auto be = [](uint32_t v) {
            return std::string{'\0', static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                               static_cast<char>(v)};
        };
        EXPECT_EQ(ours(icvhost::InputForm::sjis, code), be(cell.here)) << cell.code;
        Bytes text{'a'};
        text.insert(text.end(), code.begin(), code.end());
        text.insert(text.end(), {0x88, 0x9F, 'b'});  // U+4E9C
        EXPECT_EQ(ours(icvhost::InputForm::cp932, text),
                  be('a') + be(cell.cp932) + be(0x4E9C) + be('b'))
            << cell.code;
    }
}

}  // namespace
