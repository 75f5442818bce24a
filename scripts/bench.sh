#!/usr/bin/env bash
# Builds the agent and the benchmarks optimised (build-bench/, Release) and runs every figure:
# the in-process ones (Google Benchmark, median of repetitions), the download endpoint, and
# the end-to-end ones against build-bench/vesk-agent driven over a loopback WebSocket. Each
# program ends with a table of its figures beside their targets and references, and exits
# non-zero when a target was missed; this script runs them all and reports which missed.
#
#   scripts/bench.sh [repetitions, default 5]
set -uo pipefail
cd "$(dirname "$0")/.."

reps=${1:-5}

scripts/install-deps.sh || exit 1
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON \
    -DVESK_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build build-bench -j "${VESK_BUILD_JOBS:-$(nproc)}" \
    --target vesk-agent inproc_bench download_bench load_driver || exit 1

missed=()
run() {
    local name=$1
    shift
    echo
    echo "######## ${name}"
    "$@" || missed+=("${name}")
}

# The machine may be shared: every figure is a median over repetitions, and each reference is
# measured in the same run as its figure.
run "in-process" build-bench/bench/inproc_bench --benchmark_repetitions="${reps}" \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2
run "download endpoint" build-bench/bench/download_bench --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
run "end-to-end" build-bench/bench/load_driver --agent build-bench/vesk-agent --reps "${reps}"

echo
if ((${#missed[@]} > 0)); then
    echo "Targets missed in: ${missed[*]}"
    exit 1
fi
echo "Every target met."
