#!/usr/bin/env bash
# The fused stage's AVX2 kernel of another source tree (an earlier commit's, e.g. from
# `git archive COMMIT | tar -x -C DIR`) against this tree's, in one process on the same texts
# (bench/fused_kernel_ab.cpp): for kernel changes whose gain is smaller than the disturbance
# of a shared machine between two benchmark runs. The two kernels must take the same
# FusedTable. BUILD_DIR is a Release build of this tree (its host libraries and modules).
#
# Usage: bench/fused_kernel_ab.sh OTHER_SOURCE_DIR BUILD_DIR [FORM NUL ROUNDS KERNEL] TEXT...
#   defaults: utf8 0 40 new; e.g. bench/fused_kernel_ab.sh /tmp/main build/bench
#   /tmp/rc/dict.1m.sjis /tmp/rc/html.1m.sjis   (pin it with taskset)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
[[ $# -ge 3 ]] || { sed -n '2,11p' "$0" >&2; exit 2; }
other=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
shift 2
args=(utf8 0 40 new)
if [[ $# -gt 4 && ( $1 == utf8 || $1 == utf16le || $1 == utf16be ) ]]; then
    args=("$1" "$2" "$3" "$4")
    shift 4
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-c++}
flags=(-O3 -DNDEBUG -std=c++20 -DICV_CODECS_X86 -I"$src/host" -I"$src/module")
# Each tree's AVX2 kernel with the options its own build gives it.
options() {
    sed -n 's/.*kernels\/fused_avx2.cpp PROPERTIES COMPILE_OPTIONS "\([^"]*\)".*/\1/p' \
        "$1/host/CMakeLists.txt" | head -n 1 | tr ';' ' '
}
read -r -a old_avx2 <<<"$(options "$other")"
read -r -a avx2 <<<"$(options "$src")"
"$cxx" "${flags[@]}" -I"$other/host" "${old_avx2[@]}" -Dfused_sjis_avx2=fused_sjis_avx2_old \
    -Dfused_units_avx2=fused_units_avx2_old -c "$other/host/kernels/fused_avx2.cpp" -o "$work/old.o"
"$cxx" "${flags[@]}" "${avx2[@]}" -Dfused_sjis_avx2=fused_sjis_avx2_new \
    -Dfused_units_avx2=fused_units_avx2_new -c "$src/host/kernels/fused_avx2.cpp" -o "$work/new.o"
"$cxx" "${flags[@]}" -mavx512f -mavx512bw -mavx512vl -mavx512vbmi -mavx512vbmi2 -mbmi2 -mpopcnt \
    -Wno-maybe-uninitialized -Dfused_sjis_avx2=fused_sjis_avx2_new \
    -Dfused_sjis_avx512=fused_sjis_avx512_new -Dfused_units_avx512=fused_units_avx512_new \
    -c "$src/host/kernels/fused_avx512.cpp" -o "$work/new512.o"
"$cxx" "${flags[@]}" -DICV_AB_MODULE_DIR="\"$build/module\"" "$here/fused_kernel_ab.cpp" \
    "$work/old.o" "$work/new.o" "$work/new512.o" "$build/host/libicv_host.a" \
    "$build/host/libicv_codecs.a" -ldl -o "$work/fused_kernel_ab"
"$work/fused_kernel_ab" "${args[@]}" "$@"
