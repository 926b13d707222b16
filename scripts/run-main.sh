#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the software adapter.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
exec build/bin/kvox_demo "$@"
