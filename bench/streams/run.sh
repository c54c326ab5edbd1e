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
# BASE_BIN=<another tovane> runs that build too, in the same run, right after
# Tovane's own at each size (its own server, data and port): the before/after
# pair of a change. Before the sizes, HOLD streams (default 500; 0 = none)
# are opened on every server and held to the end (hold.py): what they cost
# is reported as the cold memory per stream (the process's first streams also
# pay for its threads' allocator arenas and caches), and the first size then
# measures what a stream itself costs. (The later sizes reuse memory the
# earlier ones gave back, as they always did.)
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
warmup=${HOLD:-500}
base_bin=${BASE_BIN:-}

[ -x "$bin" ] || die "$bin not found: build the server first (scripts/build)"
command -v nginx >/dev/null || die "nginx is not installed: run bench/streams/setup.sh"
[ -f /usr/lib/nginx/modules/ngx_nchan_module.so ] || die "the nchan module is not installed: run bench/streams/setup.sh"

ulimit -n "$(ulimit -Hn)"
echo "open-file limit: $(ulimit -n); $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/streams-bench-XXXXXX")
server_pid= nginx_pid= base_pid=
holders=()
stop() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local h
  for h in "${holders[@]}"; do kill -TERM "$h" 2>/dev/null || true; done
  stop "$server_pid"
  stop "$base_pid"
  stop "$nginx_pid"
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
# Threads by name, e.g. "15 tovane, 4 tovane-streams, 1 feed-publish".
thread_names() { cat /proc/"$1"/task/*/comm 2>/dev/null | sort | uniq -c | awk '{printf "%s %s, ", $1, $2}' | sed 's/, $//'; }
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

JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export JWT_SECRET
# One visitor's token opens every stream and posts every message here, as
# with the reference: neither its stream limit nor its post rate applies.
start_tovane() {  # name binary -> sets started_pid, started_url
  local name=$1 binary=$2 p
  p=$(free_port)
  mkdir -p "$tmp/$name"
  (cd "$tmp/$name" && ulimit -Sn 1024 && TQ_DATA_DIR=$tmp/$name/data TQ_PORT=$p TQ_MAX_STREAMS_PER_SESSION=1000000 \
    TQ_RATE_SEND=0 LD_PRELOAD=${ALLOC:-} exec "$binary" >"$tmp/$name/server.out" 2>"$tmp/$name/server.err") &
  started_pid=$!
  started_url=http://127.0.0.1:$p
  bench wait --url "$started_url" --limit 30
  echo "$name: $binary, pid $started_pid on $started_url (started with a soft open-file limit of 1024; allocator: ${ALLOC:-glibc})"
  grep -o '"Before":[0-9-]*,"Soft":[0-9-]*,"Hard":[0-9-]*' "$tmp/$name/server.err" | head -1 || true
  echo "$name idle: $(threads "$started_pid") threads ($(thread_names "$started_pid")), $(rss_kb "$started_pid") kB"
}
say "starting Tovane"
start_tovane tovane "$bin"
server_pid=$started_pid url=$started_url
if [ -n "$base_bin" ]; then
  start_tovane base "$base_bin"
  base_pid=$started_pid base_url=$started_url
fi

result_field() { sed -n 's/^RESULT //p' "$1" | "$py" -c "import json,sys; d=json.load(sys.stdin); print(d.get('$2', '?'))" 2>/dev/null || echo '?'; }

fan() {  # who (nchan, tovane, base) streams
  local who=$1 n=$2 m=$messages out=$tmp/ssefan-$1-$2.txt rc=0 c0 c1 sub pub body pid u
  local extra=() label=$1-$2
  if [ "$who" = nchan ]; then
    pid=$nginx_pid
    sub="http://127.0.0.1:$nport/sub/{ch}"
    pub="http://127.0.0.1:$nport/pub/{ch}"
    extra=(--channels "bench$n" --rss-tree)
  else
    if [ "$who" = base ]; then pid=$base_pid u=$base_url; else pid=$server_pid u=$url; fi
    bench tickets --url "$u" --count 1 --out "$tmp/fan-$who-$n.txt"
    local ticket token
    read -r ticket token <"$tmp/fan-$who-$n.txt"
    sub="$u/support/ticket?Authorization=$token&ticket={ch}"
    pub="$u/support/send"
    extra=(--channels "$ticket" --pub-header "Authorization: Bearer $token"
      --pub-body '{"message":"{json_str}","ticket":"{ch}"}')
  fi
  c0=$(cpu_ticks "$pid")
  "$tmp/ssefan/ssefan" -q -n "$n" -m "$m" -r "$rate" --warmup 0 --sub "$sub" --pub "$pub" \
    "${extra[@]}" --rss-pid "$pid" --label "$label" --timeout 280 --src-addrs 4 >"$out" 2>"$out.err" || rc=$?
  c1=$(cpu_ticks "$pid")
  [ "$rc" -eq 0 ] || { echo "run.sh: ssefan $who $n exited $rc"; tail -n 5 "$out.err"; }
  grep -v '^RESULT' "$out" | sed "s/^/  $who: /"
  grep '^RESULT' "$out" || true
  local frames=$((n * m))
  echo "CPU $who $n: $(( (c1 - c0) * 1000000 / hz )) us for $frames frames: $(( (c1 - c0) * 1000000 / hz / frames )) us per frame (whole run, connects included)"
  [ "$who" != nchan ] && echo "$who during/after: $(threads "$pid") threads ($(thread_names "$pid")), $(rss_kb "$pid") kB"
  return 0
}

wait_idle() {  # pid sockets: until the server holds no stream sockets beyond `sockets`
  local pid=$1 before=$2 until=$((SECONDS + 60))
  while [ "$(find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)" -gt "$before" ] && [ $SECONDS -lt $until ]; do sleep 0.2; done
}

sockets0=$(find "/proc/$server_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
base_sockets0=0
[ -n "$base_pid" ] && base_sockets0=$(find "/proc/$base_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
tovanes="tovane"
[ -n "$base_pid" ] && tovanes="tovane base"
settle() {
  wait_idle "$server_pid" "$sockets0"
  [ -n "$base_pid" ] && wait_idle "$base_pid" "$base_sockets0"
  sleep 2
}
holders=()
if [ "$warmup" -gt 0 ]; then
  say "held for the whole run: $warmup streams on each server (their cost: the cold memory per stream)"
  hold() {  # name host port path pid
    local fifo=$tmp/hold-$1
    mkfifo "$fifo"
    "$py" "$here/hold.py" "$2" "$3" "$4" "$5" "$warmup" <"$fifo" >"$tmp/hold-$1.txt" 2>&1 &
    holders+=($!)
    exec {fd}>"$fifo"  # kept open: the holder waits for its end
    for _ in $(seq 300); do grep -q '^HOLD\|refused' "$tmp/hold-$1.txt" && break; sleep 0.1; done
    echo "$1: $(cat "$tmp/hold-$1.txt")"
  }
  hold nchan 127.0.0.1 "$nport" /sub/held "$(pgrep -P "$nginx_pid" | head -1)"
  for t in $tovanes; do
    if [ "$t" = base ]; then pid=$base_pid u=$base_url; else pid=$server_pid u=$url; fi
    bench tickets --url "$u" --count 1 --out "$tmp/held-$t.txt"
    read -r hticket htoken <"$tmp/held-$t.txt"
    hold "$t" 127.0.0.1 "${u##*:}" "/support/ticket?Authorization=$htoken&ticket=$hticket" "$pid"
  done
  sockets0=$(find "/proc/$server_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
  [ -n "$base_pid" ] && base_sockets0=$(find "/proc/$base_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
fi
for n in $sizes; do
  say "$n streams, $messages messages at $rate/s (load $(cut -d' ' -f1-3 /proc/loadavg))"
  fan nchan "$n"
  sleep 2
  for t in $tovanes; do
    fan "$t" "$n"
    settle
  done
done

say "connect-and-vanish storms: $storm_count streams, half reset, half closed, $storms times"
echo "nchan (master and workers summed by hand below):"
"$py" "$here/storm.py" 127.0.0.1 "$nport" "/sub/storm" "$(pgrep -P "$nginx_pid" | head -1)" "$storm_count" "$storms" || true
for t in $tovanes; do
  if [ "$t" = base ]; then pid=$base_pid u=$base_url; else pid=$server_pid u=$url; fi
  bench tickets --url "$u" --count 1 --out "$tmp/storm-$t.txt"
  read -r sticket stoken <"$tmp/storm-$t.txt"
  echo "$t:"
  "$py" "$here/storm.py" 127.0.0.1 "${u##*:}" "/support/ticket?Authorization=$stoken&ticket=$sticket" "$pid" \
    "$storm_count" "$storms" || true
  say "end: $t $(threads "$pid") threads ($(thread_names "$pid")), $(rss_kb "$pid") kB; load $(cut -d' ' -f1-3 /proc/loadavg)"
  grep -c 'write timed out' "$tmp/$t/server.err" | sed 's/^/write time-outs: /' || true
done
