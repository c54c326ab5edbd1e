#!/usr/bin/env bash
# The request path against the machine's limit, in one run:
#   - nginx answering a static {} (a worker per core) and the minimal Beast
#     server, as references;
#   - Tovane (the server binary, embedded stores, durable by default):
#     POST /support/send by anonymous visitors to their own tickets (1,000
#     tickets, each with its visitor's token), one visitor to one ticket, and
#     one signed-in member to 1,000 own tickets.
# Every Tovane phase checks that each answered post was stored. It prints
# requests per second, p50 and p99 latency and the ratios to nginx, and the
# server's group-commit batch sizes when its admin listener reports them.
#
# Build first (a release build is what is measured):
#   TOVANE_BUILD_DIR=build-bench TOVANE_BUILD_TYPE=Release \
#     TOVANE_TARGETS="tovane bench_http_beast_minimal" scripts/build
#   TOVANE_BUILD_DIR=build-bench bench/requests/run.sh
# Settings (environment): WRK_THREADS (4), WRK_CONNS (64), WRK_SECONDS (10),
# TQ_DURABLE (true), BENCH_KEEP=1 keeps the temporary folder, BASE_BIN (a server
# binary measured first in the same run, e.g. the build before a change),
# PERF_PHASE (visitors-own, one-ticket or member-1000: records a perf profile
# of each server during that phase and prints its top entries).
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
minimal=$build/bench/http/bench_http_beast_minimal
wrk_threads=${WRK_THREADS:-4}
wrk_conns=${WRK_CONNS:-64}
wrk_seconds=${WRK_SECONDS:-10}

[ -x "$bin" ] || die "$bin not found: build it first (see the head of this script)"
[ -x "$minimal" ] || die "$minimal not found: build bench_http_beast_minimal (see the head of this script)"
command -v wrk >/dev/null || die "wrk is not installed (Debian package wrk)"
command -v nginx >/dev/null || die "nginx is not installed (Debian package nginx-light or nginx)"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d "${TMPDIR:-/tmp}/requests-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
wait_http() { bench wait --url "$1" --limit 30; }

# wrk_run LABEL URL [lua [data file]]: the measured run (after a 2 s warm-up)
# into $tmp/wrk-LABEL.txt.
wrk_run() {
  local label=$1 url=$2 script=${3:-} file=${4:-}
  local args=(-t"$wrk_threads" -c"$wrk_conns" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  wrk "${args[@]}" -d2s "$url" ${file:+-- "$file"} >/dev/null
  wrk "${args[@]}" -d"${wrk_seconds}s" "$url" ${file:+-- "$file"} >"$tmp/wrk-$label.txt"
}
rps() { awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk-$1.txt"; }
pct() { awk -v p="$2" '$1 == p {print $2}' "$tmp/wrk-$1.txt"; }
answered() { awk '/requests in/ {print $1}' "$tmp/wrk-$1.txt"; }
non2xx() { awk '/Non-2xx/ {print $NF}' "$tmp/wrk-$1.txt"; }

say "references"
nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
sed -e "s|@PORT@|$nginx_port|g" -e "s|@DIR@|$tmp/nginx|g" "$here/nginx.conf.in" >"$tmp/nginx/nginx.conf"
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/start.err" &
pids+=($!)
"$minimal" --threads="$(nproc)" >"$tmp/minimal.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$tmp/minimal.out" && break; sleep 0.1; done
minimal_port=$(sed -n 's/^port //p' "$tmp/minimal.out" | head -1)
wait_http "http://127.0.0.1:$nginx_port"
wrk_run nginx "http://127.0.0.1:$nginx_port/"
wrk_run beast "http://127.0.0.1:$minimal_port/support/bench"

# tovane_phases LABEL BINARY: one server on a fresh data folder, its idle
# thread count, then the three posting phases as LABEL-visitors-own,
# LABEL-one-ticket and LABEL-member-1000; the server is stopped afterwards.
tovane_phases() {
  local label=$1 server_bin=$2 port url admin_port server_pid manager_id manager_token member_token data=$tmp/$1
  say "tovane ($label: $server_bin)"
  mkdir -p "$data"
  port=$(free_port)
  url=http://127.0.0.1:$port
  admin_port=$(free_port)
  (cd "$data" && TQ_DATA_DIR=$data/data TQ_PORT=$port TQ_ADMIN_ADDR=127.0.0.1:$admin_port \
    TQ_RATE_SEND=0 TQ_RATE_CREATE=0 TQ_RATE_UPLOAD_BYTES=0 \
    exec "$server_bin" >"$data/server.out" 2>"$data/server.err") &
  server_pid=$!
  pids+=($server_pid)
  wait_http "$url"
  sleep 1
  echo "$(ls /proc/$server_pid/task | wc -l)" >"$tmp/threads-$label.txt"
  manager_id=$(TQ_DATA_DIR=$data/data "$server_bin" profile add --role manager --first Bench)
  manager_token=$(bench token --user "$manager_id")
  member_token=$(bench token --user "member-$(date +%s)")

  bench tickets --url "$url" --count 1000 --out "$data/visitors.txt"
  head -n 1 "$data/visitors.txt" >"$data/one.txt"
  bench tickets --url "$url" --count 1000 --token "$member_token" --out "$data/member.txt"

  send_phase() {
    local phase=$1 file=$2 before after perf_pid=
    before=$(bench count --url "$url" --staff "$manager_token" --tickets "$file")
    if [ -n "${PERF_PHASE:-}" ] && [ "$PERF_PHASE" = "$phase" ] && command -v perf >/dev/null; then
      (sleep 3 && perf record -g -o "$tmp/perf-$label-$phase.data" -p "$server_pid" -- sleep 4 \
        >/dev/null 2>&1) &
      perf_pid=$!
    fi
    wrk_run "$label-$phase" "$url" "$support/send.lua" "$file"
    [ -z "$perf_pid" ] || wait "$perf_pid" || true
    after=$(bench count --url "$url" --staff "$manager_token" --tickets "$file")
    kill -0 "$server_pid" 2>/dev/null || die "the server has ended: $(tail -n 20 "$data/server.err")"
    # The warm-up's posts count too: stored at least the measured answers.
    if [ -n "$(non2xx "$label-$phase")" ] || [ $((after - before)) -lt "$(answered "$label-$phase")" ]; then
      echo "run.sh: FAULT ($label-$phase): $((after - before)) stored for $(answered "$label-$phase") answered," \
        "$(non2xx "$label-$phase") not 2xx" >&2
    fi
  }
  send_phase visitors-own "$data/visitors.txt"
  send_phase one-ticket "$data/one.txt"
  send_phase member-1000 "$data/member.txt"
  if curl -fs "http://127.0.0.1:$admin_port/metrics" >"$data/metrics.txt" 2>/dev/null; then
    grep -E '^tovane_store_commit_batch_rows_(count|sum)' "$data/metrics.txt" >"$tmp/batches-$label.txt" || true
    grep -E '^tovane_store_log_flush_rows_(count|sum)' "$data/metrics.txt" >"$tmp/flushes-$label.txt" || true
  fi
  echo "$(wc -c <"$data/server.out") bytes of stdout, $(wc -c <"$data/server.err") bytes of stderr" \
    >"$tmp/logs-$label.txt"
  if [ -n "${PERF_PHASE:-}" ] && [ -f "$tmp/perf-$label-$PERF_PHASE.data" ]; then
    perf report -i "$tmp/perf-$label-$PERF_PHASE.data" --no-children --sort symbol --stdio 2>/dev/null |
      grep -E '^ +[0-9]' | sed 's/ *$//' | cut -c1-110 | head -n 20 >"$tmp/perf-top-$label.txt" || true
    perf report -i "$tmp/perf-$label-$PERF_PHASE.data" --no-children --sort comm --stdio 2>/dev/null |
      grep -E '^ +[0-9]' | sed 's/ *$//' >"$tmp/perf-threads-$label.txt" || true
  fi
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  # Its files and logs (a few hundred MB) go to disk now, not while the next
  # server's log flushes run.
  sync
}

JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export JWT_SECRET
labels=
sync
if [ -n "${BASE_BIN:-}" ]; then
  [ -x "$BASE_BIN" ] || die "$BASE_BIN not found"
  tovane_phases base "$BASE_BIN"
  labels=base
fi
tovane_phases this "$bin"
labels="$labels this"

say "results: wrk -t$wrk_threads -c$wrk_conns -d${wrk_seconds}s, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %12s %10s %10s %10s\n' "" "requests/s" "p50" "p99" "x nginx"
rows="nginx beast"
for t in $labels; do rows="$rows $t-visitors-own $t-one-ticket $t-member-1000"; done
for l in $rows; do
  printf '%-34s %12s %10s %10s %10s\n' "$l" "$(rps $l)" "$(pct $l 50%)" "$(pct $l 99%)" \
    "$(awk -v a="$(rps $l)" -v b="$(rps nginx)" 'BEGIN { printf "%.3f", a / b }')"
done
for t in $labels; do
  say "$t: idle threads $(cat "$tmp/threads-$t.txt"); server logs $(cat "$tmp/logs-$t.txt")"
  if [ -s "$tmp/batches-$t.txt" ]; then
    awk '/_sum/ {s=$2} /_count/ {c=$2} END { if (c > 0) printf "group-commit batches: %d commits, mean %.1f rows\n", c, s / c }' \
      "$tmp/batches-$t.txt"
  fi
  if [ -s "$tmp/flushes-$t.txt" ]; then
    awk '/_sum/ {s=$2} /_count/ {c=$2} END { if (c > 0) printf "log flushes: %d, mean %.1f rows\n", c, s / c }' \
      "$tmp/flushes-$t.txt"
  fi
  if [ -s "$tmp/perf-top-$t.txt" ]; then
    echo "perf top entries ($PERF_PHASE):"
    cat "$tmp/perf-top-$t.txt"
    echo "perf samples by thread:"
    cat "$tmp/perf-threads-$t.txt"
  fi
done
