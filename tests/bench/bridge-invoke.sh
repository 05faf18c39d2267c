#!/usr/bin/env bash
# invoke() round trip (median, p99) and 32 MiB reply throughput in the real
# application, beside a bare WebKitGTK echo handler running the same page script.
# Needs an X display and a D-Bus session; without them it makes its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${TESSARY_BUILD_DIR:?}"

if [[ -z "${DISPLAY:-}" || -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- bash -c '
    scratch=$(mktemp -d)
    export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
    export XDG_RUNTIME_DIR="$scratch/runtime"
    mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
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
    bash "$0"; rc=$?
    kill $wm ${xvfb:-} 2>/dev/null; rm -rf "$scratch"; exit $rc' "$0"
fi

npx --no-install vitest run --config tests/bench/bridge-vitest.config.ts --reporter=dot --silent=false 2>&1 |
  grep -v '^$'
