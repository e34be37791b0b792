// The EUC-JP framing both ways: a table of cases, every character of the three code sets
// against the family's own reverse mapping of the wide form and back, and each kernel against
// the scalar form over random and real text at every length and every room near the edges,
// with guard units past the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "codec_support.h"
#include "euc_framing.h"
#include "framing_support.h"
#include "icv.h"

namespace {

using icvhost::EncodeResult;
using icvhost::FrameResult;
using icvhost::Kernel;
using icvtest::Bytes;

using icvtest::Framed;
using Case = icvtest::FramingCase;

constexpr size_t guards = icvtest::framing_guard_units;

// One framing call with `room` units and guards after them (framing_support.h).
Framed frame(Kernel k, const uint8_t *in, size_t len, size_t room) {
    return icvtest::frame_guarded(icvhost::frame_euc_with, k, in, len, room);
}

struct Unframed {
    EncodeResult r{};
    Bytes bytes;
    bool guards_intact = true;
};

Unframed unframe(Kernel k, const std::vector<uint32_t> &units, size_t room) {
    const size_t len = 4 * units.size();
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
    for (size_t i = 0; i < units.size(); ++i)
        for (int b = 0; b < 4; ++b)
            exact[4 * i + b] = static_cast<uint8_t>(units[i] >> (8 * b));
    Bytes buffer(room + 4 * guards, 0xA5);
    Unframed u;
    u.r = icvhost::unframe_euc_with(k, exact.get(), len, buffer.data(), room);
    u.bytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(u.r.written));
    for (size_t i = room; i < buffer.size(); ++i)
        u.guards_intact = u.guards_intact && buffer[i] == 0xA5;
    return u;
}

const Case cases[] = {
    {"empty", {}, {}, 0},
    {"ascii", {0x00, 0x41, 0x7F}, {0x00, 0x41, 0x7F}, 3},
    {"C1 controls but the single shifts", {0x80, 0x8D, 0x90, 0x9F}, {0x80, 0x8D, 0x90, 0x9F}, 4},
    {"code set 1 at its corners", {0xA1, 0xA1, 0xFE, 0xFE}, {0x300010A1, 0x30003F7E}, 4},
    {"code set 1 kanji B0A1", {0xB0, 0xA1}, {0x30001821}, 2},
    {"code set 1 user-defined row 85", {0xF5, 0xA1}, {0x30003AA1}, 2},
    {"code set 2 katakana", {0x8E, 0xA1, 0x8E, 0xDF}, {0x10000021, 0x1000005F}, 4},
    {"code set 3", {0x8F, 0xB0, 0xA1, 0x8F, 0xFE, 0xFE}, {0x20001821, 0x20003F7E}, 6},
    {"stops before A0", {0x41, 0xA0}, {0x41}, 1},
    {"stops before FF", {0xFF}, {}, 0},
    {"stops before a lead with an ASCII second byte", {0x41, 0xB0, 0x41}, {0x41}, 1},
    {"stops before a lead with A0 second", {0xB0, 0xA0}, {}, 0},
    {"stops before SS2 with a byte past the katakana", {0x8E, 0xE0}, {}, 0},
    {"stops before SS2 with ASCII", {0x8E, 0x41}, {}, 0},
    {"stops before SS3 with one high byte", {0x8F, 0xB0, 0x41}, {}, 0},
    {"stops before a lead that ends the input", {0x41, 0xB0}, {0x41}, 1},
    {"stops before SS3 cut after one byte", {0x8F, 0xB0}, {}, 0},
    {"SS2 and SS3 as second bytes are no high bytes", {0xB0, 0x8E, 0xA1}, {}, 0},
};

TEST(EucFraming, Cases) { icvtest::expect_framing_cases(frame, cases); }

TEST(EucFraming, CutCharactersAreToldFromFaults) {
    const struct {
        Bytes in;
        bool cut;
    } tails[] = {
        {{0xB0}, true},        {{0x8E}, true},        {{0x8F}, true},  {{0x8F, 0xB0}, true},
        {{0xA0}, false},       {{0xFF}, false},       {{0x8F, 0x41}, false},
        {{0xB0, 0x41}, false}, {{0x8E, 0x41}, false},
    };
    for (const auto &t : tails)
        EXPECT_EQ(icvhost::euc_cut(t.in.data(), t.in.size()), t.cut) << int(t.in[0]);
}

// Every character of the three code sets and of code set 0: framing gives the unit that the
// family's reverse mapping of the wide form gives, the EUC reader reads that unit back as the
// character's code, and unframing gives the bytes back; every other two-byte start is refused.
TEST(EucFraming, EveryCharacterAgreesWithTheWideForm) {
    icv_state *cd = __icv_open_attr(0);
    ASSERT_NE(cd, reinterpret_cast<icv_state *>(-1));
    auto read_code = [cd](uint32_t u) -> int32_t {
        uint8_t wide[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                           static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
        char *ip = reinterpret_cast<char *>(wide), *op = nullptr;
        size_t il = 4, ol = 0;
        uint16_t code = 0;
        return __read_eucwchar(&code, &ip, &il, &op, &ol, cd) == 4 ? code : -1;
    };
    struct Char {
        Bytes bytes;
        uint32_t unit;
        int32_t code;
    };
    std::vector<Char> all;
    const auto unit_of = [](int set, unsigned a, unsigned b) {
        return static_cast<uint32_t>(__get_eucwchar(set, static_cast<int>(a), static_cast<int>(b)));
    };
    for (unsigned b = 0; b < 0xA0; ++b)
        if (b != 0x8E && b != 0x8F)
            all.push_back({{uint8_t(b)}, unit_of(0, b, 0),
                           static_cast<int32_t>(b < 0x80 ? b : b + 0x1000)});
    for (unsigned b = 0xA1; b <= 0xDF; ++b)
        all.push_back({{0x8E, uint8_t(b)}, unit_of(2, b, 0), static_cast<int32_t>(b)});
    for (unsigned r = 0xA1; r <= 0xFE; ++r)
        for (unsigned c = 0xA1; c <= 0xFE; ++c) {
            all.push_back({{uint8_t(r), uint8_t(c)}, unit_of(1, r, c),
                           static_cast<int32_t>(r << 8 | c)});
            all.push_back({{0x8F, uint8_t(r), uint8_t(c)}, unit_of(3, r, c),
                           static_cast<int32_t>(r << 8 | (c & 0x7F))});
        }
    for (const Char &ch : all) {
        const Framed f = frame(Kernel::scalar, ch.bytes.data(), ch.bytes.size(), 1);
        ASSERT_EQ(f.r.read, ch.bytes.size()) << std::hex << ch.unit;
        ASSERT_EQ(f.units, std::vector<uint32_t>{ch.unit});
        EXPECT_EQ(read_code(ch.unit), ch.code) << std::hex << ch.unit;
        EXPECT_EQ(icvhost::euc_unit_bytes(ch.unit), ch.bytes.size());
        const Unframed u = unframe(Kernel::scalar, f.units, 4);
        EXPECT_EQ(u.bytes, ch.bytes) << std::hex << ch.unit;
    }
    EXPECT_EQ(all.size(), 158u + 63u + 2u * 94u * 94u);
    size_t refused = 0;
    for (unsigned b = 0x80; b <= 0xFF; ++b)
        for (unsigned n = 0; n <= 0xFF; ++n) {
            const Bytes two = {uint8_t(b), uint8_t(n)};
            const Framed f = frame(Kernel::scalar, two.data(), 2, 2);
            const bool single = b <= 0x9F && b != 0x8E && b != 0x8F;
            const bool pair = (b >= 0xA1 && b <= 0xFE && n >= 0xA1 && n <= 0xFE) ||
                              (b == 0x8E && n >= 0xA1 && n <= 0xDF);
            if (!single && !pair && b != 0x8F) {
                EXPECT_EQ(f.r.read, 0u) << std::hex << b << " " << n;
                ++refused;
            }
        }
    EXPECT_GT(refused, 0u);
    _icv_close(cd);
}

TEST(EucUnframing, StopsAtUnitsWithoutBytes) {
    const struct {
        const char *name;
        uint32_t unit;
    } refused[] = {
        {"SS2 as a code set 0 unit", 0x8E}, {"SS3 as a code set 0 unit", 0x8F},
        {"code set 0 A0", 0xA0},            {"code set 1 cell 7F", 0x30003F7F},
        {"code set 1 high field", 0x30004000 + 0x10A1}, {"code set 2 past the katakana", 0x10000060},
        {"code set 3 cell 20", 0x20001820}, {"no set", 0x40000041},
    };
    for (Kernel k : icvtest::runnable_kernels())
        for (const auto &r : refused) {
            SCOPED_TRACE(std::string(icvhost::kernel_name(k)) + ": " + r.name);
            std::vector<uint32_t> units(40, 0x300010A1);
            units[33] = r.unit;
            const Unframed u = unframe(k, units, 200);
            EXPECT_EQ(u.r.read, 4u * 33);
            EXPECT_EQ(u.r.written, 2u * 33);
            EXPECT_TRUE(u.guards_intact);
        }
}

using icvtest::random_bytes;

// Valid EUC-JP: runs of ASCII, code set 1, and now and then katakana and code set 3.
Bytes random_text(std::mt19937 &rng, size_t n) {
    Bytes b;
    std::uniform_int_distribution<int> kind(0, 19), run(1, 40);
    while (b.size() < n) {
        const int k = kind(rng), len = run(rng);
        for (int i = 0; i < len; ++i) {
            if (k < 6) {
                b.push_back(static_cast<uint8_t>(rng() % 0x80));
            } else if (k < 7) {
                b.push_back(0x8E);
                b.push_back(static_cast<uint8_t>(0xA1 + rng() % 63));
            } else if (k < 8) {
                b.push_back(0x8F);
                b.push_back(static_cast<uint8_t>(0xA1 + rng() % 94));
                b.push_back(static_cast<uint8_t>(0xA1 + rng() % 94));
            } else {
                b.push_back(static_cast<uint8_t>(0xA1 + rng() % 94));
                b.push_back(static_cast<uint8_t>(0xA1 + rng() % 94));
            }
        }
    }
    b.resize(n);
    return b;
}

Bytes seed_euc(size_t n) { return icvtest::seed_text_in("EUC-JP", n); }

// A kernel agrees with the scalar form on `in`, both ways: whole, at every length and room
// up to `edge` and the last `edge` of them.
void expect_same_as_scalar(Kernel k, const Bytes &in, size_t edge) {
    auto near_edge = [&](size_t n, size_t size) { return n <= edge || n + edge >= size; };
    for (size_t len = 0; len <= in.size(); ++len) {
        if (!near_edge(len, in.size()))
            continue;
        const Framed want = frame(Kernel::scalar, in.data(), len, len + 1);
        const Framed got = frame(k, in.data(), len, len + 1);
        ASSERT_EQ(got.r.read, want.r.read) << "len " << len;
        ASSERT_EQ(got.units, want.units) << "len " << len;
        ASSERT_TRUE(got.guards_intact) << "len " << len;
    }
    const Framed whole = frame(Kernel::scalar, in.data(), in.size(), in.size() + 1);
    for (size_t room = 0; room <= whole.units.size() + 1; ++room) {
        if (!near_edge(room, whole.units.size()))
            continue;
        const Framed want = frame(Kernel::scalar, in.data(), in.size(), room);
        const Framed got = frame(k, in.data(), in.size(), room);
        ASSERT_EQ(got.r.read, want.r.read) << "room " << room;
        ASSERT_EQ(got.units, want.units) << "room " << room;
        ASSERT_TRUE(got.guards_intact) << "room " << room;
    }
    // Back: the units framed, and every room for their bytes near the edges.
    const Unframed all = unframe(Kernel::scalar, whole.units, 3 * whole.units.size() + 1);
    for (size_t room = 0; room <= all.bytes.size() + 1; ++room) {
        if (!near_edge(room, all.bytes.size()))
            continue;
        const Unframed want = unframe(Kernel::scalar, whole.units, room);
        const Unframed got = unframe(k, whole.units, room);
        ASSERT_EQ(got.r.read, want.r.read) << "unframe room " << room;
        ASSERT_EQ(got.bytes, want.bytes) << "unframe room " << room;
        ASSERT_TRUE(got.guards_intact) << "unframe room " << room;
    }
}

TEST(EucFraming, KernelsAgreeWithScalar) {
    std::mt19937 rng(22);
    const Bytes seed = seed_euc(5000);
    for (Kernel k : icvtest::runnable_kernels()) {
        if (k == Kernel::scalar)
            continue;
        SCOPED_TRACE(icvhost::kernel_name(k));
        for (int trial = 0; trial < 40; ++trial) {
            expect_same_as_scalar(k, random_text(rng, 300), 140);
            expect_same_as_scalar(k, random_bytes(rng, 200), 200);
        }
        expect_same_as_scalar(k, seed, 300);
        // The seed text round trip is the identity.
        const Framed f = frame(k, seed.data(), seed.size(), seed.size());
        ASSERT_EQ(f.r.read, seed.size());
        EXPECT_EQ(unframe(k, f.units, seed.size()).bytes, seed);
    }
}

// The mapping of units through a table of values: each kernel stores what the scalar form
// stores and stops where it stops, at every count and room near the edges, over units of
// every kind (mapped, unmapped, ASCII, NUL, and no EUC unit at all), with guards past the room.
TEST(EucMapping, KernelsAgreeWithScalar) {
    std::mt19937 rng(2022);
    std::vector<uint32_t> table(icvhost::euc::index_count);
    for (uint32_t i = 0; i < table.size(); ++i)
        table[i] = i % 97 == 5 ? icvhost::euc::no_value : i * 2654435761u;
    table[0] = icvhost::euc::no_value;  // a NUL that is left to the module
    for (uint32_t c = 1; c < 0x80; ++c)
        table[c] = __builtin_bswap32(c);  // ASCII is its own value, as the contract asks
    auto random_unit = [&](bool plain) -> uint32_t {
        const unsigned k = rng() % (plain ? 5 : 7);
        const uint32_t row = 0x21 + rng() % 94, cell = 0x21 + rng() % 94;
        switch (k) {
        case 0: return 1 + rng() % 0x7F;
        case 1: return icvhost::euc::set1 + row * 0x80 + cell;
        case 2: return icvhost::euc::set3 + row * 0x80 + cell;
        case 3: return icvhost::euc::set2 + 0x21 + rng() % 63;
        case 4: return 0x80 + rng() % 0x80;
        case 5: return rng() % 2 ? 0 : 0x100 + rng() % 0x100;
        default: return rng();
        }
    };
    auto run = [&](Kernel k, const std::vector<uint32_t> &units, size_t count, size_t room) {
        const std::unique_ptr<uint8_t[]> in(new uint8_t[4 * count + 1]);
        memcpy(in.get(), units.data(), 4 * count);
        Bytes out(4 * room + 32, 0xA5);
        const size_t n = icvhost::map_euc_units_with(k, table.data(), in.get(), count, out.data(), room);
        for (size_t i = 4 * room; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xA5) << "guard at room " << room;
        out.resize(4 * n);
        return std::make_pair(n, out);
    };
    for (Kernel k : icvtest::runnable_kernels()) {
        if (k == Kernel::scalar)
            continue;
        SCOPED_TRACE(icvhost::kernel_name(k));
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<uint32_t> units(80);
            const size_t stop = trial % 3 == 0 ? units.size() : rng() % units.size();
            for (size_t i = 0; i < units.size(); ++i)
                units[i] = random_unit(i != stop);
            for (size_t count = 0; count <= units.size(); ++count)
                ASSERT_EQ(run(k, units, count, count), run(Kernel::scalar, units, count, count))
                    << "count " << count;
            for (size_t room = 0; room <= units.size(); ++room)
                ASSERT_EQ(run(k, units, units.size(), room), run(Kernel::scalar, units, units.size(), room))
                    << "room " << room;
        }
    }
}

// The ISO-2022-JP runs: each kernel takes what the scalar form takes and stores the same, at
// every length and room, over bytes that end a run here and there (ESC, bytes from 0x80,
// 0x5C and 0x7E in Roman, bytes outside 0x21-0x7E in a pair, pairs without a value).
TEST(Iso2022JpRuns, KernelsAgreeWithScalar) {
    std::mt19937 rng(1468);
    std::vector<uint32_t> table(94 * 94);
    for (uint32_t i = 0; i < table.size(); ++i)
        table[i] = i % 89 == 3 ? icvhost::euc::no_value : i * 2246822519u;
    const uint8_t enders[] = {0x1B, 0x80, 0xFF, 0x5C, 0x7E, 0x0A, 0x20, 0x7F};
    auto text = [&](size_t n) {
        Bytes b(n);
        for (auto &c : b)
            c = static_cast<uint8_t>(0x21 + rng() % 94);
        const size_t cuts = rng() % 3;
        for (size_t k = 0; k < cuts; ++k)
            b[rng() % n] = enders[rng() % std::size(enders)];
        return b;
    };
    auto singles = [&](Kernel k, const Bytes &in, size_t len, bool roman, size_t room) {
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[len + 1]);
        std::copy(in.begin(), in.begin() + static_cast<long>(len), exact.get());
        Bytes out(4 * room + 16, 0xA5);
        const size_t n = icvhost::iso2022jp_singles_with(k, exact.get(), len, roman, out.data(), room);
        for (size_t i = 4 * n; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xA5);
        return std::make_pair(n, Bytes(out.begin(), out.begin() + static_cast<long>(4 * n)));
    };
    auto pairs = [&](Kernel k, const Bytes &in, size_t len, size_t room) {
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[len + 1]);
        std::copy(in.begin(), in.begin() + static_cast<long>(len), exact.get());
        Bytes out(4 * room + 16, 0xA5);
        const size_t n = icvhost::iso2022jp_pairs_with(k, table.data(), exact.get(), len, out.data(), room);
        for (size_t i = 2 * n; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xA5);
        return std::make_pair(n, Bytes(out.begin(), out.begin() + static_cast<long>(2 * n)));
    };
    for (Kernel k : icvtest::runnable_kernels()) {
        if (k == Kernel::scalar)
            continue;
        SCOPED_TRACE(icvhost::kernel_name(k));
        for (int trial = 0; trial < 100; ++trial) {
            const Bytes in = text(70);
            Bytes ascii = in;
            for (auto &c : ascii)
                c = c == 0x21 ? 0x1B : c;  // now and then an ESC among the one-byte characters
            for (size_t len = 0; len <= in.size(); ++len)
                for (size_t room : {len, len / 3, size_t{17}}) {
                    ASSERT_EQ(singles(k, ascii, len, trial % 2, room), singles(Kernel::scalar, ascii, len, trial % 2, room))
                        << "len " << len << " room " << room;
                    ASSERT_EQ(pairs(k, in, len, room), pairs(Kernel::scalar, in, len, room))
                        << "len " << len << " room " << room;
                }
        }
    }
}

}  // namespace
