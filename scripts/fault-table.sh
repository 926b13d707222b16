#!/usr/bin/env bash
# fault-table.sh [build-dir]: puts faults into the library and runs the check that must catch
# each, then prints the table: fault, check, verdict expected, verdict seen.
#
# - Faults from outside: the checks of build-dir (default build) run with the fault library
#   preloaded (tests/faults/kvox_faults.c, KVOX_FAULT).
# - Faults in the source: tests/faults/source-faults.patch is applied to a copy of the tree (a
#   git worktree of the working tree's tracked files, in a temporary folder), whose demo is
#   built and run with the environment that turns each fault on. The copy goes at the end.
# - Rows without a fault show that each check passes on the library as it is.
#
# A check catches its fault when it fails with its message about that fault (not a crash, not
# another failure). The packet wire needs root; without it those rows say so. Each run's output
# stays in the folder the script names at the end. Not run by CI: it builds a copy of the tree.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build}")
jobs=${KVOX_JOBS:-4}
out=$(mktemp -d /tmp/kvox-fault-table.XXXXXX)
copy=$out/tree
demo_sdp=$root/tools/demo/sdp/audio-l24-8ch-1ms.sdp

cleanup() {
    git -C "$root" worktree remove --force "$copy" >/dev/null 2>&1
    rm -rf "$copy" "$out/wrapper" "$out/side_traffic"
}
trap cleanup EXIT

say() { echo "fault-table: $*" >&2; }

echo "building the checks in $build" >&2
cmake -S . -B "$build" -G Ninja >/dev/null &&
    ninja -C "$build" -j"$jobs" c_send_time_check kvox_demo qsa kvox_faults >&2 ||
    { say "the build failed"; exit 1; }

# The working tree's tracked files as they are (committed or not), with the source faults.
echo "building a copy of the tree with the source faults in $copy" >&2
rev=$(git stash create)
patch=$root/tests/faults/source-faults.patch
git worktree add --detach "$copy" "${rev:-HEAD}" >/dev/null && git -C "$copy" apply "$patch" ||
    { say "the source faults do not apply to this tree ($patch)"; exit 1; }
build_copy() {
    cmake -S "$copy" -B "$copy/build" -G Ninja -DKVOX_BUILD_BENCH=OFF -DKVOX_BUILD_TESTS=OFF \
        "$@" >/dev/null &&
        ninja -C "$copy/build" -j"$jobs" kvox_demo qsa >"$out/copy-build.log" 2>&1
}
# In batches of files, as the main job's script builds; file by file should a batch not compile.
build_copy -DKVOX_UNITY_BUILD=ON || build_copy -DKVOX_UNITY_BUILD=OFF ||
    { say "the copy with the source faults did not build ($out/copy-build.log)"; exit 1; }
faulty_demo=$copy/build/bin/kvox_demo

is_root() { [ "$(id -u)" -eq 0 ]; }

# Two unrelated 9,300-byte datagrams to another port on lo: frames longer than the adapter takes.
cat >"$out/side_traffic" <<'EOF'
#!/usr/bin/env python3
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(2):
    s.sendto(bytes(9300), ("127.0.0.1", 15999))
EOF
chmod +x "$out/side_traffic"

# The faulty demo, whose sending end sends the side traffic first: the receiving end of a pair
# is then already counting its port's frames.
mkdir -p "$out/wrapper"
cat >"$out/wrapper/kvox_demo" <<EOF
#!/usr/bin/env bash
[[ " \$* " == *" --send-only "* ]] && "$out/side_traffic"
exec "$faulty_demo" "\$@"
EOF
chmod +x "$out/wrapper/kvox_demo"

# The main job's stream on a group and port of this run's own: on the packet wire the host's
# loopback is every process's, and other programs may send the default stream on it.
KVOX_SWA_WIRE=inproc KESTAVOX_LOG_FILE="$out/sdp.library.log" \
    "$build/bin/kvox_demo" --seconds 1 --write-sdp "$out/default.sdp" >"$out/sdp.log" 2>&1 ||
    { say "the demo did not write its description ($out/sdp.log)"; exit 1; }
group=239.254.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
port=$((20000 + RANDOM % 20000 * 2))
sed -e "s/^\(m=[a-z]* \)[0-9]*/\1$port/" \
    -e "s/^\(c=IN IP4 \)[0-9.]*/\1$group/" \
    -e "s/^\(a=source-filter: incl IN IP4 \)[0-9.]*/\1$group/" "$out/default.sdp" >"$out/stream.sdp"

rows=()
row=0
# run <fault> <check> <expected> <reason> <needs: -|root> <side: -|side> -- <env and command...>:
# one row of the table. <reason> is the extended regular expression of the check's message
# about the fault; empty for a row without a fault, which must pass.
run() {
    local fault=$1 check=$2 expected=$3 reason=$4 needs=$5 side=$6
    shift 7
    local log=$out/$((++row)).log seen status
    echo "row $row: $fault / $check" >&2
    if [ "$needs" = root ] && ! is_root; then
        seen="not run (the packet wire needs root)"
    else
        if [ "$side" = side ]; then (sleep 2 && "$out/side_traffic") & fi
        (cd "$out" && timeout 600 env KESTAVOX_LOG_FILE="$out/$row.library.log" "$@") >"$log" 2>&1
        status=$?
        wait
        if [[ " $* " == *" KVOX_FAULT="* ]] && ! grep -q '^kvox faults: ' "$log"; then
            seen="not run: the fault library did not put the fault in"
        elif [ "$status" -eq 0 ]; then
            seen="passes"
        elif [ "$status" -eq 77 ]; then
            seen="not judged: $(grep -m1 '^not judged: ' "$log" | cut -c13-120)"
        elif [ "$status" -eq 124 ]; then
            seen="did not end within 10 min"
        elif [ "$status" -gt 125 ]; then
            seen="crashes (status $status)"
        elif [ -n "$reason" ] && grep -Eq -- "$reason" "$log"; then
            seen="fails: $(grep -Em1 -- "$reason" "$log" | sed 's/^[^ ]*:[0-9]*: //' | cut -c1-110)"
        else
            seen="fails (status $status), not for the fault: $(grep -Em1 'FAULT|:[0-9]+: ' "$log")"
        fi
    fi
    rows+=("$fault"$'\t'"$check"$'\t'"$expected"$'\t'"$seen"$'\t'"$log")
}

preload=(LD_PRELOAD="$build/lib/libkvox_faults.so")
send_time=(KVOX_SWA_WIRE=inproc KESTAVOX_LOG_LEVEL=6 "$build/bin/c_send_time_check")
pair=("$root/tests/demo/send_receive_pair.sh")

run "none" "c_send_time_check" "passes" "" - - -- "${send_time[@]}"
run "every timed commit leaves 2 s late" "c_send_time_check" "fails" \
    "a packet due in 20 ms was stamped [0-9.]+ ms" - - -- \
    "${preload[@]}" KVOX_FAULT=late-commits "${send_time[@]}"
run "kvox_out_destroy_stream takes 2.5 s longer" "c_send_time_check" "fails" \
    "destroying a [a-z]+ stream with a chunk due in an hour took [0-9.]+ ms" - - -- \
    "${preload[@]}" KVOX_FAULT=slow-destroy "${send_time[@]}"
run "kvox_cleanup takes 2.5 s longer" "c_send_time_check" "fails" \
    "shut-down took [0-9.]+ ms" - - -- \
    "${preload[@]}" KVOX_FAULT=slow-cleanup "${send_time[@]}"
run "every timed commit leaves 2 s late; the process stopped 1.5 s beside it" \
    "c_send_time_check" "not judged" "" - - -- \
    "${preload[@]}" KVOX_FAULT=late-commits,hold-up "${send_time[@]}"
run "none" "kvox_demo --seconds 5, default wire" "passes" "" - - -- \
    "$build/bin/kvox_demo" --seconds 5
run "every 1000th kvox_out_commit stalls 60 ms" "kvox_demo --seconds 5, default wire" "fails" \
    "result: FAULT.*(stall|commit)" - - -- \
    "${preload[@]}" KVOX_FAULT=commit-stalls "$build/bin/kvox_demo" --seconds 5
run "none" "main job, in-process wire" "passes" "" - - -- \
    KVOX_SWA_WIRE=inproc "$build/bin/kvox_demo" --seconds 5
run "12 pacing slots more in every 50th frame's vertical gap" "main job, in-process wire" \
    "fails" "result: FAULT.*frame period" - - -- \
    KVOX_SWA_WIRE=inproc KVOX_FAULT_GAP_SLOTS=12 "$faulty_demo" --seconds 5
run "none" "main job, packet wire" "passes" "" root - -- \
    KVOX_SWA_WIRE=packet "$build/bin/kvox_demo" --seconds 5 --sdp "$out/stream.sdp"
run "809 pacing slots more in every 50th frame's vertical gap" "main job, packet wire" "fails" \
    "result: FAULT.*frame period" root - -- \
    KVOX_SWA_WIRE=packet KVOX_FAULT_GAP_SLOTS=809 "$faulty_demo" --seconds 5 \
    --sdp "$out/stream.sdp"
run "one packet in 43,200 never posted; two 9,300-byte datagrams to another port" \
    "main job, packet wire" "fails" "result: FAULT.*lost" root side -- \
    KVOX_SWA_WIRE=packet KVOX_FAULT_UNPOSTED=43200 "$faulty_demo" --seconds 5 \
    --sdp "$out/stream.sdp"
run "none" "Demo.SendOnlyToReceiveOnly" "passes" "" root - -- \
    "${pair[@]}" "$build/bin/kvox_demo" "$demo_sdp"
run "one packet in 43,200 never posted; two 9,300-byte datagrams to another port" \
    "Demo.SendOnlyToReceiveOnly" "fails" "FAULT.*lost|counted lost" root - -- \
    KVOX_FAULT_UNPOSTED=43200 "${pair[@]}" "$out/wrapper/kvox_demo" "$demo_sdp"

printf '\n%-76s  %-36s  %-8s  %s\n' "fault" "check" "expected" "seen"
for r in "${rows[@]}"; do
    IFS=$'\t' read -r fault check expected seen log <<<"$r"
    printf '%-76s  %-36s  %-8s  %s\n' "$fault" "$check" "$expected" "$seen"
done
echo
echo "each run's output: $out/<row>.log"
