#!/usr/bin/env bash
# Installs what is needed, builds the console and the agent, and runs both on this machine:
# the agent with examples/agent.yaml, connected to the console, whose page shows it.
# Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Warnings are errors for developers (the presets), not for someone trying the agent out.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_TESTS=OFF -DVESK_WERROR=OFF >/dev/null
cmake --build build -j "$(nproc)" --target vesk-console vesk-agent

# The console's defaults are the server address and password of examples/agent.yaml.
port=8080
pids=()
stop() {
    trap - INT TERM EXIT
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap stop INT TERM EXIT

build/vesk-console --port "$port" &
pids+=($!)
# The agent retries only after 10 seconds, so it starts once the console listens.
for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        break
    fi
    if ! kill -0 "${pids[0]}" 2>/dev/null; then
        echo "run.sh: the console did not start (is port $port taken?)" >&2
        exit 1
    fi
    sleep 0.1
done
build/vesk-agent -c examples/agent.yaml &
pids+=($!)

echo
echo "    Open http://127.0.0.1:$port/ in a browser. Ctrl+C stops the console and the agent."
echo
wait -n "${pids[@]}" || true
