#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the agent needs; with
# VESK_WITH_FUZZ=1 also what the fuzzing build needs, with VESK_WITH_BROWSER=1 the browser the
# console's page test drives. Does nothing when they are all present.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libboost1.81-dev libboost-json1.81-dev
    libyaml-cpp-dev libfmt-dev libssl-dev libre2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    bash mtr-tiny iperf3 iputils-ping curl ca-certificates openssl procps
    # Building and checking the Debian package: dpkg-shlibdeps, and systemd-analyze for the unit.
    dpkg-dev binutils systemd
)
# Optional: clang and its libFuzzer runtime for scripts/fuzz.sh.
if [[ -n "${VESK_WITH_FUZZ:-}" ]]; then
    packages+=(clang libclang-rt-14-dev)
fi
if [[ -n "${VESK_WITH_BROWSER:-}" ]]; then
    packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
