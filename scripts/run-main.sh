#!/usr/bin/env bash
# Installs what is missing, builds what the main job and the README's recipes need (the library,
# the software adapter's libraries, the demo, the ST 2110-21 checker and the statistics reader;
# on a fresh clone in batches of files), and runs the demo on the software adapter. Arguments go
# to the demo (build/bin/kvox_demo --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
quick=()
[ -f build/CMakeCache.txt ] || quick=(-DKVOX_UNITY_BUILD=ON)
KVOX_BUILD_TARGETS="kvox_demo qsa kvox_2110_check kvox_stat_reader" scripts/build.sh build "${quick[@]}"
exec build/bin/kvox_demo "$@"
