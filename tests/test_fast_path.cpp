// The bulk fast path against the same module built to convert one character at a time: on
// random inputs, behaviour bits, handle states and output rooms, both give the same result,
// errno, cursors, count and committed bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>

#include "support.h"

using namespace icvtest;

namespace {

// A build of the module loaded beside the one linked in.
struct Reference {
    explicit Reference(const char *path = ICV_REFERENCE_MODULE_PATH)
        : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    void *handle;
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
            append_unit(in, u);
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

// The entry points of the module under test: the linked one, whose fast path is chosen for
// this processor, or a build loaded beside it.
struct Subject {
    icv_state *(*open_attr)(int, void *);
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *);
    void (*close)(icv_state *);
};

void compare_with_reference(const Subject &subject) {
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
        icv_state *a = subject.open_attr(flags, nullptr);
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
        const size_t ra = subject.iconv(a, &ia, &ila, &oa, &ola);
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
        subject.close(a);
        ref.close(b);
    }
}

TEST(FastPath, SameResultsAsCharacterAtATime) {
    compare_with_reference({_icv_open_attr, _icv_iconv, _icv_close});
}

// The portable loop, which processors without AVX2 run, on this one.
TEST(FastPath, PortableLoopSameResultsAsCharacterAtATime) {
    Reference portable(ICV_PORTABLE_MODULE_PATH);
    ASSERT_NE(portable.handle, nullptr) << dlerror();
    compare_with_reference({portable.open_attr, portable.iconv, portable.close});
}

// Outputs large enough to be streamed past the caches, at every alignment of the output
// position, with characters that need the careful path near the start, in the middle and at
// the end.
TEST(FastPath, LargeStreamedOutputsMatchAtEveryAlignment) {
    Reference ref;
    ASSERT_NE(ref.handle, nullptr) << dlerror();
    std::mt19937 rng(11);
    const size_t units_count = (9u << 20) / 4;
    Bytes in;
    in.reserve(units_count * 4);
    for (size_t i = 0; i < units_count; ++i) {
        uint32_t u = rng() % 2 ? 0x20 + rng() % 0x5F
                               : static_cast<uint32_t>(__get_pckwchar(
                                     2, static_cast<int>(0x89 + rng() % 0x16),
                                     static_cast<int>(0x40 + rng() % 0x3F)));
        if (i == 3 || i == units_count / 2 || i == units_count - 5)
            u = 0xEB40 - 0xC083;  // no character: U+FFFD through the careful path
        append_unit(in, u);
    }
    for (size_t offset : {0u, 4u, 12u, 28u, 1u}) {
        SCOPED_TRACE("output offset " + std::to_string(offset));
        const size_t room = in.size() + 64;
        Bytes out_a(room + offset), out_b(room + offset);
        icv_state *a = _icv_open_attr(0, nullptr);
        icv_state *b = ref.open_attr(0, nullptr);
        char *ia = reinterpret_cast<char *>(const_cast<uint8_t *>(in.data())), *ib = ia;
        char *oa = reinterpret_cast<char *>(out_a.data()) + offset;
        char *ob = reinterpret_cast<char *>(out_b.data()) + offset;
        size_t ila = in.size(), ilb = in.size(), ola = room, olb = room;
        const size_t ra = _icv_iconv(a, &ia, &ila, &oa, &ola);
        EXPECT_NE(ra, failed);
        EXPECT_EQ(ra, ref.iconv(b, &ib, &ilb, &ob, &olb));
        EXPECT_EQ(ila, 0u);
        EXPECT_EQ(ola, olb);
        EXPECT_TRUE(out_a == out_b);
        _icv_close(a);
        ref.close(b);
    }
}

}  // namespace
