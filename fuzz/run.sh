#!/usr/bin/env bash
# run.sh [runs]: builds the SDP parser and extractor fuzzers with clang-14 (libFuzzer, ASan,
# UBSan) into build-fuzz/ and runs each for a fixed number of inputs (default 20000, or $RUNS)
# from the seed corpus. Exits non-zero when a fuzzer finds a crash, leak or undefined behaviour.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-${RUNS:-20000}}
out=build-fuzz
fuzzer_lib=/usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.fuzzer-x86_64.a
if ! command -v clang++-14 >/dev/null || ! compgen -G "$fuzzer_lib" >/dev/null ||
    ! pkg-config --exists spdlog fmt; then
    echo "installing clang-14, its libFuzzer runtime and the logging libraries"
    [ "$(id -u)" = 0 ] || { echo "run as root or install clang-14 libclang-rt-14-dev" >&2; exit 1; }
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev \
        pkg-config libspdlog-dev libfmt-dev >/dev/null
fi

mkdir -p "$out/obj" "$out/work"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=undefined -I. -Iinclude $(pkg-config --cflags spdlog fmt))
sources=(sdp/*.cpp utils/logger/kesta_logger.cpp utils/logger/log_notes.cpp
         utils/logger/log_file.cpp utils/os_helpers.cpp)
objects=()
for src in "${sources[@]}"; do
    obj="$out/obj/$(echo "$src" | tr / _).o"
    clang++-14 "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    objects+=("$obj")
done
wait
libs=($(pkg-config --libs spdlog fmt) -pthread -ldl)
for name in sdp_parser_fuzzer sdp_extractor_fuzzer; do
    clang++-14 "${flags[@]}" -fsanitize=fuzzer "fuzz/$name.cpp" "${objects[@]}" "${libs[@]}" \
        -o "$out/$name"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for name in sdp_parser_fuzzer sdp_extractor_fuzzer; do
    echo "=== $name: $runs runs"
    # New inputs go to the work folder; the seed corpus in the tree is only read.
    mkdir -p "$out/work/$name"
    status=0
    "$out/$name" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -dict=fuzz/sdp.dict -artifact_prefix="$out/" -print_final_stats=1 \
        "$out/work/$name" fuzz/corpus >"$out/$name.log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
        cat "$out/$name.log" >&2
        echo "$name found a problem (exit $status); reproducer in $out/" >&2
        exit "$status"
    fi
    grep -E '^(Done|stat::new_units_added)' "$out/$name.log"
done
echo "fuzzers finished without a finding"
