#!/usr/bin/env bash
# Privacy Gate masker and chat stream reader, run in the application's web view: figures
# beside a baseline of the same run. Runs on the desktop that scripts/bench provides.
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${TESSARY_BUILD_DIR:?set by scripts/bench}"
npx --no-install vitest run --config tests/bench/gateway-vitest.config.ts --reporter=dot --silent=false 2>&1 |
  grep -v '^$'
