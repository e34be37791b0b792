#!/usr/bin/env bash
# The main job: builds the project and converts the bundled Shift_JIS sample to UTF-8 with
# pckconv, first under the default policy (which stops at the sample's illegal byte), then
# writing that byte as "IL--XX" text; then to UTF-32BE, decoded by iconv(1) for comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target pckconv icv_module
tool=build/release/cli/pckconv
mkdir -p out

echo "== pckconv -f SJIS samples/sample.sjis (default policy: illegal input fails)"
status=0
"$tool" -f SJIS -o out/sample.txt samples/sample.sjis || status=$?
echo "exit status $status; out/sample.txt written: $([[ -e out/sample.txt ]] && echo yes || echo no)"

echo
echo "== pckconv -f SJIS --illegal=hex --stats -o out/sample.txt samples/sample.sjis"
status=0
"$tool" -f SJIS --illegal=hex --stats -o out/sample.txt samples/sample.sjis || status=$?
echo "exit status $status (1: input was replaced); $(wc -c < out/sample.txt) bytes of UTF-8"
echo
echo "== out/sample.txt"
cat out/sample.txt
echo
echo "== the same as UTF-32BE, the module's own output, decoded by iconv(1)"
status=0
"$tool" -f SJIS -t UTF-32BE --illegal=hex -s -o out/sample.utf32be samples/sample.sjis || status=$?
iconv -f UTF-32BE -t UTF-8 out/sample.utf32be | cmp - out/sample.txt && echo "identical to out/sample.txt"
