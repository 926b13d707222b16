#!/usr/bin/env bash
# send_receive_pair.sh <kvox_demo> <sdp>: the main job's two ends in two processes, as a user
# runs them beside other programs: a receiver alone, then a sender alone of the stream the
# description gives; both must end with status 0, the sender after its last whole frame, and
# every packet sent must have reached the receiver or be counted dropped for the stream's
# destination by the receiving port (a receive ring with no room on a busy machine); a loss
# nothing counted for the stream is a fault, whatever the port counted of other flows.
# Across processes the ends meet on the packet wire, which needs root.
set -uo pipefail
demo=$1 sdp=$2
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the two ends meet on the packet wire, which needs root"
    exit 77
fi
out=$(mktemp -d)
trap 'kill "$rx" 2>/dev/null; rm -rf "$out"' EXIT
. "$(dirname "$0")/own_description.sh"
own_description "$sdp" "$out/stream.sdp"
sdp=$out/stream.sdp
log=${KESTAVOX_LOG_FILE:-}
# Each end its own log file.
KESTAVOX_LOG_FILE=${log:+$log.rx} "$demo" --receive-only --seconds 600 --sdp "$sdp" >"$out/rx" 2>&1 &
rx=$!
# The receiver's flow is attached once it names what it receives on.
until grep -q "received on" "$out/rx"; do
    kill -0 "$rx" 2>/dev/null || { cat "$out/rx"; echo "the receiver ended early"; exit 1; }
    sleep 0.1
done
KESTAVOX_LOG_FILE=${log:+$log.tx} "$demo" --send-only --seconds 1 --sdp "$sdp" --write-sdp "$out/sent.sdp" >"$out/tx" 2>&1
tx_status=$?
sent=$(sed -n 's/^sent [0-9]* frames, \([0-9]*\) packets$/\1/p' "$out/tx")
frames=$(sed -n 's/^sent \([0-9]*\) frames, [0-9]* packets$/\1/p' "$out/tx")
per_frame=$(sed -n 's/^stream.*, \([0-9]*\) packets\{0,1\} a frame$/\1/p' "$out/tx" | head -n 1)
# The receiver reports once a second: once its packets and losses make up every packet sent,
# or its count stood still for three reports (the packets lost at the end it cannot see),
# Ctrl-C ends it cleanly.
last="" still=0
for ((i = 0; i < 1200 && still < 30; ++i)); do
    report=$(grep -E '^ *[0-9]+ s ' "$out/rx" | tail -n 1)
    read -r pk lost < <(sed -n 's/.* \([0-9]*\) pk *\([0-9]*\) .*/\1 \2/p' <<<"$report")
    [ $((${pk:-0} + ${lost:-0})) -ge "${sent:-0}" ] && [ -n "$sent" ] && break
    if [ "$pk $lost" = "$last" ]; then ((++still)); else still=0 last="$pk $lost"; fi
    sleep 0.1
done
kill -INT "$rx"
wait "$rx"
rx_status=$?
cat "$out/tx" "$out/rx"
cmp -s "$sdp" "$out/sent.sdp" || { echo "the written SDP is not the one sent"; exit 1; }
[ "$tx_status" -eq 0 ] || { echo "the sender ended with $tx_status"; exit 1; }
[ -n "$sent" ] && [ -n "$per_frame" ] || { echo "the sender did not say what it sent"; exit 1; }
[ "$sent" -eq $((frames * per_frame)) ] ||
    { echo "the sender stopped inside a frame: $sent packets, $per_frame a frame"; exit 1; }
# A loss the receiving port counted is the machine's: the receiver exits 0 with it.
[ "$rx_status" -eq 0 ] || { echo "the receiver ended with $rx_status"; exit 1; }
received=$(sed -n 's/^received [0-9]* frames, \([0-9]*\) packets: .* 0 bad$/\1/p' "$out/rx")
# What the receiving adapter dropped that it could tell was for the stream's destination; its
# port's other drops (other flows', the host's) explain nothing.
counted=$(sed -n 's/^its destination .*: out_of_buffer \([0-9]*\), rx_too_long \([0-9]*\), rx_host_drops \([0-9]*\).* over the run.*/\1 + \2 + \3/p' "$out/rx")
[ -n "$received" ] && [ -n "$counted" ] || { echo "the receiver did not say what it took"; exit 1; }
missing=$((sent - received))
[ "$missing" -ge 0 ] && [ "$missing" -le $((counted)) ] ||
    { echo "$sent packets sent, $received received, $((counted)) counted lost for the stream"; exit 1; }
if [ "$missing" -ne 0 ]; then
    echo "the machine lost $missing of the $sent packets, all counted for the stream by the receiving port"
fi
