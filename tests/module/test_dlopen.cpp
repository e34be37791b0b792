// Loads the built module as the host does: by path, resolving the six entry points by name,
// and converts through them alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support.h"

using namespace icvtest;

namespace {

// Owns the loaded module for one test. Pointers from get may dangle once the destructor unloads
// it, so every handle is closed before the Module leaves scope. RTLD_NOW makes an unresolved
// symbol fail at load, not at the first call.
struct Module {
    void *handle = dlopen(ICV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Module() {
        if (handle)
            dlclose(handle);
    }
    template <class F>
    F get(const char *name) {
        // Nothing checks this cast, so F must match the exported signature exactly; a missing name
        // gives null.
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

TEST(Dlopen, EntryPointsResolveByNameAndConvert) {
    Module m;
    ASSERT_NE(m.handle, nullptr) << dlerror();
    auto open = m.get<icv_state *(*)(void)>("_icv_open");
    auto open_attr = m.get<icv_state *(*)(int, void *)>("_icv_open_attr");
    auto iconv = m.get<size_t (*)(icv_state *, char **, size_t *, char **, size_t *)>("_icv_iconv");
    auto ctl = m.get<int (*)(icv_state *, int, void *)>("_icv_iconvctl");
    auto str = m.get<size_t (*)(char *, size_t *, char *, size_t *, int)>("_icv_iconvstr");
    auto close = m.get<void (*)(icv_state *)>("_icv_close");
    ASSERT_TRUE(open && open_attr && iconv && ctl && str && close);
    // Internal functions are not reachable by name.
    EXPECT_EQ(dlsym(m.handle, "write_unicode"), nullptr);
    EXPECT_EQ(dlsym(m.handle, "_icv_reset_unicode"), nullptr);

    icv_state *cd = open_attr(ICV_ILLEGAL_DISCARD, nullptr);
    ASSERT_NE(cd, reinterpret_cast<icv_state *>(-1));
    int flags = 0;
    EXPECT_EQ(ctl(cd, ICV_CTL_GET_BEHAVIOR, &flags), ICV_ILLEGAL_DISCARD);
    // Four units go in and three characters come out: ICV_ILLEGAL_DISCARD drops 0x80, and the
    // result of 0 shows that the drop is not counted.
    Bytes in = units({0x5F, 0x85F, 0x80, 0xB1});
    Bytes out(64);
    char *ip = reinterpret_cast<char *>(in.data());
    char *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    EXPECT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
    out.resize(64 - ol);
    EXPECT_EQ(hex(out), hex(be32({0x5F, 0x4E9C, 0xFF71})));
    close(cd);

    cd = open();
    ASSERT_NE(cd, reinterpret_cast<icv_state *>(-1));
    close(cd);

    in = units({0x41, 0});
    out.assign(16, 0);
    il = in.size();
    ol = out.size();
    // The buffers are passed by value, so only the lengths show progress. Conversion stops before
    // the zero unit, leaving its 4 bytes, and 16 - 4 = 12 bytes of room, as no terminator is
    // written.
    EXPECT_EQ(str(reinterpret_cast<char *>(in.data()), &il, reinterpret_cast<char *>(out.data()),
                  &ol, 0),
              0u);
    EXPECT_EQ(il, 4u);
    EXPECT_EQ(ol, 12u);
}

}  // namespace
