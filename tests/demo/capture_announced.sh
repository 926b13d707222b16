#!/usr/bin/env bash
# capture_announced.sh <kvox_demo> <sdp>: the capture recipe as the README gives it, with a
# stream of a dynamic payload type: dumpcap started first, the demo sending alone on the packet
# wire with one frame a datagram and its description announced with SAP; tshark then reads the
# stream by the description's encoding and clock rate, and so gives its jitter (without the
# announcement it names the payload by number and gives none). dumpcap's count of what it
# dropped is read as the recipe says.
set -uo pipefail
demo=$1 sdp=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: the packet wire and dumpcap need root"; exit 77; }
for tool in dumpcap tshark; do
    command -v $tool >/dev/null || { echo "skipped: no $tool (scripts/install-deps.sh)"; exit 77; }
done
out=$(mktemp -d)
capture=""
trap '[ -n "$capture" ] && kill "$capture" 2>/dev/null; rm -rf "$out"' EXIT
. "$(dirname "$0")/own_description.sh"
own_description "$sdp" "$out/stream.sdp"
encoding=$(sed -n 's|^a=rtpmap:[0-9]* \([^/]*\)/.*|\1|p' "$out/stream.sdp")
dumpcap -q -i lo -B 64 -f "udp dst port $port or udp dst port 9875" -w "$out/capture.pcapng" \
    >"$out/dumpcap" 2>&1 &
capture=$!
until grep -q "Capturing on" "$out/dumpcap"; do
    kill -0 "$capture" 2>/dev/null || { cat "$out/dumpcap"; echo "dumpcap ended early"; exit 1; }
    sleep 0.05
done
KVOX_SWA_WIRE=packet KVOX_SWA_UDP_SEGMENT=0 "$demo" --send-only --announce --seconds 1 \
    --sdp "$out/stream.sdp" >"$out/tx" 2>&1
status=$?
kill -INT "$capture"
wait "$capture"
capture=""
cat "$out/tx" "$out/dumpcap"
[ "$status" -eq 0 ] || { echo "the demo ended with $status"; exit 1; }
grep -q "announced with SAP" "$out/tx" || { echo "the demo did not say it announced"; exit 1; }
dropped=$(sed -n "s|^Packets received/dropped on interface 'Loopback: lo': [0-9]*/\([0-9]*\).*|\1|p" "$out/dumpcap")
[ -n "$dropped" ] || { echo "dumpcap gave no count of what it dropped"; exit 1; }
tshark -r "$out/capture.pcapng" -d "udp.port==$port,rtp" -q -z rtp,streams >"$out/streams" 2>&1
cat "$out/streams"
# The row of the stream: its payload by the description's encoding, and its jitter (least,
# mean, most) worked out, where a clock rate tshark does not know leaves the least at -1.
read -r payload min_jitter < <(awk -v dst="$group" -v port="$port" \
    '$5 == dst && $6 == port { print $8, $(NF - 2 - ($NF == "X")) }' "$out/streams")
[ "$payload" = "$encoding" ] || { echo "tshark named the payload '$payload', not '$encoding'"; exit 1; }
[ -n "$min_jitter" ] && [ "$min_jitter" != "-1.000" ] ||
    { echo "tshark gave no jitter (least '$min_jitter')"; exit 1; }
echo "tshark read $encoding with its clock rate: least jitter $min_jitter ms; dumpcap dropped $dropped"
