// The fault policy: the family's handlers run on the input's own bytes under the caller's
// bits, which a scoped guard sets on the shared handle for the call and takes back after.
#include "fault_policy.h"

#include <errno.h>

namespace icvhost {

namespace {

// The caller's bits on the handle while it lives; the module's again after.
class CallerBits {
  public:
    CallerBits(Converter &conv, int bits, int module) : conv_(conv), module_(module) {
        conv_.set_flags(bits);
    }
    ~CallerBits() { conv_.set_flags(module_); }
    CallerBits(const CallerBits &) = delete;
    CallerBits &operator=(const CallerBits &) = delete;

  private:
    Converter &conv_;
    const int module_;
};

// A byte that ordinary text in an 8-bit form holds: printable ASCII, white space, or a byte
// of a Shift_JIS character.
bool text_byte(unsigned b) {
    return (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r' ||
           (b >= 0x81 && b <= 0xFC);
}

// The handlers take the input position just past the bytes they are about; they only read.
char *after(const Place &at) {
    return const_cast<char *>(reinterpret_cast<const char *>(at.bytes + at.length));
}

}  // namespace

FaultPolicy::FaultPolicy(Converter &conv, InputForm from, OutputForm to, int flags,
                         bool strict, bool plain_replacement, bool tell_non_identical,
                         Listener &listener)
    : conv_(conv), helpers_(conv.module().helpers()), from_(from),
      to_wide_(to == OutputForm::wide && !unicode_input(from)), strict_(strict),
      tell_non_identical_(tell_non_identical), user_(flags),
      replacement_(plain_replacement ? flags & ~ICV_NON_IDENTICAL_ANY : flags),
      module_(flags & ~(ICV_ILLEGAL_ANY | ICV_RESTORE_HEX_ANY) &
              ~(from != InputForm::wide && from != InputForm::euc_wide &&
                        from != InputForm::iso2022jp
                    ? ICV_NON_IDENTICAL_ANY
                    : 0)),
      listener_(listener) {
    conv_.set_flags(module_);
}

bool FaultPolicy::usable(const FamilyHelpers &h) {
    return h.illegal != nullptr && h.non_identical != nullptr && h.invalid != nullptr &&
           h.restore_hex_wchar != nullptr && h.replace_hex_wchar != nullptr &&
           h.replace_invalid_wchar != nullptr;
}

// The steps both kinds of bad input share: told, then (when the caller's bits handle the
// kind) counted and replaced: by the module itself on the wide input at `in`, by the writers
// of wide characters, or by the family's handler `handler` on the input's own bytes.
template <class Handler>
bool FaultPolicy::decide(FaultKind kind, bool handled, const Place &at, uint64_t &lost,
                         char **in, size_t n, Area &out, Handler handler) {
    tell(kind, handled, kind == FaultKind::illegal ? EILSEQ : EINVAL, at);
    if (!handled)
        return false;
    ++lost;
    if (in != nullptr)
        return module_rule(in, n, out);
    if (to_wide_)
        return wide_writers(kind == FaultKind::illegal, at, out);
    char *after_bytes = after(at);
    return run_handler(replacement_, out, [&](char **o, size_t *o_left, icv_state *cd) {
        return handler(&after_bytes, o, o_left, cd);
    });
}

bool FaultPolicy::illegal(const Place &at, char **unit, Area &out) {
    return decide(FaultKind::illegal, (user_ & ICV_ILLEGAL_ANY) != 0, at, losses_.illegal, unit,
                  unit_bytes, out, [&](char **in, char **o, size_t *o_left, icv_state *cd) {
                      size_t in_left = 0;
                      errno = EILSEQ;
                      return helpers_.illegal(in, &in_left, o, o_left, cd,
                                              static_cast<int>(at.length));
                  });
}

bool FaultPolicy::incomplete(const Place &at, char **rest, size_t rest_bytes, Area &out) {
    return decide(FaultKind::incomplete, (user_ & ICV_REPLACE_INVALID) != 0, at,
                  losses_.incomplete, rest, rest_bytes, out,
                  [&](char **in, char **o, size_t *o_left, icv_state *cd) {
                      return helpers_.invalid(in, o, o_left, cd);
                  });
}

// Under --strict it ends the conversion; otherwise the family's handler counts it and
// applies the policy to the character's own input bytes.
bool FaultPolicy::non_identical(const Place &at, Area &out) {
    if (strict_) {
        tell(FaultKind::non_identical, false, 0, at);
        return false;
    }
    if (tell_non_identical_)
        tell(FaultKind::non_identical, true, 0, at);
    char *in = after(at);
    return run_handler(user_, out, [&](char **o, size_t *o_left, icv_state *cd) {
        return helpers_.non_identical(&in, o, o_left, cd, static_cast<int>(at.length));
    });
}

void FaultPolicy::failure(int error) { tell(FaultKind::failure, false, error, {0, 0, nullptr, 0}); }

void FaultPolicy::refused(int error, const Place &at) {
    tell(error == EILSEQ   ? FaultKind::illegal
         : error == EINVAL ? FaultKind::incomplete
                           : FaultKind::failure,
         false, error, at);
}

// Converts the `n` bytes at `*in` with the caller's bits, so that the module applies its
// policy to them; the room for what it writes has been made.
bool FaultPolicy::module_rule(char **in, size_t n, Area &out) {
    const CallerBits bits(conv_, replacement_ & ~ICV_RESTORE_HEX_ANY, module_);
    size_t left = n;
    if (conv_.convert(in, &left, &out.at, &out.room) == static_cast<size_t>(-1)) {
        failure(errno);  // the room was made: anything else would be a module fault
        return false;
    }
    return true;
}



template <class Call>
bool FaultPolicy::run_handler(int bits_for_call, Area &out, Call call) {
    char *o = out.at;
    size_t o_left = out.room;
    const CallerBits bits(conv_, bits_for_call, module_);
    if (call(&o, &o_left, conv_.handle()) == -1) {
        failure(errno);
        return false;
    }
    out = {o, o_left};
    return true;
}

// Wide output: the family's writers for wide-character targets, in the order of precedence
// of the illegal-input handler; incomplete input gets the replacement character.
bool FaultPolicy::wide_writers(bool illegal, const Place &at, Area &out) {
    const pck::IllegalAction action =
        illegal ? pck::illegal_action(user_) : pck::IllegalAction::replace;
    char *in = after(at);
    return run_handler(user_, out, [&](char **o, size_t *o_left, icv_state *cd) {
        ssize_t h = 0;
        for (size_t i = 0; i < at.length && h != -1; ++i) {
            if (action == pck::IllegalAction::hex)
                h = helpers_.replace_hex_wchar(at.bytes[i], &in, o, o_left, cd, HEX_ILLEGAL);
            else if (action == pck::IllegalAction::replace)
                h = helpers_.replace_invalid_wchar(o, o_left, cd);
        }
        return h;
    });
}

void FaultPolicy::tell(FaultKind kind, bool handled, int error, const Place &at) {
    Fault f{kind, handled, error, at.offset, at.index, at.bytes, at.length, false};
    if (from_ == InputForm::wide && at.index == 0 && at.length >= 2 &&
        (kind == FaultKind::illegal || kind == FaultKind::incomplete)) {
        f.looks_like_bytes = true;
        for (size_t i = 1; i < at.length; ++i)
            f.looks_like_bytes = f.looks_like_bytes && text_byte(at.bytes[i]);
    }
    if (handled && kind == FaultKind::illegal)
        f.action = pck::illegal_action(user_);
    listener_.fault(f);
}

}  // namespace icvhost
