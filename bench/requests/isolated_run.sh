#!/usr/bin/env bash
# Isolated posts (isolated_posts.py): one durable POST /support/send at a
# time with a pause between posts, against each server binary given, all
# started at once on fresh data folders (rate limits off) and measured in
# alternating rounds.
#   bench/requests/isolated_run.sh BIN [BIN...]   (e.g. the before and after builds)
# Settings (environment): POSTS (400 per round), GAP_MS (20), ROUNDS (3).
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
[ $# -ge 1 ] || { echo "usage: $0 BIN [BIN...]" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/isolated-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export JWT_SECRET
args=()
n=0
for server_bin in "$@"; do
  n=$((n + 1))
  port=$(free_port)
  (TQ_DATA_DIR=$tmp/data-$n TQ_PORT=$port TQ_RATE_SEND=0 TQ_RATE_CREATE=0 TQ_RATE_UPLOAD_BYTES=0 \
    exec "$server_bin" >"$tmp/server-$n.out" 2>"$tmp/server-$n.err") &
  pids+=($!)
  bench wait --url "http://127.0.0.1:$port" --limit 30
  args+=(--url "http://127.0.0.1:$port" --label "$n: $(basename "$(dirname "$server_bin")")/$(basename "$server_bin")")
done
echo "== load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
"$py" "$here/isolated_posts.py" "${args[@]}" --posts "${POSTS:-400}" --gap-ms "${GAP_MS:-20}" --rounds "${ROUNDS:-3}"
