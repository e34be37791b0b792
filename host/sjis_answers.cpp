// The module's answers about Shift_JIS codes, a row of codes per call.
#include "sjis_answers.h"

#include <errno.h>
#include <string.h>

#include "kernels/kernels.h"

namespace icvhost {

namespace {

// Room given to each unit's output, as to the call about one code.
constexpr size_t room_per_unit = 16;
// What the module writes for a character without identical counterpart.
constexpr uint32_t replacement = 0xFFFD;

uint32_t big_endian(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

void SjisAnswers::fill(Row &row, int key) {
    row.key = key;
    memset(row.known, 0, sizeof row.known);
    memset(row.values, 0, sizeof row.values);
    // The row's codes one after another, framed together where the framing takes each of
    // them whole as one unit, which it does as it would take each alone: a unit per code
    // read, every unit then being one code. Where it does not, the code there is framed
    // alone, as before the row was framed together. (The table's test frames every code
    // alone and compares.)
    const size_t n = key == 0 ? 1 : 2;
    unsigned char bytes[512];
    for (unsigned s = 0; s < 256; ++s) {
        bytes[n * s] = static_cast<unsigned char>(key == 0 ? s : key);
        bytes[n * s + n - 1] = static_cast<unsigned char>(s);
    }
    uint32_t framed[256];
    size_t count = 0;
    for (size_t s = 0; s < 256;) {
        const FrameResult f = frame_sjis_scalar(bytes + n * s, n * (256 - s), framed, 256 - s);
        if (f.written > 0 && f.read == n * f.written) {
            for (size_t i = 0; i < f.written; ++i) {
                units_[count] = framed[i];
                slots_[count++] = static_cast<uint8_t>(s + i);
            }
            s += f.written;
            continue;
        }
        // A pair the framing took no unit from is none alone either: its decision rests on
        // the two bytes alone. A single byte may have been taken with the next one.
        uint32_t unit = 0;
        const FrameResult alone = n == 2 && f.written == 0
                                      ? FrameResult{}
                                      : frame_sjis_scalar(bytes + n * s, n, &unit, 1);
        if (alone.read == n && alone.written == 1) {
            units_[count] = unit;
            slots_[count++] = static_cast<uint8_t>(s);
        }
        ++s;
    }
    settle(row, 0, count);
}

void SjisAnswers::record(Row &row, size_t at, uint32_t value) {
    row.values[slots_[at]] = value;
    row.known[slots_[at]] = value != replacement;
}

void SjisAnswers::settle_one(Row &row, size_t at) {
    char in[4], out[room_per_unit];
    memcpy(in, &units_[at], 4);
    char *ip = in, *op = out;
    size_t il = 4, ol = sizeof out;
    const uint64_t counted = probe_.non_identical();
    const size_t r = probe_.convert(&ip, &il, &op, &ol);
    if (r == static_cast<size_t>(-1) || il != 0 || ol != sizeof out - 4 ||
        probe_.non_identical() != counted)
        return;
    record(row, at, big_endian(reinterpret_cast<const unsigned char *>(out)));
}

void SjisAnswers::settle(Row &row, size_t first, size_t count) {
    while (count > 0) {
        if (count == 1) {
            settle_one(row, first);
            return;
        }
        char out[256 * room_per_unit];
        char *ip = reinterpret_cast<char *>(units_ + first), *op = out;
        size_t il = 4 * count, ol = room_per_unit * count;
        const uint64_t counted = probe_.non_identical();
        const size_t r = probe_.convert(&ip, &il, &op, &ol);
        const size_t taken = 4 * count - il;
        if (taken % 4 != 0) {
            // Part of a unit taken: nothing of the call can be vouched for.
            for (size_t i = 0; i < count; ++i)
                settle_one(row, first + i);
            return;
        }
        const size_t done = taken / 4;
        const size_t written = room_per_unit * count - ol;
        const bool failed = r == static_cast<size_t>(-1);
        if (done > 0) {
            const auto *values = reinterpret_cast<const unsigned char *>(out);
            if (written != 4 * done || (failed && done == count)) {
                // Not one value per unit, or a failure that belongs to none of them: the
                // halves are asked again.
                settle(row, first, done / 2);
                settle(row, first + done / 2, done - done / 2);
            } else if (probe_.non_identical() == counted) {
                for (size_t i = 0; i < done; ++i)
                    record(row, first + i, big_endian(values + 4 * i));
            } else {
                // Some were counted as non-identical, which the module writes as U+FFFD:
                // those are answered no as they stand, and the runs between them are asked
                // again; without any, the halves are.
                size_t run = 0;
                bool any = false;
                for (size_t i = 0; i <= done; ++i) {
                    if (i < done && big_endian(values + 4 * i) != replacement)
                        continue;
                    any = any || i < done;
                    if (i < done)
                        row.known[slots_[first + i]] = false;
                    if (!any && i == done) {
                        settle(row, first, done / 2);
                        settle(row, first + done / 2, done - done / 2);
                    } else if (i > run) {
                        settle(row, first + run, i - run);
                    }
                    run = i + 1;
                }
            }
        }
        if (done == count)
            return;
        // The unit the call stopped at, or failed at, is asked alone; the rest follow.
        if (done < count)
            settle_one(row, first + done);
        first += done + 1;
        count = done < count ? count - done - 1 : 0;
    }
}

}  // namespace icvhost
