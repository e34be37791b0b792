#!/usr/bin/env bash
# Runs every libFuzzer binary in a directory for a bounded time each (ICV_FUZZ_SECONDS,
# default 20), starting from its committed seed corpus. New inputs go to a scratch corpus;
# the committed one is not changed. A crash leaves its input in the scratch directory.
set -euo pipefail
bin=$(cd "${1:?usage: run_fuzzers.sh BUILD_FUZZ_DIR}" && pwd)
seconds=${ICV_FUZZ_SECONDS:-20}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
for target in fuzz_iconv fuzz_iconvstr fuzz_readers fuzz_recognisers fuzz_writers fuzz_handle \
    fuzz_codecs fuzz_stream fuzz_gconv fuzz_euc_wide fuzz_iso2022jp fuzz_utf32be_to_pck \
    fuzz_ucs2_to_pck fuzz_utf32be_to_wchar_pck fuzz_ucs2_to_wchar_pck fuzz_fused fuzz_gconv_bytes \
    fuzz_fused_euc fuzz_chain; do
    mkdir -p "$scratch/$target"
    echo "-- $target: ${seconds}s"
    status=0
    (cd "$scratch" && "$bin/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 "$scratch/$target" "$here/corpus/$target" >"$scratch/$target.log" 2>&1) ||
        status=$?
    grep -E "^(Done|INFO: seed corpus)" "$scratch/$target.log" || true
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$scratch/$target.log"
        echo "fuzzing failed: $target found a fault; its input is in $scratch"
        exit 1
    fi
done
rm -rf "$scratch"
echo "fuzzing finished: every target ran ${seconds}s without a finding"
