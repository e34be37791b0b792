// The fused Shift_JIS stage against the three steps it stands for, and the stream with the
// stage against the stream without it. On the fuzzer's bytes, every kernel this processor
// runs, byte by byte and framed, gives what the character-at-a-time form gives (input taken,
// characters, output stored), reading nothing past the input's end and storing nothing past
// the room, both of which end at an inaccessible page. What that form converted is what the framing, the module and the
// re-encoding give for the same bytes, character for character; with ample room, the
// character it stopped before is one that those steps do not convert cleanly as one value, or
// a NUL the stage stops at. The stream, fed in windows of a size chosen from the input under
// behaviour bits chosen from it, read as Shift_JIS or as code page 932, gives the same output,
// faults and counts with the stage and without it.
// Layout: form and switches, room, window, behaviour bits, then the Shift_JIS bytes.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "fused_stream_run.h"
#include "fuzz_support.h"
#include "fused_sjis.h"
#include "kernels/kernels.h"
#include "stream.h"

using icvfuzz::Bytes;
using icvfuzz::check;
using icvfuzz::GuardedBuffer;
using icvfuzz::GuardedInput;
using icvhost::Kernel;
using icvhost::FusedResult;
using icvhost::FusedSjis;
using icvhost::UnicodeForm;

namespace {

constexpr size_t header = 4;
constexpr UnicodeForm forms[] = {UnicodeForm::utf8, UnicodeForm::utf16le, UnicodeForm::utf16be};
constexpr icvhost::OutputForm stream_forms[] = {
    icvhost::OutputForm::utf8, icvhost::OutputForm::utf16le, icvhost::OutputForm::utf16be};

std::shared_ptr<icvhost::Module> module() {
    static std::shared_ptr<icvhost::Module> m = [] {
        std::string error;
        auto loaded = icvhost::Module::load(ICV_FUZZ_MODULE_DIR, "wchar_t-PCK", "UTF-32BE",
                                            error);
        check(loaded != nullptr);
        return loaded;
    }();
    return m;
}

const FusedSjis &stage(size_t form, bool stop_at_nul) {
    static std::unique_ptr<FusedSjis> built[3][2];
    auto &s = built[form][stop_at_nul];
    if (!s)
        s = FusedSjis::build(module(), 0, forms[form], stop_at_nul);
    check(s != nullptr);
    return *s;
}

struct Call {
    FusedResult r{};
    Bytes out;
};

// Through kernel k, byte by byte or framed, or with k null through the character-at-a-time
// form.
Call call(const FusedSjis &s, const Kernel *k, GuardedInput &in, size_t room,
          bool framed = false) {
    GuardedBuffer out(room);
    Call c;
    const auto *p = reinterpret_cast<const unsigned char *>(in.chars());
    c.r = !k     ? icvhost::fused_sjis_one_at_a_time(s.table(), p, in.size(), out.data(), room)
          : framed ? s.convert_framed_with(*k, p, in.size(), out.data(), room)
                   : s.convert_with(*k, p, in.size(), out.data(), room);
    check(c.r.read <= in.size() && c.r.written <= room && c.r.chars <= c.r.read);
    c.out.assign(out.data(), out.data() + c.r.written);
    return c;
}

// The three steps over `len` bytes at `p`: true with the output when the framing takes them
// whole, as `chars` characters, and the module and the re-encoding convert every one of them
// to a value with identical counterpart.
bool three_steps(const uint8_t *p, size_t len, UnicodeForm form, size_t &chars, Bytes &out) {
    std::vector<uint32_t> units(len + 1);
    const icvhost::FrameResult f = icvhost::frame_sjis_scalar(p, len, units.data(), units.size());
    if (f.read != len)
        return false;
    chars = f.written;
    auto conv = icvhost::Converter::open(module(), 0);
    check(conv != nullptr);
    Bytes utf32(4 * f.written + 4);
    char *ip = reinterpret_cast<char *>(units.data());
    size_t il = 4 * f.written;
    char *op = reinterpret_cast<char *>(utf32.data());
    size_t ol = utf32.size();
    if (il > 0 && (conv->convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 ||
                   conv->non_identical() != 0))
        return false;
    const size_t n = utf32.size() - ol;
    check(n == 4 * f.written);
    for (size_t i = 0; i < n; i += 4)
        if (utf32[i] == 0 && utf32[i + 1] == 0 && utf32[i + 2] == 0xFF && utf32[i + 3] == 0xFD)
            return false;
    out.assign(4 * n + 4, 0);
    const icvhost::EncodeResult e =
        icvhost::encode_utf32be_scalar(form, utf32.data(), n, out.data(), out.size());
    if (e.read != n)
        return false;
    out.resize(e.written);
    return true;
}

void check_stage(const uint8_t *data, size_t size, size_t form, bool stop_at_nul,
                 uint8_t room_selector) {
    const FusedSjis &s = stage(form, stop_at_nul);
    GuardedInput in(data, size);
    const size_t ample = 3 * size + 4;
    const size_t room = room_selector < 0x80 ? ample : (room_selector - 0x80u) * ample / 0x7F;
    const Call plain = call(s, nullptr, in, room);
    for (Kernel k : {Kernel::scalar, Kernel::avx2, Kernel::avx512}) {
        if (!icvhost::kernel_supported(k))
            continue;
        for (bool framed : {false, true}) {
            const Call got = call(s, &k, in, room, framed);
            check(got.r.read == plain.r.read && got.r.written == plain.r.written &&
                  got.r.chars == plain.r.chars && got.out == plain.out);
        }
    }
    size_t chars = 0;
    Bytes want;
    check(three_steps(data, plain.r.read, forms[form], chars, want));
    check(chars == plain.r.chars && want == plain.out);
    if (room == ample && plain.r.read < size) {
        // The character stopped before is none that the three steps convert cleanly.
        const unsigned b = data[plain.r.read];
        const bool nul = stop_at_nul && b == 0;
        bool clean = false;
        for (size_t n = 1; n <= 2 && plain.r.read + n <= size && !clean; ++n) {
            size_t one = 0;
            Bytes bytes;
            clean = three_steps(data + plain.r.read, n, forms[form], one, bytes) && one == 1 &&
                    bytes.size() <= icvhost::fused_most_per_char;
        }
        check(nul || !clean);
    }
}

icvfuzz::FusedRunOutcome stream(const icvhost::StreamSettings &settings, const uint8_t *data,
                                size_t size, size_t window, bool fused) {
    return icvfuzz::run_stream(module(), settings, data, size, window, fused);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    const uint8_t switches = data[0], room = data[1], window = data[2], bits = data[3];
    data += header;
    size -= header;
    const size_t form = (switches & 3) % 3;
    const bool stop_at_nul = (switches >> 2) & 1;
    check_stage(data, size, form, stop_at_nul, room);

    // The stream, under the policies that leave the stage on and one that turns it off.
    static constexpr int policy_bits[] = {ICV_ILLEGAL_DISCARD, ICV_ILLEGAL_REPLACE_HEX,
                                          ICV_REPLACE_INVALID, ICV_NON_IDENTICAL_DISCARD,
                                          ICV_NON_IDENTICAL_REPLACE_HEX, ICV_IGNORE_NULL,
                                          ICV_NON_IDENTICAL_TRANSLITERATE,
                                          ICV_ILLEGAL_RESTORE_HEX};
    icvhost::StreamSettings settings;
    settings.from = (switches >> 4) & 1 ? icvhost::InputForm::cp932 : icvhost::InputForm::sjis;
    settings.to = stream_forms[form];
    for (size_t b = 0; b < std::size(policy_bits); ++b)
        if (bits >> b & 1)
            settings.flags |= policy_bits[b];
    settings.stop_at_nul = stop_at_nul;
    settings.strict = (switches >> 3) & 1;
    const size_t w = window == 0 ? std::max<size_t>(size, 1) : window;
    check(stream(settings, data, size, w, true) == stream(settings, data, size, w, false));
    return 0;
}
