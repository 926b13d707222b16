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
dumpcap -i lo -B 64 -f "udp dst port $port or udp dst port 9875" -w "$out/capture.pcapng" \
    >"$out/dumpcap" 2>&1 &
capture=$!
# How many packets dumpcap has taken so far, by its last count.
captured() { grep -o "Packets: [0-9]*" "$out/dumpcap" | tail -n 1 | sed 's/[^0-9]//g'; }
# A datagram to SAP's port on 127.0.0.1, where nobody listens: dumpcap takes it.
probe() { echo probe >/dev/udp/127.0.0.1/9875; }
# dumpcap says it is capturing a little before it is: probes until it counts one.
until [ "$(captured)" -ge 1 ] 2>/dev/null; do
    kill -0 "$capture" 2>/dev/null || { cat "$out/dumpcap"; echo "dumpcap ended early"; exit 1; }
    probe
    sleep 0.05
done
ready=$(captured)
KVOX_SWA_WIRE=packet KVOX_SWA_UDP_SEGMENT=0 "$demo" --send-only --announce --seconds 1 \
    --sdp "$out/stream.sdp" >"$out/tx" 2>&1
status=$?
# It takes what the kernel holds for it a little after the packets went by: until it counts,
# beyond what it had when it was ready, the announcement, the packets sent and one probe more
# (at most 10 s).
sent=$(sed -n 's/^sent [0-9]* frames, \([0-9]*\) packets$/\1/p' "$out/tx")
probe
for ((i = 0; i < 200 && $(captured) < ready + 2 + ${sent:-0}; ++i)); do
    sleep 0.05
done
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
