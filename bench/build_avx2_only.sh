#!/usr/bin/env bash
# Builds pckconv and its modules from a source tree of this project (this one, or a worktree of
# an earlier commit) so that they run as on a processor without AVX-512: bench/avx2_only.h is
# forced into every unit. With glibc's own AVX-512 string functions masked as well
# (GLIBC_TUNABLES below, for every process timed beside it), this is how the whole-process
# figures of an AVX2 machine are taken on an AVX-512 one.
#   GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,-AVX512BW,-AVX512VL,-AVX512DQ,-AVX512CD
# Usage: bench/build_avx2_only.sh SOURCE_DIR BUILD_DIR   (prints the path of pckconv)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -eq 2 ]] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
src=$(cd "$1" && pwd)
mkdir -p "$2"
build=$(cd "$2" && pwd)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=-include $here/avx2_only.h" >"$build/avx2_only_cmake.log" 2>&1 ||
    { tail -n 20 "$build/avx2_only_cmake.log" >&2; exit 1; }
cmake --build "$build" >"$build/avx2_only_build.log" 2>&1 ||
    { tail -n 20 "$build/avx2_only_build.log" >&2; exit 1; }
echo "$build/cli/pckconv"
