#!/usr/bin/env bash
# Installs what bench/streams/run.sh needs besides the build: the reference
# push server (nginx with the nchan module) and the allocators it can compare
# (ALLOC=...). Debian packages only; the suite does not need them.
set -euo pipefail
apt-get install -y --no-install-recommends nginx-light libnginx-mod-nchan libmimalloc2.0 libjemalloc2 \
  python3-jwt curl make g++
# The packaged service is not used; the benchmark starts nginx from its own config.
systemctl disable --now nginx 2>/dev/null || true
