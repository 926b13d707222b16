#!/usr/bin/env bash
# expect_failure.sh [--not-judged | --hidden <regex>] <fault library> <faults> <reason>
# <command...>: runs the command with the fault library preloaded and KVOX_FAULT=<faults>, and
# passes only when the check caught them: the fault library said the faults were in, the command
# ended with a failure status of its own (not a signal: a check that crashes caught nothing),
# and its output holds <reason>, an extended regular expression for the check's message about
# that fault (a check that fails for another reason caught nothing either).
# A check that says the machine's hold-ups could have hidden the fault ends "not judged" (77):
# this test is then not judged either (77), never passed. So is a check that passed saying what
# --hidden matches: the machine took of it as much as the fault, which could have passed as the
# machine's. With --not-judged that is what must happen, the faults making the machine hide
# them: it passes only when the check ended 77 with <reason>.
# KVOX_FAULTS_SKIP, when set, says why the faults cannot be put in here: the test skips (77).
set -uo pipefail
want_not_judged=0 hidden=""
if [ "${1:-}" = --not-judged ]; then
    want_not_judged=1
    shift
elif [ "${1:-}" = --hidden ]; then
    hidden=$2
    shift 2
fi
library=$1 fault=$2 reason=$3
shift 3
if [ -n "${KVOX_FAULTS_SKIP:-}" ]; then
    echo "skipped: $KVOX_FAULTS_SKIP"
    exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
LD_PRELOAD=$library${LD_PRELOAD:+:$LD_PRELOAD} KVOX_FAULT=$fault "$@" >"$out" 2>&1
status=$?
cat "$out"
echo "--- with KVOX_FAULT=$fault the check ended with status $status"
grep -q '^kvox faults: ' "$out" || { echo "the fault library did not put the fault in"; exit 1; }
if [ "$want_not_judged" -eq 1 ]; then
    [ "$status" -eq 77 ] || { echo "the check did not say it could not judge"; exit 1; }
    grep -Eq -- "$reason" "$out" || { echo "the check was not judged, but not for: $reason"; exit 1; }
    echo "the check said it could not judge: $(grep -Em1 -- "$reason" "$out")"
    exit 0
fi
if [ "$status" -eq 0 ] && [ -n "$hidden" ] && grep -Eq -- "$hidden" "$out"; then
    echo "not judged: the machine took as much as the fault: $(grep -Em1 -- "$hidden" "$out")"
    exit 77
fi
if [ "$status" -eq 0 ]; then
    echo "the check passed: it did not catch the fault"
    exit 1
fi
if [ "$status" -eq 77 ]; then
    echo "not judged: the machine's hold-ups could have hidden the fault from the check"
    exit 77
fi
if [ "$status" -gt 125 ]; then
    echo "the check was ended by a signal: it crashed instead of failing"
    exit 1
fi
grep -Eq -- "$reason" "$out" || { echo "the check failed, but not with: $reason"; exit 1; }
echo "the check caught the fault: $(grep -Em1 -- "$reason" "$out")"
