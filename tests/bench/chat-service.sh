#!/usr/bin/env bash
# The loopback chat service beside two minimal servers that send the same bytes (a
# bare cpp-httplib handler, tests/bench/chat-baseline.cpp, and Node's http module,
# tests/bench/chat-baseline.mjs), driven by wrk on loopback (tests/bench/chat-wrk.lua).
# The same bytes means the service's headers and a reply id of its own in every reply,
# as the service sends: wrk hands each body to Lua, which keeps one copy of a text it
# has seen before, so replies identical to the byte cost the client far less (half the
# streamed rate) and would flatter a baseline that repeats itself. Scenarios:
#   - small whole replies on 16 kept-alive connections (requests/s),
#   - streamed 1,000-token replies on 1 and 8 connections (tokens/s),
#   - one 100,000-token stream read to its end (complete, socket errors).
# Each scenario runs CHAT_BENCH_ROUNDS rounds (default 3) of the three servers in turn,
# CHAT_BENCH_SECONDS (default 3) per wrk run; the ratio is the service's median over
# the faster baseline's median. Every server listens on a free loopback port.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${TESSARY_BUILD_DIR:?}/bin"
seconds=${CHAT_BENCH_SECONDS:-3}
rounds=${CHAT_BENCH_ROUNDS:-3}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Replies: "piccolo" a few words; "flusso" 1,000 tokens; "enorme" 100,000 tokens.
python3 - "$scratch/script.json" <<'PY'
import json, sys
words = lambda n: "".join(f"parola{i % 1000} " for i in range(n))
rules = [
    {"match": "piccolo", "reply": "Va bene, ecco una risposta breve."},
    {"match": "flusso", "reply": words(1000)},
    {"match": "enorme", "reply": words(100_000)},
]
json.dump({"rules": rules}, open(sys.argv[1], "w"))
PY

# start NAME COMMAND...: runs a server, waits for the port it prints, sets $port.
start() {
  local name=$1
  shift
  "$@" >"$scratch/$name.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(grep -oE '(port |:)[0-9]+$' "$scratch/$name.out" | grep -oE '[0-9]+$' || true)
    [[ -n $port ]] && return
    sleep 0.05
  done
  echo "$name did not start" >&2
  exit 1
}

request() { # MESSAGE STREAM PORT -> the reply body on stdout
  curl -sS -N --max-time 120 -H 'Authorization: Bearer bench' -H 'Content-Type: application/json' \
    -d "{\"model\":\"tessary-silvant-vl7\",\"messages\":[{\"role\":\"user\",\"content\":\"$1\"}],\"stream\":$2}" \
    "http://127.0.0.1:$3/api/chat/completions"
}

start service "$bin/tessary-chat-service" --listen 127.0.0.1:0 --script "$scratch/script.json"
service_port=$port
request piccolo false "$service_port" >"$scratch/whole.json"
request flusso true "$service_port" >"$scratch/stream.txt"
start cpp "$bin/tessary-bench-chat-baseline" "$scratch/whole.json" "$scratch/stream.txt"
cpp_port=$port
start node node tests/bench/chat-baseline.mjs "$scratch/whole.json" "$scratch/stream.txt"
node_port=$port

# run PORT THREADS CONNECTIONS MESSAGE BYTES -> "rate bad errors" (rate: whole replies/s)
run() {
  local result
  result=$(wrk -t"$2" -c"$3" -d"${seconds}s" --timeout 10s -s tests/bench/chat-wrk.lua \
    "http://127.0.0.1:$1/api/chat/completions" -- "$4" "$5" | grep '^RESULT')
  awk '{ split($2, g, "="); split($3, b, "="); split($4, s, "="); split($5, e, "=");
         printf "%.1f %d %d\n", g[2] / s[2], b[2], e[2] }' <<<"$result"
}

# scenario TITLE UNIT SCALE THREADS CONNECTIONS MESSAGE BYTES: $rounds rounds, each
# running the service and both baselines in turn, so that the machine's load falls
# on all three alike; prints each one's median (and spread) and the ratio of medians.
scenario() {
  local title=$1 unit=$2 scale=$3 threads=$4 connections=$5 message=$6 bytes=$7
  local s=() c=() n=() bad=0 rate b e
  for _ in $(seq "$rounds"); do
    read -r rate b e < <(run "$service_port" "$threads" "$connections" "$message" "$bytes")
    s+=("$rate") && bad=$((bad + b + e))
    read -r rate b e < <(run "$cpp_port" "$threads" "$connections" "$message" "$bytes")
    c+=("$rate") && bad=$((bad + b + e))
    read -r rate b e < <(run "$node_port" "$threads" "$connections" "$message" "$bytes")
    n+=("$rate") && bad=$((bad + b + e))
  done
  awk -v t="$title" -v u="$unit" -v k="$scale" -v s="${s[*]}" -v c="${c[*]}" -v n="${n[*]}" -v bad="$bad" '
    function median(list, out,   m, v, i, j, x) {
      m = split(list, v, " ")
      for (i = 2; i <= m; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { x = v[j]; v[j] = v[j - 1]; v[j - 1] = x }
      out["lo"] = v[1] * k; out["hi"] = v[m] * k
      return (m % 2) ? v[(m + 1) / 2] * k : (v[m / 2] + v[m / 2 + 1]) / 2 * k
    }
    BEGIN {
      ms = median(s, S); mc = median(c, C); mn = median(n, N)
      best = (mc > mn) ? mc : mn
      ratio = (best > 0) ? ms / best : 0
      note = (bad > 0) ? "   bad replies or socket errors: " bad : ""
      printf "%-44s service %8.0f  cpp-httplib %8.0f  node %8.0f %s   ratio %.2fx of the faster\n", t, ms, mc, mn, u, ratio
      printf "%-44s   spread  %8.0f-%-8.0f  %8.0f-%-8.0f  %8.0f-%-8.0f%s\n", "", S["lo"], S["hi"], C["lo"], C["hi"],
        N["lo"], N["hi"], note
    }'
}

whole_bytes=$(wc -c <"$scratch/whole.json")
stream_bytes=$(wc -c <"$scratch/stream.txt")
echo "chat service on loopback, same bytes from each server; median of $rounds rounds of ${seconds} s (wrk)"
scenario "small whole replies, 16 connections" "req/s" 1 4 16 piccolo "$whole_bytes"
scenario "streamed 1,000-token replies, 1 connection" "tok/s" 1000 1 1 flusso "$stream_bytes"
scenario "streamed 1,000-token replies, 8 connections" "tok/s" 1000 4 8 flusso "$stream_bytes"

# One 100,000-token stream, read to its end.
t0=$(date +%s.%N)
status=0
request enorme true "$service_port" >"$scratch/big.txt" 2>"$scratch/big.err" || status=$?
t1=$(date +%s.%N)
tokens=$(grep -c '"content":"parola' "$scratch/big.txt" || true)
ending=$(tail -c 14 "$scratch/big.txt" | tr -d '\n')
awk -v n="$tokens" -v a="$t0" -v b="$t1" -v st="$status" -v end="$ending" 'BEGIN {
  printf "%-44s service %9d tokens in %.2f s (%.0f tok/s), %s, curl exit %d\n", "one 100,000-token stream", n, b - a,
    n / (b - a), (n == 100000 && end == "data: [DONE]") ? "complete" : "INCOMPLETE", st }'
