#!/usr/bin/env python3
"""Writes client/state/debug_escape_table.hpp: the code points that the quoted debug form of
names (client/state/platform.cpp, debug_quoted) escapes, from Python's Unicode database.

Escaped: the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the space itself excepted),
and the grapheme extenders (Mn, Me and the Other_Grapheme_Extend code points listed below).
Run from the repository root, then format the result:
  python3 scripts/gen_debug_escape_table.py && clang-format-19 -i client/state/debug_escape_table.hpp
"""
import unicodedata

# Other_Grapheme_Extend of PropList.txt (not in Python's database).
OTHER_GRAPHEME_EXTEND = {
    0x09BE, 0x09D7, 0x0B3E, 0x0B57, 0x0BBE, 0x0BD7, 0x0CC2, 0x0CD5, 0x0CD6, 0x0D3E, 0x0D57,
    0x0DCF, 0x0DDF, 0x1B35, 0x200C, 0x302E, 0x302F, 0xFF9E, 0xFF9F, 0x1133E, 0x11357, 0x114B0,
    0x114BD, 0x115AF, 0x11930, 0x1D165, 0x1D16E, 0x1D16F, 0x1D170, 0x1D171, 0x1D172,
    *range(0xE0020, 0xE0080),
}
UNPRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"}


def escaped(c):
    cat = unicodedata.category(chr(c))
    if cat in UNPRINTABLE or (cat == "Zs" and c != 0x20):
        return True
    return cat in ("Mn", "Me") or c in OTHER_GRAPHEME_EXTEND


def ranges():
    out, start = [], None
    for c in range(0x110000):
        if escaped(c):
            start = c if start is None else start
        elif start is not None:
            out.append((start, c - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def main():
    rs = ranges()
    cells = ["{0x%X, 0x%X}" % r for r in rs]
    body = "".join("    " + ", ".join(cells[i:i + 4]) + ",\n" for i in range(0, len(cells), 4))
    text = f"""// The code points that the quoted debug form escapes as \\u{{..}}, from the Unicode
// {unicodedata.unidata_version} character database: the general categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp and Zs (the space itself excepted), and the grapheme extenders. Sorted, disjoint,
// inclusive ranges. Written by scripts/gen_debug_escape_table.py; not edited by hand.
#pragma once

#include <array>
#include <utility>

namespace parlox_client::platform_tables {{

inline constexpr std::array<std::pair<char32_t, char32_t>, {len(rs)}> kDebugEscaped = {{{{
{body}}}}};

}}  // namespace parlox_client::platform_tables
"""
    with open("client/state/debug_escape_table.hpp", "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
