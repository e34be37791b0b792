// The host's Shift_JIS framing, UTF-32BE re-encoding and Unicode decoding: every kernel this processor runs,
// and the dispatching function, give exactly what the character-at-a-time form gives (input
// taken, output stored, the stored bytes) on the fuzzer's bytes, at an output room chosen
// from the input. The input ends at an inaccessible page, so nothing past in[len-1] may be
// read; the output ends at one too, so nothing past out[room-1] may be stored (stores between
// the result's end and the room are allowed). A room too small for the whole input must give
// a prefix of what ample room gives.
// Decoding must also give back its input: the UTF-32BE it stores, re-encoded, is the input it
// took, and with ample room it stops only where the input is no well-formed character.
// Layout: operation (below 0x80: framing, or a Unicode form to encode; from 0x80: a Unicode
// form to decode), room, then the input bytes.
// Room: below 0x80 ample, otherwise (room - 0x80) / 0x7F of a little more than the ample.
#include <algorithm>

#include "kernels/kernels.h"
#include "sjis_framing.h"
#include "unicode_decode.h"
#include "unicode_forms.h"
#include "fuzz_support.h"

using icvfuzz::Bytes;
using icvfuzz::check;
using icvfuzz::GuardedBuffer;
using icvfuzz::GuardedInput;
using icvhost::EncodeResult;
using icvhost::FrameResult;
using icvhost::Kernel;
using icvhost::UnicodeForm;

namespace {

constexpr size_t header = 2;
constexpr UnicodeForm forms[] = {UnicodeForm::utf8, UnicodeForm::utf16le, UnicodeForm::utf16be,
                                 UnicodeForm::utf32le, UnicodeForm::utf32be};
constexpr Kernel all_kernels[] = {Kernel::scalar, Kernel::avx2, Kernel::avx512};

// A room from the selector byte, up to a little more than `ample`.
size_t choose_room(uint8_t selector, size_t ample) {
    if (selector < 0x80)
        return ample;
    return (selector - 0x80u) * (ample + 8) / 0x7F;
}

// Framed units, stored into a room of exactly `room` units that ends at a guard page.
struct Framed {
    FrameResult r;
    std::vector<uint32_t> units;
};

template <class Frame>
Framed frame_into(Frame frame, GuardedInput &in, size_t room) {
    GuardedBuffer out(room * sizeof(uint32_t));
    auto *units = reinterpret_cast<uint32_t *>(out.data());
    Framed f;
    f.r = frame(reinterpret_cast<const unsigned char *>(in.chars()), in.size(), units, room);
    check(f.r.read <= in.size() && f.r.written <= room && f.r.written <= f.r.read);
    f.units.assign(units, units + f.r.written);
    return f;
}

bool same_frame(const Framed &a, const Framed &b) {
    return a.r.read == b.r.read && a.r.written == b.r.written && a.units == b.units;
}

void check_framing(GuardedInput &in, uint8_t selector) {
    const size_t ample = in.size();  // at most one unit per byte
    const size_t room = choose_room(selector, ample);
    const Framed scalar = frame_into(icvhost::frame_sjis_scalar, in, room);
    const Framed whole = frame_into(icvhost::frame_sjis_scalar, in, ample);
    // Less room stops earlier on the same characters.
    check(scalar.r.read <= whole.r.read && scalar.r.written <= whole.r.written);
    check(std::equal(scalar.units.begin(), scalar.units.end(), whole.units.begin()));
    check(room < whole.r.written || same_frame(scalar, whole));
    for (Kernel k : all_kernels) {
        if (!icvhost::kernel_supported(k))
            continue;
        const Framed got = frame_into(
            [k](const unsigned char *p, size_t n, uint32_t *o, size_t r) {
                return icvhost::frame_sjis_with(k, p, n, o, r);
            },
            in, room);
        check(same_frame(got, scalar));
    }
    check(same_frame(frame_into(icvhost::frame_sjis, in, room), scalar));
}

// Re-encoded bytes, stored into a room of exactly `room` bytes that ends at a guard page.
struct Encoded {
    EncodeResult r;
    Bytes out;
};

template <class Encode>
Encoded encode_into(Encode encode, UnicodeForm form, GuardedInput &in, size_t room) {
    GuardedBuffer out(room);
    Encoded e;
    e.r = encode(form, reinterpret_cast<const unsigned char *>(in.chars()), in.size(),
                 out.data(), room);
    check(e.r.read <= in.size() && e.r.read % 4 == 0 && e.r.written <= room);
    e.out.assign(out.data(), out.data() + e.r.written);
    return e;
}

bool same_encoding(const Encoded &a, const Encoded &b) {
    return a.r.read == b.r.read && a.r.written == b.r.written && a.out == b.out;
}

void check_encoding(UnicodeForm form, GuardedInput &in, uint8_t selector) {
    const size_t ample = in.size() + 4;  // at most 4 bytes for each 4-byte unit
    const size_t room = choose_room(selector, ample);
    const Encoded scalar = encode_into(icvhost::encode_utf32be_scalar, form, in, room);
    const Encoded whole = encode_into(icvhost::encode_utf32be_scalar, form, in, ample);
    check(scalar.r.read <= whole.r.read && scalar.r.written <= whole.r.written);
    check(std::equal(scalar.out.begin(), scalar.out.end(), whole.out.begin()));
    check(room < whole.r.written || same_encoding(scalar, whole));
    for (Kernel k : all_kernels) {
        if (!icvhost::kernel_supported(k))
            continue;
        const Encoded got = encode_into(
            [k](UnicodeForm f, const unsigned char *p, size_t n, unsigned char *o, size_t r) {
                return icvhost::encode_utf32be_with(k, f, p, n, o, r);
            },
            form, in, room);
        check(same_encoding(got, scalar));
    }
    check(same_encoding(encode_into(icvhost::encode_utf32be, form, in, room), scalar));
}

template <class Decode>
Encoded decode_into(Decode decode, UnicodeForm form, GuardedInput &in, size_t room) {
    GuardedBuffer out(room);
    Encoded e;
    const icvhost::DecodeResult r = decode(
        form, reinterpret_cast<const unsigned char *>(in.chars()), in.size(), out.data(), room);
    e.r = {r.read, r.written};
    check(r.read <= in.size() && r.written % 4 == 0 && r.written <= room);
    e.out.assign(out.data(), out.data() + r.written);
    return e;
}

void check_decoding(UnicodeForm form, GuardedInput &in, uint8_t selector) {
    const size_t ample = 4 * in.size() + 4;
    const size_t room = choose_room(selector, ample);
    const Encoded scalar = decode_into(icvhost::decode_to_utf32be_scalar, form, in, room);
    const Encoded whole = decode_into(icvhost::decode_to_utf32be_scalar, form, in, ample);
    check(scalar.r.read <= whole.r.read && scalar.r.written <= whole.r.written);
    check(std::equal(scalar.out.begin(), scalar.out.end(), whole.out.begin()));
    // What was decoded encodes back to the very bytes taken.
    Bytes again(whole.r.read + 8);
    const EncodeResult back = icvhost::encode_utf32be_scalar(form, whole.out.data(), whole.out.size(),
                                                              again.data(), again.size());
    const auto *taken = reinterpret_cast<const unsigned char *>(in.chars());
    check(back.read == whole.out.size() && back.written == whole.r.read &&
          std::equal(again.begin(), again.begin() + static_cast<long>(back.written), taken));
    if (whole.r.read < in.size())
        check(icvhost::decode_fault(form, taken + whole.r.read, in.size() - whole.r.read).stop !=
              icvhost::DecodeStop::none);
    for (Kernel k : all_kernels) {
        if (!icvhost::kernel_supported(k))
            continue;
        const Encoded got = decode_into(
            [k](UnicodeForm f, const unsigned char *p, size_t n, unsigned char *o, size_t r) {
                return icvhost::decode_to_utf32be_with(k, f, p, n, o, r);
            },
            form, in, room);
        check(same_encoding(got, scalar));
    }
    check(same_encoding(decode_into(icvhost::decode_to_utf32be, form, in, room), scalar));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    GuardedInput in(data + header, size - header);
    const unsigned op = data[0] % 6;
    if (data[0] >= 0x80)
        check_decoding(forms[data[0] % 5], in, data[1]);
    else if (op == 0)
        check_framing(in, data[1]);
    else
        check_encoding(forms[op - 1], in, data[1]);
    return 0;
}
