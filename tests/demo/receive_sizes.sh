#!/usr/bin/env bash
# receive_sizes.sh <kvox_demo> <rtp_sizes>: kvox_demo --receive-only takes another program's RTP
# datagrams of any size a receive stream's stride holds (a frame of 8192 bytes), or up to the
# description's MAXUDP; one longer is reported bad by the library and counted bad, never lost as
# well, and named the sender's (the receiver ends with status 3, not a fault of the library); one
# beyond the largest frame the port takes (9216 bytes) is dropped, counted too long for the
# stream's destination. The sender is a plain kernel UDP socket (rtp_sizes) on the packet wire,
# which needs root.
set -uo pipefail
demo=$1 sender=$2
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: another program reaches the receiver on the packet wire, which needs root"
    exit 77
fi
out=$(mktemp -d)
rx=""
trap '[ -n "$rx" ] && kill "$rx" 2>/dev/null; rm -rf "$out"' EXIT
# datagram bytes, the description's MAXUDP (- none), what the receiver makes of 20 of them
table="
1200 - taken
1480 - taken
8150 - taken
9200 - dropped
8151 - bad
9000 - bad
1400 1460 taken
1460 1460 taken
1461 1460 bad
1480 1460 bad
"
group=239.254.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
port=$((20000 + RANDOM % 20000 * 2))
log=${KESTAVOX_LOG_FILE:-}
failed=0
for maxudp in - 1460; do
    sizes="" taken=0 bad=0 dropped=0
    while read -r size bound what; do
        [ "$bound" = "$maxudp" ] || continue
        sizes+=" $size"
        case $what in
        taken) taken=$((taken + 20)) ;;
        bad) bad=$((bad + 20)) ;;
        dropped) dropped=$((dropped + 20)) ;;
        esac
    done <<<"$table"
    # A last frame the receiver takes, so that no loss is at the end, where it cannot see it.
    sizes+=" 1200"
    taken=$((taken + 20))
    fmtp="sampling=YCbCr-4:2:2; width=1280; height=720; exactframerate=50; depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"
    [ "$maxudp" = - ] || fmtp+="; MAXUDP=$maxudp"
    printf 'v=0\no=- 1 1 IN IP4 127.0.0.1\ns=sizes\nt=0 0\nm=video %s RTP/AVP 96\nc=IN IP4 %s/64\na=source-filter: incl IN IP4 %s 127.0.0.1\na=rtpmap:96 raw/90000\na=fmtp:96 %s\n' \
        "$port" "$group" "$group" "$fmtp" >"$out/stream.sdp"
    # Each round's receiver writes a file of its own: the shell truncates a file it reuses only
    # once the receiver's process starts, and until then the last round's "received on" would
    # send the datagrams before this receiver listens.
    report=$out/rx.$maxudp
    KESTAVOX_LOG_FILE=${log:+$log.$maxudp} "$demo" --receive-only --seconds 600 --sdp "$out/stream.sdp" >"$report" 2>&1 &
    rx=$!
    until grep -q "received on" "$report" 2>/dev/null; do
        kill -0 "$rx" 2>/dev/null || { cat "$report"; echo "the receiver ended early"; exit 1; }
        sleep 0.1
    done
    "$sender" "$group" "$port" 96 $sizes || { echo "the sender failed"; exit 1; }
    # Once a report counts every packet that can come, or stood still for three seconds.
    want=$((taken + bad)) last="" still=0
    for ((i = 0; i < 600 && still < 30; ++i)); do
        pk=$(grep -E '^ *[0-9]+ s ' "$report" | tail -n 1 | sed -n 's/.* \([0-9]*\) pk .*/\1/p')
        [ "${pk:-0}" -ge "$want" ] && break
        if [ "${pk:-0}" = "$last" ]; then ((++still)); else still=0 last=${pk:-0}; fi
        sleep 0.1
    done
    kill -INT "$rx"
    wait "$rx"
    status=$?
    rx=""
    cat "$report"
    read -r packets lost bad_seen < <(sed -n 's/^received [0-9]* frames, \([0-9]*\) packets: \([0-9]*\) lost, [0-9]* out of order, \([0-9]*\) bad$/\1 \2 \3/p' "$report")
    read -r no_room too_long host < <(sed -n 's/^its destination .*: out_of_buffer \([0-9]*\), rx_too_long \([0-9]*\), rx_host_drops \([0-9]*\).* over the run.*/\1 \2 \3/p' "$report")
    echo "MAXUDP $maxudp, sizes$sizes: $packets received, $lost lost, $bad_seen bad, $too_long too long"
    # Every packet the port took arrived, once: the bad ones counted bad and not lost; the ones
    # too long for the port lost and counted for the stream's destination (and, on a busy
    # machine, any the ring had no room for, or the host dropped, lost and counted so too).
    [ "${packets:-x}" = $((taken + bad - no_room - host)) ] && [ "$bad_seen" = "$bad" ] &&
        [ "$too_long" = "$dropped" ] && [ "$lost" = $((dropped + no_room + host)) ] ||
        { echo "expected $((taken + bad)) received, $bad bad, $dropped lost as too long"; failed=1; }
    # Bad packets, all longer than the stream takes, are the sender's: nothing usable arrived,
    # and no fault of the library is named; the rest is the machine's.
    [ "$status" = $((bad == 0 ? 0 : 3)) ] || { echo "the receiver ended with $status"; failed=1; }
    if [ "$bad" -ne 0 ]; then
        grep -q "^result: nothing usable arrived, not the library's doing: $bad packets the library reported bad (17) were the sender's" "$report" &&
            ! grep -q FAULT "$report" || { echo "the bad packets not named the sender's"; failed=1; }
    fi
done
exit $failed
