#!/usr/bin/env bash
# The native command benchmarks: cowork_bash with 1 GiB of output, edge archives of 64 MiB.
set -euo pipefail
bin="${TESSARY_BUILD_DIR:?}/bin"
"$bin/tessary-bench-commands-bash"
"$bin/tessary-bench-commands-edge"
