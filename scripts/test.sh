#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: in the normal debug build and
# under AddressSanitizer + UndefinedBehaviorSanitizer. The console's browser test runs in the
# normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."

# The browser test's packages come with the others, in one package-list update.
VESK_WITH_BROWSER=1 scripts/install-deps.sh
scripts/install-browser-test-deps.sh

jobs=$(nproc)
for preset in dev asan; do
    echo "=== ${preset} build ==="
    cmake --preset "${preset}" >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    echo "=== ${preset} tests ==="
    ctest --preset "${preset}" -j "${jobs}"
done
