#!/usr/bin/env bash
# The event-stream benchmark: Tovane's conversation stream against nginx with
# the nchan push module (Debian nginx-light + libnginx-mod-nchan, two
# workers, loopback only), both driven in the same run by
# ../shared/bench/ssefan. For each size in STREAMS (default "1000 10000
# 19000"): N streams of one channel (a ticket), M messages at R per second;
# ssefan reports delivery latency, the time until the last stream has each
# message, lost/duplicate frames and memory per idle stream; this script adds
# the server's CPU per delivered frame and, for Tovane, its thread count and
# the answer time of the posts. Then connect-and-vanish storms (storm.py: 400
# streams, half reset, half closed, 5 times) against both, with the memory
# before and after. The reference runs first in every pair.
#
# Needs: a built server ($TOVANE_BUILD_DIR/tovane, default build/tovane),
# nginx with nchan (bench/streams/setup.sh installs them), make and g++ for
# ssefan, python3 with jwt. The hard open-file limit caps a process at
# 20,000 descriptors on these machines: 19,000 streams need the client's and
# the servers' soft limits raised to it (done here with ulimit; Tovane raises
# its own). Settings: STREAMS, MESSAGES (200), RATE (50), STORM_COUNT (400),
# STORMS (5), SSEFAN_DIR, ALLOC (empty = glibc; a library path to preload,
# e.g. /usr/lib/x86_64-linux-gnu/libmimalloc.so.2), BENCH_KEEP=1.
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
ssefan_src=${SSEFAN_DIR:-/work/shared/bench/ssefan}
sizes=${STREAMS:-1000 10000 19000}
messages=${MESSAGES:-200}
rate=${RATE:-50}
storm_count=${STORM_COUNT:-400}
storms=${STORMS:-5}

[ -x "$bin" ] || die "$bin not found: build the server first (scripts/build)"
command -v nginx >/dev/null || die "nginx is not installed: run bench/streams/setup.sh"
[ -f /usr/lib/nginx/modules/ngx_nchan_module.so ] || die "the nchan module is not installed: run bench/streams/setup.sh"

ulimit -n "$(ulimit -Hn)"
echo "open-file limit: $(ulimit -n); $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/streams-bench-XXXXXX")
server_pid= nginx_pid=
stop() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$server_pid"
  stop "$nginx_pid"
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
# CPU ticks (user + system) of a process and its children processes.
cpu_ticks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

say "building ssefan"
mkdir "$tmp/ssefan"
cp "$ssefan_src/ssefan.cpp" "$ssefan_src/Makefile" "$tmp/ssefan/"
make -s -C "$tmp/ssefan"

say "starting nginx + nchan"
nport=$(free_port)
mkdir -p "$tmp/nginx"
sed -e "s|@PORT@|$nport|g" -e "s|@DIR@|$tmp/nginx|g" "$here/nginx.conf.in" >"$tmp/nginx/nginx.conf"
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" -e "$tmp/nginx/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$nport/pub/probe" && break
  sleep 0.1
done
echo "nginx pid $nginx_pid on 127.0.0.1:$nport (workers: $(pgrep -P "$nginx_pid" | tr '\n' ' '))"

say "starting Tovane"
port=$(free_port)
url=http://127.0.0.1:$port
JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export JWT_SECRET
# One visitor's token opens every stream and posts every message here, as
# with the reference: neither its stream limit nor its post rate applies.
(cd "$tmp" && ulimit -Sn 1024 && TQ_DATA_DIR=$tmp/data TQ_PORT=$port TQ_MAX_STREAMS_PER_SESSION=1000000 TQ_RATE_SEND=0 \
  LD_PRELOAD=${ALLOC:-} exec "$bin" >"$tmp/server.out" 2>"$tmp/server.err") &
server_pid=$!
bench wait --url "$url" --limit 30
echo "Tovane pid $server_pid on $url (started with a soft open-file limit of 1024; allocator: ${ALLOC:-glibc})"
grep -o '"Before":[0-9-]*,"Soft":[0-9-]*,"Hard":[0-9-]*' "$tmp/server.err" | head -1 || true
echo "Tovane idle: $(threads "$server_pid") threads, $(rss_kb "$server_pid") kB"

result_field() { sed -n 's/^RESULT //p' "$1" | "$py" -c "import json,sys; d=json.load(sys.stdin); print(d.get('$2', '?'))" 2>/dev/null || echo '?'; }

fan() {
  local who=$1 n=$2 out=$tmp/ssefan-$1-$2.txt rc=0 c0 c1 sub pub body pid
  local extra=()
  if [ "$who" = nchan ]; then
    pid=$nginx_pid
    sub="http://127.0.0.1:$nport/sub/{ch}"
    pub="http://127.0.0.1:$nport/pub/{ch}"
    extra=(--channels "bench$n" --rss-tree)
  else
    pid=$server_pid
    bench tickets --url "$url" --count 1 --out "$tmp/fan-$n.txt"
    local ticket token
    read -r ticket token <"$tmp/fan-$n.txt"
    sub="$url/support/ticket?Authorization=$token&ticket={ch}"
    pub="$url/support/send"
    extra=(--channels "$ticket" --pub-header "Authorization: Bearer $token"
      --pub-body '{"message":"{json_str}","ticket":"{ch}"}')
  fi
  c0=$(cpu_ticks "$pid")
  "$tmp/ssefan/ssefan" -q -n "$n" -m "$messages" -r "$rate" --warmup 0 --sub "$sub" --pub "$pub" \
    "${extra[@]}" --rss-pid "$pid" --label "$who-$n" --timeout 280 --src-addrs 4 >"$out" 2>"$out.err" || rc=$?
  c1=$(cpu_ticks "$pid")
  [ "$rc" -eq 0 ] || { echo "run.sh: ssefan $who $n exited $rc"; tail -n 5 "$out.err"; }
  grep -v '^RESULT' "$out" | sed "s/^/  $who: /"
  grep '^RESULT' "$out" || true
  local frames=$((n * messages))
  echo "CPU $who $n: $(( (c1 - c0) * 1000000 / hz )) us for $frames frames: $(( (c1 - c0) * 1000000 / hz / frames )) us per frame (whole run, connects included)"
  [ "$who" = tovane ] && echo "Tovane during/after: $(threads "$server_pid") threads, $(rss_kb "$server_pid") kB"
  return 0
}

wait_idle() {  # until Tovane holds no stream sockets beyond `before`
  local before=$1 until=$((SECONDS + 60))
  while [ "$(find "/proc/$server_pid/fd" -lname 'socket:*' | wc -l)" -gt "$before" ] && [ $SECONDS -lt $until ]; do sleep 0.2; done
}

sockets0=$(find "/proc/$server_pid/fd" -lname 'socket:*' | wc -l)
for n in $sizes; do
  say "$n streams, $messages messages at $rate/s (load $(cut -d' ' -f1-3 /proc/loadavg))"
  fan nchan "$n"
  sleep 2
  fan tovane "$n"
  wait_idle "$sockets0"
  sleep 2
done

say "connect-and-vanish storms: $storm_count streams, half reset, half closed, $storms times"
bench tickets --url "$url" --count 1 --out "$tmp/storm.txt"
read -r sticket stoken <"$tmp/storm.txt"
echo "nchan (master and workers summed by hand below):"
"$py" "$here/storm.py" 127.0.0.1 "$nport" "/sub/storm" "$(pgrep -P "$nginx_pid" | head -1)" "$storm_count" "$storms" || true
echo "Tovane:"
"$py" "$here/storm.py" 127.0.0.1 "$port" "/support/ticket?Authorization=$stoken&ticket=$sticket" "$server_pid" \
  "$storm_count" "$storms" || true

say "end: Tovane $(threads "$server_pid") threads, $(rss_kb "$server_pid") kB; load $(cut -d' ' -f1-3 /proc/loadavg)"
grep -c 'write timed out' "$tmp/server.err" | sed 's/^/write time-outs: /' || true
