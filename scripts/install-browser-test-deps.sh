#!/usr/bin/env bash
# Installs what the console's browser test needs: Debian's chromium, and playwright-core from
# tests/browser/package-lock.json (which drives that chromium; it never downloads a browser).
# Node.js 20 or newer must be on the machine already. Does nothing when all is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

VESK_WITH_BROWSER=1 scripts/install-deps.sh

if ! command -v npm >/dev/null; then
    echo "install-browser-test-deps: npm (Node.js 20 or newer) is missing; the browser test will be skipped" >&2
    exit 0
fi
lock=tests/browser/package-lock.json
installed=tests/browser/node_modules/.package-lock.json
if [[ ! -f $installed || $lock -nt $installed ]]; then
    (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
