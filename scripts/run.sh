#!/usr/bin/env bash
# The main job: builds the project and converts the bundled Shift_JIS sample to UTF-32BE with
# pckconv, first under the default policy (which stops at the sample's illegal byte), then
# writing that byte as "IL--XX" text. The UTF-32BE result is shown decoded to UTF-8.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target pckconv icv_module
tool=build/release/cli/pckconv
mkdir -p out

echo "== pckconv -f PCK samples/sample.sjis (default policy: illegal input fails)"
status=0
"$tool" -f PCK -o out/sample.utf32be samples/sample.sjis || status=$?
echo "exit status $status; out/sample.utf32be written: $([[ -e out/sample.utf32be ]] && echo yes || echo no)"

echo
echo "== pckconv -f PCK --illegal=hex --stats -o out/sample.utf32be samples/sample.sjis"
status=0
"$tool" -f PCK --illegal=hex --stats -o out/sample.utf32be samples/sample.sjis || status=$?
echo "exit status $status (1: input was replaced); $(wc -c < out/sample.utf32be) bytes of UTF-32BE"
echo
echo "== out/sample.utf32be, decoded to UTF-8 for display"
iconv -f UTF-32BE -t UTF-8 out/sample.utf32be
