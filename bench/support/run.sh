#!/usr/bin/env bash
# Benchmarks of the support routes against the server binary with the embedded
# stores (SQLite file and attachment folder in a fresh temporary folder):
#   1. wrk on POST /support/send for one ticket (its owner's token);
#   2. wrk on POST /support/send over 1,000 tickets, each with its owner's
#      token, then the same tickets with one manager's token;
#   3. the conversation fan-out with ../shared/bench/ssefan: 1,000 and 10,000
#      open /support/ticket streams of one ticket, messages posted at a fixed
#      rate, delivery latency, time until the last stream has each message,
#      memory per idle stream and lost frames (must be 0).
# After every phase it checks that the server still runs, that every answered
# post is stored, and (after a fan-out) that the server lets go of the streams'
# sockets once the clients have left; it prints the server's memory as it goes.
#
# It builds nothing of the project: build it first (scripts/build). The server
# is $TOVANE_BUILD_DIR/tovane (default build/tovane, relative to the
# repository). ssefan is compiled with make into the temporary folder.
#
# Settings (environment): WRK_THREADS (4), WRK_CONNS (64), WRK_SECONDS (15);
# FAN_RUNS, the fan-out runs as streams:messages:rate (default
# "1000:200:50 10000:100:10 10000:200:50"; the second 10,000 run also shows
# whether the server's memory grows from one run to the next);
# SSEFAN_DIR (/work/shared/bench/ssefan); BENCH_KEEP=1 keeps the temporary
# folder (server logs, wrk and ssefan output).
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
ssefan_src=${SSEFAN_DIR:-/work/shared/bench/ssefan}
wrk_threads=${WRK_THREADS:-4}
wrk_conns=${WRK_CONNS:-64}
wrk_seconds=${WRK_SECONDS:-15}
fan_runs=${FAN_RUNS:-1000:200:50 10000:100:10 10000:200:50}

[ -x "$bin" ] || die "$bin not found: build the server first (scripts/build), or set TOVANE_BUILD_DIR"
command -v wrk >/dev/null || die "wrk is not installed (Debian package wrk)"
command -v make >/dev/null && command -v g++ >/dev/null || die "make and g++ are needed to build ssefan"
[ -f "$ssefan_src/ssefan.cpp" ] || die "ssefan sources not found in $ssefan_src"

# As many open files as allowed: every stream is a socket on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "open-file limit: $(ulimit -n)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/support-bench-XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

port=$("$py" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
url=http://127.0.0.1:$port
JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export JWT_SECRET

# The manager exists before the server starts.
data=$tmp/data
manager_id=$(TQ_DATA_DIR=$data "$bin" profile add --role manager --first Bench)
manager_token=$(bench token --user "$manager_id")

(cd "$tmp" && TQ_DATA_DIR=$data TQ_PORT=$port TQ_RATE_SEND=0 TQ_RATE_CREATE=0 TQ_RATE_UPLOAD_BYTES=0 TQ_MAX_STREAMS_PER_SESSION=1000000 exec "$bin" >"$tmp/server.out" 2>"$tmp/server.err") &
server_pid=$!
bench wait --url "$url" --limit 30
echo "server $bin, pid $server_pid, $url, $(nproc) cores"

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
open_sockets() { find "/proc/$server_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
alive() {
  kill -0 "$server_pid" 2>/dev/null && return 0
  echo "run.sh: the server has ended; the last lines of its error output:" >&2
  tail -n 40 "$tmp/server.err" >&2
  exit 1
}
echo "server memory at start: $(rss_kb) kB, $(open_sockets) open sockets"

# wrk on /support/send with the lines of a data file; then checks that every
# answered post was stored: the messages the run added to these tickets are at
# least the answered posts, at most those plus the posts wrk still had in
# flight when it stopped.
send_run() {
  local label=$1 file=$2 out=$tmp/wrk-$1.txt
  local before after done_requests non2xx
  before=$(bench count --url "$url" --staff "$manager_token" --tickets "$file")
  say "wrk POST /support/send, $label: -t$wrk_threads -c$wrk_conns -d${wrk_seconds}s"
  wrk -t"$wrk_threads" -c"$wrk_conns" -d"${wrk_seconds}s" --latency -s "$here/send.lua" "$url" -- "$file" >"$out"
  grep -E 'Latency|Req/Sec|requests in|Requests/sec|Non-2xx|Socket errors|^ +(50|75|90|99)%' "$out" || true
  alive
  done_requests=$(awk '/requests in/ {print $1}' "$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$out")
  after=$(bench count --url "$url" --staff "$manager_token" --tickets "$file")
  echo "stored posts: $((after - before)) for $done_requests answered requests (${non2xx:-0} not 2xx)"
  if [ -n "$non2xx" ] || [ $((after - before)) -lt "$done_requests" ] ||
    [ $((after - before)) -gt $((done_requests + wrk_conns)) ]; then
    echo "run.sh: FAULT: answered posts and stored messages do not match" >&2
  fi
  echo "server memory: $(rss_kb) kB"
}

say "making tickets"
bench tickets --url "$url" --count 1 --out "$tmp/one.txt"
bench tickets --url "$url" --count 1000 --out "$tmp/thousand.txt"
awk -v t="$manager_token" '{print $1, t}' "$tmp/thousand.txt" >"$tmp/thousand-manager.txt"
echo "1 + 1000 tickets made, each by its own anonymous visitor"

send_run one-ticket "$tmp/one.txt"
send_run 1000-tickets-owners "$tmp/thousand.txt"
send_run 1000-tickets-manager "$tmp/thousand-manager.txt"

say "building ssefan in the temporary folder"
mkdir "$tmp/ssefan"
cp "$ssefan_src/ssefan.cpp" "$ssefan_src/Makefile" "$tmp/ssefan/"
make -s -C "$tmp/ssefan"

# One fan-out run on a fresh ticket (its stream replays only the first
# message, which ssefan counts as a foreign frame).
fan_run() {
  local n=$1 m=$2 r=$3 label=$4 out=$tmp/ssefan-$4.txt
  bench tickets --url "$url" --count 1 --out "$tmp/fan-$label.txt"
  local ticket token
  read -r ticket token <"$tmp/fan-$label.txt"
  local rc=0
  "$tmp/ssefan/ssefan" -q -n "$n" -m "$m" -r "$r" --warmup 0 --channels "$ticket" \
    --sub "$url/support/ticket?Authorization=$token&ticket={ch}" \
    --pub "$url/support/send" \
    --pub-header "Authorization: Bearer $token" \
    --pub-body '{"message":"{json_str}","ticket":"{ch}"}' \
    --rss-pid "$server_pid" --label "$label" --timeout 280 >"$out" 2>"$out.err" || rc=$?
  alive
  if [ "$rc" -ne 0 ]; then
    echo "run.sh: FAULT: ssefan $label exited $rc" >&2
    tail -n 5 "$out.err" >&2
  fi
}

# Waits (at most 60 s) until the server holds no more sockets than before the
# run: the streams of the run have all been ended once their clients left.
wait_streams_closed() {
  local before=$1 until=$((SECONDS + 60))
  while [ "$(open_sockets)" -gt "$before" ] && [ $SECONDS -lt $until ]; do sleep 0.2; done
  echo "server after the clients left: $(open_sockets) open sockets (before the run $before), memory $(rss_kb) kB"
  if [ "$(open_sockets)" -gt "$before" ]; then
    echo "run.sh: FAULT: the server still holds the streams' sockets 60 s after the clients left" >&2
  fi
}

say "fan-out warm-up (50 streams, not reported)"
sockets=$(open_sockets)
fan_run 50 10 50 warmup
wait_streams_closed "$sockets"

run_index=0
for plan in $fan_runs; do
  IFS=: read -r n m r <<<"$plan"
  run_index=$((run_index + 1))
  label=streams-$n-run$run_index
  say "fan-out: $n streams of one ticket, $m messages at $r/s"
  sockets=$(open_sockets)
  fan_run "$n" "$m" "$r" "$label"
  grep -v '^RESULT' "$tmp/ssefan-$label.txt"
  grep '^RESULT' "$tmp/ssefan-$label.txt" || true
  wait_streams_closed "$sockets"
done

say "end"
alive
echo "server memory at the end: $(rss_kb) kB; logs: $(du -sh "$tmp/server.out" | cut -f1) stdout, $(du -sh "$tmp/server.err" | cut -f1) stderr"
