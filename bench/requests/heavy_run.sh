#!/usr/bin/env bash
# Small posts while heavy ones are indexed (heavy_posts.py), against each
# server binary given, one after the other in one run, each on a fresh data
# folder (durable store, rate limits off). Also a staff search of a word of
# the heavy posts while they run, to show what the search's wait for the
# index costs.
#   bench/requests/heavy_run.sh BIN [BIN...]   (e.g. the before and after builds)
# Settings (environment): SECONDS_EACH (15), HEAVY (8).
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
[ $# -ge 1 ] || { echo "usage: $0 BIN [BIN...]" >&2; exit 2; }
seconds=${SECONDS_EACH:-15}
heavy=${HEAVY:-8}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/heavy-bench-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export JWT_SECRET
n=0
for bin in "$@"; do
  n=$((n + 1))
  data=$tmp/data-$n
  port=$(free_port)
  url=http://127.0.0.1:$port
  (TQ_DATA_DIR=$data TQ_PORT=$port TQ_RATE_SEND=0 TQ_RATE_CREATE=0 TQ_RATE_UPLOAD_BYTES=0 \
    exec "$bin" >"$tmp/server-$n.out" 2>"$tmp/server-$n.err") &
  server_pid=$!
  bench wait --url "$url" --limit 30
  manager_id=$(TQ_DATA_DIR=$data "$bin" profile add --role manager --first Bench)
  staff_token=$(bench token --user "$manager_id")
  echo "== $bin (load $(cut -d' ' -f1-3 /proc/loadavg))"
  STAFF_TOKEN=$staff_token "$py" "$here/heavy_posts.py" --url "$url" --seconds "$seconds" --heavy "$heavy"
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
