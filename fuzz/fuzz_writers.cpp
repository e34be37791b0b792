// Every replacement writer and policy handler with random bytes, kinds, handle fields,
// escape-sequence history and room: a call that fails with E2BIG moves no cursor and has
// stored only a prefix of what it writes with ample room; a call that succeeds writes exactly
// that; nothing is stored past the room. Layout: writer, byte, kind, out_set, replacement
// (4 bytes), flags (2 bytes), room, history count, then history bytes.
#include "fuzz_support.h"

using namespace icvfuzz;

namespace {

struct Params {
    int writer, byte, kind, out_set, flags;
    uint32_t replacement;
    icv_escbuf history;
    bool has_history;
    Bytes before;  // the input bytes just before the input position
};

// Runs the chosen writer with `room` bytes; returns its result and what it stored.
ssize_t run(const Params &p, size_t room, Bytes &stored, size_t &committed, uint64_t &count) {
    icv_state *cd = __icv_open_attr(p.flags);
    cd->bom_written = 1;
    cd->out_set = p.out_set;
    cd->replacement = p.replacement;
    icv_escbuf history = p.history;
    cd->escbuf = p.has_history ? &history : nullptr;
    GuardedInput before(p.before.data(), p.before.size());
    char *ip = before.chars() + p.before.size();
    size_t il = 0;
    GuardedBuffer out(room);
    memset(out.data(), 0, room);
    char *op = out.chars();
    size_t ol = room;
    errno = 0;
    ssize_t r = 0;
    const int n = 1 + p.writer / 16 % 4;
    switch (p.writer % 12) {
    case 0: r = __replace_hex_utf32(p.byte, &ip, &op, &ol, cd, p.kind); break;
    case 1: r = __replace_hex_ascii(p.byte, &ip, &op, &ol, cd, p.kind); break;
    case 2: r = __replace_hex_iso2022jp(p.byte, &ip, &op, &ol, cd, p.kind); break;
    case 3: r = __replace_hex_wchar(p.byte, &ip, &op, &ol, cd, p.kind); break;
    case 4: r = __replace_invalid_utf32(&ip, &op, &ol, cd); break;
    case 5: r = __replace_invalid_ascii(&op, &ol, cd); break;
    case 6: r = __replace_invalid_iso2022jp(&op, &ol, cd); break;
    case 7: r = __replace_invalid_wchar(&op, &ol, cd); break;
    case 8: r = __icv_illegal(&ip, &il, &op, &ol, cd, n); break;
    case 9: r = __icv_non_identical(&ip, &op, &ol, cd, n); break;
    case 10: r = __icv_invalid(&ip, &op, &ol, cd); break;
    default: r = cd->escbuf ? __next_of_esc_seq(&ip, &op, &ol, cd, p.kind) : 0; break;
    }
    check(r == 0 || (r == -1 && errno == E2BIG));
    check(ip == before.chars() + p.before.size() && il == 0);
    committed = room - ol;
    check(op == out.chars() + committed);
    if (r == -1)
        check(committed == 0);
    stored.assign(out.data(), out.data() + room);
    count = cd->nonid_count;
    _icv_close(cd);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 14)
        return 0;
    Params p{};
    p.writer = data[0];
    p.byte = data[1] | (data[2] & 0x80) << 1;  // bits above the low eight must not count
    p.kind = data[2] & 0x7F;
    p.out_set = static_cast<int8_t>(data[3]) % 3;
    p.replacement = data[4] | data[5] << 8 | data[6] << 16 | uint32_t(data[7]) << 24;
    p.flags = data[8] | data[9] << 8;
    const size_t room = data[10];
    __clearbuf(&p.history);
    p.has_history = data[11] & 0x80;
    const size_t count = data[11] & 0x0F;
    for (size_t i = 0; i < count && 12 + i < size; ++i)
        __putbuf(&p.history, data[12 + i]);
    for (size_t i = 12 + count; i < size && p.before.size() < 4; ++i)
        p.before.push_back(data[i]);
    while (p.before.size() < 4)
        p.before.push_back(0);

    Bytes ample_out, small_out;
    size_t ample_n = 0, small_n = 0;
    uint64_t ample_count = 0, small_count = 0;
    check(run(p, 1024, ample_out, ample_n, ample_count) == 0);
    const ssize_t r = run(p, room, small_out, small_n, small_count);
    if (r == 0) {
        check(small_n == ample_n &&
              (ample_n == 0 || memcmp(small_out.data(), ample_out.data(), ample_n) == 0));
        check(small_count == ample_count);
    } else {
        check(ample_n > room);
    }
    return 0;
}
