#!/usr/bin/env bash
# Runs the scenario with the S3 blob store of the test server named by
# TQ_TEST_S3_ENDPOINT / TQ_TEST_S3_ACCESS_KEY / TQ_TEST_S3_SECRET_KEY
# (exported by scripts/test); skipped (77) when there is none.
# Usage: run_scenario_s3.sh <run_scenario.sh> <tovane-scenario> <working directory>
set -uo pipefail
if [ -z "${TQ_TEST_S3_ENDPOINT:-}" ]; then
  echo "no S3 test server (TQ_TEST_S3_ENDPOINT unset): skipped"
  exit 77
fi
export TQ_SCENARIO_MINIO_EP=$TQ_TEST_S3_ENDPOINT
export TQ_SCENARIO_MINIO_AK=$TQ_TEST_S3_ACCESS_KEY
export TQ_SCENARIO_MINIO_SK=$TQ_TEST_S3_SECRET_KEY
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash "$1" "$2" "$3" | tee "$out"
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || exit "$rc"
# The upload went to the object store, not to a folder.
grep -q '^{pair .* [0-9]\+}$' "$out" || { echo "no upload-result line of the S3 store" >&2; exit 1; }
grep -q '^resp files <nil> {"message":"' "$out" || { echo "the upload was not answered" >&2; exit 1; }
