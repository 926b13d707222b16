#!/usr/bin/env bash
# messages.sh <kvox_demo> <hold_port>: what a new user gets wrong, or the host gets in the way
# of, the demo names: the option at fault, a folder given for a file, why a file cannot be
# written, a refusal's status by its name and where the library's log says why (the log holds
# the reason), another program's socket on the stream's port; each with its exit status, and
# none of them called a fault of the library unless the library refused.
set -uo pipefail
demo=$1 holder=$2
out=$(mktemp -d)
holding=""
trap '[ -n "$holding" ] && kill "$holding" 2>/dev/null; rm -rf "$out"' EXIT
mkdir "$out/folder"
port=$((20000 + RANDOM % 20000 * 2))
group=239.254.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
# A description of the demo's stream on a group and port of its own, with lines left out or
# changed by sed expression $2, written to $1.
sdp() {
    printf 'v=0\no=- 1 1 IN IP4 127.0.0.1\ns=messages\nt=0 0\nm=video %s RTP/AVP 96\nc=IN IP4 %s/64\na=source-filter: incl IN IP4 %s 127.0.0.1\na=rtpmap:96 raw/90000\na=fmtp:96 sampling=YCbCr-4:2:2; width=1280; height=720; exactframerate=50; depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\n' \
        "$port" "$group" "$group" | sed -e "$2" >"$1"
}
sdp "$out/no-c.sdp" '/^c=/d'
sdp "$out/no-filter.sdp" '/^a=source-filter/d'
# 192.0.2.1 is an address for documentation: no host has it.
sdp "$out/foreign-source.sdp" 's/127\.0\.0\.1$/192.0.2.1/; s/IP4 127\.0\.0\.1/IP4 192.0.2.1/'
sdp "$out/held.sdp" ''
"$holder" "$port" >"$out/holder" 2>&1 &
holding=$!
until grep -q holding "$out/holder"; do
    kill -0 "$holding" 2>/dev/null || { cat "$out/holder"; echo "skipped: cannot hold port $port"; exit 77; }
    sleep 0.05
done

# arguments | exit status | what the output says (extended regular expression) | what the
# library's log named there says (- nothing asked)
table="
--bogus|2|unknown option --bogus|-
--seconds|2|--seconds needs a number|-
--seconds soon|2|--seconds needs a number of seconds, 1 to 86400, not \"soon\"|-
--period-tolerance|2|--period-tolerance needs a number|-
--send-only --receive-only|2|--send-only and --receive-only exclude each other|-
--sdp $out/folder|2|cannot read --sdp $out/folder: it is a folder, not a file|-
--sdp $out/none.sdp|2|cannot read --sdp $out/none.sdp: No such file or directory|-
--write-sdp $out/folder/none/x.sdp|2|cannot write --write-sdp $out/folder/none/x.sdp: No such file or directory|-
--write-sdp $out/folder|2|cannot write --write-sdp $out/folder: it is a folder, not a file|-
--seconds 1 --sdp $out/no-c.sdp|1|kvox_out_create_stream answered 50 \(KVOX_ERR_BAD_PARAM_MIX\); the library's log says why: |no connection information
--seconds 1 --sdp $out/no-filter.sdp|1|kvox_out_create_stream answered 50 \(KVOX_ERR_BAD_PARAM_MIX\); the library's log says why: |missing a=source-filter
--seconds 1 --sdp $out/foreign-source.sdp|1|kvox_out_create_stream answered 8 \(KVOX_ERR_NO_SUITABLE_DEVICE\); the library's log says why: |192\.0\.2\.1
--seconds 1 --sdp $out/held.sdp|3|^result: cannot run here: the stream's address $group:$port is in use: another socket of this host holds its port \(kvox_in_attach_flow answered 52 \(KVOX_ERR_BAD_PARAM_2\)\)|-
"
failed=0
n=0
while IFS='|' read -r args want says logged; do
    [ -n "$args" ] || continue
    n=$((n + 1))
    # shellcheck disable=SC2086 # the arguments are words
    KESTAVOX_LOG_FILE=$out/log.$n "$demo" $args >"$out/run" 2>&1
    status=$?
    verdict=ok
    if [ "$status" != "$want" ]; then
        verdict="ended with $status, not $want"
    elif ! grep -Eq -- "$says" "$out/run"; then
        verdict="did not say: $says"
    elif [ "$want" != 1 ] && grep -q FAULT "$out/run"; then
        verdict="named a fault of the library"
    elif [ "$logged" != - ]; then
        log=$(sed -n "s/.*the library's log says why: //p" "$out/run")
        [ "$log" = "$out/log.$n" ] && grep -Eq -- "$logged" "$log" ||
            verdict="the log named ('$log') does not say: $logged"
    fi
    echo "kvox_demo $args: $verdict"
    if [ "$verdict" != ok ]; then
        cat "$out/run"
        failed=1
    fi
done <<<"$table"
exit $failed
