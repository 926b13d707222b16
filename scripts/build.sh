#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds the whole tree, or only
# the ninja targets KVOX_BUILD_TARGETS names (separated by spaces).
# A directory configured with -DKVOX_UNITY_BUILD=ON compiles the library in batches of files
# (cmake/unity_build.cmake); should a batch not compile, because two of its files use one name
# of their own, the directory is configured file by file and built again.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
read -r -a targets <<<"${KVOX_BUILD_TARGETS:-}"
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
if grep -q "^KVOX_UNITY_BUILD:BOOL=ON" "$dir/CMakeCache.txt"; then
  ninja -C "$dir" "${targets[@]}" && exit 0
  echo "build.sh: the batched build failed; building file by file" >&2
  cmake -S . -B "$dir" -DKVOX_UNITY_BUILD=OFF >/dev/null
fi
ninja -C "$dir" "${targets[@]}"
