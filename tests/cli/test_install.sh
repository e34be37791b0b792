#!/usr/bin/env bash
# Installs the build into a fresh prefix with `cmake --install --prefix`, moves the prefix,
# and converts with the moved tool: everything must land under the prefix, and the tool must
# find its module relative to its own location, never in the build tree. The uninstall
# script removes all of it again. The build tree's install_manifest.txt, which lists a real
# installation for `--target uninstall`, is left as it was.
# Usage: tests/cli/test_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/pckconv-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What the build tree's manifest is before: its contents, or that there is none.
manifest_state() { cat "$build/install_manifest.txt" 2>/dev/null || echo "(none)"; }
manifest_before=$(manifest_state)

# Installs into $1 with its own manifest, $scratch/manifest. Every rule is in the default
# component: installed by that name, cmake writes install_manifest_Unspecified.txt, not the
# tree's install_manifest.txt, and the test takes it away.
install_into() {
    local own=$build/install_manifest_Unspecified.txt saved=""
    [[ -e $own ]] && { saved=$scratch/saved-manifest; cp -p "$own" "$saved"; }
    cmake --install "$build" --prefix "$1" --component Unspecified >"$scratch/install.log" ||
        { cat "$scratch/install.log"; fail "cmake --install --prefix failed"; }
    mv "$own" "$scratch/manifest"
    [[ -z $saved ]] || mv "$saved" "$own"
}

prefix=$scratch/prefix
install_into "$prefix"
while read -r f; do
    [[ $f == "$prefix"/* ]] || fail "installed outside the prefix: $f"
done <"$scratch/manifest"
[[ $(manifest_state) == "$manifest_before" ]] || fail "the build tree's install_manifest.txt was written"

# Uninstalling removes every file and the project's own directories, and nothing else.
mkdir -p "$prefix/share/man/man1" && touch "$prefix/share/man/man1/other.1"
cmake -DMANIFEST="$scratch/manifest" -P "$source_dir/cmake/uninstall.cmake" >"$scratch/uninstall.log" ||
    { cat "$scratch/uninstall.log"; fail "uninstall failed"; }
left=$(cd "$prefix" && find . -type f -o -type l -o -type d -name pckconv)
[[ $left == "./share/man/man1/other.1" ]] || fail "left after uninstall: $left"
rm -rf "$prefix"
install_into "$prefix"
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
