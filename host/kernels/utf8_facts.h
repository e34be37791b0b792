// The shape of well-formed UTF-8, said once for the scalar decoder and for the finder of the
// maximal bad subpart: a lead byte's sequence length and the range its second byte must lie
// in. The narrowed second-byte ranges exclude the overlong forms (after E0 and F0), the
// surrogates (after ED) and the values past U+10FFFF (after F4); every later byte is
// 0x80-0xBF. Only the scalar code includes this; the vector kernels test their own blocks.
#pragma once

#include <stddef.h>

namespace icvhost {

struct Utf8Lead {
    size_t length;  // 0: the byte begins no sequence (a continuation byte, C0, C1, F5-FF)
    unsigned second_low, second_high;
};

constexpr Utf8Lead utf8_lead(unsigned b) {
    if (b < 0x80)
        return {1, 0, 0};
    if (b < 0xC2)
        return {0, 0, 0};
    if (b < 0xE0)
        return {2, 0x80, 0xBF};
    if (b == 0xE0)
        return {3, 0xA0, 0xBF};
    if (b == 0xED)
        return {3, 0x80, 0x9F};
    if (b < 0xF0)
        return {3, 0x80, 0xBF};
    if (b == 0xF0)
        return {4, 0x90, 0xBF};
    if (b < 0xF4)
        return {4, 0x80, 0xBF};
    if (b == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace icvhost
