// Loading conversion modules by name and wrapping their handles.
#include "icv_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>

#include <algorithm>

namespace icvhost {

namespace {

// A module's file name is the source name, the separator, the target name and the suffix: "A" and
// "B" give "A_TO_B.so", which list_modules reports as "A_TO_B".
constexpr const char *module_suffix = ".so";
constexpr const char *name_separator = "_TO_";

// A null address counts as missing: the slot is left as it was and the error names the symbol, to
// which Module::load adds the path.
template <class F>
bool resolve(void *handle, const char *name, F &slot, std::string &error) {
    dlerror();
    void *p = dlsym(handle, name);
    if (p == nullptr) {
        error = std::string("entry point ") + name + " not found";
        return false;
    }
    slot = reinterpret_cast<F>(p);
    return true;
}

// A helper the module may lack: the slot stays null.
template <class F>
void optional(void *handle, const char *name, F &slot) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

// The name becomes part of the path given to dlopen, so a slash or ".." could lead out of the
// directory, and a NUL would cut the path short at c_str(). "a.b" passes, "a..b" does not.
bool safe_module_name(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
}

std::shared_ptr<Module> Module::load(const std::string &directory, const std::string &from,
                                     const std::string &to, std::string &error) {
    if (!safe_module_name(from) || !safe_module_name(to)) {
        error = "invalid conversion name '" + from + "' to '" + to + "'";
        return nullptr;
    }
    // Owned from here on, so that each early return below runs the destructor, which closes the
    // handle if one was opened.
    std::shared_ptr<Module> m(new Module());
    m->path_ = directory + "/" + from + name_separator + to + module_suffix;
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps this module's symbols, named alike in every module, out of the lookups of libraries
    // loaded later.
    m->handle_ = dlopen(m->path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m->handle_ == nullptr) {
        // The loader's message usually starts with the path again; it is said once.
        const char *message = dlerror();
        std::string why = message ? message : "unknown";
        if (why.compare(0, m->path_.size() + 2, m->path_ + ": ") == 0)
            why.erase(0, m->path_.size() + 2);
        error = "cannot load conversion module " + m->path_ + ": " + why;
        return nullptr;
    }
    EntryPoints &e = m->entry_;
    // The chain stops at the first symbol not found, so the error names that one alone.
    if (!resolve(m->handle_, "_icv_open", e.open, error) ||
        !resolve(m->handle_, "_icv_open_attr", e.open_attr, error) ||
        !resolve(m->handle_, "_icv_close", e.close, error) ||
        !resolve(m->handle_, "_icv_iconv", e.iconv, error) ||
        !resolve(m->handle_, "_icv_iconvctl", e.iconvctl, error) ||
        !resolve(m->handle_, "_icv_iconvstr", e.iconvstr, error)) {
        error += " in " + m->path_;
        return nullptr;
    }
    FamilyHelpers &h = m->helpers_;
    optional(m->handle_, "__get_pckwchar", h.get_pckwchar);
    optional(m->handle_, "__icv_illegal", h.illegal);
    optional(m->handle_, "__icv_non_identical", h.non_identical);
    optional(m->handle_, "__icv_invalid", h.invalid);
    optional(m->handle_, "__restore_hex_wchar", h.restore_hex_wchar);
    optional(m->handle_, "__replace_hex_wchar", h.replace_hex_wchar);
    optional(m->handle_, "__replace_invalid_wchar", h.replace_invalid_wchar);
    optional(m->handle_, "__restore_hex_ascii", h.restore_hex_ascii);
    return m;
}

Module::~Module() {
    if (handle_ != nullptr)
        dlclose(handle_);
}

std::vector<std::string> list_modules(const std::string &directory) {
    std::vector<std::string> names;
    DIR *dir = opendir(directory.c_str());
    // A directory that cannot be opened gives the same empty list as one without modules.
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const size_t suffix_length = std::char_traits<char>::length(module_suffix);
        // Also keeps the subtraction below from wrapping round for names shorter than the suffix.
        if (name.size() <= suffix_length)
            continue;
        const size_t suffix = name.size() - suffix_length;
        if (name.compare(suffix, std::string::npos, module_suffix) == 0 &&
            name.find(name_separator) != std::string::npos)
            names.push_back(name.substr(0, suffix));
    }
    closedir(dir);
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<Converter> Converter::open(std::shared_ptr<Module> module, int flags) {
    icv_state *cd = module->entry().open_attr(flags, nullptr);
    // Failure is the pointer value -1, as with iconv_open, not null.
    if (cd == reinterpret_cast<icv_state *>(-1))
        return nullptr;
    return std::unique_ptr<Converter>(new Converter(std::move(module), cd));
}

// The body runs before the members are destroyed, so module_ is still held while its close
// function runs.
Converter::~Converter() { module_->entry().close(cd_); }

}  // namespace icvhost
