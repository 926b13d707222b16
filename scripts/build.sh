#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds the whole tree, or only
# the ninja targets KVOX_BUILD_TARGETS names (separated by spaces).
# A directory configured with -DKVOX_UNITY_BUILD=ON compiles the library in batches of files
# (cmake/unity_build.cmake). Should a batch not compile, because two of its files use one name
# of their own, its files are compiled alone from then on (KVOX_UNITY_SKIP) and the build goes
# on; if that does not settle it, the directory is configured file by file and built again.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
read -r -a targets <<<"${KVOX_BUILD_TARGETS:-}"
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
if grep -q "^KVOX_UNITY_BUILD:BOOL=ON" "$dir/CMakeCache.txt"; then
  log=$dir/batched-build.log
  for attempt in 1 2 3 4; do
    # Progress on the console, the compilers' words in the log.
    if ninja -C "$dir" "${targets[@]}" 2>&1 | tee "$log" | grep --line-buffered '^\['; then
      exit 0
    fi
    batches=$(sed -n 's|^FAILED: \(.*/Unity/unity_[0-9]*_c[x]*\.c[x]*\)\.o *$|\1|p' "$log")
    [ -n "$batches" ] || break
    skip=$(sed -n 's|^#include "\(.*\)"$|\1|p' $(printf "$dir/%s " $batches) | paste -sd';')
    known=$(sed -n 's/^KVOX_UNITY_SKIP:STRING=//p' "$dir/CMakeCache.txt")
    echo "build.sh: a batch did not compile; its files compile alone: ${skip//;/ }" >&2
    cmake -S . -B "$dir" "-DKVOX_UNITY_SKIP=${known:+$known;}$skip" >/dev/null
  done
  echo "build.sh: the batched build failed (see $log); building file by file" >&2
  cmake -S . -B "$dir" -DKVOX_UNITY_BUILD=OFF >/dev/null
fi
ninja -C "$dir" "${targets[@]}"
