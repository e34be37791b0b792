// The executable's own directory, from the kernel's link to it, or from the name it was
// started under when /proc is not mounted; joined with the module directory's path relative
// to the executable's directory, which the build sets from the install layout.
#include "program_location.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#ifndef PCKCONV_MODULE_RELATIVE_DIR
#error "PCKCONV_MODULE_RELATIVE_DIR: the module directory relative to the executable's"
#endif

namespace pckconv {

namespace {

std::string own_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        return buf;
    }
    // The name given to execve: absolute, or relative to the directory the process started
    // in, which it has not left yet.
    const char *name = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (name == nullptr)
        return {};
    char *real = realpath(name, nullptr);
    if (real == nullptr)
        return {};
    std::string path = real;
    free(real);
    return path;
}

}  // namespace

std::string module_dir_beside_program() {
    const std::string self = own_path();
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return {};
    return self.substr(0, slash + 1) + PCKCONV_MODULE_RELATIVE_DIR;
}

}  // namespace pckconv
