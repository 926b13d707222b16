#!/usr/bin/env bash
# held_up.sh <example> <fault library>: the example sender, its whole process stopped for 1.5 s
# after its first frame's commit (the fault library's hold-up), finds its next frame's time
# passed, moves on to a frame still ahead, and every packet still arrives as it was written.
# KVOX_FAULTS_SKIP, when set, says why the fault library cannot be preloaded here (77).
set -uo pipefail
example=$1 library=$2
if [ -n "${KVOX_FAULTS_SKIP:-}" ]; then
    echo "skipped: $KVOX_FAULTS_SKIP"
    exit 77
fi
out=$(LD_PRELOAD=$library${LD_PRELOAD:+:$LD_PRELOAD} KVOX_FAULT=hold-up "$example" 10 2>&1)
status=$?
echo "$out"
grep -q '^kvox faults: ' <<<"$out" || { echo "the fault library did not stop the process"; exit 1; }
[ "$status" -eq 0 ] || { echo "the example ended with $status"; exit 1; }
grep -Eq '\([1-9][0-9]* moved on' <<<"$out" ||
    { echo "no frame was moved on: the commit after the hold-up was not late"; exit 1; }
