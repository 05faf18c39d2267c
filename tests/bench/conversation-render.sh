#!/usr/bin/env bash
# Message view in the real application: streaming a long markdown reply into the live
# bubble and drawing a long stored chat, beside marked + DOMPurify alone on the same text.
# Runs under a display and D-Bus session of its own, like the end-to-end tests.
set -uo pipefail
cd "$(dirname "$0")/../.."
: "${TESSARY_BUILD_DIR:?set by scripts/bench}"
exec dbus-run-session -- bash -c '
  scratch=$(mktemp -d)
  export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
  export XDG_RUNTIME_DIR="$scratch/runtime"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  eval "$(printf bench | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  for n in $(seq 200 240); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    xdpyinfo >/dev/null 2>&1 && break
    kill $xvfb; unset xvfb
  done
  openbox >/dev/null 2>&1 & wm=$!
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1
  npx --no-install vitest run --config tests/bench/conversation.vitest.config.ts --silent=false 2>&1 |
    grep -E "^(conversation view|send |draw )|Error|FAIL"
  kill $wm ${xvfb:-} ${GNOME_KEYRING_PID:-} 2>/dev/null
  rm -rf "$scratch"
'
