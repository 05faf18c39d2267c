#!/usr/bin/env bash
# Privacy Gate masker and chat stream reader: figures beside a baseline of the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
npx --no-install vitest run --config tests/bench/gateway-vitest.config.ts --reporter=dot --silent=false
