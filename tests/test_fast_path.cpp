// The bulk fast path against the same module built to convert one character at a time: on
// random inputs, behaviour bits, handle states and output rooms, both give the same result,
// errno, cursors, count and committed bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>

#include "support.h"

using namespace icvtest;

namespace {

struct Reference {
    void *handle = dlopen(ICV_REFERENCE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    icv_state *(*open_attr)(int, void *) =
        reinterpret_cast<icv_state *(*)(int, void *)>(dlsym(handle, "_icv_open_attr"));
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *) =
        reinterpret_cast<size_t (*)(icv_state *, char **, size_t *, char **, size_t *)>(
            dlsym(handle, "_icv_iconv"));
    void (*close)(icv_state *) = reinterpret_cast<void (*)(icv_state *)>(dlsym(handle, "_icv_close"));
    ~Reference() {
        if (handle)
            dlclose(handle);
    }
};

// A random mixture: runs of ASCII, katakana and kanji, and now and then a unit that needs
// the careful path (illegal, no character, NUL, the start of replacement text, a short tail).
Bytes random_input(std::mt19937 &rng) {
    static const uint32_t specials[] = {0x80, 0x13F, 0x3C7A, 0x80000041, 0x500, 0xEB40 - 0xC083,
                                        0xEEED - 0xC083, 0xFA54 - 0xC083, 0, 'I', 'N'};
    Bytes in;
    const int runs = 1 + static_cast<int>(rng() % 12);
    for (int r = 0; r < runs; ++r) {
        const int kind = static_cast<int>(rng() % 6);
        const int len = static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) {
            uint32_t u;
            switch (kind) {
            case 0: u = 0x20 + rng() % 0x5F; break;
            case 1: u = 0xA1 + rng() % 63; break;
            case 2: u = 0x100 + rng() % (0x3C7A - 0x100); break;
            case 3: u = specials[rng() % std::size(specials)]; break;
            default: u = static_cast<uint32_t>(rng()); break;
            }
            in = in + units({u});
        }
        if (kind == 4) {
            const char *texts[] = {"IL--41", "NI--FF", "IL--4a", "NI--"};
            in = in + wide_text(texts[rng() % 4]);
        }
    }
    if (rng() % 5 == 0)
        in.resize(in.size() + 1 + rng() % 3, 0x41);
    return in;
}

TEST(FastPath, SameResultsAsCharacterAtATime) {
    Reference ref;
    ASSERT_NE(ref.handle, nullptr) << dlerror();
    const int flag_choices[] = {0,
                                ICV_ILLEGAL_DISCARD,
                                ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX,
                                ICV_REPLACE_INVALID,
                                ICV_NON_IDENTICAL_DISCARD,
                                ICV_ILLEGAL_RESTORE_HEX | ICV_ILLEGAL_DISCARD,
                                ICV_NON_IDENTICAL_RESTORE_HEX | ICV_REPLACE_INVALID,
                                ICV_IGNORE_NULL};
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        const Bytes in = random_input(rng);
        const int flags = flag_choices[rng() % std::size(flag_choices)];
        const size_t room = rng() % 3 == 0 ? rng() % 64 : in.size() * 30 + 16;
        const int state = static_cast<int>(rng() % 4);  // string mode, mark, byte order
        icv_state *a = _icv_open_attr(flags, nullptr);
        icv_state *b = ref.open_attr(flags, nullptr);
        for (icv_state *cd : {a, b}) {
            cd->string_mode = state == 1;
            cd->bom_written = state != 2;
            cd->little_endian = state == 3;
        }
        Bytes out_a(room + guard_bytes, guard), out_b(room + guard_bytes, guard);
        char *ia = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data())), *ib = ia;
        char *oa = reinterpret_cast<char *>(out_a.data());
        char *ob = reinterpret_cast<char *>(out_b.data());
        size_t ila = in.size(), ilb = in.size(), ola = room, olb = room;
        errno = 0;
        const size_t ra = _icv_iconv(a, &ia, &ila, &oa, &ola);
        const int ea = errno;
        errno = 0;
        const size_t rb = ref.iconv(b, &ib, &ilb, &ob, &olb);
        const int eb = errno;
        SCOPED_TRACE("trial " + std::to_string(trial) + " flags " + std::to_string(flags));
        ASSERT_EQ(ra, rb);
        if (ra == failed) {
            ASSERT_EQ(ea, eb);
        }
        ASSERT_EQ(ia, ib);
        ASSERT_EQ(ila, ilb);
        ASSERT_EQ(room - ola, room - olb);
        ASSERT_EQ(a->nonid_count, b->nonid_count);
        ASSERT_EQ(a->bom_written, b->bom_written);
        ASSERT_TRUE(std::equal(out_a.begin(), out_a.begin() + static_cast<long>(room - ola),
                               out_b.begin()));
        for (size_t i = room; i < out_a.size(); ++i)
            ASSERT_EQ(out_a[i], guard);
        _icv_close(a);
        ref.close(b);
    }
}

}  // namespace
