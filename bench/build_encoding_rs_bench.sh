#!/usr/bin/env bash
# Builds bench/encoding_rs_bench offline against Debian's packaged crates
# (librust-encoding-rs-dev, in /usr/share/cargo/registry), into BUILD_DIR/encoding_rs_bench.
# Prints the path of the program. Usage: bench/build_encoding_rs_bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(mkdir -p "$1" && cd "$1" && pwd)
command -v cargo >/dev/null && command -v rustc >/dev/null ||
    { echo "build_encoding_rs_bench: no cargo and rustc (scripts/deps.sh --bench installs Debian's); skipped" >&2; exit 1; }
[[ -d /usr/share/cargo/registry ]] ||
    { echo "build_encoding_rs_bench: no /usr/share/cargo/registry (librust-encoding-rs-dev)" >&2; exit 1; }
home=$build/encoding_rs_bench/cargo-home
mkdir -p "$home"
cat >"$home/config.toml" <<'CONFIG'
[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "/usr/share/cargo/registry"
[net]
offline = true
CONFIG
# Built from a copy, so that the lock file cargo writes stays with the build (and with the
# cargo that wrote it: Debian's is older than rustup's and reads only older lock files).
copy=$build/encoding_rs_bench/source
rm -rf "$copy"
mkdir -p "$copy"
cp -r "$here/encoding_rs_bench/Cargo.toml" "$here/encoding_rs_bench/src" "$copy/"
echo "build_encoding_rs_bench: $(cargo --version), $(rustc --version)" >&2
CARGO_HOME=$home cargo build --quiet --release --offline \
    --manifest-path "$copy/Cargo.toml" \
    --target-dir "$build/encoding_rs_bench/target" >&2
echo "$build/encoding_rs_bench/target/release/encoding_rs_bench"
