// Mapping of every PCK wide character against an expected listing built independently from
// code page 932 data, the figures the tables must show, and the seams of the double-byte
// classes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support.h"

using namespace icvtest;

namespace tables {
#include "tables/ibmext.inc"
#include "tables/jisx0208.inc"
#include "tables/jisx0212.inc"
#include "tables/sjtojis.inc"
}  // namespace tables

namespace {

// "0xFFFF" for a character, "EILSEQ" for a refused unit: one unit on its own through the
// conversion loop.
std::string outcome(icv_state *cd, uint32_t unit) {
    const Bytes in = units({unit});
    Conversion run;
    call(cd, in.data(), in.size(), 64, run);
    if (run.result == failed)
        return run.error == EILSEQ ? "EILSEQ" : "errno " + std::to_string(run.error);
    if (run.out.size() != 4)
        return "bytes " + hex(run.out);
    char buf[16];
    snprintf(buf, sizeof buf, "0x%04X",
             run.out[0] << 24 | run.out[1] << 16 | run.out[2] << 8 | run.out[3]);
    return buf;
}

std::string unit_name(uint32_t unit) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%04X", unit);
    return buf;
}

TEST(WholeMapping, EveryUnitMatchesTheListing) {
    std::ifstream f(ICV_TEST_DATA_DIR "/pck_to_utf32.txt");
    ASSERT_TRUE(f) << "missing " ICV_TEST_DATA_DIR "/pck_to_utf32.txt";
    Handle h;
    std::string line;
    size_t lines = 0, differing = 0;
    while (std::getline(f, line)) {
        ++lines;
        const uint32_t unit = static_cast<uint32_t>(std::stoul(line.substr(0, line.find('\t')),
                                                               nullptr, 16));
        const std::string got = unit_name(unit) + "\t" + outcome(h.cd, unit);
        if (got != line && ++differing <= 10)
            ADD_FAILURE() << "expected " << line << "\n     got " << got;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(lines, 0x3C7Au + 11);
}

// The same listing through each kernel, the units in their order in long runs, as a text
// would bring them: each call converts from the next unit to the end, and a refused unit is
// noted and stepped over. Every unit the listing holds lands in every lane of the vector
// blocks around it.
class WholeMappingByKernel : public KernelTest {};

TEST_P(WholeMappingByKernel, EveryUnitMatchesTheListingInLongRuns) {
    std::ifstream f(ICV_TEST_DATA_DIR "/pck_to_utf32.txt");
    ASSERT_TRUE(f) << "missing " ICV_TEST_DATA_DIR "/pck_to_utf32.txt";
    std::vector<std::string> lines;
    Bytes in;
    for (std::string line; std::getline(f, line);) {
        lines.push_back(line);
        append_unit(in, static_cast<uint32_t>(std::stoul(line.substr(0, line.find('\t')),
                                                          nullptr, 16)));
    }
    icv_state *cd = subject.open_attr(0, nullptr);
    std::vector<std::string> got;
    for (size_t at = 0; at < in.size();) {
        Conversion run;
        call(subject, cd, in.data() + at, in.size() - at, in.size() - at, run);
        ASSERT_TRUE(run.guards_intact);
        ASSERT_EQ(run.out.size(), run.consumed);  // four bytes for each unit
        for (size_t i = 0; i + 4 <= run.out.size(); i += 4) {
            char buf[16];
            snprintf(buf, sizeof buf, "0x%04X",
                     run.out[i] << 24 | run.out[i + 1] << 16 | run.out[i + 2] << 8 |
                         run.out[i + 3]);
            got.push_back(buf);
        }
        at += run.consumed;
        if (run.result == failed) {
            ASSERT_EQ(run.error, EILSEQ);
            got.push_back("EILSEQ");
            at += 4;
        }
    }
    subject.close(cd);
    ASSERT_EQ(got.size(), lines.size());
    size_t differing = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string want = lines[i].substr(lines[i].find('\t') + 1);
        if (got[i] != want && ++differing <= 10)
            ADD_FAILURE() << "expected " << lines[i] << "\n     got " << got[i];
    }
    EXPECT_EQ(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, WholeMappingByKernel, testing::ValuesIn(kernels()),
                         kernel_name);

// What each class of the reader's double-byte codes comes to, counted over all of them.
TEST(WholeMapping, FiguresOfTheClasses) {
    Handle h;
    std::map<std::string, int> by_class;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (lead >= 0xA0 && lead <= 0xDF)
            continue;
        const char *cls = lead <= 0xEA || (lead >= 0xF0 && lead <= 0xF4) ? "kanji"
                          : lead >= 0xF5 && lead <= 0xF9                 ? "supkanji"
                          : lead == 0xEB || lead == 0xEC                 ? "gap"
                                                                         : "ibm";
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F)
                continue;
            const std::string got = outcome(h.cd, unit_of(static_cast<uint32_t>(lead << 8 | trail)));
            const char *what = got == "EILSEQ" ? " illegal" : got == "0xFFFD" ? " none" : "";
            ++by_class[std::string(cls) + what];
        }
    }
    EXPECT_EQ(by_class["kanji"], 6879 + 83 + 940);  // JIS X 0208, NEC row 13, user area
    EXPECT_EQ(by_class["kanji none"], 47 * 188 - 6879 - 83 - 940);
    EXPECT_EQ(by_class["supkanji"], 940);
    EXPECT_EQ(by_class["gap none"], 376);
    EXPECT_EQ(by_class["ibm"], 762);
    EXPECT_EQ(by_class["ibm illegal"], 366);
    EXPECT_EQ(by_class["ibm none"], 0);
    EXPECT_EQ(by_class.size(), 7u);
}

int holding(const uint16_t *table, size_t n, uint16_t none) {
    int count = 0;
    for (size_t i = 0; i < n; ++i)
        count += table[i] != none;
    return count;
}

TEST(Tables, SizesAndFigures) {
    EXPECT_EQ(sizeof tables::_zeb_tbl_jisx0208_to_ucs2, 17672u);
    EXPECT_EQ(sizeof tables::_zeb_tbl_jisx0212_to_ucs2, 17672u);
    EXPECT_EQ(sizeof tables::sjtoibmext, 1152u);
    EXPECT_EQ(sizeof tables::sjtojis1 + sizeof tables::sjtojis2, 384u);
    EXPECT_EQ(holding(tables::_zeb_tbl_jisx0208_to_ucs2, 8836, 0xFFFD), 6879 + 83 + 940);
    EXPECT_EQ(holding(tables::_zeb_tbl_jisx0212_to_ucs2, 8836, 0xFFFD), 6067 + 106 + 940);
    EXPECT_EQ(holding(tables::sjtoibmext, 576, 0xFFFF), 386);
    for (uint16_t v : tables::_zeb_tbl_jisx0208_to_ucs2)
        EXPECT_NE(v, 0);
    for (uint16_t v : tables::_zeb_tbl_jisx0212_to_ucs2)
        EXPECT_NE(v, 0);
    // The numero sign stands twice in the JIS X 0212 table: 2-81 and the IBM cell 84-12.
    EXPECT_EQ(tables::_zeb_tbl_jisx0212_to_ucs2[1 * 94 + 80], 0x2116);
    EXPECT_EQ(tables::_zeb_tbl_jisx0212_to_ucs2[83 * 94 + 11], 0x2116);
}

// Codes at the seams of rows, levels, user areas and NEC-selected ranges. -1: illegal.
TEST(Seams, WorkedCodes) {
    const std::pair<int, int> rows[] = {
        {0x8140, 0x3000}, {0x817E, 0x00D7}, {0x8180, 0x00F7}, {0x819E, 0x25C7},
        {0x819F, 0x25C6}, {0x815F, 0xFF3C}, {0x8160, 0x301C}, {0x8161, 0x2016},
        {0x817C, 0x2212}, {0x8191, 0x00A2}, {0x8192, 0x00A3}, {0x81CA, 0x00AC},
        {0x8150, 0xFFE3}, {0x815C, 0x2015}, {0x818F, 0xFFE5}, {0x889F, 0x4E9C},
        {0x8740, 0x2460}, {0x875D, 0x2169}, {0x875E, 0xFFFD}, {0x875F, 0x3349},
        {0x877E, 0x337B}, {0x8780, 0x301D}, {0x879C, 0x222A}, {0x879D, 0xFFFD},
        {0x9872, 0x8155}, {0x9873, 0xFFFD}, {0x989F, 0x5F0C}, {0x9FFC, 0x6ECC},
        {0xE040, 0x6F3E}, {0xEAA4, 0x7199}, {0xEAA5, 0xFFFD}, {0xEAFC, 0xFFFD},
        {0xF040, 0xE000}, {0xF07E, 0xE03E}, {0xF080, 0xE03F}, {0xF09E, 0xE05D},
        {0xF09F, 0xE05E}, {0xF4FC, 0xE3AB}, {0xF540, 0xE3AC}, {0xF9FC, 0xE757},
        {0x8540, 0xFFFD}, {0xEB40, 0xFFFD}, {0xECFC, 0xFFFD},
        // NEC-selected codes and their IBM twins, at every range boundary.
        {0xED40, 0x7E8A}, {0xFA5C, 0x7E8A}, {0xED62, 0x514A}, {0xED63, 0x5164},
        {0xED7E, 0xFA0F}, {0xED80, 0xFA10}, {0xEDFC, 0x72B1}, {0xFB5B, 0x72B1}, {0xEE40, 0x72BE}, {0xFB5C, 0x72BE},
        {0xEEEC, 0x9ED1}, {0xFC4B, 0x9ED1},
        {0xEEED, -1},     {0xEEEE, -1},     {0xEF40, -1},     {0xEFFC, -1},
        {0xEEEF, 0x2170}, {0xFA40, 0x2170}, {0xEEF8, 0x2179}, {0xFA49, 0x2179},
        {0xEEF9, 0x00AC}, {0xFA54, 0x00AC}, {0xEEFA, 0x00A6}, {0xFA55, 0x00A6},
        {0xEEFB, 0xFF07}, {0xEEFC, 0xFF02}, {0xFA5B, 0x2235}, {0xFA59, 0x2116},
        {0xFC4C, -1},     {0xFCFC, -1},
    };
    Handle h;
    for (const auto &[code, value] : rows) {
        const uint32_t unit = static_cast<uint32_t>(__get_pckwchar(2, code >> 8, code & 0xFF));
        char want[16];
        snprintf(want, sizeof want, "0x%04X", value);
        EXPECT_EQ(outcome(h.cd, unit), value < 0 ? "EILSEQ" : want) << std::hex << code;
    }
}

// Every NEC-selected code with a twin converts exactly as its IBM extension code.
TEST(Seams, NecSelectedCodesEqualTheirIbmTwins) {
    Handle h;
    auto of = [&](int code) {
        return outcome(h.cd, static_cast<uint32_t>(__get_pckwchar(2, code >> 8, code & 0xFF)));
    };
    std::vector<int> nec, ibm;
    for (int code = 0xED40; code <= 0xEEEC; ++code)
        if ((code & 0xFF) >= 0x40 && (code & 0xFF) <= 0xFC && (code & 0xFF) != 0x7F)
            nec.push_back(code);
    for (int code = 0xFA5C; code <= 0xFC4B; ++code)
        if ((code & 0xFF) >= 0x40 && (code & 0xFF) <= 0xFC && (code & 0xFF) != 0x7F)
            ibm.push_back(code);
    ASSERT_EQ(nec.size(), 360u);
    ASSERT_EQ(ibm.size(), 360u);
    for (size_t i = 0; i < nec.size(); ++i)
        EXPECT_EQ(of(nec[i]), of(ibm[i])) << std::hex << nec[i];
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(of(0xEEEF + i), of(0xFA40 + i));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(of(0xEEF9 + i), of(0xFA54 + i));
}

}  // namespace
