// The converters from Unicode to PCK, each loaded by path: every Unicode value against the
// expected listing, every PCK unit forward (the PCK wide-character converter linked in) and
// back, behaviour cases whole, unit by unit and at every output room from 0 up, and each
// kernel against the build that converts one character at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support.h"

using namespace icvtest;

namespace {

// One converter from Unicode to PCK: its name, input unit size and output form.
struct ToPck {
    const char *name;
    size_t unit;  // 4: UTF-32BE input; 2: UCS-2
    bool wide;    // PCK wide characters out, else Shift_JIS bytes
};

void PrintTo(const ToPck &m, std::ostream *os) { *os << m.name; }

const ToPck modules[] = {
    {"UTF-32BE_TO_PCK", 4, false},
    {"UCS-2_TO_PCK", 2, false},
    {"UTF-32BE_TO_wchar_t-PCK", 4, true},
    {"UCS-2_TO_wchar_t-PCK", 2, true},
};

std::string module_path(const ToPck &m, const char *variant = nullptr) {
    if (variant == nullptr)
        return std::string(ICV_TO_PCK_MODULE_DIR) + "/" + m.name + ".so";
    return std::string(ICV_TO_PCK_MODULE_DIR) + "/variants/" + m.name + "-" + variant + ".so";
}

// The input form of a sequence of Unicode values: UTF-32BE, or UCS-2 in the given order
// (values are cut to 16 bits).
Bytes encode(const ToPck &m, const std::vector<uint32_t> &values, bool little = false) {
    Bytes b;
    b.reserve(values.size() * m.unit);
    for (uint32_t v : values) {
        if (m.unit == 4) {
            for (int i = 3; i >= 0; --i)
                b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        } else if (little) {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        } else {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        }
    }
    return b;
}

std::vector<uint32_t> text_values(const char *text) {
    std::vector<uint32_t> v;
    for (const char *p = text; *p; ++p)
        v.push_back(static_cast<uint8_t>(*p));
    return v;
}

void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

// The output form of a PCK code.
void append_code(const ToPck &m, Bytes &out, uint32_t code) {
    if (m.wide) {
        append_unit(out, code < 0x100 ? code : unit_of(code));
    } else if (code < 0x100) {
        out.push_back(static_cast<uint8_t>(code));
    } else {
        out.push_back(static_cast<uint8_t>(code >> 8));
        out.push_back(static_cast<uint8_t>(code));
    }
}

Bytes codes(const ToPck &m, std::initializer_list<uint32_t> list) {
    Bytes b;
    for (uint32_t c : list)
        append_code(m, b, c);
    return b;
}

// A text of ASCII characters in the output form (replacement text, "?").
Bytes out_text(const ToPck &m, const char *text) {
    Bytes b;
    for (const char *p = text; *p; ++p)
        append_code(m, b, static_cast<uint8_t>(*p));
    return b;
}

// The hexadecimal texts of the bytes of one input unit, in the output form.
Bytes unit_texts(const ToPck &m, const char *lead, uint32_t value) {
    const Bytes in = encode(m, {value});
    Bytes b;
    for (uint8_t byte : in) {
        char t[8];
        snprintf(t, sizeof t, "%s%02X", lead, byte);
        append(b, out_text(m, t));
    }
    return b;
}

// The Unicode values that have a PCK code, from tests/data.
const std::map<uint32_t, uint32_t> &listing() {
    static const std::map<uint32_t, uint32_t> table = [] {
        std::map<uint32_t, uint32_t> t;
        std::ifstream f(std::string(ICV_TEST_DATA_DIR) + "/ucs_to_pck.txt");
        std::string value, code;
        while (f >> value >> code)
            t[static_cast<uint32_t>(std::stoul(value, nullptr, 16))] =
                static_cast<uint32_t>(std::stoul(code, nullptr, 16));
        return t;
    }();
    return table;
}

// A loaded converter: a ModuleBuild for the shared runners of support.h.
struct Loaded {
    explicit Loaded(const std::string &path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr)
            return;
        entry.open_attr =
            reinterpret_cast<icv_state *(*)(int, void *)>(dlsym(handle, "_icv_open_attr"));
        entry.iconv =
            reinterpret_cast<size_t (*)(icv_state *, char **, size_t *, char **, size_t *)>(
                dlsym(handle, "_icv_iconv"));
        entry.close = reinterpret_cast<void (*)(icv_state *)>(dlsym(handle, "_icv_close"));
        iconvstr = reinterpret_cast<size_t (*)(char *, size_t *, char *, size_t *, int)>(
            dlsym(handle, "_icv_iconvstr"));
    }
    ~Loaded() {
        if (handle)
            dlclose(handle);
    }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    void *handle;
    ModuleBuild entry;
    size_t (*iconvstr)(char *, size_t *, char *, size_t *, int) = nullptr;
};

// An open handle of a loaded converter.
struct Open {
    Open(const ModuleBuild &b, int flags, bool little = false)
        : build(b), cd(b.open_attr(flags, nullptr)) {
        if (little)
            cd->little_endian = 1;
    }
    ~Open() { build.close(cd); }
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;
    const ModuleBuild &build;
    icv_state *cd;
};

Conversion whole(const ModuleBuild &b, int flags, const Bytes &in, bool little = false) {
    Open h(b, flags, little);
    Conversion run;
    call(b, h.cd, in.data(), in.size(), in.size() * 25 + 64, run);
    return run;
}

// The input handed over one unit at a time (the tail as it is), stopping at a failure.
Conversion unit_by_unit(const ModuleBuild &b, size_t unit, int flags, const Bytes &in) {
    Open h(b, flags);
    Conversion run;
    for (size_t at = 0; at < in.size();) {
        const size_t len = in.size() - at < unit ? in.size() - at : unit;
        const size_t before = run.consumed;
        call(b, h.cd, in.data() + at, len, 128, run);
        if (run.result == failed || run.consumed == before)
            break;
        at += run.consumed - before;
    }
    return run;
}

Conversion resumed(const ModuleBuild &b, int flags, const Bytes &in, size_t room,
                   Conversion *first) {
    Open h(b, flags);
    Conversion run;
    call(b, h.cd, in.data(), in.size(), room, run);
    *first = run;
    if (run.result == failed && run.error == E2BIG)
        call(b, h.cd, in.data() + run.consumed, in.size() - run.consumed,
             (in.size() - run.consumed) * 25 + 64, run);
    return run;
}

class ToPckTest : public testing::TestWithParam<ToPck> {
  protected:
    void SetUp() override {
        loaded = std::make_unique<Loaded>(module_path(GetParam()));
        ASSERT_NE(loaded->handle, nullptr) << dlerror();
    }
    const ModuleBuild &build() const { return loaded->entry; }
    std::unique_ptr<Loaded> loaded;
};

std::string module_name(const testing::TestParamInfo<ToPck> &info) {
    std::string s = info.param.name;
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}

// Prints the first differing bytes of two outputs, with some context.
std::string first_difference(const Bytes &got, const Bytes &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    if (i == got.size() && i == want.size())
        return "";
    const size_t from = i > 16 ? i - 16 : 0;
    auto slice = [&](const Bytes &b) {
        return hex(Bytes(b.begin() + static_cast<long>(std::min(from, b.size())),
                         b.begin() + static_cast<long>(std::min(i + 16, b.size()))));
    };
    return "at byte " + std::to_string(i) + "\n got: " + slice(got) + "\nwant: " + slice(want);
}

// Every Unicode value of the input form in one call: a value in the listing gives its code,
// any other character is a non-identical conversion (NI text of each byte of its unit), and
// a surrogate or a value above U+10FFFF is illegal (IL text of each byte).
TEST_P(ToPckTest, EveryValueMatchesTheListing) {
    const ToPck &m = GetParam();
    const auto &known = listing();
    std::vector<uint32_t> values;
    const uint32_t last = m.unit == 4 ? 0x10FFFF : 0xFFFF;
    for (uint32_t v = 0; v <= last; ++v)
        values.push_back(v);
    if (m.unit == 4)
        for (uint32_t v :
             {0x110000u, 0x110041u, 0x1FFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x80000041u, 0xFFFFFFFFu})
            values.push_back(v);
    Bytes want;
    uint64_t non_identical = 0;
    for (uint32_t v : values) {
        const auto it = known.find(v);
        if (it != known.end()) {
            append_code(m, want, it->second);
        } else if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            append(want, unit_texts(m, "IL--", v));
        } else {
            append(want, unit_texts(m, "NI--", v));
            ++non_identical;
        }
    }
    const Conversion run =
        whole(build(), ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX, encode(m, values));
    EXPECT_EQ(run.result, non_identical);
    EXPECT_TRUE(run.guards_intact);
    EXPECT_EQ(run.consumed, values.size() * m.unit);
    EXPECT_EQ(first_difference(run.out, want), "");
}

// The PCK wide characters of every unit value up to 0x3C79 and a sample above.
std::vector<uint32_t> every_unit() {
    std::vector<uint32_t> u;
    for (uint32_t v = 0; v < 0x3C7A; ++v)
        u.push_back(v);
    for (uint32_t v : {0x3C7Au, 0x10041u, 0x7FFFFFFFu, 0x80000041u, 0xFFFFFFFFu})
        u.push_back(v);
    return u;
}

// The Shift_JIS code of a unit the PCK reader accepts, or -1.
int64_t code_of(uint32_t unit) {
    if (unit <= 0x7F || (unit >= 0xA1 && unit <= 0xDF))
        return unit;
    uint32_t code;
    if (unit >= 0x100 && unit <= 0x1FBC)
        code = unit + 0x8040;
    else if (unit >= 0x1FBD && unit <= 0x3C79)
        code = unit + 0xC083;
    else
        return -1;
    const uint32_t trail = code & 0xFF;
    return trail < 0x40 || trail == 0x7F || trail > 0xFC ? -1 : code;
}

// Forward to UTF-32BE through the linked converter, one unit at a time, and back as one
// stream: every character gives its own code, or for a value several codes give the code the
// rule chose; under hexadecimal forward policies and either restore bit, an illegal unit and
// a character without a Unicode counterpart come back as the raw bytes of their unit (for
// wide output, the unit itself).
TEST_P(ToPckTest, EveryUnitForwardAndBack) {
    const ToPck &m = GetParam();
    const auto &known = listing();
    const std::vector<uint32_t> all = every_unit();

    struct Forward {
        int flags;
        const char *what;
    };
    const Forward forwards[] = {
        {ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX, "hex"},
        {ICV_ILLEGAL_DISCARD | ICV_NON_IDENTICAL_DISCARD, "discard"},
        {ICV_ILLEGAL_DISCARD | ICV_NON_IDENTICAL_TRANSLITERATE, "transliterate"},
        {ICV_REPLACE_INVALID, "replace"},
    };
    const int restores[] = {0, ICV_ILLEGAL_RESTORE_HEX, ICV_NON_IDENTICAL_RESTORE_HEX,
                            ICV_RESTORE_HEX_ANY};
    const int backs[] = {0, ICV_NON_IDENTICAL_DISCARD, ICV_NON_IDENTICAL_REPLACE_HEX};
    for (const Forward &f : forwards) {
        // The forward converter's output of each unit on its own.
        Bytes utf32;
        std::vector<std::vector<uint32_t>> per_unit;
        {
            Handle h(f.flags);
            for (uint32_t u : all) {
                const Bytes in = units({u});
                Conversion run;
                call(h.cd, in.data(), in.size(), 256, run);
                ASSERT_NE(run.result, failed) << std::hex << u;
                std::vector<uint32_t> values;
                for (size_t i = 0; i + 4 <= run.out.size(); i += 4)
                    values.push_back(uint32_t{run.out[i]} << 24 | uint32_t{run.out[i + 1]} << 16 |
                                     uint32_t{run.out[i + 2]} << 8 | run.out[i + 3]);
                per_unit.push_back(values);
            }
        }
        std::vector<uint32_t> stream;
        for (const auto &v : per_unit)
            stream.insert(stream.end(), v.begin(), v.end());
        const Bytes in = encode(m, stream);
        for (int restore : restores) {
            for (int back : backs) {
                SCOPED_TRACE(std::string("forward ") + f.what + ", restore " +
                             std::to_string(restore) + ", back " + std::to_string(back));
                Bytes want;
                for (size_t k = 0; k < all.size(); ++k) {
                    const uint32_t unit = all[k];
                    const auto &values = per_unit[k];
                    // Four hexadecimal texts, one for each byte of the unit.
                    const bool texts =
                        values.size() == 24 && (values[0] == 'I' || values[0] == 'N');
                    if (code_of(unit) >= 0 && values.size() == 1 && values[0] != 0xFFFD) {
                        const auto it = known.find(values[0]);
                        ASSERT_NE(it, known.end()) << std::hex << unit;
                        if (it->second != code_of(unit)) {
                            // Only a value that several codes give comes back as another code.
                            ASSERT_TRUE(it->second >> 8 != 0xED && it->second >> 8 != 0xEE);
                        }
                        append_code(m, want, it->second);
                    } else if (texts && restore != 0) {
                        for (int i = 0; i < 4; ++i)
                            want.push_back(static_cast<uint8_t>(unit >> (8 * i)));
                    } else {
                        for (uint32_t v : values) {
                            const auto it = known.find(v);
                            if (it != known.end())
                                append_code(m, want, it->second);
                            else if (back == ICV_NON_IDENTICAL_REPLACE_HEX)
                                append(want, unit_texts(m, "NI--", v));
                            else if (back == 0)
                                append(want, out_text(m, "?"));
                        }
                    }
                }
                const Conversion run = whole(build(), restore | back, in);
                EXPECT_NE(run.result, failed);
                EXPECT_TRUE(run.guards_intact);
                ASSERT_EQ(first_difference(run.out, want), "");
            }
        }
    }
}

// Wide output with restoration gives back every unit exactly, illegal ones included.
TEST_P(ToPckTest, WideRoundTripIsTheIdentityButForDuplicates) {
    const ToPck &m = GetParam();
    if (!m.wide)
        GTEST_SKIP() << "byte output";
    const std::vector<uint32_t> all = every_unit();
    Bytes pck;
    for (uint32_t u : all)
        append_unit(pck, u);
    const Conversion forward =
        convert_whole(ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX, pck);
    ASSERT_NE(forward.result, failed);
    std::vector<uint32_t> stream;
    for (size_t i = 0; i + 4 <= forward.out.size(); i += 4)
        stream.push_back(uint32_t{forward.out[i]} << 24 | uint32_t{forward.out[i + 1]} << 16 |
                         uint32_t{forward.out[i + 2]} << 8 | forward.out[i + 3]);
    const Conversion back = whole(build(), ICV_ILLEGAL_RESTORE_HEX, encode(m, stream));
    ASSERT_EQ(back.result, 0u);
    ASSERT_EQ(back.out.size(), pck.size());
    size_t changed = 0;
    for (size_t i = 0; i < pck.size(); i += 4) {
        const uint32_t a = pck[i] | pck[i + 1] << 8 | pck[i + 2] << 16 | uint32_t{pck[i + 3]} << 24;
        const uint32_t b = back.out[i] | back.out[i + 1] << 8 | back.out[i + 2] << 16 |
                           uint32_t{back.out[i + 3]} << 24;
        if (a != b) {
            // A duplicate: another code of the same character, never a NEC-selected one.
            ++changed;
            EXPECT_TRUE(code_of(a) >= 0 && code_of(b) >= 0) << std::hex << a << " " << b;
            EXPECT_TRUE(code_of(b) >> 8 != 0xED && code_of(b) >> 8 != 0xEE) << std::hex << b;
        }
    }
    // 9,795 codes give 9,397 values: the 398 codes beyond the one chosen for each value come
    // back as the chosen one.
    EXPECT_EQ(changed, 398u);
}

// A result that is the input unit's size: one replacement for each of its bytes.
constexpr size_t per_unit_byte = 1000;

struct Case {
    const char *name;
    int flags;
    std::vector<uint32_t> in;  // Unicode values, in the input form
    Bytes tail;                // raw bytes after them (a cut unit)
    // The expected output for a converter: its codes or texts.
    Bytes (*out)(const ToPck &);
    size_t result;  // the count on success; failed: errno == error
    int error;
    bool whole_only;  // needs several units seen together
};

// The expected output of a case, for the converter under test `m`.
#define EXPECT_OUT(...) [](const ToPck &m) { return __VA_ARGS__; }

// clang-format off
const Case cases[] = {
    {"ascii", 0, {0x41, 0x7E, 0x5C}, {}, EXPECT_OUT(codes(m, {0x41, 0x7E, 0x5C})), 0, 0, false},
    {"nul outside string mode", 0, {0}, {}, EXPECT_OUT(codes(m, {0})), 0, 0, false},
    {"katakana", 0, {0xFF61, 0xFF9F}, {}, EXPECT_OUT(codes(m, {0xA1, 0xDF})), 0, 0, false},
    {"kanji and symbols", 0, {0x4E9C, 0x3000, 0x301C, 0x2016, 0x2212, 0xFF3C}, {},
     EXPECT_OUT(codes(m, {0x889F, 0x8140, 0x8160, 0x8161, 0x817C, 0x815F})), 0, 0, false},
    {"NEC row 13, IBM and user-defined", 0,
     {0x2460, 0x2170, 0x7E8A, 0xE000, 0xE757, 0xA6, 0xAC}, {},
     EXPECT_OUT(codes(m, {0x8740, 0xFA40, 0xFA5C, 0xF040, 0xF9FC, 0xFA55, 0x81CA})), 0, 0,
     false},
    {"duplicates take the rule's code", 0, {0x2252, 0x2160, 0x2235, 0x3231}, {},
     EXPECT_OUT(codes(m, {0x81E0, 0x8754, 0x81E6, 0x878A})), 0, 0, false},
    {"no counterpart becomes ?", 0, {0x41, 0xA5, 0xFF5E, 0x1F600, 0x42}, {},
     EXPECT_OUT(codes(m, {0x41, 0x3F, 0x3F, 0x3F, 0x42})), 3, 0, false},
    {"no counterpart discarded", ICV_NON_IDENTICAL_DISCARD, {0xFFFD, 0x41}, {},
     EXPECT_OUT(codes(m, {0x41})), 1, 0, false},
    {"no counterpart transliterated", ICV_NON_IDENTICAL_TRANSLITERATE, {0xFFFD}, {},
     EXPECT_OUT(((void)m, Bytes{})), 1, 0, false},
    {"no counterpart as hex of its unit", ICV_NON_IDENTICAL_REPLACE_HEX, {0xFFFD}, {},
     EXPECT_OUT(unit_texts(m, "NI--", 0xFFFD)), 1, 0, false},
    {"surrogate is illegal", 0, {0x41, 0xD800, 0x42}, {}, EXPECT_OUT(codes(m, {0x41})), failed,
     EILSEQ, false},
    {"low surrogate discarded", ICV_ILLEGAL_DISCARD, {0xDFFF, 0x42}, {},
     EXPECT_OUT(codes(m, {0x42})), 0, 0, false},
    {"surrogate as hex", ICV_ILLEGAL_REPLACE_HEX, {0xDC00}, {},
     EXPECT_OUT(unit_texts(m, "IL--", 0xDC00)), 0, 0, false},
    {"surrogate replaced byte by byte", ICV_REPLACE_INVALID, {0xD83D}, {},
     EXPECT_OUT(out_text(m, m.unit == 4 ? "????" : "??")), per_unit_byte, 0, false},
    {"cut unit is incomplete", 0, {0x41}, {0x00}, EXPECT_OUT(codes(m, {0x41})), failed, EINVAL,
     false},
    {"cut unit replaced", ICV_REPLACE_INVALID, {0x41}, {0x00}, EXPECT_OUT(codes(m, {0x41, 0x3F})),
     1, 0, false},
    {"restored illegal text", ICV_ILLEGAL_RESTORE_HEX, text_values("aIL--80b"), {},
     EXPECT_OUT(codes(m, {'a'}) + Bytes{0x80} + codes(m, {'b'})), 0, 0, true},
    {"restored non-identical text", ICV_NON_IDENTICAL_RESTORE_HEX, text_values("NI--EBNI--40"),
     {}, EXPECT_OUT(((void)m, Bytes{0xEB, 0x40})), 0, 0, true},
    {"text not restored without a restore bit", 0, text_values("IL--41"), {},
     EXPECT_OUT(out_text(m, "IL--41")), 0, 0, false},
    {"lower-case digit is no text", ICV_ILLEGAL_RESTORE_HEX, text_values("IL--4a"), {},
     EXPECT_OUT(out_text(m, "IL--4a")), 0, 0, false},
    {"text cut short is no text", ICV_ILLEGAL_RESTORE_HEX, text_values("NI--4"), {},
     EXPECT_OUT(out_text(m, "NI--4")), 0, 0, false},
};
// clang-format on
#undef EXPECT_OUT

TEST_P(ToPckTest, Cases) {
    const ToPck &m = GetParam();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = encode(m, c.in) + c.tail;
        const Bytes out = c.out(m);
        const size_t result = c.result == per_unit_byte ? m.unit : c.result;
        const Conversion all = whole(build(), c.flags, in);
        EXPECT_EQ(all.result, result);
        if (c.result == failed) {
            EXPECT_EQ(all.error, c.error);
        }
        EXPECT_EQ(hex(all.out), hex(out));
        EXPECT_TRUE(all.guards_intact);
        if (!c.whole_only) {
            SCOPED_TRACE("unit by unit");
            const Conversion each = unit_by_unit(build(), m.unit, c.flags, in);
            EXPECT_EQ(each.result, result);
            EXPECT_EQ(hex(each.out), hex(out));
            EXPECT_EQ(each.consumed, all.consumed);
        }
        for (size_t room = 0; room <= out.size() + 4; ++room) {
            SCOPED_TRACE("room " + std::to_string(room));
            Conversion first;
            const Conversion again = resumed(build(), c.flags, in, room, &first);
            EXPECT_TRUE(first.guards_intact);
            if (first.result == failed && first.error == E2BIG) {
                ASSERT_LE(first.out.size(), out.size());
                EXPECT_TRUE(std::equal(first.out.begin(), first.out.end(), out.begin()));
            }
            EXPECT_EQ(hex(again.out), hex(out));
            EXPECT_EQ(again.consumed, all.consumed);
            EXPECT_EQ(again.error, all.error);
        }
    }
}

// UCS-2 is read in the order of the handle's little_endian, as the UCS-2 recogniser reads.
TEST_P(ToPckTest, Ucs2OrderFollowsLittleEndian) {
    const ToPck &m = GetParam();
    if (m.unit != 2)
        GTEST_SKIP() << "UTF-32BE input";
    const Bytes le = encode(m, {0x4E9C, 'I', 'L', '-', '-', '8', '1', 0x41}, true);
    const Conversion run = whole(build(), ICV_ILLEGAL_RESTORE_HEX, le, true);
    EXPECT_EQ(hex(run.out), hex(codes(m, {0x889F}) + Bytes{0x81} + codes(m, {0x41})));
    // The same bytes read big-endian are other characters.
    const Conversion big = whole(build(), ICV_NON_IDENTICAL_DISCARD, le);
    EXPECT_NE(hex(big.out), hex(run.out));
}

TEST_P(ToPckTest, ResetAndStringMode) {
    const ToPck &m = GetParam();
    {
        Open h(build(), 0);
        EXPECT_EQ(h.cd->replacement, 0x3Fu);
        h.cd->little_endian = 1;
        EXPECT_EQ(build().iconv(h.cd, nullptr, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(h.cd->little_endian, 0);
    }
    Bytes in = encode(m, {0x41, 0x4E9C, 0, 0x42});
    Bytes out(64, guard);
    size_t inlen = in.size(), outlen = 64;
    EXPECT_EQ(loaded->iconvstr(reinterpret_cast<char *>(in.data()), &inlen,
                               reinterpret_cast<char *>(out.data()), &outlen, 0),
              0u);
    EXPECT_EQ(inlen, 2 * m.unit);  // the NUL and what follows stay
    const Bytes want = codes(m, {0x41, 0x889F});
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + static_cast<long>(64 - outlen))), hex(want));
    inlen = in.size();
    outlen = 64;
    EXPECT_EQ(loaded->iconvstr(reinterpret_cast<char *>(in.data()), &inlen,
                               reinterpret_cast<char *>(out.data()), &outlen, ICV_IGNORE_NULL),
              0u);
    EXPECT_EQ(inlen, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modules, ToPckTest, testing::ValuesIn(modules), module_name);

// Each kernel against the reference build on text that crosses every kind of block: runs of
// ASCII, kana, kanji, mixed blocks, values without a code, NULs and restorable text, at
// every start offset and output room near the ends of blocks.
struct KernelCase {
    ToPck module;
    const char *kernel;
    bool runs_here;
};

std::vector<KernelCase> kernel_cases() {
    std::vector<KernelCase> v;
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
    for (const ToPck &m : modules) {
        v.push_back({m, "portable", true});
        v.push_back({m, "avx2", avx2});
        v.push_back({m, "avx512", avx512});
    }
    return v;
}

void PrintTo(const KernelCase &k, std::ostream *os) { *os << k.module.name << " " << k.kernel; }

class ToPckKernelTest : public testing::TestWithParam<KernelCase> {};

TEST_P(ToPckKernelTest, MatchesTheReference) {
    const KernelCase &k = GetParam();
    if (!k.runs_here)
        GTEST_SKIP() << "this processor lacks the " << k.kernel << " kernel";
    Loaded subject(module_path(k.module, k.kernel));
    Loaded reference(module_path(k.module, "reference"));
    ASSERT_NE(subject.handle, nullptr) << dlerror();
    ASSERT_NE(reference.handle, nullptr) << dlerror();
    // A deterministic mix: long runs of one kind and blocks that mix them.
    std::vector<uint32_t> text;
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 16; };
    const uint32_t kinds[][2] = {{0x20, 0x7E},     {0xFF61, 0xFF9F}, {0x4E00, 0x9FA0},
                                 {0x3041, 0x3093}, {0xE000, 0xE757}, {0, 0x10FFFF}};
    for (int block = 0; block < 400; ++block) {
        const auto &kind = kinds[next() % 6];
        const uint32_t len = 1 + next() % 40;
        for (uint32_t i = 0; i < len; ++i)
            text.push_back(kind[0] + next() % (kind[1] - kind[0] + 1));
        if (next() % 8 == 0)
            for (uint32_t v : text_values("IL--41"))
                text.push_back(v);
        if (next() % 16 == 0)
            text.push_back(0);
    }
    const Bytes in = encode(k.module, text);
    for (int flags : {0, ICV_NON_IDENTICAL_REPLACE_HEX | ICV_ILLEGAL_REPLACE_HEX,
                      ICV_ILLEGAL_RESTORE_HEX | ICV_NON_IDENTICAL_DISCARD | ICV_ILLEGAL_DISCARD}) {
        for (size_t start = 0; start < 3 * k.module.unit; start += k.module.unit) {
            const Bytes part(in.begin() + static_cast<long>(start), in.end());
            const Conversion a = whole(subject.entry, flags, part);
            const Conversion b = whole(reference.entry, flags, part);
            EXPECT_EQ(a.result, b.result);
            EXPECT_EQ(a.consumed, b.consumed);
            EXPECT_TRUE(a.guards_intact);
            ASSERT_EQ(first_difference(a.out, b.out), "") << "flags " << flags;
        }
        for (size_t room : {1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100}) {
            Conversion fa, fb;
            const Conversion a = resumed(subject.entry, flags, in, room, &fa);
            const Conversion b = resumed(reference.entry, flags, in, room, &fb);
            EXPECT_EQ(fa.consumed, fb.consumed) << room;
            EXPECT_EQ(hex(fa.out), hex(fb.out)) << room;
            EXPECT_TRUE(fa.guards_intact);
            ASSERT_EQ(first_difference(a.out, b.out), "") << room;
        }
    }
    // String mode stops at the same NUL.
    Bytes s = in, o1(in.size() * 4 + 64), o2(in.size() * 4 + 64);
    size_t il1 = s.size(), ol1 = o1.size(), il2 = s.size(), ol2 = o2.size();
    EXPECT_EQ(subject.iconvstr(reinterpret_cast<char *>(s.data()), &il1,
                               reinterpret_cast<char *>(o1.data()), &ol1, ICV_REPLACE_INVALID),
              reference.iconvstr(reinterpret_cast<char *>(s.data()), &il2,
                                 reinterpret_cast<char *>(o2.data()), &ol2, ICV_REPLACE_INVALID));
    EXPECT_EQ(il1, il2);
    EXPECT_EQ(ol1, ol2);
}

std::string kernel_case_name(const testing::TestParamInfo<KernelCase> &param) {
    return module_name({param.param.module, param.index}) + "_" + param.param.kernel;
}

INSTANTIATE_TEST_SUITE_P(Kernels, ToPckKernelTest, testing::ValuesIn(kernel_cases()),
                         kernel_case_name);

}  // namespace
