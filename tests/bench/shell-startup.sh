#!/usr/bin/env bash
# Start-up time (process start until the main window's page has loaded and run its
# script) and resident memory (the application with its web processes) of Tessary,
# each beside the same figures for a bare WebKitGTK window loading a static page.
# The two run in turn, bare then application, run after run, so that a drift of the
# machine's speed touches both alike; for each figure it prints the median and the
# spread (lowest-highest) of each side and of the run-by-run ratio. The goal is at
# most 1.2x. Not a test: nothing fails on a number.
set -uo pipefail
build=${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name a build folder}
app="$build/bin/doravel-workloft"
bare="$build/bin/tessary-bench-shell-bare-webview"
runs=${RUNS:-7}
scratch=$(mktemp -d)
running=()
cleanup() {
  for p in "${running[@]}"; do stop_tree "$p"; done
  # A web process that outlives its parent for a moment can still be writing its
  # cache: a folder that cannot be removed yet is left behind, never a failure.
  for _ in 1 2 3 4 5; do
    rm -rf "$scratch" 2>/dev/null && break
    sleep 0.2
  done
  return 0
}
trap cleanup EXIT

export GDK_BACKEND=x11 NO_AT_BRIDGE=1

descendants() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$c"; done
}

# Resident memory in KiB of a process and all its descendants.
tree_rss() {
  local total=0 p kb
  for p in $(descendants "$1"); do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# Ends a process and its web processes, and waits for the process itself.
stop_tree() {
  local tree
  tree=$(descendants "$1")
  kill $tree 2>/dev/null
  wait "$1" 2>/dev/null
  for _ in $(seq 50); do
    local alive=0 p
    for p in $tree; do [[ -d /proc/$p ]] && alive=1; done
    ((alive)) || return 0
    sleep 0.05
  done
  kill -9 $tree 2>/dev/null
  return 0
}

# measure <side> <command...>: prints "<ms> <KiB>", or "fail fail". Each side keeps its
# own data and cache folders from run to run (a warm start, as users mostly see).
measure() {
  local side_dir="$scratch/$1"
  shift
  mkdir -p "$side_dir"
  local log="$side_dir/out.log"
  local start end
  start=$(date +%s%N)
  XDG_DATA_HOME="$side_dir/data" XDG_CACHE_HOME="$side_dir/cache" G_MESSAGES_DEBUG=tessary "$@" >"$log" 2>&1 &
  local pid=$!
  running=("$pid")
  for _ in $(seq 1500); do
    grep -q "page loaded" "$log" && break
    sleep 0.01
  done
  end=$(date +%s%N)
  if ! grep -q "page loaded" "$log"; then
    stop_tree "$pid"
    running=()
    tail -3 "$log" >&2
    echo "fail fail"
    return
  fi
  sleep 2  # let the web processes settle
  local rss
  rss=$(tree_rss "$pid")
  stop_tree "$pid"
  running=()
  echo "$(((end - start) / 1000000)) $rss"
}

# stats: numbers on stdin -> "median lowest highest"
stats() {
  sort -g | awk '{a[NR]=$1} END {
    if (NR == 0) { print "- - -"; exit }
    m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2
    print m, a[1], a[NR] }'
}

# One pair first, not counted: it fills both sides' caches.
measure bare "$bare" >/dev/null
measure app "$app" >/dev/null
bare_ms=() app_ms=() bare_kb=() app_kb=() ratio_ms=() ratio_kb=()
for ((i = 0; i < runs; i++)); do
  read -r bt bm <<<"$(measure bare "$bare")"
  read -r at am <<<"$(measure app "$app")"
  if [[ $bt == fail || $at == fail ]]; then
    echo "run $((i + 1)): the page did not load (${bt/fail/bare} ${at/fail/tessary}); pair left out"
    continue
  fi
  bare_ms+=("$bt") app_ms+=("$at") bare_kb+=("$bm") app_kb+=("$am")
  ratio_ms+=("$(awk -v a="$at" -v b="$bt" 'BEGIN {print a / b}')")
  ratio_kb+=("$(awk -v a="$am" -v b="$bm" 'BEGIN {print a / b}')")
done

row() {  # label, unit divisor, bare values, app values, ratios (as strings)
  local label=$1 div=$2
  read -r bmed blo bhi <<<"$(tr ' ' '\n' <<<"$3" | stats)"
  read -r amed alo ahi <<<"$(tr ' ' '\n' <<<"$4" | stats)"
  read -r rmed rlo rhi <<<"$(tr ' ' '\n' <<<"$5" | stats)"
  awk -v l="$label" -v d="$div" -v bm="$bmed" -v bl="$blo" -v bh="$bhi" -v am="$amed" -v al="$alo" -v ah="$ahi" \
    -v rm="$rmed" -v rl="$rlo" -v rh="$rhi" 'BEGIN {
      printf "%-28s %8.0f (%5.0f-%5.0f) %8.0f (%5.0f-%5.0f)   %5.2fx (%4.2f-%4.2f)\n",
        l, bm / d, bl / d, bh / d, am / d, al / d, ah / d, rm, rl, rh }'
}

echo "start-up and memory, bare window and Tessary in turn: ${#ratio_ms[@]} pairs (median (lowest-highest))"
printf '%-28s %23s %23s   %s\n' "figure" "bare" "tessary" "ratio, run by run"
if ((${#ratio_ms[@]})); then
  row "start-up until page ran, ms" 1 "${bare_ms[*]}" "${app_ms[*]}" "${ratio_ms[*]}"
  row "resident memory, MiB" 1024 "${bare_kb[*]}" "${app_kb[*]}" "${ratio_kb[*]}"
fi
echo "goal: at most 1.20x the bare window for both"
