#!/usr/bin/env bash
# Start-up time (process start until the main window's page has loaded and run its
# script) and resident memory (the application with its web processes) of Tessary,
# each beside the same figures for a bare WebKitGTK window loading a static page.
# The two run in turn, bare then application, run after run, so that a drift of the
# machine's speed touches both alike; for each figure it prints the median and the
# spread (lowest-highest) of each side and of the run-by-run ratio. Both sides are
# measured alike: the time runs until the main window's page has loaded (the
# application's hidden auxiliary pages may finish first and do not count), and the
# memory is read once the process tree has settled, since the application's web
# process goes on growing for a few seconds after its page has loaded while it
# draws and runs its start-up. Resident memory counts a shared library's pages once
# per process; the proportional figure (PSS) shares them out. The goals: resident
# memory at most 1.1x, start-up at most 1.2x. Not a test: nothing fails on a number.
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

# Proportional memory in KiB of a process and all its descendants.
tree_pss() {
  local total=0 p kb
  for p in $(descendants "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# Waits until the resident memory of a process tree has changed by less than 1 MiB
# over 2 s (sampled every 0.25 s), at most 15 s.
settle() {
  local ref now stable=0
  ref=$(tree_rss "$1")
  for _ in $(seq 60); do
    sleep 0.25
    now=$(tree_rss "$1")
    if ((now - ref < 1024 && ref - now < 1024)); then
      ((++stable >= 8)) && return 0
    else
      ref=$now stable=0
    fi
  done
  return 0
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

# measure <side> <loaded line> <command...>: prints "<ms> <KiB> <PSS KiB>", or
# "fail fail fail". Each side keeps its own data and cache folders from run to run
# (a warm start, as users mostly see).
measure() {
  local side_dir="$scratch/$1" loaded=$2
  shift 2
  mkdir -p "$side_dir"
  local log="$side_dir/out.log"
  local start end
  start=$(date +%s%N)
  XDG_DATA_HOME="$side_dir/data" XDG_CACHE_HOME="$side_dir/cache" G_MESSAGES_DEBUG=tessary "$@" >"$log" 2>&1 &
  local pid=$!
  running=("$pid")
  for _ in $(seq 1500); do
    grep -q "$loaded" "$log" && break
    sleep 0.01
  done
  end=$(date +%s%N)
  if ! grep -q "$loaded" "$log"; then
    stop_tree "$pid"
    running=()
    tail -3 "$log" >&2
    echo "fail fail fail"
    return
  fi
  settle "$pid"
  local rss pss
  rss=$(tree_rss "$pid")
  pss=$(tree_pss "$pid")
  stop_tree "$pid"
  running=()
  echo "$(((end - start) / 1000000)) $rss $pss"
}

# stats: numbers on stdin -> "median lowest highest"
stats() {
  sort -g | awk '{a[NR]=$1} END {
    if (NR == 0) { print "- - -"; exit }
    m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2
    print m, a[1], a[NR] }'
}

# The bare window prints "page loaded" once; the application prints one line per
# window, "page loaded: <label>".
bare_loaded="page loaded"
app_loaded="page loaded: main"
# One pair first, not counted: it fills both sides' caches.
measure bare "$bare_loaded" "$bare" >/dev/null
measure app "$app_loaded" "$app" >/dev/null
bare_ms=() app_ms=() bare_kb=() app_kb=() bare_pss=() app_pss=() ratio_ms=() ratio_kb=() ratio_pss=()
for ((i = 0; i < runs; i++)); do
  read -r bt bm bp <<<"$(measure bare "$bare_loaded" "$bare")"
  read -r at am ap <<<"$(measure app "$app_loaded" "$app")"
  if [[ $bt == fail || $at == fail ]]; then
    echo "run $((i + 1)): the page did not load (${bt/fail/bare} ${at/fail/tessary}); pair left out"
    continue
  fi
  bare_ms+=("$bt") app_ms+=("$at") bare_kb+=("$bm") app_kb+=("$am") bare_pss+=("$bp") app_pss+=("$ap")
  ratio_ms+=("$(awk -v a="$at" -v b="$bt" 'BEGIN {print a / b}')")
  ratio_kb+=("$(awk -v a="$am" -v b="$bm" 'BEGIN {print a / b}')")
  ratio_pss+=("$(awk -v a="$ap" -v b="$bp" 'BEGIN {print a / b}')")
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
  row "proportional memory, MiB" 1024 "${bare_pss[*]}" "${app_pss[*]}" "${ratio_pss[*]}"
fi
echo "goal: resident memory at most 1.10x the bare window, start-up at most 1.20x"
