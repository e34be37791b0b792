#!/bin/sh
# Checks the module's dynamic symbol table against the list of exported names, and that the
# shared object needs nothing beyond the C library (no C++ runtime).
set -eu
module=$1
expected=$2
got=$(nm -D --defined-only "$module" | awk '{print $3}' | LC_ALL=C sort)
want=$(LC_ALL=C sort "$expected")
if [ "$got" != "$want" ]; then
    echo "exported symbols differ from $expected:"
    printf '%s\n' "$want" > "${TMPDIR:-/tmp}/icv-want.$$"
    printf '%s\n' "$got" | diff "${TMPDIR:-/tmp}/icv-want.$$" - || true
    rm -f "${TMPDIR:-/tmp}/icv-want.$$"
    exit 1
fi
needed=$(readelf -d "$module" | awk '/NEEDED/ {print $5}' | tr -d '[]')
for lib in $needed; do
    case $lib in
        libc.so.*) ;;
        # Sanitizer builds link their runtimes into every object.
        libasan.so.*|libubsan.so.*|libtsan.so.*|libm.so.*|libgcc_s.so.*|libstdc++.so.*)
            [ -n "${ICV_SANITIZED:-}" ] || { echo "unexpected dependency: $lib"; exit 1; } ;;
        *) echo "unexpected dependency: $lib"; exit 1 ;;
    esac
done
# No constructors beyond the one entry the C runtime's start files put in every shared object:
# the only code of the module's own that loading runs is the fast path's resolver, which the
# dynamic loader calls to bind its indirect function and which reads CPUID only.
size=$(readelf -W -S "$module" |
       awk '{for (i = 1; i <= NF; i++) if ($i == ".init_array") print $(i + 4)}')
init_array=$((0x${size:-0}))
# (Sanitizer builds add constructors of their own.)
if [ "$init_array" -gt 8 ] && [ -z "${ICV_SANITIZED:-}" ]; then
    echo "the module has constructors (.init_array of $init_array bytes)"
    exit 1
fi
if readelf -S "$module" | grep -q '\.ctors'; then
    echo "the module has static constructors"
    exit 1
fi
echo "exports and dependencies ok: $(printf '%s\n' "$got" | wc -l) symbols, needs: $needed"
