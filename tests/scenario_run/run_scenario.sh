#!/usr/bin/env bash
# Runs the scenario runner the way the main job does: in src/scenario/runner (the upload
# step sends a source file found there), on a free loopback port, with its
# temporary data folder inside a fresh folder that is removed afterwards.
# Usage: run_scenario.sh <tovane-scenario> <working directory>
# Passes when the runner exits 0; a runner that takes longer than
# TOVANE_SCENARIO_LIMIT seconds (default 100) is stopped and fails.
set -uo pipefail
runner=$(realpath -e "$1") || exit 1
workdir=$2
limit=${TOVANE_SCENARIO_LIMIT:-100}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tovane-scenario-run-XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

# The kernel hands out a free port for port 0; the runner binds it right after.
port=$(python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])') || { echo "cannot pick a free port" >&2; exit 1; }

cd "$workdir" || exit 1
TMPDIR=$tmp TQ_SCENARIO_PORT=$port timeout --kill-after=5 "$limit" "$runner"
rc=$?
[ "$rc" -eq 124 ] && echo "the runner did not end within ${limit} s" >&2
exit "$rc"
