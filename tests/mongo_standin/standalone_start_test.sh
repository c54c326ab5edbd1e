#!/usr/bin/env bash
# The server binary against MongoDB servers: a standalone server (no change
# streams) stops the start with exit status 2 and a line saying that a replica
# set is needed; a replica set lets it start and serve.
set -euo pipefail
# shellcheck source=../support/server.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/server.sh"
TOVANE=$1
STANDIN=$2
WORK=$(mktemp -d /tmp/tovane-mongo-start.XXXXXX)
PID=""
cleanup() {
  [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null
  exec 3>&- 4>&- 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"

# Starts a stand-in; its port goes to the named variable. It ends when the
# descriptor that feeds its standard input closes.
start_standin() {  # fd flag var
  local fd=$1 flag=$2 var=$3
  mkfifo "$WORK/in$fd" "$WORK/port$fd"
  "$STANDIN" "$flag" <"$WORK/in$fd" >"$WORK/port$fd" &
  eval "exec $fd>\"$WORK/in$fd\""
  local port
  read -r -t 10 port <"$WORK/port$fd" || fail "the stand-in did not start"
  printf -v "$var" '%s' "$port"
}

start_standin 3 --standalone STANDALONE
set +e
JWT_SECRET=test-key TQ_DATA_DIR="$WORK/data" TQ_MONGO_URI="mongodb://127.0.0.1:$STANDALONE/?serverSelectionTimeoutMS=2000" \
  timeout 60 "$TOVANE" >out1 2>err1
rc=$?
set -e
[ "$rc" = 2 ] || fail "exit status $rc against a standalone server: $(tail -3 err1)"
grep -q "needs a MongoDB replica set" err1 || fail "no clear refusal: $(tail -3 err1)"

start_standin 4 --replica-set REPLICA
PORT=$(free_port)
JWT_SECRET=test-key TQ_PORT=$PORT TQ_DATA_DIR="$WORK/data" \
  TQ_MONGO_URI="mongodb://127.0.0.1:$REPLICA/?replicaSet=rs0&serverSelectionTimeoutMS=2000" "$TOVANE" >out2 2>err2 &
PID=$!
wait_serving "$PORT" "$PID" err2
stop_cleanly "$PID"
PID=""
echo "mongo start: ok"
