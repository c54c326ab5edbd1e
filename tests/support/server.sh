# Shell helpers of the tests that run the server binary (sourced): a failure
# line, a free loopback port, waiting until the server answers, and a clean
# stop on SIGTERM.

fail() { echo "FAIL: $*" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_serving PORT PID LOG: waits (10 s at most) until the server answers an
# OPTIONS request on PORT; fails with the tail of LOG when process PID ends
# first.
wait_serving() {
  local port=$1 pid=$2 log=$3 code
  for _ in $(seq 1 200); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "http://127.0.0.1:$port/support/send" || true)
    [ "$code" = 200 ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the server exited: $(tail -5 "$log")"
    sleep 0.05
  done
  fail "the server did not answer on port $port"
}

# stop_cleanly PID: sends SIGTERM to the server and fails unless it ends
# with status 0.
stop_cleanly() {
  local pid=$1 rc
  kill -TERM "$pid"
  set +e
  wait "$pid"
  rc=$?
  set -e
  [ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
}
