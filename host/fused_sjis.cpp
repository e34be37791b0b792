// Builds the fused stage's table from the loaded module.
#include "fused_sjis.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <iterator>

#include "cp932_cells.h"
#include "kernels/kernels.h"
#include "pck_facts.h"
#include "sjis_answers.h"

namespace icvhost {

namespace {

// The entry of a character whose output is `bytes`, or 0 when it is too long for an entry.
uint32_t entry_of(const unsigned char *bytes, size_t n) {
    if (n == 0 || n > fused_most_per_char)
        return 0;
    uint32_t e = static_cast<uint32_t>(n) << 24;
    for (size_t i = 0; i < n; ++i)
        e |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return e;
}

// What the module and the re-encoding make of the Shift_JIS character `code` (`n` bytes): true
// with its value and its bytes in `form` when the framing takes the bytes whole as one unit,
// the module converts that unit alone to one value without counting it as non-identical, the
// value is not the replacement character the module writes for such characters, and the
// scalar re-encoding takes it. The module's answers come a row of codes at a time.
bool ask(SjisAnswers &answers, UnicodeForm form, const unsigned char *code, size_t n,
         uint32_t &value, uint32_t &entry) {
    if (!answers.value(code, n, value))
        return false;
    unsigned char utf32[4] = {static_cast<unsigned char>(value >> 24),
                              static_cast<unsigned char>(value >> 16),
                              static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value)};
    if (value == 0xFFFD)
        return false;
    unsigned char enc[8];
    const EncodeResult e = encode_utf32be_scalar(form, utf32, 4, enc, sizeof enc);
    if (e.read != 4)
        return false;
    entry = entry_of(enc, e.written);
    return entry != 0;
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

}  // namespace

std::unique_ptr<FusedSjis> FusedSjis::build(const std::shared_ptr<Module> &module, int flags,
                                            UnicodeForm form, bool stop_at_nul,
                                            bool cp932) {
    if (form != UnicodeForm::utf8 && form != UnicodeForm::utf16le &&
        form != UnicodeForm::utf16be)
        return nullptr;
    std::unique_ptr<Converter> probe = Converter::open(module, flags);
    if (!probe)
        return nullptr;
    SjisAnswers answers(*probe);
    std::unique_ptr<FusedSjis> f(new FusedSjis());
    FusedTable &t = f->table_;
    t.form = form;
    t.stop_at_nul = stop_at_nul;
    for (unsigned b = 0; b < 256; ++b) {
        const unsigned char byte = static_cast<unsigned char>(b);
        uint32_t value = 0, entry = 0;
        if (ask(answers, form, &byte, 1, value, entry))
            t.single[b] = entry;
        if (b < 0x80 && t.single[b] != ascii_entry(form, b))
            return nullptr;
    }
    if (stop_at_nul)
        t.single[0] = 0;
    // A double-byte character is kept when the kernels' own encoding of its value is what
    // the re-encoding wrote.
    f->pairs_.assign(fused_pair_storage, 0);
    for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
        if (!fused_lead(lead))
            continue;
        for (unsigned trail = 0; trail < 256; ++trail) {
            const unsigned char code[2] = {static_cast<unsigned char>(lead),
                                           static_cast<unsigned char>(trail)};
            uint32_t value = 0, entry = 0;
            if (ask(answers, form, code, 2, value, entry) && value != 0 && value < 0x10000 &&
                fused_encode(form, value) == entry)
                f->pairs_[fused_pair_index(lead, trail)] = static_cast<uint16_t>(value);
        }
    }
    // Read as code page 932, the stream writes the cells' own characters whatever the module
    // and the policy make of them; so does the table.
    if (cp932) {
        for (const Cp932Cell &c : cp932_cells) {
            static_assert(fused_lead(0x81) && fused_lead(0xEE) && fused_lead(0xFA));
            if (c.cp932 == 0 || c.cp932 >= 0x10000 || (c.cp932 >= 0xD800 && c.cp932 < 0xE000))
                return nullptr;  // not a value the table holds: the stream's own path serves
            f->pairs_[fused_pair_index(c.code >> 8, c.code & 0xFF)] =
                static_cast<uint16_t>(c.cp932);
        }
    }
    // The single bytes' values, for the kernels that look up characters of both kinds at once.
    for (unsigned b = 0x80; b < 0x100; ++b) {
        const unsigned char byte = static_cast<unsigned char>(b);
        uint32_t value = 0, entry = 0;
        if (t.single[b] != 0 && ask(answers, form, &byte, 1, value, entry) && value != 0 &&
            value < 0x10000 && fused_encode(form, value) == entry)
            f->pairs_[fused_single_values + b] = static_cast<uint16_t>(value);
    }
    t.pairs = f->pairs_.data();
    // The same characters' entries, encoded once here rather than in the kernels' loops.
    f->entries_.assign(fused_pair_storage, 0);
    for (size_t k = 0; k < fused_pair_entries; ++k)
        if (f->pairs_[k] != 0)
            f->entries_[k] = fused_encode(form, f->pairs_[k]);
    std::copy(std::begin(t.single), std::end(t.single), f->entries_.begin() + fused_single_values);
    t.entries = f->entries_.data();
    // The same values by unit for the framed form: ASCII as itself, katakana as asked, and
    // each double-byte unit as its code's entry.
    f->units_.assign(fused_unit_entries + 1, 0);
    for (uint32_t u = 0; u < fused_unit_entries; ++u) {
        if (u < 0x80) {
            f->units_[u] = static_cast<uint16_t>(u);
        } else if (u < 0x100) {
            f->units_[u] = f->pairs_[fused_single_values + u];
        } else {
            uint16_t code = 0;
            if (pck::unit_code(u, &code))
                f->units_[u] = f->pairs_[fused_pair_index(code >> 8, code & 0xFF)];
        }
    }
    t.units = f->units_.data();
    return f;
}

bool FusedSjis::ascii_is_itself(const std::shared_ptr<Module> &module, int flags) {
    std::unique_ptr<Converter> probe = Converter::open(module, flags);
    if (!probe)
        return false;
    SjisAnswers answers(*probe);
    for (unsigned b = 0; b < 0x80; ++b) {
        const unsigned char byte = static_cast<unsigned char>(b);
        uint32_t value = 0;
        if (!answers.value(&byte, 1, value) || value != b)
            return false;
    }
    return true;
}

FusedSjis::Way FusedSjis::way_with(Kernel kernel, const unsigned char *in, size_t len) {
    // Measured on real text (bench/fused_vs_peers.sh, bench/bench_dense): the scalar kernel is
    // ahead up to about a fifth of bytes 0x80-0xFF (dictionaries, HTML), and behind from about
    // three tenths (the Japanese manual pages' roff, CSV word lists). The vector kernels' mixed
    // blocks are ahead up to about two fifths: of the AVX-512 three passes, and of the AVX2
    // dense kernel, which is ahead from there (made mixes: 2016-2086 against 1683-1920 MB/s at
    // 29%, level at 37%, 1679 against 1873-1984 at 44%; the manual pages at a half 1.19 times,
    // CSV word lists at 0.56 1.3 times).
    constexpr size_t sample = 4096;
    const size_t n = len < sample ? len : sample;
    size_t high = 0, i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: each lane counts its bytes 0x80-0xFF (a compare gives -1),
    // at most 128 blocks before the lanes are summed.
    const __m128i zero = _mm_setzero_si128();
    while (n - i >= 16) {
        __m128i count = zero;
        const size_t end = i + std::min<size_t>((n - i) / 16, 128) * 16;
        for (; i < end; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
            count = _mm_sub_epi8(count, _mm_cmplt_epi8(v, zero));
        }
        const __m128i sums = _mm_sad_epu8(count, zero);
        high += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, in + i, 8);
        // The high bits moved to the bytes' low bits, summed into the top byte.
        high += static_cast<size_t>(((v & 0x8080808080808080ull) >> 7) * 0x0101010101010101ull >> 56);
    }
    for (; i < n; ++i)
        high += in[i] >> 7;
    switch (kernel) {
    case Kernel::avx512:
        // The AVX2 dense kernel is ahead of the three passes up to about four fifths (the
        // manual pages at a half 1.19-1.32 times whole process, made mixes of prose and ASCII
        // at 54-73% 1.04-1.12, CSV word lists level), behind from there (mixes at 83% 0.91,
        // Japanese prose at 91% 0.82).
        if (5 * high < 2 * n)
            return Way::characters;
        return 5 * high < 4 * n ? Way::framed : Way::passes;
    case Kernel::avx2: return 5 * high < 2 * n ? Way::characters : Way::framed;
    case Kernel::scalar: break;
    }
    return 4 * high < n ? Way::characters : Way::framed;
}

FusedSjis::Way FusedSjis::way(const unsigned char *in, size_t len) {
    return way_with(best_kernel(), in, len);
}

namespace {

// Bytes framed at a time by the framed form: their units stay in the first-level cache.
constexpr size_t framed_block = 4096;

}  // namespace

FusedResult FusedSjis::convert_framed_with(Kernel kernel, const unsigned char *in, size_t len,
                                           unsigned char *out, size_t room) const {
#if defined(ICV_CODECS_X86)
    // With AVX2 (which the AVX-512 kernels require too), dense text goes straight from the
    // bytes, with no buffer of units between, through the units' entries, made on first use
    // (a stream that never meets dense text, or meets it with the scalar kernels, does not pay
    // for them).
    if (kernel == Kernel::avx2 || kernel == Kernel::avx512)
        return fused_dense_avx2(dense_table(), in, len, out, room);
#endif
    if (framed_.size() < framed_block)
        framed_.resize(framed_block);
    uint32_t *units = framed_.data();
    size_t i = 0, o = 0, c = 0;
    while (i < len) {
        const size_t span = std::min(len - i, framed_block);
        const FrameResult f = frame_sjis_with(kernel, in + i, span, units, framed_block);
        const FusedUnitsResult r = fused_units_with(kernel, table_, units, f.written, out + o,
                                                    room - o);
        o += r.written;
        c += r.read;
        if (r.read < f.written) {
            // Stopped at a unit: its bytes begin where those of the units before it end.
            for (size_t k = 0; k < r.read; ++k)
                i += units[k] < 0x100 ? 1 : 2;
            return {i, o, c};
        }
        i += f.read;
        // The framing stopped inside the block: at a byte that begins no character, or at a
        // lead byte that ends the input; one that only ends the block is framed with the next.
        if (f.read < span && !(f.read + 1 == span && span < len - (i - f.read) && f.read > 0))
            return {i, o, c};
    }
    return {i, o, c};
}

const FusedTable &FusedSjis::dense_table() const {
    if (dense_.unit_entries == nullptr) {
        // Each character's value as the kernels write a double-byte character's, by the
        // dense kernel's index: that of a single byte is its unit, that of a lead byte before
        // a byte 0x40-0xFC the unit of the code they form; NUL is a character unless stopping
        // at NUL. Every other index is no character, but the padding.
        unit_entries_.assign(fused_dense_entries, fused_dense_none);
        for (uint32_t x = 0; x < fused_dense_entries; ++x) {
            const unsigned lead = x >> 8 < 0x20 ? 0x80 | x >> 8 : 0xC0 | x >> 8;
            const unsigned trail = x & 0xFF;
            uint32_t u = x;
            if (x >= 0x100) {
                if (!pck::trails.has(trail))
                    continue;
                u = pck::double_unit(lead, trail);
            }
            const uint16_t v = units_[u];
            if (v != 0 || (u == 0 && !table_.stop_at_nul))
                unit_entries_[x] = fused_encode(table_.form, v);
        }
        unit_entries_[fused_dense_pad] = 0;
        dense_ = table_;
        dense_.unit_entries = unit_entries_.data();
    }
    return dense_;
}

FusedResult FusedSjis::convert(const unsigned char *in, size_t len, unsigned char *out,
                               size_t room) const {
    return fused_sjis_with(best_kernel(), table_, in, len, out, room);
}

}  // namespace icvhost
