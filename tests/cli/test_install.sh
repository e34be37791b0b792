#!/usr/bin/env bash
# Installs the build into a fresh prefix with `cmake --install --prefix`, moves the prefix,
# and converts with the moved tool: everything must land under the prefix, and the tool must
# find its module relative to its own location, never in the build tree.
# Usage: tests/cli/test_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/pckconv-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
    { cat "$scratch/install.log"; fail "cmake --install --prefix failed"; }
while read -r f; do
    [[ $f == "$prefix"/* ]] || fail "installed outside the prefix: $f"
done <"$build/install_manifest.txt"
for f in bin/pckconv include/icv.h share/man/man1/pckconv.1 \
         share/bash-completion/completions/pckconv; do
    [[ -f $prefix/$f ]] || fail "not installed: $f"
done
module=$(find "$prefix" -name 'wchar_t-PCK_TO_UTF-32BE.so')
[[ -n $module ]] || fail "module not installed"

# The binary's own code and data name no build directory (debug information aside).
objcopy --strip-debug "$prefix/bin/pckconv" "$scratch/stripped"
if grep -qF "$build" "$scratch/stripped"; then
    fail "the installed pckconv contains the build directory $build"
fi

moved=$scratch/moved
mv "$prefix" "$moved"
printf '\x88\x9f' >"$scratch/in.sjis"
expect=$(printf '\x00\x00\x4e\x9c' | od -An -tx1)
out=$("$moved/bin/pckconv" -f SJIS -t UTF-32BE "$scratch/in.sjis" | od -An -tx1) ||
    fail "the moved tool failed"
[[ $out == "$expect" ]] || fail "the moved tool wrote $out, not $expect"
"$moved/bin/pckconv" -l | grep -q 'wchar_t-PCK' || fail "-l lists no module"

# Started through a symlink from elsewhere, it still finds the module beside its real self.
mkdir "$scratch/elsewhere"
ln -s "$moved/bin/pckconv" "$scratch/elsewhere/pckconv"
out=$(cd / && "$scratch/elsewhere/pckconv" -f SJIS -t UTF-32BE "$scratch/in.sjis" | od -An -tx1) ||
    fail "the tool started through a symlink failed"
[[ $out == "$expect" ]] || fail "through a symlink: $out"

# Without its module the tool fails and names where it looked: no fallback to the build.
rm "${module/$prefix/$moved}"
status=0
"$moved/bin/pckconv" -f SJIS -t UTF-32BE "$scratch/in.sjis" >/dev/null 2>"$scratch/err" || status=$?
[[ $status -eq 1 ]] || fail "without its module: status $status"
grep -qF "$moved/" "$scratch/err" || fail "without its module: $(cat "$scratch/err")"
echo "installed, moved and converted"
