// The module's answer about each Shift_JIS code, asked a row at a time: the codes that share
// a lead byte (or every single byte) are framed one by one as the framing frames them, and
// their units go to the module in one call instead of one call each. A table built at open
// asks about some sixteen thousand codes, and one call per code was most of what a small
// file's conversion cost.
//
// The answers are those of asking each code alone: a call over many units is taken as it
// stands only when it converted every one of them, each to exactly one value, and counted
// none as non-identical; otherwise the units are asked again in halves, down to one unit,
// which is then the call about that code alone. A unit the module stops at is asked alone.
// U+FFFD is never an answer: it is what the module writes for a character it counts as
// non-identical, so that a call that counted some is asked again only between those.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "icv_host.h"

namespace icvhost {

class SjisAnswers {
  public:
    // Asks `probe`, a handle with the behaviour bits the answers are for.
    explicit SjisAnswers(Converter &probe) : probe_(probe) {}

    // True, with the module's UTF-32 value of the code `code` (`n` bytes, 1 or 2), when the
    // framing takes the bytes whole as one unit and the module converts that unit alone to
    // one value other than U+FFFD without counting it as non-identical.
    bool value(const unsigned char *code, size_t n, uint32_t &value) {
        if (n != 1 && n != 2)
            return false;
        Row &row = n == 1 ? single_ : pairs_;
        const int key = n == 1 ? 0 : code[0];
        if (row.key != key)
            fill(row, key);
        value = row.values[code[n - 1]];
        return row.known[code[n - 1]];
    }

  private:
    struct Row {
        int key = -1;  // the lead byte of the row's codes, 0 for the single bytes, -1: none
        uint32_t values[256];
        bool known[256];
    };
    void fill(Row &row, int key);
    // Converts units_[first, first + count) and records the values it can vouch for.
    void settle(Row &row, size_t first, size_t count);
    // The value of units_[at]; U+FFFD is answered no.
    void record(Row &row, size_t at, uint32_t value);
    // The call about one unit alone.
    void settle_one(Row &row, size_t at);

    Converter &probe_;
    Row single_, pairs_;
    uint32_t units_[256];
    uint8_t slots_[256];  // the code (trail or single byte) of each unit
};

}  // namespace icvhost
