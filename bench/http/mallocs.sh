#!/usr/bin/env bash
# Heap allocations per request of the JSON route through the whole chain:
# counts libc malloc calls in the pipeline server (perf uprobe) while wrk
# sends a fixed number of seconds of requests, and divides by the requests
# answered. Needs perf with uprobes (root) and wrk.
#
#   bench/http/mallocs.sh build-bench [/work/main/build-bench ...]
#
# Settings (environment): DURATION (5s), OP (async), CHAIN (full).
set -euo pipefail
DURATION=${DURATION:-5s}
OP=${OP:-async}
CHAIN=${CHAIN:-full}
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is not installed" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

WORK=$(mktemp -d)
SERVER=
ADDED_PROBE=
cleanup() {
  [ -z "$SERVER" ] || kill "$SERVER" 2>/dev/null || true
  [ -z "$ADDED_PROBE" ] || perf probe -q -d probe_libc:malloc 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

printf '%-40s %10s %12s %12s\n' "build" "requests" "mallocs" "per request"
for build in "$@"; do
  bin="$build/bench/http/bench_http_pipeline"
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
  libc=$(ldd "$bin" | awk '/libc\.so/ {print $3}')
  if ! perf probe -l 2>/dev/null | grep -q 'probe_libc:malloc'; then
    perf probe -q -x "$libc" malloc && ADDED_PROBE=1
  fi
  "$bin" --chain="$CHAIN" --op="$OP" --threads=2 >"$WORK/out" 2>"$WORK/err" &
  SERVER=$!
  for _ in $(seq 100); do grep -q '^port ' "$WORK/out" && break; sleep 0.1; done
  port=$(sed -n 's/^port //p' "$WORK/out" | head -1)
  token=$(sed -n 's/^token //p' "$WORK/out" | head -1)
  [ -n "$port" ] || { echo "$bin did not start" >&2; cat "$WORK/err" >&2; exit 1; }
  cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"ticket":"01hbench0000000000000","page":1}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Origin"] = "http://localhost"
LUA
  wrk -t2 -c64 -d2s -s "$WORK/post.lua" "http://127.0.0.1:$port/support/bench" >/dev/null  # warm-up
  perf stat -x, -e probe_libc:malloc -p "$SERVER" -o "$WORK/stat" &
  stat_pid=$!
  sleep 0.2
  wrk -t2 -c64 -d"$DURATION" -s "$WORK/post.lua" "http://127.0.0.1:$port/support/bench" >"$WORK/wrk"
  sleep 0.2
  kill -INT "$stat_pid"
  wait "$stat_pid" 2>/dev/null || true
  kill "$SERVER"
  wait "$SERVER" 2>/dev/null || true
  SERVER=
  requests=$(awk '/requests in/ {print $1}' "$WORK/wrk")
  mallocs=$(awk -F, '/probe_libc:malloc/ {print $1}' "$WORK/stat")
  awk -v b="$build" -v r="$requests" -v m="$mallocs" 'BEGIN { printf "%-40s %10d %12d %12.1f\n", b, r, m, m / r }'
done
