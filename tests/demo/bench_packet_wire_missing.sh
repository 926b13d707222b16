#!/usr/bin/env bash
# bench_packet_wire_missing.sh <packet_wire.py>: the packet-wire benchmark copied where nothing it
# runs lies beside it (as in a build that made only the demo and the socket library) names what
# is missing and how to build it, and ends with the status of bad usage, not a traceback.
set -uo pipefail
script=$1
command -v python3 >/dev/null || { echo "skipped: no python3 to run the benchmark's script"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$script" "$dir/bench_packet_wire"
python3 "$dir/bench_packet_wire" --rounds 1 --seconds 1 >"$dir/out" 2>&1
status=$?
cat "$dir/out"
[ "$status" -eq 2 ] || { echo "ended with $status"; exit 1; }
! grep -q Traceback "$dir/out" || { echo "a traceback"; exit 1; }
for word in "$dir/bench_hold_up is missing" "$dir/kvox_demo is missing" "bench_packet_wire needs with: ninja -C"; do
    grep -qF "$word" "$dir/out" || { echo "no word of: $word"; exit 1; }
done
