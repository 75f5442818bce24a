#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for a bounded time on its seed corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds per target, default 20] [target ...]
#
# New inputs go to build-fuzz/corpus/<target>/ (the seeds in the repository stay as they are);
# a crash leaves its input as build-fuzz/crash-<target>-*; the script then fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
    targets=(request_reader_fuzz config_loader_fuzz target_validation_fuzz mtr_raw_line_fuzz
             geekbench_output_fuzz doh_answer_fuzz)
fi

VESK_WITH_FUZZ=1 scripts/install-deps.sh
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_WERROR=OFF >/dev/null
cmake --build build-fuzz -j "${VESK_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
    echo "=== ${target}: ${seconds} s"
    work=build-fuzz/corpus/${target}
    mkdir -p "${work}"
    if ! build-fuzz/fuzz/${target} -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
            -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/crash-${target}-" \
            "${work}" "fuzz/corpus/${target}" 2>"build-fuzz/${target}.log"; then
        tail -n 40 "build-fuzz/${target}.log"
        failed+=("${target}")
    fi
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' \
        "build-fuzz/${target}.log" || true
done

if ((${#failed[@]} > 0)); then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "All ${#targets[@]} fuzz targets ran ${seconds} s each without a finding."
