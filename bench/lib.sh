# Shared by the benchmark scripts (sourced, after `set -euo pipefail`):
# where things are, messages, the Python that has the jwt module, and free
# loopback ports. The sourcing script's own name is used in its messages.
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${TOVANE_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/tovane
support=$root/bench/support

die() { echo "$(basename "$0"): $*" >&2; exit 1; }
say() { printf '\n== %s\n' "$*"; }

py=
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import jwt' 2>/dev/null; then py=$candidate; break; fi
done
[ -n "$py" ] || die "python3 with the jwt module is needed (Debian python3-jwt)"

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
bench() { "$py" "$support/support_bench.py" "$@"; }
