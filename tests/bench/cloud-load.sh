#!/usr/bin/env bash
# Cloud service under load on loopback: wrk's requests/s and p99 for a pull of a
# 50-chat account beside a bare cpp-httplib handler returning a constant; 200 clients
# pulling and pushing for 30 s (no error, no lost chat); the same with two instances
# on one PostgreSQL, where no dispatch task may be handed out twice.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${TESSARY_BUILD_DIR:-build-bench}"
exec "$build/bin/tessary-bench-cloud-load" "$build/bin" "${CLOUD_LOAD_SECONDS:-30}"
