// Builds the fused EUC-JP stage's table from the loaded module.
#include "fused_euc.h"

#include <errno.h>
#include <string.h>

#include "euc_framing.h"
#include "kernels/kernels.h"

namespace icvhost {

namespace {

constexpr uint32_t no_value = 0xFFFFFFFF;

// The entry of a character whose output is `bytes`, or 0 when it is too long for an entry.
uint32_t entry_of(const unsigned char *bytes, size_t n) {
    if (n == 0 || n > fused_most_per_char)
        return 0;
    uint32_t e = static_cast<uint32_t>(n) << 24;
    for (size_t i = 0; i < n; ++i)
        e |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return e;
}

// The entry the block copies assume for ASCII byte `b`.
uint32_t ascii_entry(UnicodeForm form, unsigned b) {
    switch (form) {
    case UnicodeForm::utf8: return 1u << 24 | b;
    case UnicodeForm::utf16le: return 2u << 24 | b;
    case UnicodeForm::utf16be: return 2u << 24 | b << 8;
    default: return 0;
    }
}

// The module's value (big-endian UTF-32 as it lies) for each of `units`, all in one call
// where it can: a unit it takes for illegal gets no_value and the call goes on after it.
// False when the module does not write exactly one value for each unit it takes.
bool ask_all(Converter &conv, const std::vector<uint32_t> &units, std::vector<uint32_t> &values) {
    values.assign(units.size(), no_value);
    size_t k = 0;
    while (k < units.size()) {
        const size_t n = units.size() - k;
        char *in = reinterpret_cast<char *>(const_cast<uint32_t *>(units.data() + k));
        char *out = reinterpret_cast<char *>(values.data() + k);
        size_t in_left = 4 * n, out_left = 4 * n;
        const size_t r = conv.convert(&in, &in_left, &out, &out_left);
        if (in_left % 4 != 0 || in_left != out_left)
            return false;
        k += n - in_left / 4;
        if (r != static_cast<size_t>(-1))
            return in_left == 0;
        if (errno != EILSEQ)
            return false;
        values[k++] = no_value;
    }
    return true;
}

}  // namespace

std::unique_ptr<FusedEuc> FusedEuc::build(const std::shared_ptr<Module> &module, int flags,
                                          UnicodeForm form, bool stop_at_nul) {
    if (form != UnicodeForm::utf8 && form != UnicodeForm::utf16le &&
        form != UnicodeForm::utf16be)
        return nullptr;
    std::unique_ptr<FusedEuc> f(new FusedEuc());
    FusedEucTable &t = f->table_;
    t.form = form;
    t.stop_at_nul = stop_at_nul;
    f->kernel_ = best_kernel();
    f->cells_.assign(2 * fused_euc_pair_entries, 0);
    t.set1 = f->cells_.data();
    t.set3 = f->cells_.data() + fused_euc_pair_entries;

    // Where each code's entry goes, by slot: the single bytes, code set 2, then code sets 1
    // and 3 as cells_ holds them.
    constexpr size_t kana_slot = 256, cells_slot = kana_slot + fused_euc_cells;
    const auto entry = [&](size_t slot) -> uint32_t & {
        return slot < kana_slot    ? t.single[slot]
               : slot < cells_slot ? t.kana[slot - kana_slot]
                                   : f->cells_[slot - cells_slot];
    };

    // Every code framed as the framing frames it; kept with its slot when the framing takes
    // its bytes whole as one unit. The single bytes and code set 2 a code at a time; the
    // cells of code sets 1 and 3, which are all characters to the framing, in one call, each
    // set's codes one after another.
    std::vector<uint32_t> units;
    std::vector<uint16_t> slots;
    units.reserve(cells_slot + 2 * fused_euc_pair_entries);
    slots.reserve(units.capacity());
    const auto frame = [&](const unsigned char *code, size_t n, size_t slot) {
        uint32_t unit = 0;
        const FrameResult r = frame_euc_scalar(code, n, &unit, 1);
        if (r.read == n && r.written == 1) {
            units.push_back(unit);
            slots.push_back(static_cast<uint16_t>(slot));
        }
    };
    for (unsigned b = 0; b < 256; ++b) {
        const unsigned char code = static_cast<unsigned char>(b);
        frame(&code, 1, b);
    }
    for (unsigned s = 0; s < fused_euc_cells; ++s) {
        const unsigned char code[2] = {fused_euc_ss2, static_cast<unsigned char>(fused_euc_high + s)};
        frame(code, 2, kana_slot + s);
    }
    std::vector<unsigned char> cells;
    cells.reserve(5 * fused_euc_pair_entries);
    for (size_t set = 0; set < 2; ++set)
        for (unsigned r = 0; r < fused_euc_cells; ++r)
            for (unsigned s = 0; s < fused_euc_cells; ++s) {
                if (set == 1)
                    cells.push_back(fused_euc_ss3);
                cells.push_back(static_cast<unsigned char>(fused_euc_high + r));
                cells.push_back(static_cast<unsigned char>(fused_euc_high + s));
            }
    const size_t first = units.size();
    units.resize(first + 2 * fused_euc_pair_entries);
    const FrameResult framed =
        frame_euc_scalar(cells.data(), cells.size(), units.data() + first, units.size() - first);
    if (framed.read != cells.size() || framed.written != 2 * fused_euc_pair_entries)
        return nullptr;
    for (size_t k = 0; k < 2 * fused_euc_pair_entries; ++k)
        slots.push_back(static_cast<uint16_t>(cells_slot + k));

    // The module's values, all at once on a handle of its own without behaviour bits, where
    // a character without identical counterpart is U+FFFD; those are left out.
    std::unique_ptr<Converter> probe = Converter::open(module, 0);
    std::vector<uint32_t> values;
    if (!probe || !ask_all(*probe, units, values))
        return nullptr;
    size_t kept = 0;
    for (size_t k = 0; k < units.size(); ++k) {
        if (values[k] == no_value || values[k] == __builtin_bswap32(0xFFFDu))
            continue;
        units[kept] = units[k];
        values[kept] = values[k];
        slots[kept] = slots[k];
        ++kept;
    }
    units.resize(kept);
    values.resize(kept);
    // The same units under the stream's bits give the same values, none counted as without
    // identical counterpart: the table holds only what the stream's module would write.
    std::unique_ptr<Converter> check = Converter::open(module, flags);
    std::vector<uint32_t> again;
    if (!check || !ask_all(*check, units, again) || again != values || check->non_identical() != 0)
        return nullptr;

    // Each value's bytes in the output form, from the re-encoding of all of them in one call
    // (a value it refuses is skipped, and its code left out), walked a value at a time.
    std::vector<unsigned char> encoded(4 * kept + 8);
    const auto *utf32 = reinterpret_cast<const unsigned char *>(values.data());
    size_t k = 0, at = 0;
    while (k < kept) {
        const EncodeResult e = encode_utf32be_scalar(form, utf32 + 4 * k, 4 * (kept - k),
                                                     encoded.data() + at, encoded.size() - at);
        const size_t end = k + e.read / 4, stop = at + e.written;
        for (; k < end; ++k) {
            const unsigned char *p = encoded.data() + at;
            size_t n = 2;
            if (form == UnicodeForm::utf8) {
                n = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
            } else {
                const unsigned unit = form == UnicodeForm::utf16le ? p[0] | p[1] << 8
                                                                   : p[0] << 8 | p[1];
                n = unit >= 0xD800 && unit < 0xDC00 ? 4 : 2;
            }
            entry(slots[k]) = entry_of(p, n);
            at += n;
        }
        if (at != stop)
            return nullptr;  // not one whole value's bytes after another
        if (k < kept)
            ++k;  // a value the re-encoding refuses
    }
    for (unsigned b = 0; b < 0x80; ++b)
        if (t.single[b] != ascii_entry(form, b))
            return nullptr;
    if (stop_at_nul)
        t.single[0] = 0;
    return f;
}

bool FusedEuc::suits(const unsigned char *in, size_t len) {
    // Measured on real text (bench/bench_fused_euc): the stage is well ahead on dictionaries
    // and HTML (about a quarter and an eighth of bytes 0x80-0xFF), level on the Japanese
    // manual pages (three fifths) and behind on prose (nearly all).
    constexpr size_t sample = 4096;
    const size_t n = len < sample ? len : sample;
    size_t high = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, in + i, 8);
        // The high bits moved to the bytes' low bits, summed into the top byte.
        high += static_cast<size_t>(((v & 0x8080808080808080ull) >> 7) * 0x0101010101010101ull >> 56);
    }
    for (; i < n; ++i)
        high += in[i] >> 7;
    return 2 * high < n;
}

}  // namespace icvhost
