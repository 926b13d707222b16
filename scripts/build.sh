#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds the whole tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir"
