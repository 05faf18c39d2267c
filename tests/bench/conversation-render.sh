#!/usr/bin/env bash
# Message view in the real application: streaming a long markdown reply into the live
# bubble and drawing a long stored chat, beside marked + DOMPurify alone on the same text.
# Runs on the desktop that scripts/bench provides (display, D-Bus, keyring).
set -uo pipefail
cd "$(dirname "$0")/../.."
: "${TESSARY_BUILD_DIR:?set by scripts/bench}"
npx --no-install vitest run --config tests/bench/conversation.vitest.config.ts --silent=false 2>&1 |
  grep -E "^(conversation view|reply |draw |goal|\((loopback|before)|Error|FAIL)"
