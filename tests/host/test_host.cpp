// The host layer: modules found by name in a directory, names that could leave it refused,
// and a clear error for a missing module or entry point.
#include <gtest/gtest.h>
#include <unistd.h>

#include "icv_host.h"
#include "support.h"

using namespace icvtest;

namespace {

// Three units go in and two characters come out. With ICV_ILLEGAL_DISCARD one unit is dropped, and
// the return value is still 0.
TEST(Host, LoadsTheModuleByItsNamesAndConverts) {
    std::string error;
    auto module = icvhost::Module::load(ICV_MODULE_DIR, "wchar_t-PCK", "UTF-32BE", error);
    ASSERT_TRUE(module) << error;
    auto conv = icvhost::Converter::open(module, ICV_ILLEGAL_DISCARD);
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->flags(), ICV_ILLEGAL_DISCARD);
    Bytes in = units({0x85F, 0x80, 0x41}), out(64);
    char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    EXPECT_EQ(conv->convert(&ip, &il, &op, &ol), 0u);
    // `ol` counts down from 64 to the room left, so the difference is the bytes written: two
    // UTF-32BE characters leave 56, and `out` is cut to 8.
    out.resize(64 - ol);
    EXPECT_EQ(hex(out), hex(be32({0x4E9C, 0x41})));
    EXPECT_EQ(conv->reset(), 0u);
    const std::vector<std::string> names = icvhost::list_modules(ICV_MODULE_DIR);
    EXPECT_NE(std::find(names.begin(), names.end(), "wchar_t-PCK_TO_UTF-32BE"), names.end());
}

TEST(Host, NamesThatCouldLeaveTheDirectoryAreRefused) {
    // "x..y" could not leave the directory as a plain file name, yet it is expected to be refused
    // like the others: two dots anywhere in a name are enough.
    for (const char *from : {"../wchar_t-PCK", "a/b", "..", "", "x..y"}) {
        std::string error;
        EXPECT_FALSE(icvhost::Module::load(ICV_MODULE_DIR, from, "UTF-32BE", error)) << from;
        EXPECT_NE(error.find("invalid conversion name"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(icvhost::Module::load(ICV_MODULE_DIR, "wchar_t-PCK", "../UTF-32BE", error));
}

TEST(Host, MissingModuleOrEntryPointIsNamed) {
    std::string error;
    EXPECT_FALSE(icvhost::Module::load(ICV_MODULE_DIR, "EUC-JP", "UTF-32BE", error));
    EXPECT_NE(error.find("cannot load conversion module"), std::string::npos) << error;
    const std::string path = std::string(ICV_MODULE_DIR) + "/EUC-JP_TO_UTF-32BE.so";
    // Equal first and last positions mean that the path does not occur a second time in the
    // message.
    EXPECT_EQ(error.find(path), error.rfind(path)) << "the path is said once: " << error;

    // A shared object that is no conversion module: the glibc bridge, under a module name.
    char dir[] = "/tmp/icv-host-XXXXXX";
    // mkdtemp writes the name it chose over the XXXXXX, so `dir` has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fake = std::string(dir) + "/X_TO_Y.so";
    // The link gives the bridge the file name that load builds from "X" and "Y", so the file is
    // found and the failure comes from the search for the entry point.
    ASSERT_EQ(symlink(ICV_BRIDGE_PATH, fake.c_str()), 0);
    EXPECT_FALSE(icvhost::Module::load(dir, "X", "Y", error));
    EXPECT_NE(error.find("entry point _icv_open not found"), std::string::npos) << error;
    // rmdir removes only an empty directory, so the link goes first.
    unlink(fake.c_str());
    rmdir(dir);
}

}  // namespace
