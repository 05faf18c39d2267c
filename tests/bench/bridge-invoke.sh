#!/usr/bin/env bash
# invoke() round trip (median, p99) and 32 MiB reply throughput in the real
# application, beside a bare WebKitGTK echo handler running the same page script.
# Runs on the desktop that scripts/bench provides (display, D-Bus, keyring).
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${TESSARY_BUILD_DIR:?}"

npx --no-install vitest run --config tests/bench/bridge-vitest.config.ts --reporter=dot --silent=false 2>&1 |
  grep -v '^$'
