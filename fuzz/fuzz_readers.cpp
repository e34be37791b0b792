// The PCK and EUC readers called in a loop as a sibling converter calls them: each result
// moves the cursors as it says (4: one unit read and its code stored; 0: a policy or the
// recogniser consumed input; -1: nothing moved), codes agree with the reverse mappings, and
// nothing is stored past the room. Layout: flags (2 bytes), reader and room, then the units.
#include "fuzz_support.h"

using namespace icvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const int flags = data[0] | data[1] << 8;
    const bool euc = data[2] & 1;
    const size_t room = data[2] >> 1;
    GuardedInput in(data + 3, size - 3);
    icv_state *cd = _icv_open_attr(flags, nullptr);
    GuardedBuffer out(room);
    char *ip = in.chars(), *op = out.chars();
    size_t il = in.size(), ol = room;
    while (il > 0) {
        char *const ip0 = ip, *const op0 = op;
        const size_t il0 = il, ol0 = ol;
        uint16_t code = 0xBEEF;
        const ssize_t r = euc ? __read_eucwchar(&code, &ip, &il, &op, &ol, cd)
                              : __read_pckwchar(&code, &ip, &il, &op, &ol, cd);
        check(ip - ip0 == static_cast<ssize_t>(il0 - il) && op - op0 == static_cast<ssize_t>(ol0 - ol));
        if (r == -1) {
            check(ip == ip0 && op == op0 && il == il0 && ol == ol0);
            check(errno == EILSEQ || errno == EINVAL || errno == E2BIG);
            break;
        }
        if (r == 4) {
            check(ip == ip0 + 4 && op == op0);
            uint32_t unit;
            memcpy(&unit, ip0, 4);
            if (!euc) {
                const int32_t back = code < 0x100 ? __get_pckwchar(0, code, 0)
                                                  : __get_pckwchar(2, code >> 8, code & 0xFF);
                check(back == static_cast<int32_t>(unit));
            }
            continue;
        }
        check(r == 0 && ip > ip0);
    }
    _icv_close(cd);
    return 0;
}
