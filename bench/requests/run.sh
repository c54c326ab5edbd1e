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
# TQ_DURABLE (true), BENCH_KEEP=1 keeps the temporary folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${TOVANE_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/tovane
minimal=$build/bench/http/bench_http_beast_minimal
support=$root/bench/support
wrk_threads=${WRK_THREADS:-4}
wrk_conns=${WRK_CONNS:-64}
wrk_seconds=${WRK_SECONDS:-10}

die() { echo "run.sh: $*" >&2; exit 1; }
say() { printf '\n== %s\n' "$*"; }
[ -x "$bin" ] || die "$bin not found: build it first (see the head of this script)"
[ -x "$minimal" ] || die "$minimal not found: build bench_http_beast_minimal (see the head of this script)"
command -v wrk >/dev/null || die "wrk is not installed (Debian package wrk)"
command -v nginx >/dev/null || die "nginx is not installed (Debian package nginx-light or nginx)"
py=
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import jwt' 2>/dev/null; then py=$candidate; break; fi
done
[ -n "$py" ] || die "python3 with the jwt module is needed (Debian python3-jwt)"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d "${TMPDIR:-/tmp}/requests-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
bench() { "$py" "$support/support_bench.py" "$@"; }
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

say "tovane"
port=$(free_port)
url=http://127.0.0.1:$port
JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export JWT_SECRET
admin_port=$(free_port)
(cd "$tmp" && TQ_DATA_DIR=$tmp/data TQ_PORT=$port TQ_ADMIN_ADDR=127.0.0.1:$admin_port \
  TQ_RATE_SEND=0 TQ_RATE_CREATE=0 TQ_RATE_UPLOAD_BYTES=0 \
  exec "$bin" >"$tmp/server.out" 2>"$tmp/server.err") &
server_pid=$!
pids+=($server_pid)
wait_http "$url"
manager_id=$(TQ_DATA_DIR=$tmp/data "$bin" profile add --role manager --first Bench)
manager_token=$(bench token --user "$manager_id")
member_token=$(bench token --user "member-$(date +%s)")

bench tickets --url "$url" --count 1000 --out "$tmp/visitors.txt"
head -n 1 "$tmp/visitors.txt" >"$tmp/one.txt"
bench tickets --url "$url" --count 1000 --token "$member_token" --out "$tmp/member.txt"

send_phase() {
  local label=$1 file=$2 before after
  before=$(bench count --url "$url" --staff "$manager_token" --tickets "$file")
  wrk_run "$label" "$url" "$support/send.lua" "$file"
  after=$(bench count --url "$url" --staff "$manager_token" --tickets "$file")
  kill -0 "$server_pid" 2>/dev/null || die "the server has ended: $(tail -n 20 "$tmp/server.err")"
  # The warm-up's posts count too: stored at least the measured answers.
  if [ -n "$(non2xx "$label")" ] || [ $((after - before)) -lt "$(answered "$label")" ]; then
    echo "run.sh: FAULT ($label): $((after - before)) stored for $(answered "$label") answered, $(non2xx "$label") not 2xx" >&2
  fi
}
send_phase visitors-own "$tmp/visitors.txt"
send_phase one-ticket "$tmp/one.txt"
send_phase member-1000 "$tmp/member.txt"

say "results: wrk -t$wrk_threads -c$wrk_conns -d${wrk_seconds}s, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %12s %10s %10s %10s\n' "" "requests/s" "p50" "p99" "x nginx"
for l in nginx beast visitors-own one-ticket member-1000; do
  printf '%-34s %12s %10s %10s %10s\n' "$l" "$(rps $l)" "$(pct $l 50%)" "$(pct $l 99%)" \
    "$(awk -v a="$(rps $l)" -v b="$(rps nginx)" 'BEGIN { printf "%.3f", a / b }')"
done
if curl -fs "http://127.0.0.1:$admin_port/metrics" >"$tmp/metrics.txt" 2>/dev/null; then
  say "group-commit batch sizes (from /metrics)"
  grep -E '^tovane_.*(batch|commit).*' "$tmp/metrics.txt" | head -20 || echo "(no batch metrics exposed)"
fi
echo "server logs: $(wc -c <"$tmp/server.out") bytes of stdout, $(wc -c <"$tmp/server.err") bytes of stderr"
