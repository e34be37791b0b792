// The bridge from the family's byte forms to glibc: a gconv module, written against the public
// <gconv.h> only, that registers conversions from EUC-JP bytes (built as EUCJP-BYTES-BRIDGE,
// names PCKCONV-EUC-JP...) or from ISO-2022-JP bytes (built as ISO2022JP-BRIDGE, names
// PCKCONV-ISO-2022-JP...) to glibc's INTERNAL form, straight to UTF-32BE and straight to
// UTF-8, under names of their own, since glibc keeps its own EUC-JP and ISO-2022-JP. The
// policy comes from the name, as for the wide forms' bridge (bridge_step.h lists the names).
//
// EUC-JP: the bytes are framed into EUC wide units by the host's framing and converted by the
// EUC module, asked for no policy, so that each unit gives exactly one character and a cell
// without a character gives U+FFFD. The bridge applies the policies itself, with the module's
// own handlers, to the original bytes: a byte that begins no character is one illegal byte
// ("IL--XX" for that byte), and a character without counterpart is the bytes it was framed
// from ("NI--A9NI--A1" for A9 A1), as pckconv writes them.
//
// ISO-2022-JP: the bytes go to the ISO-2022-JP module as they lie, asked for its
// non-identical policy but no illegal one, so that it stops at each offending byte, which the
// bridge hands to the module's illegal-input handler with the escape sequence in force in the
// history (the echo in hexadecimal text). The designation in force and the sequence that made
// it (and so the history) live in the descriptor's public state between glibc's calls, and the
// flush and the reset go back to the initial state (ASCII, no sequence).
//
// Large inputs go faster, with the results the same: EUC units with a value of their own are
// mapped through a table of the EUC module's values, and ISO-2022-JP's plain runs (the set in
// force, the four designations) are converted by the host's kernels through a table of the
// ISO-2022-JP module's JIS X 0208 values; each table is asked of its module once a process.
//
// A character cut by the end of glibc's input (a lead byte, a cut escape sequence or pair) is
// left for the caller (EINVAL), as iconv(3) expects of a stream; a byte position is always
// exact, for -c and for the offset of an error. glibc's contract for a step, output only for
// input consumed, is kept as in the wide forms' bridge: the output of one input character (a
// replacement text, up to 30 characters) that does not fit whole is consumed and delivered
// as far as the room goes, and its bytes and the count of its characters delivered wait in
// the state; the rest goes out first in the next call or in the flush. When the next step
// takes only part of a pass, the input position is found by converting the pass again into
// exactly the room that was taken: the conversion is deterministic, stops exactly where the
// room ends, and consumes past the last character only what gives no output.
//
// The public state (__mbstate_t, zero at open and after a reset):
//   __count bits 0-7     characters delivered of the input character that waits; 0: none waits
//   __count bits 8-10    ISO-2022-JP: the designation in force (0 none, then ESC ( B,
//                        ESC ( J, ESC $ @, ESC $ B)
//   __value.__wchb[0-2]  the bytes of the input character that waits
//   __value.__wchb[3]    their count, and 0x10 when it is a character without counterpart

#include <errno.h>
#include <stdlib.h>

#include "bridge_step.h"
#include "euc_framing.h"

namespace {

#if defined(ICV_BYTES_ISO2022JP)
constexpr const char form_name[] = "PCKCONV-ISO-2022-JP";
#else
constexpr const char form_name[] = "PCKCONV-EUC-JP";
#endif

// Five hex texts of six characters: ISO-2022-JP's echo of a three-byte sequence and the texts
// of a pair without counterpart.
constexpr size_t max_piece_output = 5 * 6 * char_bytes;
// Output handed to the next step (or to the UTF-8 encoder) at a time.
constexpr long pass_bytes = 4096;
constexpr uint32_t no_character = 0xFFFD;

constexpr int delivered_mask = 0xFF;
#if defined(ICV_BYTES_ISO2022JP)
constexpr int designation_shift = 8;
constexpr int designation_mask = 0x7;
#endif
constexpr unsigned char piece_non_identical = 0x10;
constexpr unsigned char piece_length_mask = 0x0F;

struct Call {
    const Bridge &b;
    icv_state *cd;
    __mbstate_t *state;
    bool ignore;
};

bool waiting(const __mbstate_t *s) { return (s->__count & delivered_mask) != 0; }

// The input character whose output is the policy's: its bytes, and whether it is a character
// without counterpart (else an illegal byte).
struct Piece {
    unsigned char bytes[3];
    size_t length;
    bool non_identical;
};

#if defined(ICV_BYTES_ISO2022JP)
// The ISO-2022-JP module's sets in aux_state, and the four designations it reads.
constexpr uint32_t set_ascii = 0, set_roman = 1, set_jisx0208 = 2;
struct Designation {
    unsigned char final_bytes[2];
    uint32_t set;
};
constexpr Designation designations[] = {
    {{'(', 'B'}, set_ascii},
    {{'(', 'J'}, set_roman},
    {{'$', '@'}, set_jisx0208},
    {{'$', 'B'}, set_jisx0208},
};

// The handle's set and history from the state: the history holds the sequence in force.
void load_state(const Call &c) {
    const int code = (c.state->__count >> designation_shift) & designation_mask;
    icv_escbuf *history = c.cd->escbuf;
    __clearbuf(history);
    c.cd->aux_state = set_ascii;
    if (code >= 1 && code <= 4) {
        const Designation &d = designations[code - 1];
        __putbuf(history, 0x1B);
        __putbuf(history, d.final_bytes[0]);
        __putbuf(history, d.final_bytes[1]);
        c.cd->aux_state = d.set;
    }
}

void save_state(const Call &c) {
    const icv_escbuf *history = c.cd->escbuf;
    int code = 0;
    if (history->count == 3)
        for (int i = 0; i < 4; ++i)
            if (history->history[1] == designations[i].final_bytes[0] &&
                history->history[2] == designations[i].final_bytes[1])
                code = i + 1;
    c.state->__count = (c.state->__count & delivered_mask) | code << designation_shift;
}

// The module reads the bytes itself; the illegal-input policy is the bridge's.
int module_flags(const Bridge &b) { return b.flags & ~ICV_ILLEGAL_ANY; }
#else
void load_state(const Call &) {}
void save_state(const Call &) {}
// Every unit gives one character; the policies are the bridge's.
int module_flags(const Bridge &) { return 0; }
#endif

// The whole output of a piece under the step's policy, in UTF-32BE, by the module's own
// handlers (for ISO-2022-JP with the piece's first byte after the sequence in force in the
// history, as the module puts it there): its size, or -1 when the handler fails.
long piece_output(const Call &c, const Piece &piece, unsigned char out[max_piece_output],
                  uint64_t *nonid) {
    icv_state *cd = c.cd;
    const int run_flags = cd->flags;
    cd->flags = c.b.flags;
    const uint64_t before = cd->nonid_count;
#if defined(ICV_BYTES_ISO2022JP)
    icv_escbuf *history = cd->escbuf;
    const signed char held = history->count;
    __putbuf(history, piece.bytes[0]);
#endif
    unsigned char bytes[3];
    memcpy(bytes, piece.bytes, sizeof bytes);
    char *in = reinterpret_cast<char *>(bytes) + piece.length;
    size_t inleft = 0;
    char *o = reinterpret_cast<char *>(out);
    size_t room = max_piece_output;
    const int n = static_cast<int>(piece.length);
    const ssize_t r = piece.non_identical ? __icv_non_identical(&in, &o, &room, cd, n)
                                          : __icv_illegal(&in, &inleft, &o, &room, cd, n);
#if defined(ICV_BYTES_ISO2022JP)
    history->count = held;
    for (int i = held; i < 8; ++i)
        history->history[i] = 0;
#endif
    cd->flags = run_flags;
    *nonid = cd->nonid_count - before;
    return r == -1 ? -1 : static_cast<long>(o - reinterpret_cast<char *>(out));
}

// One pass of conversion from [in, inend) into [out, outend), in UTF-32BE.
struct Pass {
    const unsigned char *in;
    unsigned char *out;
    int status;
    size_t irreversible;
};

// Delivers what fits of the piece's output, whose first `done` characters went out before.
// Returns false when some of it still waits; the state then holds the piece and its count.
bool deliver(const Call &c, const Piece &piece, int done, Pass &p, const unsigned char *outend,
             bool counted) {
    unsigned char whole[max_piece_output];
    uint64_t nonid = 0;
    const long n = piece_output(c, piece, whole, &nonid);
    if (n < 0) {
        c.state->__count &= ~delivered_mask;  // cannot happen: the room is the largest text's
        return true;
    }
    if (!counted)
        p.irreversible += nonid;
    const size_t skip = char_bytes * static_cast<size_t>(done);
    const size_t rest = static_cast<size_t>(n) > skip ? static_cast<size_t>(n) - skip : 0;
    const size_t room = static_cast<size_t>(outend - p.out) / char_bytes * char_bytes;
    const size_t give = rest < room ? rest : room;
    memcpy(p.out, whole + skip, give);
    p.out += give;
    c.state->__count &= ~delivered_mask;
    if (give == rest)
        return true;
    memcpy(c.state->__value.__wchb, piece.bytes, 3);
    c.state->__value.__wchb[3] = static_cast<char>(
        piece.length | (piece.non_identical ? piece_non_identical : 0));
    c.state->__count |= done + static_cast<int>(give / char_bytes);
    return false;
}

// What ended a run of bulk conversion.
enum class Stop {
    more,     // the run ended; convert on
    cut,      // a character cut by the end of the input
    full,     // no room for a character
    fault,    // the piece at the input position needs the policy
    waiting,  // the piece at the input position gives more than the room; its policy applies
};

struct Run {
    Stop stop;
    Piece piece;
};

Piece piece_at(const unsigned char *in, size_t length, bool non_identical) {
    Piece piece{{0, 0, 0}, length, non_identical};
    memcpy(piece.bytes, in, length);
    return piece;
}

// The first U+FFFD among the characters of [from, to), or `to`.
unsigned char *first_no_character(unsigned char *from, unsigned char *to) {
    for (; from < to; from += char_bytes) {
        uint32_t v;
        memcpy(&v, from, char_bytes);
        if (__builtin_bswap32(v) == no_character)
            return from;
    }
    return to;
}

// Input from which a table of the module's values pays for itself (the fuzzer's build takes
// less, so that its inputs go both ways).
#ifndef ICV_BRIDGE_TABLE_WORTH
#define ICV_BRIDGE_TABLE_WORTH (64 * 1024)
#endif
constexpr size_t table_worth = ICV_BRIDGE_TABLE_WORTH;

// Publishes a table built by `build` once a process, for large inputs only; threads that race
// each build one, the first published stays for the life of the process.
template <class Build>
const uint32_t *published_table(uint32_t **slot, bool wanted, Build &&build) {
    if (!wanted)
        return nullptr;
    uint32_t *table = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (table != nullptr)
        return table;
    table = build();
    if (table == nullptr)
        return nullptr;
    uint32_t *expected = nullptr;
    if (!__atomic_compare_exchange_n(slot, &expected, table, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        free(table);
        table = expected;
    }
    return table;
}

#if defined(ICV_BYTES_ISO2022JP)
constexpr size_t jis_cells = 94;

// The value the module gives each JIS X 0208 pair (big-endian UTF-32, or euc::no_value for
// U+FFFD, which is left to the module), asked of it in one call on a handle of its own.
const uint32_t *iso_values(bool wanted) {
    static uint32_t *published = nullptr;
    return published_table(&published, wanted, []() -> uint32_t * {
        constexpr size_t pairs = jis_cells * jis_cells;
        unsigned char *const text = static_cast<unsigned char *>(malloc(3 + 2 * pairs));
        uint32_t *table = static_cast<uint32_t *>(malloc(pairs * sizeof(uint32_t)));
        bool ok = text != nullptr && table != nullptr;
        if (ok) {
            memcpy(text, "\x1B$B", 3);
            for (size_t k = 0; k < pairs; ++k) {
                text[3 + 2 * k] = static_cast<unsigned char>(0x21 + k / jis_cells);
                text[4 + 2 * k] = static_cast<unsigned char>(0x21 + k % jis_cells);
            }
            Handle h(0);
            char *ip = reinterpret_cast<char *>(text);
            size_t il = 3 + 2 * pairs;
            char *op = reinterpret_cast<char *>(table);
            size_t ol = pairs * sizeof(uint32_t);
            ok = h.ok() && _icv_iconv(h.cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                 il == 0 && ol == 0;
        }
        free(text);
        if (!ok) {
            free(table);
            return nullptr;
        }
        for (size_t k = 0; k < pairs; ++k)
            if (__builtin_bswap32(table[k]) == no_character)
                table[k] = icvhost::euc::no_value;
        return table;
    });
}

// The plain run at the input position as the module would convert it, by the host's kernels:
// the characters of the set in force (ASCII, the controls, space and DEL as themselves, JIS X
// 0208 pairs by the module's values) and the four designations, which set the module's set
// and history as the module sets them. It stops before anything else (a byte from 0x80,
// another escape sequence, a cut one, a pair without a character, 0x5C and 0x7E in Roman) and
// when the room is short.
void plain_run(const Call &c, Pass &p, const unsigned char *inend, const unsigned char *outend,
               const uint32_t *table) {
    icv_state *cd = c.cd;
    icv_escbuf *history = cd->escbuf;
    uint32_t set = cd->aux_state;
    const unsigned char *q = p.in;
    unsigned char *o = p.out;
    size_t room = static_cast<size_t>(outend - o);
    const icvhost::Kernel kernel = icvhost::best_kernel();
    while (q < inend && room >= char_bytes) {
        const size_t left = static_cast<size_t>(inend - q);
        size_t t, chars;
        if (set == set_jisx0208) {
            t = icvhost::iso2022jp_pairs_with(kernel, table, q, left, o, room / char_bytes);
            chars = t / 2;
        } else {
            t = icvhost::iso2022jp_singles_with(kernel, q, left, set == set_roman, o,
                                                room / char_bytes);
            chars = t;
        }
        q += t;
        o += char_bytes * chars;
        room -= char_bytes * chars;
        if (q == inend || room < char_bytes)
            break;
        const unsigned b = *q;
        uint32_t v;
        if (b == 0x1B) {
            if (inend - q < 3)
                break;
            const unsigned kind = q[1], final = q[2];
            if (kind == '(' && (final == 'B' || final == 'J'))
                set = final == 'B' ? set_ascii : set_roman;
            else if (kind == '$' && (final == '@' || final == 'B'))
                set = set_jisx0208;
            else
                break;
            cd->aux_state = set;
            __clearbuf(history);
            for (int k = 0; k < 3; ++k)
                __putbuf(history, q[k]);
            q += 3;
            continue;
        }
        if (b >= 0x80)
            break;
        if (set == set_jisx0208 && b >= 0x21 && b <= 0x7E) {
            if (inend - q < 2 || q[1] < 0x21 || q[1] > 0x7E)
                break;
            v = table[(b - 0x21) * jis_cells + q[1] - 0x21];
            if (v == icvhost::euc::no_value)
                break;
            q += 2;
        } else {
            if (set == set_roman && (b == 0x5C || b == 0x7E))
                break;
            v = __builtin_bswap32(b);
            ++q;
        }
        memcpy(o, &v, char_bytes);
        o += char_bytes;
        room -= char_bytes;
    }
    p.in = q;
    p.out = o;
}

// The module on the bytes as they lie, into the room there is; for a large input, the plain
// runs by the kernels first and the module on what they stop at, three bytes at a time (a
// pair or a sequence whole).
Run bulk(const Call &c, Pass &p, const unsigned char *inend, const unsigned char *outend) {
    icv_state *cd = c.cd;
    const uint64_t nonid_before = cd->nonid_count;
    const unsigned char *run_end = inend;
    if (!c.b.strict) {
        if (const uint32_t *table = iso_values(static_cast<size_t>(inend - p.in) >= table_worth)) {
            plain_run(c, p, inend, outend, table);
            if (p.in == inend)
                return {Stop::more, {}};
            run_end = inend - p.in > 3 ? p.in + 3 : inend;
        }
    }
    const uint32_t set_before = cd->aux_state;
    const icv_escbuf history_before = *cd->escbuf;
    const unsigned char *const in_start = p.in;
    unsigned char *const out_start = p.out;
    const auto module = [&](size_t room) {
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(p.in));
        char *op = reinterpret_cast<char *>(p.out);
        size_t il = static_cast<size_t>(run_end - p.in);
        const size_t r = _icv_iconv(cd, &ip, &il, &op, &room);
        const int error = r == static_cast<size_t>(-1) ? errno : 0;
        p.in = reinterpret_cast<const unsigned char *>(ip);
        p.out = reinterpret_cast<unsigned char *>(op);
        return error;
    };
    int error = module(static_cast<size_t>(outend - p.out));
    if (c.b.strict) {
        // Strict: stop at the first character without counterpart, found again by
        // converting into exactly the room before it, which leaves the module in front of its
        // pair.
        unsigned char *const at = first_no_character(out_start, p.out);
        if (at != p.out) {
            cd->aux_state = set_before;
            *cd->escbuf = history_before;
            p.in = in_start;
            p.out = out_start;
            module(static_cast<size_t>(at - out_start));
            return {Stop::fault, piece_at(p.in, 2, true)};
        }
    } else {
        p.irreversible += cd->nonid_count - nonid_before;
    }
    switch (error) {
    case 0: return {Stop::more, {}};
    case EILSEQ: return {Stop::fault, piece_at(p.in, 1, false)};
    case EINVAL: return {run_end == inend ? Stop::cut : Stop::more, {}};  // cut by the window
    default: break;
    }
    if (static_cast<size_t>(outend - p.out) < char_bytes)
        return {Stop::full, {}};
    // A pair without counterpart whose text is longer than the room: the module counted it
    // once as it failed, and its delivery counts it again.
    --p.irreversible;
    return {Stop::waiting, piece_at(p.in, 2, true)};
}
#else
constexpr size_t frame_units = 1024;

// The value the module gives each EUC unit alone, in the order of the units' dense index
// (big-endian UTF-32, or euc::no_value for U+FFFD, which goes to the module and its count,
// and for what is no unit): asked of the module in one call over every unit. The module keeps
// no state between units, so a unit converts alike alone and in a run.
const uint32_t *euc_values(bool wanted) {
    static uint32_t *published = nullptr;
    return published_table(&published, wanted, []() -> uint32_t * {
        namespace euc = icvhost::euc;
        const auto units_of = [] {
            return static_cast<uint32_t *>(malloc(euc::index_count * sizeof(uint32_t)));
        };
        uint32_t *const units = units_of(), *const index = units_of(), *const values = units_of();
        uint32_t *table = units_of();
        size_t n = 0;
        bool ok = units && index && values && table;
        for (uint32_t i = 0; ok && i < euc::index_count; ++i) {
            const uint32_t set = i < 0x100    ? 0
                                 : i < 0x180  ? 1
                                 : i < 0x4000 ? 4
                                 : i < 0x8000 ? 3
                                              : 2;
            if (set == 4)
                continue;
            const uint32_t fields = i - euc::set_base[set];
            const uint32_t row = fields >> 7, cell = fields & 0x7F;
            const bool cell_ok = cell >= 0x21 && cell <= 0x7E;
            if (set != 0 && (!cell_ok || (set != 1 && (row < 0x21 || row > 0x7E))))
                continue;
            if (set == 1 && row != 0)
                continue;
            units[n] = set << 28 | fields;
            index[n++] = i;
        }
        if (ok) {
            Handle h(0);
            char *ip = reinterpret_cast<char *>(units);
            size_t il = n * sizeof(uint32_t);
            char *op = reinterpret_cast<char *>(values);
            size_t ol = n * sizeof(uint32_t);
            ok = h.ok() && _icv_iconv(h.cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                 il == 0 && ol == 0;
            for (uint32_t c = 1; ok && c < 0x80; ++c)
                ok = values[c] == __builtin_bswap32(c);  // the kernels take ASCII as itself
        }
        if (ok) {
            for (size_t i = 0; i < euc::index_count; ++i)
                table[i] = euc::no_value;
            for (size_t k = 0; k < n; ++k)
                if (__builtin_bswap32(values[k]) != no_character)
                    table[index[k]] = values[k];
        }
        free(units);
        free(index);
        free(values);
        if (!ok) {
            free(table);
            return nullptr;  // the module converts every unit itself
        }
        return table;
    });
}

// True when the module gives the unit no character (U+FFFD).
bool euc_no_character(icv_state *cd, uint32_t unit) {
    unsigned char value[char_bytes];
    char *ip = reinterpret_cast<char *>(&unit);
    size_t il = sizeof unit;
    char *op = reinterpret_cast<char *>(value);
    size_t ol = sizeof value;
    const uint64_t nonid = cd->nonid_count;
    _icv_iconv(cd, &ip, &il, &op, &ol);
    cd->nonid_count = nonid;  // counted where its policy applies
    return ol == 0 && first_no_character(value, value + sizeof value) == value;
}

// A run of framed characters through the module.
Run bulk(const Call &c, Pass &p, const unsigned char *inend, const unsigned char *outend) {
    const bool faults = c.b.strict || (c.b.flags & ICV_NON_IDENTICAL_ANY) != 0;
    size_t room_units = static_cast<size_t>(outend - p.out) / char_bytes;
    const bool no_room = room_units == 0;
    if (no_room)
        room_units = 1;  // one character framed, to see whether it gives no output
    if (room_units > frame_units)
        room_units = frame_units;
    const size_t left = static_cast<size_t>(inend - p.in);
    uint32_t units[frame_units];
    const icvhost::FrameResult f = icvhost::frame_euc(p.in, left, units, room_units);
    if (f.written == 0) {
        if (icvhost::euc_cut(p.in, left))
            return {Stop::cut, {}};
        return {Stop::fault, piece_at(p.in, 1, false)};
    }
    if (no_room) {
        // Without room, what its policy turns into nothing is still consumed, so that a later
        // step's refusal points at the character it refused.
        if (faults && euc_no_character(c.cd, units[0]))
            return {Stop::fault, piece_at(p.in, icvhost::euc_unit_bytes(units[0]), true)};
        return {Stop::full, {}};
    }
    icv_state *cd = c.cd;
    const uint64_t nonid_before = cd->nonid_count;
    // The units with a value of their own by the table, the others by the module; every framed
    // unit is legal and gives one character, which fits.
    const uint32_t *const table = euc_values(left >= table_worth);
    size_t done = 0;
    unsigned char *o = p.out;
    while (done < f.written) {
        if (table != nullptr) {
            const size_t mapped =
                icvhost::map_euc_units(table, reinterpret_cast<const unsigned char *>(units + done),
                                       f.written - done, o, f.written - done);
            done += mapped;
            o += char_bytes * mapped;
            if (done == f.written)
                break;
        }
        const size_t n = table != nullptr ? 1 : f.written - done;
        char *ip = reinterpret_cast<char *>(units + done);
        size_t il = n * sizeof(uint32_t);
        char *op = reinterpret_cast<char *>(o);
        size_t ol = n * char_bytes;
        _icv_iconv(cd, &ip, &il, &op, &ol);
        done += n;
        o = reinterpret_cast<unsigned char *>(op);
    }
    unsigned char *const out_end = o;
    if (faults) {
        unsigned char *const at = first_no_character(p.out, out_end);
        if (at != out_end) {
            const size_t k = static_cast<size_t>(at - p.out) / char_bytes;
            size_t bytes = 0;
            for (size_t i = 0; i < k; ++i)
                bytes += icvhost::euc_unit_bytes(units[i]);
            p.in += bytes;
            p.out = at;
            return {Stop::fault, piece_at(p.in, icvhost::euc_unit_bytes(units[k]), true)};
        }
    } else {
        p.irreversible += cd->nonid_count - nonid_before;
    }
    p.in += f.read;
    p.out = out_end;
    return {Stop::more, {}};
}
#endif

Pass convert(const Call &c, const unsigned char *in, const unsigned char *inend,
             unsigned char *out, unsigned char *outend) {
    Pass p{in, out, __GCONV_EMPTY_INPUT, 0};
    load_state(c);
    const auto finish = [&](int status) {
        p.status = status;
        save_state(c);
        if (c.b.target == Target::internal)
            to_host_order(out, static_cast<size_t>(p.out - out));
        return p;
    };
    if (waiting(c.state)) {
        // The rest of a piece consumed by an earlier call goes out first.
        Piece piece{};
        memcpy(piece.bytes, c.state->__value.__wchb, 3);
        const auto tag = static_cast<unsigned char>(c.state->__value.__wchb[3]);
        piece.length = tag & piece_length_mask;
        piece.non_identical = (tag & piece_non_identical) != 0;
        if (!deliver(c, piece, c.state->__count & delivered_mask, p, outend, true))
            return finish(__GCONV_FULL_OUTPUT);
    }
    int status = __GCONV_EMPTY_INPUT;
    while (p.in != inend) {
        const Run r = bulk(c, p, inend, outend);
        if (r.stop == Stop::more)
            continue;
        if (r.stop == Stop::cut)
            return finish(__GCONV_INCOMPLETE_INPUT);
        if (r.stop == Stop::full)
            return finish(__GCONV_FULL_OUTPUT);
        const bool policy = r.stop == Stop::waiting ||
                            (r.piece.non_identical ? !c.b.strict
                                                   : (c.b.flags & ICV_ILLEGAL_ANY) != 0);
        if (!policy) {
            if (!c.ignore)
                return finish(__GCONV_ILLEGAL_INPUT);
            // Under //IGNORE (iconv -c) it is dropped, and the call still ends with EILSEQ.
            p.in += r.piece.length;
            ++p.irreversible;
            status = __GCONV_ILLEGAL_INPUT;
            continue;
        }
        // The policy's output: consumed when it is empty or some of it fits.
        unsigned char whole[max_piece_output];
        uint64_t nonid = 0;
        if (piece_output(c, r.piece, whole, &nonid) == 0) {
            p.in += r.piece.length;
            p.irreversible += nonid;
            continue;
        }
        if (static_cast<size_t>(outend - p.out) < char_bytes)
            return finish(__GCONV_FULL_OUTPUT);
        p.in += r.piece.length;
        if (!deliver(c, r.piece, 0, p, outend, false))
            return finish(__GCONV_FULL_OUTPUT);
    }
    return finish(status);
}

// Passes of conversion into [buf, bufend), each handed to `sink`, until the input or the
// room after this step runs out. When the sink takes only part of a pass, the pass is made
// again from the same input and state into exactly the part taken.
template <class Sink>
int drive(const Call &c, const unsigned char *&in, const unsigned char *inend,
          unsigned char *buf, unsigned char *bufend, size_t *irreversible, Sink &&sink) {
    unsigned char *const passend = bufend - buf <= pass_bytes ? bufend : buf + pass_bytes;
    for (;;) {
        const unsigned char *const in_start = in;
        const __mbstate_t state_start = *c.state;
        const Pass pass = convert(c, in, inend, buf, passend);
        in = pass.in;
        if (pass.out == buf) {
            *irreversible += pass.irreversible;
            return pass.status;
        }
        const Taken t = sink(buf, pass.out);
        if (t.end != pass.out) {
            *c.state = state_start;
            const Pass again = convert(c, in_start, inend, buf, const_cast<unsigned char *>(t.end));
            in = again.in;
            *irreversible += again.irreversible;
            return t.result;
        }
        *irreversible += pass.irreversible;
        if (t.result != __GCONV_EMPTY_INPUT)
            return t.result;
        if (pass.status != __GCONV_FULL_OUTPUT)
            return pass.status;
    }
}

// The flush call: delivers the rest of a waiting piece through the sink, then goes back to
// the initial state. do_flush 2 (a reset without output room) drops the rest.
template <class Sink>
int flush_rest(const Call &c, int do_flush, unsigned char *buf, unsigned char *bufend,
               Sink &&sink) {
    if (do_flush == 1 && waiting(c.state)) {
        const __mbstate_t before = *c.state;
        const Pass p = convert(c, nullptr, nullptr, buf, bufend);
        const Taken t = sink(buf, p.out);
        if (t.end != p.out) {
            *c.state = before;
            c.state->__count += static_cast<int>((t.end - buf) / char_bytes);
            return t.result;
        }
        if (t.result != __GCONV_EMPTY_INPUT)
            return t.result;
    }
    memset(c.state, 0, sizeof *c.state);
    return __GCONV_OK;
}

}  // namespace

extern "C" {

// glibc calls this under a lock of its own, which ThreadSanitizer cannot see; its writes to
// the step are ordered by that lock and are not instrumented, so that they are not reported.
__attribute__((visibility("default"), no_sanitize("thread"))) int gconv_init(
    struct __gconv_step *step) {
    Bridge b{};
    if (!parse_step(step, form_name, b))
        return __GCONV_NOCONV;
    step->__data = nullptr;
    step->__min_needed_from = 1;
    step->__max_needed_from = 3;  // a code set 3 character; an escape sequence
    const int one = b.target == Target::utf8 ? 1 : static_cast<int>(char_bytes);
    step->__min_needed_to = one;
    step->__max_needed_to = b.target == Target::utf8 ? 4 : one;
#if defined(ICV_BYTES_ISO2022JP)
    step->__stateful = 1;
#else
    step->__stateful = b.several ? 1 : 0;
#endif
    return __GCONV_OK;
}

__attribute__((visibility("default"))) void gconv_end(struct __gconv_step *) {}

__attribute__((visibility("default"))) int gconv(struct __gconv_step *step,
                                                 struct __gconv_step_data *data,
                                                 const unsigned char **inptrp,
                                                 const unsigned char *inend,
                                                 unsigned char **outbufstart,
                                                 size_t *irreversible, int do_flush,
                                                 int consume_incomplete) {
    Bridge b{};
    if (!parse_step(step, form_name, b))
        return __GCONV_NOCONV;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    if (!last && b.target == Target::utf8)
        return __GCONV_NOCONV;
    __gconv_fct next = last ? nullptr : next_function(step);
    if (!last && next == nullptr)
        return __GCONV_NOCONV;
    Handle h(module_flags(b));
    if (!h.ok())
        return __GCONV_NOMEM;
    const Call c{b, h.cd, data->__statep, (data->__flags & __GCONV_IGNORE_ERRORS) != 0};

    unsigned char *outbuf = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    unsigned char *const outend = data->__outbufend;
    const unsigned char *in = do_flush ? nullptr : *inptrp;
    int status;
    if (!last) {
        auto to_next = [&](unsigned char *from, unsigned char *to) {
            const unsigned char *taken = from;
            const int result = next(step + 1, data + 1, &taken, to, nullptr, irreversible, 0,
                                    consume_incomplete);
            return Taken{taken, result};
        };
        if (do_flush) {
            status = flush_rest(c, do_flush, outbuf, outend, to_next);
            if (status != __GCONV_OK)
                return status;
            return next(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush,
                        consume_incomplete);
        }
        status = drive(c, in, inend, outbuf, outend, irreversible, to_next);
    } else if (b.target == Target::utf8) {
        unsigned char scratch[pass_bytes];
        auto to_utf8 = [&](unsigned char *from, unsigned char *to) {
            const unsigned char *end = encode_utf8(from, to, &outbuf, outend);
            return Taken{end, end == to ? __GCONV_EMPTY_INPUT : __GCONV_FULL_OUTPUT};
        };
        if (do_flush) {
            status = flush_rest(c, do_flush, scratch, scratch + sizeof scratch, to_utf8);
            data->__outbuf = outbuf;
            return status;
        }
        status = drive(c, in, inend, scratch, scratch + sizeof scratch, irreversible, to_utf8);
    } else {
        // Straight into the caller's buffer.
        if (do_flush) {
            if (do_flush == 1 && waiting(c.state)) {
                const Pass p = convert(c, nullptr, nullptr, outbuf, outend);
                data->__outbuf = p.out;
                if (p.status == __GCONV_FULL_OUTPUT)
                    return __GCONV_FULL_OUTPUT;
            }
            memset(c.state, 0, sizeof *c.state);
            return __GCONV_OK;
        }
        const Pass p = convert(c, in, inend, outbuf, outend);
        in = p.in;
        outbuf = p.out;
        *irreversible += p.irreversible;
        status = p.status;
    }
    *inptrp = in;
    if (last) {
        if (outbufstart != nullptr)
            *outbufstart = outbuf;
        else
            data->__outbuf = outbuf;
    }
    ++data->__invocation_counter;
    return status;
}

}  // extern "C"
