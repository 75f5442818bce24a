#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it with the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target vesk-agent
exec build/vesk-agent -c examples/agent.yaml "$@"
