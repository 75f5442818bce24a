#!/usr/bin/env bash
# Installs what the console's browser test needs: Debian's chromium, and playwright-core from
# tests/browser/package-lock.json (which drives that chromium; it never downloads a browser).
# Node.js 20 or newer must be on the machine already. Does nothing when all is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then
        SUDO="sudo"
    fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends chromium
fi

if ! command -v npm >/dev/null; then
    echo "install-browser-test-deps: npm (Node.js 20 or newer) is missing; the browser test will be skipped" >&2
    exit 0
fi
lock=tests/browser/package-lock.json
installed=tests/browser/node_modules/.package-lock.json
if [[ ! -f $installed || $lock -nt $installed ]]; then
    (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
