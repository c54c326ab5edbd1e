#!/usr/bin/env bash
# The server binary as an operator runs it: refuses to start without its
# session key, serves on TQ_PORT with the start lines in order, makes someone
# staff through the admin subcommand, raises its soft open-file limit to the
# hard one (started with a soft limit of 1,024), and stops cleanly on SIGTERM.
set -euo pipefail
# shellcheck source=../support/server.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/server.sh"
TOVANE=$1
WORK=$(mktemp -d /tmp/tovane-bin-test.XXXXXX)
PID=""
cleanup() { [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
cd "$WORK"

# 1. No key, no start: a non-zero exit and one line naming the setting.
set +e
env -u JWT_SECRET TQ_DATA_DIR="$WORK/data" "$TOVANE" >out0 2>err0
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "started without JWT_SECRET"
grep -q JWT_SECRET err0 || fail "the refusal does not name JWT_SECRET: $(cat err0)"
[ ! -e "$WORK/data" ] || fail "a refused start wrote data"

# 2. Admin subcommands on the embedded store.
id=$(TQ_DATA_DIR="$WORK/data" "$TOVANE" profile add --role manager --first Ann --email ann@example.com)
[[ "$id" =~ ^[0-9a-f]{24}$ ]] || fail "profile add printed '$id'"
TQ_DATA_DIR="$WORK/data" "$TOVANE" profile list | grep -q "$id" || fail "profile list misses $id"
TQ_DATA_DIR="$WORK/data" "$TOVANE" role list | grep -q manager || fail "role list misses manager"
set +e
TQ_DATA_DIR="$WORK/data" "$TOVANE" profile add --role pope >/dev/null 2>err1
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "an unknown role was accepted"

# 3. Serve on a free port.
PORT=$(free_port)
HARD=$(ulimit -Hn)
SOFT=$HARD
if [ "$HARD" != unlimited ] && [ "$HARD" -gt 1024 ]; then SOFT=1024; fi
(ulimit -Sn "$SOFT" && JWT_SECRET=test-key TQ_PORT=$PORT TQ_DATA_DIR="$WORK/data" exec "$TOVANE") >out 2>err &
PID=$!
wait_serving "$PORT" "$PID" err
expected="logger dal0 dal1 dal2 dal3 mongoconnnnnnn mongod miniod mux ISPROd false startserver"
got=$(grep -E '^(logger|dal[0-3]|mongoconnnnnnn|mongod|miniod|mux|ISPROd .*|startserver)$' out | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$expected" ] || fail "start lines: '$got'"
[ "$(grep -c 'tovane/app!InfoSvcStarted' err)" = 2 ] || fail "InfoSvcStarted not emitted twice"

# The soft open-file limit went up to the hard one, and the log says so.
soft_now=$(awk '/^Max open files/ {print $4}' "/proc/$PID/limits")
[ "$soft_now" = "$HARD" ] || fail "soft open-file limit $soft_now, hard $HARD (started with $SOFT)"
grep 'tovane/app!InfoOpenFileLimit' err | grep -q "\"Before\":$SOFT" || fail "no open-file limit event: $(grep -i openfile err)"

# 4. SIGTERM: a clean stop with status 0.
stop_cleanly "$PID"
PID=""
echo "server binary: ok"
