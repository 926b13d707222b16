#!/usr/bin/env bash
# Installs what is missing, builds what the main job needs (the library, the software adapter's
# libraries and the demo; on a fresh clone in batches of files), and runs it on the software
# adapter. Arguments go to the demo (build/bin/kvox_demo --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
quick=()
[ -f build/CMakeCache.txt ] || quick=(-DKVOX_UNITY_BUILD=ON)
KVOX_BUILD_TARGETS="kvox_demo qsa" scripts/build.sh build "${quick[@]}"
exec build/bin/kvox_demo "$@"
