#!/usr/bin/env bash
# Start-up time (process start until the main window's page has loaded and run its
# script) and resident memory (the application with its web processes) of Tessary,
# each beside the same figures for a bare WebKitGTK window loading a static page.
# Prints medians and the ratio; the goal is at most 1.2x. Not a test: nothing fails
# on a number.
set -uo pipefail
build=${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name a build folder}
app="$build/bin/doravel-workloft"
bare="$build/bin/tessary-bench-shell-bare-webview"
runs=${RUNS:-5}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

export GDK_BACKEND=x11 NO_AT_BRIDGE=1 XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"

# Resident memory in KiB of a process and all its descendants.
tree_rss() {
  local total=0 p
  for p in $(descendants "$1"); do
    local kb
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
descendants() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$c"; done
}

# measure <label> <command...>: prints "<ms> <KiB>"
measure() {
  shift
  local log="$scratch/out.log"
  : >"$log"
  local start end
  start=$(date +%s%N)
  G_MESSAGES_DEBUG=tessary "$@" >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 600); do
    grep -q "page loaded" "$log" && break
    sleep 0.01
  done
  end=$(date +%s%N)
  if ! grep -q "page loaded" "$log"; then
    kill "$pid" 2>/dev/null
    tail -3 "$log" >&2
    echo "fail fail"
    return
  fi
  sleep 2  # let the web processes settle
  local rss
  rss=$(tree_rss "$pid")
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  echo "$(((end - start) / 1000000)) $rss"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

declare -A ms kb
for kind in bare app; do
  times=() mems=()
  for _ in $(seq "$runs"); do
    if [[ $kind == app ]]; then r=$(measure app "$app"); else r=$(measure bare "$bare"); fi
    read -r t m <<<"$r"
    [[ $t == fail ]] && { echo "$kind: the page did not load"; continue; }
    times+=("$t") mems+=("$m")
  done
  ms[$kind]=$(printf '%s\n' "${times[@]}" | median)
  kb[$kind]=$(printf '%s\n' "${mems[@]}" | median)
done

printf '%-28s %10s %10s %7s\n' "figure (median of $runs)" "bare" "tessary" "ratio"
printf '%-28s %10s %10s %7s\n' "start-up until page ran, ms" "${ms[bare]}" "${ms[app]}" \
  "$(awk -v a="${ms[app]}" -v b="${ms[bare]}" 'BEGIN {printf "%.2fx", a / b}')"
printf '%-28s %10s %10s %7s\n' "resident memory, MiB" "$((kb[bare] / 1024))" "$((kb[app] / 1024))" \
  "$(awk -v a="${kb[app]}" -v b="${kb[bare]}" 'BEGIN {printf "%.2fx", a / b}')"
echo "goal: at most 1.20x the bare window for both"
