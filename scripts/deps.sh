#!/usr/bin/env bash
# Makes sure the Debian packages the project builds, tests and benchmarks with are installed,
# installing the missing ones with apt-get (as root, or through sudo when it is available).
# Usage: scripts/deps.sh [--bench] [--plot]
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-dev llvm binutils python3 libgtest-dev
          pkg-config)
packages+=(libtext-iconv-perl)  # Perl's Text::Iconv: a real iconv(3) client for the bridge's tests
packages+=(groff-base)  # groff: the manual page test formats the page as man does
# The checks on real Japanese text against glibc (edict: real EUC-JP text for the EUC-JP
# family's tests and benchmark too), and vim writing through the bridge
packages+=(manpages-ja debian-reference-ja edict vim)
# -o's tests: ACLs, extended attributes and attribute flags on targets, another user,
# mount namespaces, the calls that sync
packages+=(acl attr e2fsprogs passwd util-linux strace)
for arg in "$@"; do
    case $arg in
        --bench) packages+=(libbenchmark-dev libicu-dev hyperfine time)
                 # the real corpus and the encoding_rs peer of bench/fused_vs_peers.sh
                 packages+=(edict debian-reference-ja mecab-ipadic manpages-ja man-db cargo
                            librust-encoding-rs-dev) ;;
        --plot) packages+=(python3-matplotlib) ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$p")
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
    sudo=()
elif command -v sudo >/dev/null; then
    sudo=(sudo)
else
    echo "missing packages: ${missing[*]}; install them as root" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
