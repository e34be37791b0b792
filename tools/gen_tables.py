#!/usr/bin/env python3
"""Writes the converter's constant mapping tables into module/tables/ from the published
mapping files in tools/mappings/.

Tables written:
  sjtojis.inc   sjtojis1 (lead byte -> odd JIS row byte) and sjtojis2 (trail byte -> cell byte)
  jisx0208.inc  _zeb_tbl_jisx0208_to_ucs2: JIS X 0208, NEC row 13, first user-defined area
  jisx0212.inc  _zeb_tbl_jisx0212_to_ucs2: JIS X 0212, IBM extension rows 83-84, second
                user-defined area
  ibmext.inc    sjtoibmext: IBM extension code -> JIS X 0212 cell in EUC form
  jisx0201.inc  the single-byte tables: ASCII (identity) and half-width katakana
  jis_reverse.inc  _zeb_tbl_ucs2_to_jisx0208 and _zeb_tbl_ucs2_to_jisx0212: Unicode -> JIS
                cell of the two tables above, for the converters that write EUC or ISO-2022-JP


  to_pck.inc    ucs_to_pck_block and ucs_to_pck: Unicode value -> PCK code, the forward
                mapping turned round (see build_to_pck for the rule among duplicates)

Usage: gen_tables.py [--check]. With --check nothing is written; the exit status is 1 and the
first differing lines are printed when the committed tables are not what this script makes.
"""
import hashlib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAPPINGS = os.path.join(ROOT, "tools", "mappings")
OUT = os.path.join(ROOT, "module", "tables")

NO_CHAR = 0xFFFD
NO_ENTRY = 0xFFFF

# Every place where the tables deliberately differ from the published data, in one list:
# (table, JIS code, value, why).
OVERRIDES = [
    ("jisx0208", 0x2140, 0xFF3C, "1-32 is the fullwidth reverse solidus, not U+005C"),
    ("jisx0212", 0x2237, 0xFF5E, "2-23 is the fullwidth tilde, not U+007E"),
]
# IBM extension codes that the conversion settles before the sjtoibmext lookup, and the
# broken bar, which is led to the JIS X 0212 broken bar at 2-35.
IBM_SETTLED_ELSEWHERE = (0xFA54, 0xFA5B)
IBM_BROKEN_BAR = 0xFA55
IBM_BROKEN_BAR_CELL = 0x2243
# The numero sign has a cell of its own in row 84 although JIS X 0212 holds it at 2-81.
IBM_NUMERO = 0xFA59


def read_columns(name, columns):
    """Yields tuples of integers from the given columns of a mapping file's data lines."""
    with open(os.path.join(MAPPINGS, name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) <= max(columns):
                continue  # a code the file lists without a character
            yield tuple(int(fields[c], 0) for c in columns)


def digest(name):
    with open(os.path.join(MAPPINGS, name), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def index(jis):
    """Element of a 94 x 94 table for a JIS code."""
    row, cell = jis >> 8, jis & 0xFF
    assert 0x21 <= row <= 0x7E and 0x21 <= cell <= 0x7E, hex(jis)
    return (row - 0x21) * 94 + (cell - 0x21)


def sjis_to_jis(code):
    lead, trail = code >> 8, code & 0xFF
    row = 0x21 + 2 * (lead - (0x81 if lead < 0xA0 else 0xC1))
    if trail >= 0x9F:
        return (row + 1) << 8 | (trail - 0x7E)
    return row << 8 | (trail - (0x1F if trail < 0x7F else 0x20))


def user_area(table, first):
    """Rows 85-94: consecutive private-use values from `first`."""
    for i in range(10 * 94):
        table[84 * 94 + i] = first + i


def apply_overrides(name, table):
    for target, jis, value, _why in OVERRIDES:
        if target == name:
            table[index(jis)] = value


def build():
    cp932 = dict(read_columns("CP932.TXT", (0, 1)))

    jisx0208 = [NO_CHAR] * (94 * 94)
    count = 0
    for _sjis, jis, ucs in read_columns("JIS0208.TXT", (0, 1, 2)):
        jisx0208[index(jis)] = ucs
        count += 1
    assert count == 6879, count
    for code in range(0x8740, 0x879F):
        if code != 0x877F and code in cp932:
            jisx0208[index(sjis_to_jis(code))] = cp932[code]
    user_area(jisx0208, 0xE000)
    apply_overrides("jisx0208", jisx0208)

    jisx0212 = [NO_CHAR] * (94 * 94)
    count = 0
    for pointer, ucs in read_columns("index-jis0212.txt", (0, 1)):
        jisx0212[pointer] = ucs
        count += 1
    assert count == 6067, count
    apply_overrides("jisx0212", jisx0212)
    in_0212 = {}
    for i, ucs in enumerate(jisx0212):
        if ucs != NO_CHAR:
            in_0212.setdefault(ucs, 0x2121 + (i // 94 << 8) + i % 94)

    ibm_codes = [c for c in range(0xFA40, 0xFCFD) if c in cp932]
    assert len(ibm_codes) == 388 and ibm_codes[-1] == 0xFC4B
    # Characters JIS X 0212 lacks get cells 83-83 to 84-94 in code order.
    own_cells = [c for c in ibm_codes
                 if (cp932[c] not in in_0212 or c == IBM_NUMERO)
                 and c not in IBM_SETTLED_ELSEWHERE and c != IBM_BROKEN_BAR]
    assert len(own_cells) == 106, len(own_cells)
    sjtoibmext = [NO_ENTRY] * 576
    first_cell = index(0x7373)  # 83-83
    for i, code in enumerate(own_cells):
        cell = first_cell + i
        jisx0212[cell] = cp932[code]
        jis = 0x2121 + (cell // 94 << 8) + cell % 94
        sjtoibmext[ibm_slot(code)] = jis | 0x8080
    for code in ibm_codes:
        if code in own_cells or code in IBM_SETTLED_ELSEWHERE:
            continue
        jis = IBM_BROKEN_BAR_CELL if code == IBM_BROKEN_BAR else in_0212[cp932[code]]
        sjtoibmext[ibm_slot(code)] = jis | 0x8080
    assert sum(e != NO_ENTRY for e in sjtoibmext) == 386
    user_area(jisx0212, 0xE3AC)

    sjtojis1 = [0xFF] * 128
    for lead in range(0x81, 0xA0):
        sjtojis1[lead - 0x80] = 0x21 + 2 * (lead - 0x81)
    for lead in range(0xE0, 0xEB):
        sjtojis1[lead - 0x80] = 0x5F + 2 * (lead - 0xE0)
    for lead in range(0xF0, 0xF5):
        sjtojis1[lead - 0x80] = 0x75 + 2 * (lead - 0xF0)
    for lead in range(0xF5, 0xFA):
        sjtojis1[lead - 0x80] = 0x75 + 2 * (lead - 0xF5)
    sjtojis2 = [0xFF] * 256
    for trail in range(0x40, 0x7F):
        sjtojis2[trail] = trail - 0x1F
    for trail in range(0x80, 0x9F):
        sjtojis2[trail] = trail - 0x20
    for trail in range(0x9F, 0xFD):
        sjtojis2[trail] = trail - 0x7E

    return {
        "sjtojis.inc": render_sjtojis(sjtojis1, sjtojis2),
        "jisx0208.inc": render_jis("_zeb_tbl_jisx0208_to_ucs2", jisx0208,
                                   "JIS0208.TXT and CP932.TXT (row 13)"),
        "jisx0212.inc": render_jis("_zeb_tbl_jisx0212_to_ucs2", jisx0212,
                                   "index-jis0212.txt and CP932.TXT (rows 83-84)"),
        "ibmext.inc": render_ibmext(sjtoibmext),
        "jisx0201.inc": render_jisx0201(cp932),
        "jis_reverse.inc": render_jis_reverse(jisx0208, jisx0212),
    }


def ibm_slot(code):
    return ((code >> 8) - 0xFA) * 192 + (code & 0xFF) - 0x40


def sources(names):
    return ", ".join(f"{n} (sha256 {digest(n)})" for n in names)


def header(names):
    return (f"// Generated by tools/gen_tables.py from {sources(names)}.\n"
            "// Do not edit: change the generator, run it and commit both.\n")


def hex_lines(values, width, per_line, indent="    "):
    lines = []
    for i in range(0, len(values), per_line):
        chunk = values[i:i + per_line]
        lines.append(indent + ", ".join(f"0x{v:0{width}X}" for v in chunk) + ",")
    return lines


def render_jis(name, table, what):
    names = ["JIS0208.TXT", "CP932.TXT"] if "0208" in name else ["index-jis0212.txt",
                                                                  "CP932.TXT"]
    held = []
    for row in range(94):
        n = sum(v != NO_CHAR for v in table[row * 94:(row + 1) * 94])
        if n:
            held.append(f"{row + 1}:{n}")
    out = [header(names).rstrip("\n"),
           f"// Unicode value of each JIS cell, from {what}; U+FFFD: no character.",
           "// Element (row - 1) * 94 + (cell - 1). Cells holding a character, by row:"]
    line = "//"
    for item in held:
        if len(line) + len(item) + 1 > 99:
            out.append(line)
            line = "//"
        line += " " + item
    out.append(line)
    out.append(f"constexpr uint16_t {name}[94 * 94] = {{")
    for row in range(94):
        out.append(f"    // row {row + 1} (0x{row + 0x21:02X}), element {row * 94}")
        out.extend(hex_lines(table[row * 94:(row + 1) * 94], 4, 8))
    out.append("};")
    return "\n".join(out) + "\n"


def render_sjtojis(sjtojis1, sjtojis2):
    out = [header(["JIS0208.TXT"]).rstrip("\n").replace(
               "from JIS0208.TXT", "by formula; the row and cell arithmetic is checked against "
               "JIS0208.TXT"),
           "// sjtojis1[lead - 0x80]: row byte of the odd row of the lead byte's pair of rows.",
           "// sjtojis2[trail]: cell byte, in the odd row up to 0x9E and the even row from 0x9F.",
           "// 0xFF: no row or no cell.",
           "constexpr uint8_t sjtojis1[128] = {"]
    for i in range(0, 128, 16):
        out.append(f"    // lead 0x{i + 0x80:02X}")
        out.extend(hex_lines(sjtojis1[i:i + 16], 2, 16))
    out.append("};")
    out.append("constexpr uint8_t sjtojis2[256] = {")
    for i in range(0, 256, 16):
        out.append(f"    // trail 0x{i:02X}")
        out.extend(hex_lines(sjtojis2[i:i + 16], 2, 16))
    out.append("};")
    return "\n".join(out) + "\n"


def render_ibmext(table):
    out = [header(["CP932.TXT", "index-jis0212.txt"]).rstrip("\n"),
           "// sjtoibmext[(lead - 0xFA) * 192 + (trail - 0x40)]: JIS X 0212 cell of an IBM",
           "// extension code, row and cell bytes with 0x80 set; 0xFFFF: no entry.",
           f"// Entries holding a cell: {sum(e != NO_ENTRY for e in table)} of 576.",
           "constexpr uint16_t sjtoibmext[576] = {"]
    for block in range(3):
        for i in range(0, 192, 16):
            out.append(f"    // 0x{0xFA + block:02X}{0x40 + i:02X}")
            out.extend(hex_lines(table[block * 192 + i:block * 192 + i + 16], 4, 8))
    out.append("};")
    return "\n".join(out) + "\n"


def render_jisx0201(cp932):
    roman = list(range(0x80))
    kana = [cp932[code] for code in range(0xA1, 0xE0)]
    assert all(cp932[i] == i for i in roman)
    assert kana == list(range(0xFF61, 0xFFA0))
    out = [header(["CP932.TXT"]).rstrip("\n"),
           "// _zeb_tbl_jisx0201roman_to_ucs2[code]: codes 0x00-0x7F, the identity.",
           "// _zeb_tbl_jisx0201kana_to_ucs2[code - 0xA1]: half-width katakana, U+FF61-U+FF9F.",
           "constexpr uint16_t _zeb_tbl_jisx0201roman_to_ucs2[128] = {"]
    out.extend(hex_lines(roman, 4, 8))
    out.append("};")
    out.append("constexpr uint16_t _zeb_tbl_jisx0201kana_to_ucs2[63] = {")
    out.extend(hex_lines(kana, 4, 8))
    out.append("};")
    return "\n".join(out) + "\n"


def reverse_of(table, taken=()):
    """Unicode value -> JIS code of a 94 x 94 table. Where a value stands in several cells the
    lowest cell wins (JIS X 0208 rows 1-8 before the NEC symbols of row 13 that repeat them);
    values in `taken` are left out, so that a character in both tables is written from the
    first."""
    reverse = {}
    for i, ucs in enumerate(table):
        if ucs == NO_CHAR or ucs in taken:
            continue
        reverse.setdefault(ucs, 0x2121 + (i // 94 << 8) + i % 94)
    return reverse


def render_reverse(name, reverse, what):
    """A two-level table: `name`_page[high byte] picks a page of 256 JIS codes in `name`;
    page 0 is empty, and 0 means no cell."""
    pages = sorted({ucs >> 8 for ucs in reverse})
    number = {page: i + 1 for i, page in enumerate(pages)}
    out = [f"// {name}: Unicode -> JIS code of {what}; 0: no cell.",
           f"// {name}[{name}_page[u >> 8] * 256 + (u & 0xFF)]; {len(reverse)} characters in "
           f"{len(pages)} pages after the empty page 0.",
           f"constexpr uint8_t {name}_page[256] = {{"]
    out.extend(hex_lines([number.get(h, 0) for h in range(256)], 2, 16))
    out.append("};")
    out.append(f"constexpr uint16_t {name}[{len(pages) + 1} * 256] = {{")
    out.append("    // page 0: empty")
    out.extend(hex_lines([0] * 256, 4, 16))
    for page in pages:
        out.append(f"    // page {number[page]}: U+{page:02X}00")
        out.extend(hex_lines([reverse.get(page << 8 | lo, 0) for lo in range(256)], 4, 16))
    out.append("};")
    return out


def render_jis_reverse(jisx0208, jisx0212):
    rev0208 = reverse_of(jisx0208)
    rev0212 = reverse_of(jisx0212, taken=rev0208)
    # Every value held comes back to a cell that holds it.
    for rev, table in ((rev0208, jisx0208), (rev0212, jisx0212)):
        for ucs, jis in rev.items():
            assert table[index(jis)] == ucs
    out = [header(["JIS0208.TXT", "index-jis0212.txt", "CP932.TXT"]).rstrip("\n"),
           "// The reverse of _zeb_tbl_jisx0208_to_ucs2 and _zeb_tbl_jisx0212_to_ucs2: where a",
           "// value stands in several cells the lowest cell wins, and a value of the JIS X 0208",
           "// table is not listed for JIS X 0212."]
    out.extend(render_reverse("_zeb_tbl_ucs2_to_jisx0208", rev0208,
                              "the JIS X 0208 table (rows 1-94)"))
    out.extend(render_reverse("_zeb_tbl_ucs2_to_jisx0212", rev0212,
                              "the JIS X 0212 table (rows 1-94), values not in JIS X 0208"))
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------------------------
# The way back: Unicode to PCK.
#
# to_pck.inc is the forward mapping turned round. It is computed from the forward tables as
# rendered above (the very arrays the module compiles), read through the same class rules as
# the forward conversion, so the two directions cannot drift apart.
#
# Where several PCK codes give one Unicode value, the way back takes one of them by this rule:
# a code of the NEC-selected IBM extensions (lead bytes 0xED-0xEE) only when no other code
# gives the value, and otherwise the lowest code. So a JIS X 0208 row 2 symbol wins over its
# NEC row 13 twin (0x81E0 over 0x8790 for U+2252), a NEC row 13 character over its IBM twin
# (0x8754 over 0xFA4A for U+2160), and an IBM extension over its NEC-selected twin (0xFA5C over
# 0xED40 for U+7E8A). These are the codes code page 932's encoders choose.

NEC_SELECTED_LEADS = (0xED, 0xEE)


def parse_arrays(text):
    """The constant arrays of a rendered table file, by name, as lists of integers."""
    arrays = {}
    for m in re.finditer(r"constexpr uint\d+_t (\w+)\[[^]]*\] = \{(.*?)\};", text, re.S):
        body = re.sub(r"//[^\n]*", "", m.group(2))
        arrays[m.group(1)] = [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]+", body)]
    return arrays


def pck_codes():
    """Every Shift_JIS code that a PCK wide character can stand for."""
    yield from range(0x80)
    yield from range(0xA1, 0xE0)
    for lead in list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD)):
        for trail in range(0x40, 0xFD):
            if trail != 0x7F:
                yield lead << 8 | trail


def forward_values(tables):
    """The Unicode value the forward conversion gives each PCK code that has one, read from
    the rendered tables by the same class rules: KANJI and SUPKANJI through sjtojis, IBM
    through sjtoibmext, a NEC-selected IBM code through the IBM code with its CP932
    character, and the two IBM codes that repeat JIS X 0208 symbols through those cells."""
    a = {}
    for text in tables.values():
        a.update(parse_arrays(text))
    roman, kana = a["_zeb_tbl_jisx0201roman_to_ucs2"], a["_zeb_tbl_jisx0201kana_to_ucs2"]
    t0208, t0212 = a["_zeb_tbl_jisx0208_to_ucs2"], a["_zeb_tbl_jisx0212_to_ucs2"]
    sj1, sj2, ibm = a["sjtojis1"], a["sjtojis2"], a["sjtoibmext"]
    cp932 = dict(read_columns("CP932.TXT", (0, 1)))
    ibm_of_value = {cp932[c]: c for c in range(0xFA40, 0xFCFD) if c in cp932}

    def jis(table, lead, trail):
        row = sj1[lead - 0x80] + (1 if trail >= 0x9F else 0)
        return table[(row - 0x21) * 94 + sj2[trail] - 0x21]

    def ibm_value(code):
        if code in IBM_SETTLED_ELSEWHERE:
            twins = [c for c in range(0x8140, 0x84BF) if cp932.get(c) == cp932[code]]
            return jis(t0208, twins[0] >> 8, twins[0] & 0xFF)
        e = ibm[ibm_slot(code)]
        if e == NO_ENTRY:
            return None
        return t0212[((e >> 8 & 0x7F) - 0x21) * 94 + (e & 0x7F) - 0x21]

    values = {}
    for code in pck_codes():
        lead, trail = code >> 8, code & 0xFF
        if code < 0x80:
            v = roman[code]
        elif code < 0x100:
            v = kana[code - 0xA1]
        elif 0x81 <= lead <= 0x9F or 0xE0 <= lead <= 0xEA or 0xF0 <= lead <= 0xF4:
            v = jis(t0208, lead, trail)
        elif 0xF5 <= lead <= 0xF9:
            v = jis(t0212, lead, trail)
        elif 0xFA <= lead <= 0xFC:
            v = ibm_value(code)
        elif 0xED <= lead <= 0xEF:
            twin = ibm_of_value.get(cp932.get(code))
            v = ibm_value(twin) if twin is not None else None
        else:
            v = None  # lead bytes 0xEB-0xEC: no characters
        if v is not None and v != NO_CHAR:
            values[code] = v
    return values


def choose_code(codes):
    """The rule above: the lowest code, NEC-selected IBM codes only as a last resort."""
    return min(codes, key=lambda c: (c >> 8 in NEC_SELECTED_LEADS, c))


def reverse_mapping(tables):
    by_value = {}
    for code, value in forward_values(tables).items():
        by_value.setdefault(value, []).append(code)
    return {v: choose_code(codes) for v, codes in by_value.items()}, by_value


def build_to_pck(tables):
    reverse, by_value = reverse_mapping(tables)
    assert max(reverse) <= 0xFFFF
    blocks = [[NO_ENTRY] * 256]  # block 0: no value of its 256 has a counterpart
    block_of = [0] * 256
    for hi in range(256):
        block = [reverse.get(hi << 8 | lo, NO_ENTRY) for lo in range(256)]
        if any(c != NO_ENTRY for c in block):
            block_of[hi] = len(blocks)
            blocks.append(block)
    assert len(blocks) <= 256
    dups = sorted((v, sorted(c)) for v, c in by_value.items() if len(c) > 1)
    out = [header(["JIS0208.TXT", "index-jis0212.txt", "CP932.TXT"]).rstrip("\n"),
           "// The forward mapping turned round: the PCK (Shift_JIS) code of each Unicode value of",
           "// the Basic Multilingual Plane that some PCK code gives, 0xFFFF for none.",
           "// ucs_to_pck[ucs_to_pck_block[u >> 8] * 256 + (u & 0xFF)]; block 0 holds no code, and",
           "// the one entry past the last block none either.",
           f"// {len(reverse)} values with a code, in {len(blocks) - 1} blocks of 256.",
           f"// {len(dups)} values that several codes give take the lowest code, a NEC-selected IBM",
           "// code (lead byte 0xED-0xEE) only when no other code gives the value:"]
    line = "//"
    for v, codes in dups:
        item = f"U+{v:04X}:" + "/".join(f"{c:04X}" for c in codes)
        if len(line) + len(item) + 1 > 99:
            out.append(line)
            line = "//"
        line += " " + item
    out.append(line)
    out.append("constexpr uint8_t ucs_to_pck_block[256] = {")
    out.extend(hex_lines(block_of, 2, 16))
    out.append("};")
    # One entry more, also none, lets a kernel read any entry 32 bits at a time.
    out.append(f"constexpr uint16_t ucs_to_pck[{len(blocks)} * 256 + 1] = {{")
    for n, block in enumerate(blocks):
        hi = block_of.index(n) if n else None
        out.append("    // block 0: none" if n == 0 else f"    // block {n}: U+{hi:02X}00-U+{hi:02X}FF")
        out.extend(hex_lines(block, 4, 8))
    out.append("    // one more entry: none")
    out.append(f"    0x{NO_ENTRY:04X},")
    out.append("};")
    return {"to_pck.inc": "\n".join(out) + "\n"}


def check_sjis_arithmetic():
    """The row and cell formula agrees with the Shift_JIS column of JIS0208.TXT."""
    for sjis, jis, _ucs in read_columns("JIS0208.TXT", (0, 1, 2)):
        assert sjis_to_jis(sjis) == jis, (hex(sjis), hex(jis))


def main():
    check = "--check" in sys.argv[1:]
    check_sjis_arithmetic()
    tables = build()
    tables.update(build_to_pck(tables))
    stale = False
    for name, text in sorted(tables.items()):
        path = os.path.join(OUT, name)
        if check:
            try:
                with open(path, encoding="utf-8") as f:
                    old = f.read()
            except FileNotFoundError:
                old = ""
            if old != text:
                stale = True
                old_lines, new_lines = old.splitlines(), text.splitlines()
                for i in range(max(len(old_lines), len(new_lines))):
                    a = old_lines[i] if i < len(old_lines) else "<end>"
                    b = new_lines[i] if i < len(new_lines) else "<end>"
                    if a != b:
                        print(f"{name}:{i + 1}: committed: {a}\n{name}:{i + 1}: generated: {b}")
                        break
        else:
            os.makedirs(OUT, exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
    if stale:
        print("module/tables is stale: run tools/gen_tables.py and commit the result")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
