#!/usr/bin/env bash
# receive_alone.sh <kvox_demo>: a receiver alone, as another user than root, is on the software
# adapter's in-process wire, which no other program reaches: it ends saying why nothing
# arrived, with the status of bad usage, not a fault of the library.
set -uo pipefail
demo=$1
out=$(mktemp -d)
chmod 755 "$out"
trap 'rm -rf "$out"' EXIT
run=("$demo" --receive-only --seconds 1)
# As root, as nobody: the library's log goes where nobody may write.
if [ "$(id -u)" -eq 0 ]; then
    as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    command -v setpriv >/dev/null || { echo "skipped: no setpriv to run as another user"; exit 77; }
    "${as_nobody[@]}" test -x "$demo" ||
        { echo "skipped: another user cannot reach $demo"; exit 77; }
    run=("${as_nobody[@]}" env KESTAVOX_LOG_FILE="$out/log" "${run[@]}")
fi
"${run[@]}" >"$out/rx" 2>&1
status=$?
cat "$out/rx"
[ "$status" -eq 2 ] || { echo "ended with $status"; exit 1; }
grep -q "^result: nothing arrived: this program was alone on the software adapter's in-process wire" "$out/rx" ||
    { echo "no word of why nothing arrived"; exit 1; }
! grep -q FAULT "$out/rx" || { echo "a fault named"; exit 1; }
