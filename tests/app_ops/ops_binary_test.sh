#!/usr/bin/env bash
# The server binary as an operator runs it: command line, settings, the admin
# listener, the log budget and privacy of both presets, one process per data
# folder, and a backup taken from a running server and restored.
set -euo pipefail
TOVANE=$1
README=$2
WORK=$(mktemp -d /tmp/tovane-ops-test.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$WORK"
export JWT_SECRET=ops-test-key
unset TQ_MONGO_URI TQ_MINIO_EP TQ_STORE TQ_BLOB TQ_IS_PROD TQ_PORT TQ_ADMIN_ADDR 2>/dev/null || true

# A throwaway certificate for the production preset (HTTPS).
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 -subj /CN=localhost 2>/dev/null

# Waits (5 s at most) until FILE holds a line matching REGEX; prints its match.
wait_line() {
  local file=$1 regex=$2 pid=$3
  for _ in $(seq 1 100); do
    if m=$(grep -oE "$regex" "$file" 2>/dev/null | head -1) && [ -n "$m" ]; then echo "$m"; return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "the server exited: $(tail -5 "$file")" >&2; return 1; }
    sleep 0.05
  done
  echo "no line /$regex/ in $file: $(tail -5 "$file")" >&2
  return 1
}

# Starts a server; sets PID, PORT, ADMIN. Arguments: name, then VAR=value...
start() {
  local name=$1; shift
  env TQ_PORT=0 TQ_ADMIN_ADDR=127.0.0.1:0 "$@" "$TOVANE" >"$name.out" 2>"$name.err" &
  PID=$!
  PIDS+=("$PID")
  PORT=$(wait_line "$name.err" 'listening on [^ ]*:[0-9]+' "$PID" | grep -oE '[0-9]+$') || fail "$name did not start"
  ADMIN=$(wait_line "$name.err" 'admin listener on port [0-9]+' "$PID" | grep -oE '[0-9]+$') || fail "$name: no admin"
}

stop() {
  kill -TERM "$PID"
  for _ in $(seq 1 200); do kill -0 "$PID" 2>/dev/null || break; sleep 0.05; done
  set +e; wait "$PID"; local rc=$?; set -e
  [ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
}

logged() { cat "$1.out" "$1.err" | wc -c; }
# Waits (5 s at most) until the logs of NAME hold more than MIN bytes and
# then stay the same for 0.3 s: lines written after an answer may still be
# on their way when the client has it.
settle() { # name min-bytes
  local name=$1 min=$2 last=-1 same=0 now
  for _ in $(seq 1 50); do
    now=$(logged "$name")
    if [ "$now" -gt "$min" ] && [ "$now" = "$last" ]; then
      same=$((same + 1)); [ "$same" -ge 3 ] && return 0
    else
      same=0
    fi
    last=$now
    sleep 0.1
  done
}

# ---- 1. The command line.
"$TOVANE" --help >help.txt || fail "--help exited $?"
for word in token backup restore JWT_SECRET TQ_PORT TQ_ADMIN_ADDR TQ_HOST TQ_TLS_CERT TQ_DATA_DIR TQ_DURABLE \
            TQ_HEADER_TIMEOUT 1488 ./tovane-data; do
  grep -qF -- "$word" help.txt || fail "--help does not mention $word"
done
# The README's settings table has every setting the help lists.
keys=$(sed -n '/^settings/,$p' help.txt | awk '/^  [A-Z_]+ /{print $1}')
[ "$(echo "$keys" | wc -l)" -ge 20 ] || fail "--help lists few settings: $keys"
for k in $keys; do grep -q "^| \`$k\`\|^| .*, \`$k\`" "$README" || fail "README's settings table lacks $k"; done
"$TOVANE" --version >version.txt || fail "--version exited $?"
grep -qE '^tovane .+ \(commit .+, built .+\)$' version.txt || fail "--version printed: $(cat version.txt)"
set +e
"$TOVANE" frobnicate 2>unknown.err; rc=$?
"$TOVANE" token --ttl soon 2>ttl.err; rc_ttl=$?
env -u JWT_SECRET "$TOVANE" token 2>nokey.err; rc_nokey=$?
TQ_TELEGRAM_TOKEN=1:bot TQ_TELEGRAM_CHAT_ID=0 TQ_DATA_DIR="$WORK/never" "$TOVANE" >/dev/null 2>chat0.err; rc_chat=$?
TQ_PORT=$'80\nFORGED line' TQ_DATA_DIR="$WORK/never" "$TOVANE" >/dev/null 2>port.err; rc_port=$?
set -e
[ "$rc_port" = 2 ] && grep -q 'TQ_PORT' port.err || fail "a bad port was accepted: $(cat port.err)"
grep -q '^FORGED' port.err && fail "a setting's value started a line of its own"
[ "$rc" = 2 ] || fail "an unknown command exited $rc"
[ "$rc_ttl" = 2 ] || fail "a bad --ttl exited $rc_ttl"
[ "$rc_nokey" = 2 ] && grep -q JWT_SECRET nokey.err || fail "token without a key: $rc_nokey $(cat nokey.err)"
[ "$rc_chat" = 2 ] && grep -q 'TQ_TELEGRAM_CHAT_ID' chat0.err || fail "chat id 0 was accepted: $(cat chat0.err)"
[ ! -e "$WORK/never" ] || fail "a refused start wrote data"

# ---- 2. Development preset: port 0 is printed, unknown keys warned, the
# token from the command line is accepted, the admin listener answers.
start dev TQ_DATA_DIR="$WORK/data" TQ_COLOUR_OF_SKY=blue
grep -q 'warning: unknown setting TQ_COLOUR_OF_SKY' dev.err || fail "no warning about TQ_COLOUR_OF_SKY"
grep -q 'TQ_DATA_DIR\|TQ_PORT' <(grep 'unknown setting' dev.err) && fail "a known key was called unknown"
[ "$PORT" -gt 0 ] || fail "port $PORT"

# A second process on the same folder exits 2 naming the first one's pid.
set +e
TQ_PORT=0 TQ_DATA_DIR="$WORK/data" timeout 10 "$TOVANE" >second.out 2>second.err; rc=$?
set -e
[ "$rc" = 2 ] || fail "a second server on one data folder exited $rc: $(cat second.err)"
grep -q "pid $PID" second.err || fail "the refusal does not name pid $PID: $(cat second.err)"

curl -sf "http://127.0.0.1:$ADMIN/healthz" | grep -qx ok || fail "/healthz"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ADMIN/readyz")" = 200 ] || fail "/readyz not 200"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/metrics")" = 404 ] || fail "/metrics on the public port"

SESSION=opsvisitorsession0001
TOKEN=$("$TOVANE" token --session "$SESSION" --ttl 1h)
created=$(curl -s -X POST "http://127.0.0.1:$PORT/support/create" -H "Authorization: Bearer $TOKEN" \
  -d '{"Title":"Printer on fire","Message":"first words"}')
TICKET=$(echo "$created" | sed -n 's/^{"Ticket":"\([0-9a-v]*\)"}$/\1/p')
[ -n "$TICKET" ] || fail "the command line's token was not accepted: $created"

# Log budget, development: one post writes only its request lines.
post() { # host-url token text
  curl -sk -o /dev/null -w '%{http_code}' -X POST "$1/support/send" -H "Authorization: Bearer $2" \
    -d "{\"message\":\"$3\",\"ticket\":\"$TICKET\"}"
}
# Counts the bytes a request adds to the logs once the server is quiet again.
budget() { # name command...
  local name=$1; shift
  local before; before=$(logged "$name")
  "$@" >/dev/null
  settle "$name" "$before"
  echo $(( $(logged "$name") - before ))
}
check_budget() { # name url member-token
  local name=$1 url=$2 member=$3 b
  b=$(budget "$name" curl -s -X POST "$url/support/send" -d '{}' -k)
  [ "$b" -gt 0 ] && [ "$b" -le 512 ] || fail "$name: a tokenless request logged $b bytes"
  b=$(budget "$name" curl -sk -X POST "$url/support/getTickets" -H "Authorization: Bearer $member" -d '{"amt":5}')
  [ "$b" -gt 0 ] && [ "$b" -le 512 ] || fail "$name: a 403 logged $b bytes"
  grep -q stacktrace "$name.err" && fail "$name: a refusal wrote a stack trace"
  local lines_before bytes_before; lines_before=$(cat "$name.out" "$name.err" | wc -l); bytes_before=$(logged "$name")
  [ "$(post "$url" "$TOKEN" "an ordinary post")" = 200 ] || fail "$name: the post failed"
  settle "$name" "$bytes_before"
  local lines_after; lines_after=$(cat "$name.out" "$name.err" | wc -l)
  # Only the request line (the access line in production) and the request
  # record line: no failed role lookup of the visitor, no trace.
  [ $((lines_after - lines_before)) -le 2 ] || fail "$name: a post wrote $((lines_after - lines_before)) lines: $(tail -4 "$name.err")"
  [ $(( $(logged "$name") - bytes_before )) -le 512 ] || fail "$name: a post logged $(( $(logged "$name") - bytes_before )) bytes"
  grep -q 'ErrorGetProfile' "$name.err" && fail "$name: a visitor's post looked up a role"
  return 0
}
MEMBER=$("$TOVANE" token --user "$(TQ_DATA_DIR="$WORK/data" "$TOVANE" profile add --role user --email m@example.com)")
check_budget dev "http://127.0.0.1:$PORT" "$MEMBER"

# Development keeps its diagnostic lines as they were, with control
# characters escaped: a line feed inside a text cannot start a line.
before=$(logged dev)
[ "$(post "http://127.0.0.1:$PORT" "$TOKEN" 'dev text\nFORGED line')" = 200 ] || fail "post with a line feed"
settle dev "$before"
grep -q 'dev text' dev.out || fail "development lost the request record line"
grep -q '^FORGED' dev.out dev.err && fail "a message text started a log line"

# The metrics move with the requests.
metric() { curl -s "http://127.0.0.1:$ADMIN/metrics" | grep -E "^$1 " | awk '{print $2}'; }
sends=$(metric 'tovane_http_requests_total\{route="/support/send",status="200"\}')
[ "${sends:-0}" -ge 2 ] || fail "send counter is ${sends:-missing}"
post "http://127.0.0.1:$PORT" "$TOKEN" "one more" >/dev/null
[ "$(metric 'tovane_http_requests_total\{route="/support/send",status="200"\}')" = $((sends + 1)) ] ||
  fail "the send counter did not move"
curl -s "http://127.0.0.1:$ADMIN/metrics" >metrics.txt
python3 - metrics.txt <<'PY' || fail "/metrics is not Prometheus text: $(head -5 metrics.txt)"
import re, sys
sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*",?)*\})? (-?[0-9.eE+-]+|\+Inf|NaN)$')
typed = {}
for line in open(sys.argv[1]).read().splitlines():
    if line.startswith('# TYPE '):
        _, _, name, kind = line.split(' ')
        typed[name] = kind
    elif line.startswith('# HELP ') or not line:
        continue
    else:
        m = sample.match(line)
        assert m, line
        base = re.sub(r'_(bucket|sum|count)$', '', m.group(1))
        assert m.group(1) in typed or base in typed, 'untyped ' + line
for need in ['tovane_build_info', 'tovane_http_requests_total', 'tovane_http_request_seconds',
             'tovane_store_op_seconds', 'tovane_store_commit_batch_rows']:
    assert need in typed, 'missing ' + need
assert typed['tovane_http_request_seconds'] == 'histogram'
PY

# ---- 3. Backup from the running server, with an attachment.
printf 'attached bytes\n' >report.txt
up=$(curl -s -H "Authorization: Bearer $TOKEN" -F "a.txt=@report.txt" -F "ticket=$TICKET" \
  "http://127.0.0.1:$PORT/support/sendFiles")
echo "$up" | grep -q '"message"' || fail "upload: $up"
TQ_DATA_DIR="$WORK/data" "$TOVANE" backup "$WORK/backup" >backup.out 2>backup.err < /dev/null ||
  fail "backup of a running server: $(cat backup.err)"
TQ_DATA_DIR="$WORK/data" "$TOVANE" backup "$WORK/backup" >/dev/null 2>&1 && fail "backup into a full folder"
post "http://127.0.0.1:$PORT" "$TOKEN" "after the backup" >/dev/null

# The readiness probe turns 503 as soon as the stop begins: a request that
# is still sending its body holds the stop open meanwhile.
python3 - "$PORT" "$WORK/held" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /support/send HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
time.sleep(0.2)  # the server has read the head and waits for the body
open(sys.argv[2], "w").close()
time.sleep(4)
PY
HOLDER=$!
for _ in $(seq 1 100); do [ -e "$WORK/held" ] && break; sleep 0.05; done
[ -e "$WORK/held" ] || fail "the slow request did not start"
kill -TERM "$PID"
saw=""
for _ in $(seq 1 60); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ADMIN/readyz" || true)
  [ "$code" = 503 ] && { saw=1; break; }
  sleep 0.05
done
[ -n "$saw" ] || fail "/readyz did not answer 503 during the stop (last: $code)"
wait "$HOLDER" || true
for _ in $(seq 1 200); do kill -0 "$PID" 2>/dev/null || break; sleep 0.05; done
set +e; wait "$PID"; rc=$?; set -e
[ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"

# Restore into a fresh folder and serve it: the conversation up to the
# backup is there, the later post is not, the attachment is back.
TQ_DATA_DIR="$WORK/restored" "$TOVANE" restore "$WORK/backup" >restore.out 2>restore.err ||
  fail "restore: $(cat restore.err)"
[ "$(find "$WORK/restored/files" -type f | wc -l)" = 1 ] || fail "restore: attachments $(ls -R "$WORK/restored")"
cmp -s "$(find "$WORK/restored/files" -type f)" report.txt || fail "the restored attachment differs"
start restored TQ_DATA_DIR="$WORK/restored"
set +e
TQ_DATA_DIR="$WORK/restored" "$TOVANE" restore "$WORK/backup" >/dev/null 2>busy.err; rc=$?
set -e
[ "$rc" = 2 ] && grep -q "pid $PID" busy.err || fail "restore under a running server: $rc $(cat busy.err)"
staff=$("$TOVANE" token --user "$(TQ_DATA_DIR="$WORK/restored" "$TOVANE" profile add --role manager)")
msgs=$(curl -s -X POST "http://127.0.0.1:$PORT/support/getMessages" -H "Authorization: Bearer $staff" \
  -d "{\"ticket\":\"$TICKET\",\"amt\":0}")
for text in "first words" "an ordinary post" "one more" "a.txt"; do
  echo "$msgs" | grep -qF "$text" || fail "the restored store lacks \"$text\": $msgs"
done
echo "$msgs" | grep -qF "after the backup" && fail "the restored store has a post made after the backup"
stop

# ---- 4. Production preset: access log, budget, privacy.
start prod TQ_DATA_DIR="$WORK/data" TQ_IS_PROD=true TQ_TLS_CERT="$WORK/cert.pem" TQ_TLS_KEY="$WORK/key.pem"
grep -q "listening on .*:$PORT (https)" prod.err || fail "production is not on HTTPS: $(grep listening prod.err)"
check_budget prod "https://127.0.0.1:$PORT" "$MEMBER"
before=$(logged prod)
[ "$(post "https://127.0.0.1:$PORT" "$TOKEN" 'PRIVATE words\nFORGED line')" = 200 ] || fail "production post"
curl -sk -N --max-time 1 "https://127.0.0.1:$PORT/support/ticket?ticket=$TICKET&Authorization=$TOKEN" >/dev/null || true
settle prod "$before"
grep -q '"msg":"tovane/middleware!InfoHttpAccess".*"Path":"/support/send","Status":200' prod.err ||
  fail "no access line for a post: $(tail -3 prod.err)"
grep -q 'SESS Subsc' prod.out || fail "the stream was not opened"
for secret in "PRIVATE" "FORGED" "Printer on fire" "$SESSION" "$TOKEN" "$JWT_SECRET"; do
  grep -qF -- "$secret" prod.out prod.err && fail "production output carries \"$secret\""
done
stop
echo "ops binary: ok"
