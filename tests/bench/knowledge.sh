#!/usr/bin/env bash
# On-device knowledge: indexing 1 MB and 2 MB of text, a search over 6000 chunks beside a
# bare Float32Array dot-product scan, and a 60-page PDF beside pdf.js's own text extraction.
set -euo pipefail
cd "$(dirname "$0")/../.."
npx --no-install vitest run --config tests/bench/knowledge-vitest.config.ts --reporter=dot --silent=false 2>&1 | sed "s/\x1b\[[0-9;]*m//g" |
  grep -E "^(index|search|pdf|  )|Error|FAIL"
