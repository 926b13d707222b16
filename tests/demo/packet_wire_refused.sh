#!/usr/bin/env bash
# packet_wire_refused.sh <kvox_demo>: with the packet wire chosen by name in a process that may
# not open packet sockets (no CAP_NET_RAW: root with it dropped, or another user), start-up
# fails at once: one line of the software adapter on standard error says which wire and why,
# the demo names the status and ends with the status of a host that cannot run it, before it
# makes or sends anything, and names no fault of the library.
set -uo pipefail
demo=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run=(env KVOX_SWA_WIRE=packet "$demo" --seconds 1)
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null ||
        { echo "skipped: no setpriv to drop CAP_NET_RAW"; exit 77; }
    run=(setpriv --bounding-set -net_raw --inh-caps -net_raw "${run[@]}")
elif (( (0x$(sed -n 's/^CapEff:\s*//p' /proc/self/status) >> 13) & 1 )); then
    echo "skipped: this user has CAP_NET_RAW and cannot drop it"
    exit 77
fi
"${run[@]}" >"$out" 2>&1
status=$?
cat "$out"
failed=0
[ "$status" -eq 3 ] || { echo "ended with $status, not 3"; failed=1; }
lines=$(grep -c '^\[kvox_swa\]' "$out")
[ "$lines" -eq 1 ] || { echo "$lines lines of the software adapter, not one"; failed=1; }
grep -q "^\[kvox_swa\] the packet wire (KVOX_SWA_WIRE=packet) cannot open on lo (packet socket: Operation not permitted; .*CAP_NET_RAW" "$out" ||
    { echo "no line saying which wire cannot open and why"; failed=1; }
grep -q "^kvox_init_version answered 8 (KVOX_ERR_NO_SUITABLE_DEVICE): no adapter to run on" "$out" ||
    { echo "the status not named"; failed=1; }
! grep -Eq "^stream|sent to|^ +1 s " "$out" || { echo "it made or sent a stream"; failed=1; }
! grep -q FAULT "$out" || { echo "a fault named"; failed=1; }
exit $failed
