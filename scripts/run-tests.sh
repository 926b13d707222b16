#!/usr/bin/env bash
# run-tests.sh [build-dir] [cmake options...]: installs what is missing, builds, runs every test.
# KVOX_CTEST_ARGS adds ctest options (for example "-R <regex>" to run only some tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=${1:-build}; shift || true
scripts/build.sh "$dir" "$@"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300 ${KVOX_CTEST_ARGS:-}
