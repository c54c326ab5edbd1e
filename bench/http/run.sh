#!/usr/bin/env bash
# Request-pipeline benchmark: drives Tovane's server (JSON route through
# HandlerWrapper behind the whole middleware chain) and a minimal Beast server
# answering {} with wrk on loopback, and prints requests per second, latency
# and the ratio of the two.
#
# Usage: bench/http/run.sh [build-dir]
#   build the two programs first, e.g.
#   TOVANE_BUILD_DIR=build-bench TOVANE_BUILD_TYPE=Release \
#     TOVANE_TARGETS="bench_http_pipeline bench_http_beast_minimal" scripts/build
# Settings (environment): DURATION (10s), CONNECTIONS (64), WRK_THREADS (2),
# SERVER_THREADS (2), CHAIN (full | bare: the route without middleware),
# OP (pool: the operation hops to the work pool and back, as the routes that
# still block do | inline: it runs on the I/O thread | async: it is started
# on the I/O thread and answers through a completion, as the busiest routes
# do), BASE_BUILD (a second build folder whose pipeline is measured in the
# same run, e.g. the build before a change) with BASE_OP (pool).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-${TOVANE_BUILD_DIR:-build}}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
SERVER_THREADS=${SERVER_THREADS:-2}
CHAIN=${CHAIN:-full}
OP=${OP:-pool}
BASE_BUILD=${BASE_BUILD:-}
BASE_OP=${BASE_OP:-pool}
PIPELINE=$BUILD/bench/http/bench_http_pipeline
MINIMAL=$BUILD/bench/http/bench_http_beast_minimal
for b in "$PIPELINE" "$MINIMAL"; do
  [ -x "$b" ] || { echo "missing $b (build it first, see the head of this script)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# start NAME COMMAND...: runs a server, waits for its "port" line.
start() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS+=($!)
  for _ in $(seq 100); do
    if grep -q '^port ' "$WORK/$name.out"; then
      return 0
    fi
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$WORK/$name.err" >&2
  exit 1
}
field() { sed -n "s/^$2 //p" "$WORK/$1.out" | head -1; }

# The diagnostic line of every request goes to the pipeline's standard
# output; it is part of the work measured (written to a file here).
start pipeline "$PIPELINE" --chain="$CHAIN" --op="$OP" --threads="$SERVER_THREADS"
start minimal "$MINIMAL" --threads="$SERVER_THREADS"
names="pipeline minimal"
if [ -n "$BASE_BUILD" ]; then
  start base "$BASE_BUILD/bench/http/bench_http_pipeline" --chain="$CHAIN" --op="$BASE_OP" --threads="$SERVER_THREADS"
  names="base pipeline minimal"
fi

cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"ticket":"01hbench0000000000000","page":1}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $(field pipeline token)"
wrk.headers["Origin"] = "http://localhost"
LUA

# Checks that both answer 200 before measuring.
for target in "pipeline $(field pipeline port)" "minimal $(field minimal port)"; do
  set -- $target
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $(field pipeline token)" \
    -d '{"ticket":"x","page":1}' "http://127.0.0.1:$2/support/bench")
  [ "$code" = 200 ] || { echo "$1 answered $code" >&2; exit 1; }
done

run() {  # run NAME PORT -> wrk output in $WORK/NAME.wrk
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$WORK/post.lua" \
    "http://127.0.0.1:$2/support/bench" >"$WORK/$1.wrk"
}
# A short warm-up of each, then the measured runs.
DURATION_SAVED=$DURATION
DURATION=2s
for n in $names; do run "$n" "$(field "$n" port)"; done
DURATION=$DURATION_SAVED
for n in $names; do run "$n" "$(field "$n" port)"; done

rps() { awk '/^Requests\/sec:/ {print $2}' "$WORK/$1.wrk"; }
lat() { awk '/^    Latency/ {print $2}' "$WORK/$1.wrk"; }
pct() { awk -v p="$2" '$1 == p {print $2}' "$WORK/$1.wrk"; }
errors() { awk '/Non-2xx|Socket errors/ {print}' "$WORK/$1.wrk"; }

echo "wrk -t$WRK_THREADS -c$CONNECTIONS -d$DURATION, server threads $SERVER_THREADS, chain $CHAIN, op $OP, $(nproc) cores"
printf '%-28s %12s %10s %10s %10s\n' "" "requests/s" "avg" "p50" "p99"
[ -z "$BASE_BUILD" ] || printf '%-28s %12s %10s %10s %10s\n' "base pipeline (op $BASE_OP)" "$(rps base)" "$(lat base)" "$(pct base 50%)" "$(pct base 99%)"
printf '%-28s %12s %10s %10s %10s\n' "tovane pipeline" "$(rps pipeline)" "$(lat pipeline)" "$(pct pipeline 50%)" "$(pct pipeline 99%)"
printf '%-28s %12s %10s %10s %10s\n' "minimal beast {}" "$(rps minimal)" "$(lat minimal)" "$(pct minimal 50%)" "$(pct minimal 99%)"
awk -v a="$(rps pipeline)" -v b="$(rps minimal)" 'BEGIN { printf "ratio pipeline/minimal: %.3f\n", a / b }'
[ -z "$BASE_BUILD" ] || awk -v a="$(rps base)" -v b="$(rps minimal)" 'BEGIN { printf "ratio base/minimal: %.3f\n", a / b }'
for n in $names; do
  e=$(errors $n)
  [ -z "$e" ] || echo "$n: $e"
done
