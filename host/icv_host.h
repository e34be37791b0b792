// The host layer: finds a conversion module by its from and to names in a module directory,
// loads it with dlopen, resolves its six entry points by name and wraps a conversion handle.
// It stands in for the host operating system's iconv framework, which calls the module the
// same way.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "icv.h"

namespace icvhost {

// The entry points a module provides, resolved by name.
struct EntryPoints {
    icv_state *(*open)(void);
    icv_state *(*open_attr)(int, void *);
    void (*close)(icv_state *);
    size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *);
    int (*iconvctl)(icv_state *, int, void *);
    size_t (*iconvstr)(char *, size_t *, char *, size_t *, int);
};

// The family helpers the streaming layer calls, resolved by name once when the module is
// loaded; each is null when the module does not export it.
struct FamilyHelpers {
    decltype(&__get_pckwchar) get_pckwchar;
    decltype(&__icv_illegal) illegal;
    decltype(&__icv_non_identical) non_identical;
    decltype(&__icv_invalid) invalid;
    decltype(&__restore_hex_wchar) restore_hex_wchar;
    decltype(&__replace_hex_wchar) replace_hex_wchar;
    decltype(&__replace_invalid_wchar) replace_invalid_wchar;
    // The byte recogniser, for replacement text in ISO-2022-JP input.
    decltype(&__restore_hex_ascii) restore_hex_ascii;
};

// A loaded module; unloaded when the last reference goes.
class Module {
  public:
    // Loads "<from>_TO_<to>.so" from `directory`. On failure returns null and says why in
    // `error`. Names that could leave the directory (a path separator, "..") are refused.
    static std::shared_ptr<Module> load(const std::string &directory, const std::string &from,
                                        const std::string &to, std::string &error);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    const EntryPoints &entry() const { return entry_; }
    const FamilyHelpers &helpers() const { return helpers_; }
    const std::string &path() const { return path_; }

  private:
    Module() = default;
    void *handle_ = nullptr;
    EntryPoints entry_{};
    FamilyHelpers helpers_{};
    std::string path_;
};

// The "<from>_TO_<to>" names of the modules in a directory, sorted.
std::vector<std::string> list_modules(const std::string &directory);

// True when `name` can be part of a module file name without leaving the directory.
bool safe_module_name(const std::string &name);

// An open conversion handle of a module, closed on destruction.
class Converter {
  public:
    // Opens a handle with the given behaviour bits; on failure returns null with errno set.
    static std::unique_ptr<Converter> open(std::shared_ptr<Module> module, int flags);
    ~Converter();
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // The module's _icv_iconv on this handle, results unchanged.
    size_t convert(char **in, size_t *inleft, char **out, size_t *outleft) {
        return module_->entry().iconv(cd_, in, inleft, out, outleft);
    }
    // The reset call.
    size_t reset() { return module_->entry().iconv(cd_, nullptr, nullptr, nullptr, nullptr); }
    int control(int request, int *arg) { return module_->entry().iconvctl(cd_, request, arg); }
    int flags() {
        int f = 0;
        control(ICV_CTL_GET_BEHAVIOR, &f);
        return f;
    }
    void set_flags(int f) { control(ICV_CTL_SET_BEHAVIOR, &f); }
    // In string mode a NUL character ends each conversion call before it is consumed,
    // unless ICV_IGNORE_NULL is set; the handle's own switch, which only the one-shot string
    // conversion sets otherwise.
    void set_string_mode(bool on) { cd_->string_mode = on ? 1 : 0; }
    // Non-identical conversions since the handle was opened.
    uint64_t non_identical() const { return cd_->nonid_count; }
    const Module &module() const { return *module_; }
    // The raw handle, for the family helpers, which take it as their last argument.
    icv_state *handle() { return cd_; }

  private:
    Converter(std::shared_ptr<Module> module, icv_state *cd) : module_(std::move(module)), cd_(cd) {}
    std::shared_ptr<Module> module_;
    icv_state *cd_;
};

}  // namespace icvhost
