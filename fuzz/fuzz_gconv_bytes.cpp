// The glibc bridge's routes for the family's forms through iconv(3): EUC-JP bytes
// (PCKCONV-EUC-JP), ISO-2022-JP bytes (PCKCONV-ISO-2022-JP) and the EUC wide form
// (WCHAR_T-EUCJP), each way. The fuzzer's bytes are converted in pieces and with output rooms
// of sizes taken from the input, as a careful caller converts a stream (what a call leaves of
// a piece goes in front of the next; E2BIG gives more room only when nothing fitted), and must
// give what one call with ample room gives: the same output, the same input used, the same
// error, and the same rest from the flush call. Every output buffer ends at an inaccessible
// page. The way back is checked against itself too: what it writes reads back through the
// bridge, strictly, and writes again to the same bytes. glibc finds the bridge through
// GCONV_PATH, set before the first iconv_open.
// Layout: byte 0 bits 0-2 the policy, bits 3-4 the form (EUC-JP, ISO-2022-JP, EUC wide), bit 5
// the way back; byte 1 the other side; byte 2 the counts of room steps (low four bits) and
// piece steps (high four bits); the steps; then the text.
#include <iconv.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace icvfuzz;

namespace {

constexpr size_t header = 3;
constexpr const char *forms[] = {"PCKCONV-EUC-JP", "PCKCONV-ISO-2022-JP", "WCHAR_T-EUCJP",
                                 "PCKCONV-EUC-JP"};
constexpr const char *policies[] = {"",         "-STRICT",     "-DISCARD", "-HEX",
                                    "-REPLACE", "-NI-DISCARD", "-NI-HEX",  "-ALL-HEX"};
constexpr const char *back_policies[] = {"", "-STRICT", "-NI-DISCARD"};
// The other side: the bridge's own targets (UTF-32BE, UTF-8), INTERNAL as the last step
// (WCHAR_T), glibc's own steps after INTERNAL (UTF-16LE, SJIS). As sources of the way back,
// UTF-16LE and UTF-8 give mostly valid text.
constexpr const char *targets[] = {"UTF-32BE", "UTF-8", "WCHAR_T", "UTF-16LE", "SJIS"};
constexpr const char *sources[] = {"UTF-16LE", "UTF-8", "UTF-32BE"};
constexpr size_t flush_room = 256;  // more than the rest of one character's text

// Sets GCONV_PATH, and keeps a descriptor through each of the bridge's objects open for the
// whole run, so that glibc keeps them loaded instead of unloading and loading them again for
// every input (an instrumented object's coverage counters must outlive the run).
void prepare() {
    static const bool ready = [] {
        check(setenv("GCONV_PATH", ICV_FUZZ_GCONV_DIR, 1) == 0);
        // An array, not a container: nothing releases it before the leak check at exit.
        static iconv_t kept[6];
        const char *const objects[] = {"PCKCONV-EUC-JP", "PCKCONV-ISO-2022-JP", "WCHAR_T-EUCJP"};
        for (size_t i = 0; i < 3; ++i) {
            kept[2 * i] = iconv_open("UTF-32BE", objects[i]);
            kept[2 * i + 1] = iconv_open(objects[i], "UTF-32BE");
            check(kept[2 * i] != reinterpret_cast<iconv_t>(-1) &&
                  kept[2 * i + 1] != reinterpret_cast<iconv_t>(-1));
        }
        return true;
    }();
    check(ready);
}

iconv_t open_bridge(const std::string &to, const std::string &from) {
    prepare();
    const iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        fprintf(stderr, "iconv_open(%s, %s) failed\n", to.c_str(), from.c_str());
        __builtin_trap();
    }
    return cd;
}

struct Outcome {
    Bytes out, rest;  // of the conversion, of the flush call
    size_t consumed = 0;
    int error = 0;  // of the call that ended the conversion, 0 when it succeeded
};

// One iconv call on [in, in + len) into `room` bytes at the end of a guarded buffer, or the
// flush call when `in` is null. Appends what was stored; returns errno or 0, and the input
// bytes left in *left.
int one_call(iconv_t cd, char *in, size_t len, size_t *left, size_t room, Bytes &out) {
    ReusedGuard<0> buf(room);
    char *op = buf.chars();
    size_t ol = room;
    size_t r;
    errno = 0;
    if (in != nullptr) {
        char *ip = in;
        size_t il = len;
        r = iconv(cd, &ip, &il, &op, &ol);
        check(ip == in + (len - il) && il <= len);
        *left = il;
    } else {
        r = iconv(cd, nullptr, nullptr, &op, &ol);
    }
    check(ol <= room && op == buf.chars() + (room - ol));
    out.insert(out.end(), buf.data(), buf.data() + (room - ol));
    return r == static_cast<size_t>(-1) ? errno : 0;
}

Outcome ample(const std::string &to, const std::string &from, const Bytes &text) {
    const iconv_t cd = open_bridge(to, from);
    GuardedInput in(text.data(), text.size());
    Outcome o;
    size_t left = 0;
    char none = 0;
    o.error = one_call(cd, text.empty() ? &none : in.chars(), text.size(), &left,
                       128 * text.size() + 64, o.out);  // 24 UCS-4 characters a byte at most
    check(o.error != E2BIG);
    o.consumed = text.size() - left;
    check(one_call(cd, nullptr, 0, nullptr, flush_room, o.rest) == 0);
    iconv_close(cd);
    return o;
}

// Pieces and rooms taken from the steps in turn.
Outcome stepped(const std::string &to, const std::string &from, const Bytes &text,
                const std::vector<size_t> &rooms, const std::vector<size_t> &pieces) {
    const iconv_t cd = open_bridge(to, from);
    Outcome o;
    size_t next_room = 0, next_piece = 0, fed = 0;
    Bytes pending;
    for (;;) {
        const size_t take = std::min(pieces[next_piece++ % pieces.size()], text.size() - fed);
        pending.insert(pending.end(), text.begin() + static_cast<long>(fed),
                       text.begin() + static_cast<long>(fed + take));
        fed += take;
        GuardedInput in(pending.data(), pending.size());
        char none = 0;
        char *at = pending.empty() ? &none : in.chars();
        size_t left = pending.size();
        size_t room = rooms[next_room++ % rooms.size()];
        int error = 0;
        for (;;) {
            const size_t before_out = o.out.size(), before_left = left;
            error = one_call(cd, at + (pending.size() - left), left, &left, room, o.out);
            if (error != E2BIG)
                break;
            const bool progress = o.out.size() != before_out || left != before_left;
            room = progress ? rooms[next_room++ % rooms.size()] : 2 * room + 1;
        }
        o.consumed += pending.size() - left;
        pending.erase(pending.begin(), pending.end() - static_cast<long>(left));
        const bool end = fed == text.size();
        if (error == EILSEQ || (error == EINVAL && end) || (error != 0 && error != EINVAL)) {
            o.error = error;
            break;
        }
        if (end)
            break;
    }
    check(one_call(cd, nullptr, 0, nullptr, flush_room, o.rest) == 0);
    iconv_close(cd);
    return o;
}

void same(const Outcome &a, const Outcome &b) {
    check(a.out == b.out && a.consumed == b.consumed && a.error == b.error && a.rest == b.rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header)
        return 0;
    const size_t form = (data[0] >> 3) & 3;
    const bool back = (data[0] & 32) != 0;
    const size_t room_count = std::min<size_t>(data[2] & 15, size - header);
    const size_t piece_count = std::min<size_t>(data[2] >> 4, size - header - room_count);
    // A step byte below 0xF0 is its own value (0: no room at all, or an empty piece), above it
    // a multiple of 1024.
    auto step = [](uint8_t b) { return b < 0xF0 ? size_t{b} : (b - 0xEFu) * size_t{1024}; };
    std::vector<size_t> rooms, pieces;
    for (size_t i = 0; i < room_count; ++i)
        rooms.push_back(step(data[header + i]));
    for (size_t i = 0; i < piece_count; ++i)
        pieces.push_back(std::max<size_t>(1, step(data[header + room_count + i])));
    if (rooms.empty())
        rooms.push_back(1);
    if (pieces.empty())
        pieces.push_back(size_t{1} << 20);
    const Bytes text(data + header + room_count + piece_count, data + size);

    if (!back) {
        const std::string from = std::string(forms[form]) + policies[data[0] & 7];
        const std::string to = targets[data[1] % (sizeof targets / sizeof targets[0])];
        const Outcome whole = ample(to, from, text);
        same(stepped(to, from, text, rooms, pieces), whole);
        check(whole.error == 0 ? whole.consumed == text.size() : whole.consumed <= text.size());
        check(whole.error == 0 || whole.error == EILSEQ || whole.error == EINVAL);
        return 0;
    }
    const std::string to = std::string(forms[form]) + back_policies[(data[0] & 7) % 3];
    const std::string from = sources[data[1] % (sizeof sources / sizeof sources[0])];
    const Outcome whole = ample(to, from, text);
    same(stepped(to, from, text, rooms, pieces), whole);
    check(whole.error == 0 || whole.error == EILSEQ || whole.error == EINVAL);
    // What the way back wrote reads back strictly and writes again to the same bytes.
    Bytes written = whole.out;
    written.insert(written.end(), whole.rest.begin(), whole.rest.end());
    const std::string strict = std::string(forms[form]) + "-STRICT";
    const Outcome read = ample("UTF-32BE", strict, written);
    check(read.error == 0 && read.consumed == written.size());
    const Outcome again = ample(strict, "UTF-32BE", read.out);
    Bytes rewritten = again.out;
    rewritten.insert(rewritten.end(), again.rest.begin(), again.rest.end());
    check(again.error == 0 && rewritten == written);
    return 0;
}
