// What the bridges that read a form of the family into glibc's INTERNAL, UTF-32BE or UTF-8
// share: the policy names, the step's names read at every call, the next step's function, the
// module handle of one call, the turn into host order and the UTF-8 encoder. Each bridge's
// shared object includes it from its one unit, so the anonymous namespace gives every object
// its own hidden copy.
#pragma once

#include <dlfcn.h>
#include <gconv.h>
#include <string.h>
#include <strings.h>

#include "icv.h"
#include "unicode_forms.h"

namespace {

constexpr size_t char_bytes = 4;  // one UCS-4 character

// INTERNAL and the UTF-8 stores take the host to be little-endian, as on every machine the
// module is built for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

// The policy names, by the suffix after the form's name.
struct Name {
    const char *suffix;
    int flags;
    bool strict;
    bool several;  // one input character can give more than one character, so a rest can wait
};
constexpr Name names[] = {
    {"", 0, false, false},
    {"-STRICT", 0, true, false},
    {"-DISCARD", ICV_ILLEGAL_DISCARD, false, false},
    {"-HEX", ICV_ILLEGAL_REPLACE_HEX, false, true},
    {"-REPLACE", ICV_REPLACE_INVALID, false, true},  // one U+FFFD per byte of the input
    {"-NI-DISCARD", ICV_NON_IDENTICAL_DISCARD, false, false},
    {"-NI-HEX", ICV_NON_IDENTICAL_REPLACE_HEX, false, true},
    {"-ALL-HEX", ICV_ILLEGAL_REPLACE_HEX | ICV_NON_IDENTICAL_REPLACE_HEX, false, true},
};

enum class Target {
    internal,  // glibc's INTERNAL: UCS-4 in host order, read by glibc's next step
    utf32be,
    utf8,
};

// What a step does, read from its names at every call. The bridge keeps nothing in the step:
// glibc shares steps between descriptors and threads and orders its own accesses to them with
// locks of its own, so the step is only read here.
struct Bridge {
    int flags;
    bool strict;
    bool several;
    Target target;
};

// The module name without glibc's trailing "//", as `base` and a policy suffix.
bool parse_name(const char *from, const char *base, Bridge &b) {
    const size_t base_len = strlen(base);
    size_t end = strlen(from);
    while (end > 0 && from[end - 1] == '/')
        --end;
    if (end < base_len || strncasecmp(from, base, base_len) != 0)
        return false;
    for (const Name &n : names) {
        const size_t suffix = strlen(n.suffix);
        if (end == base_len + suffix && strncasecmp(from + base_len, n.suffix, suffix) == 0) {
            b.flags = n.flags;
            b.strict = n.strict;
            b.several = n.several;
            return true;
        }
    }
    return false;
}

// glibc names UTF-8 ISO-10646/UTF8/ inside, whatever alias the caller used.
bool parse_step(const struct __gconv_step *step, const char *base, Bridge &b) {
    if (!parse_name(step->__from_name, base, b))
        return false;
    const char *to = step->__to_name;
    if (strcasecmp(to, "INTERNAL") == 0)
        b.target = Target::internal;
    else if (strncasecmp(to, "UTF-32BE", 8) == 0)
        b.target = Target::utf32be;
    else if (strcasecmp(to, "ISO-10646/UTF8/") == 0)
        b.target = Target::utf8;
    else
        return false;
    return true;
}

// The next step's conversion function. glibc's own steps hold theirs as they are; steps that
// glibc loaded from a shared object keep theirs in a protected form, so the function is
// looked up again, by name, in that object, which glibc names by its path. The object stays
// loaded while the step exists, so the function is good for this call.
__gconv_fct next_function(const struct __gconv_step *step) {
    const struct __gconv_step *next = step + 1;
    if (next->__shlib_handle == nullptr)
        return next->__fct;
    if (next->__modname == nullptr)
        return nullptr;
    void *handle = dlopen(next->__modname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    const auto fct = reinterpret_cast<__gconv_fct>(dlsym(handle, "gconv"));
    dlclose(handle);
    return fct;
}

// A module handle for one call of glibc's.
struct Handle {
    icv_state *cd;
    explicit Handle(int flags) : cd(_icv_open_attr(flags, nullptr)) {}
    ~Handle() {
        if (ok())
            _icv_close(cd);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool ok() const { return cd != reinterpret_cast<icv_state *>(-1); }
};

// Turns big-endian characters into host order in place, four at a time in a vector register
// where the compiler has one, and one at a time for the tail.
void to_host_order(unsigned char *p, size_t n) {
    typedef uint32_t quad __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        quad v;
        memcpy(&v, p + i, 16);
        v = (v << 24) | ((v << 8) & 0xFF0000) | ((v >> 8) & 0xFF00) | (v >> 24);
        memcpy(p + i, &v, 16);
    }
    for (; i + 3 < n; i += 4) {
        uint32_t v;
        memcpy(&v, p + i, 4);
        v = __builtin_bswap32(v);
        memcpy(p + i, &v, 4);
    }
}

// Encodes UTF-32BE characters from [from, to) as UTF-8 into [*dst, dstend), whole characters
// only, with the host's codec and so its fastest kernel, and returns the end of what it took.
// The modules write nothing above U+FFFF and no surrogate, so every character has a UTF-8
// form.
const unsigned char *encode_utf8(const unsigned char *from, const unsigned char *to,
                                 unsigned char **dst, unsigned char *dstend) {
    const icvhost::EncodeResult r =
        icvhost::encode_utf32be(icvhost::UnicodeForm::utf8, from, static_cast<size_t>(to - from),
                                *dst, static_cast<size_t>(dstend - *dst));
    *dst += r.written;
    return from + r.read;
}

// What took a pass's output, and how far: the next step, or the UTF-8 encoder writing into
// the caller's buffer.
struct Taken {
    const unsigned char *end;
    int result;  // __GCONV_EMPTY_INPUT when all was taken
};

}  // namespace
