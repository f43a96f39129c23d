#!/usr/bin/env bash
# Builds the libFuzzer targets (build/fuzz, clang) and runs them all at once,
# each for a bounded time, starting from its committed seeds in
# corpus/<target>. What a run adds to a corpus stays in build/fuzz/corpus;
# an input that breaks a property or trips a sanitizer is kept in
# build/fuzz/findings/<target>/ and fails the run.
#
# Usage: tests/fuzz/run.sh [SECONDS]   (default: $LUMIVANE_FUZZ_SECONDS, else 60)
# A finding is replayed with: build/fuzz/tests/fuzz/<target> <file>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-${LUMIVANE_FUZZ_SECONDS:-60}}
build=$root/build/fuzz
targets=(cue_name_commands_fuzzer cue_command_fuzzer command_message_fuzzer standin_frames_fuzzer host_session_fuzzer)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DLUMIVANE_FUZZ=ON >/dev/null
ninja -C "$build" "${targets[@]}"

mkdir -p "$build/logs"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  # New inputs go to the first folder; the committed seeds are only read.
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$target/" \
      "$build/corpus/$target" "$root/tests/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$build/logs/$target.log
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  corpus=$(find "$build/corpus/$target" "$root/tests/fuzz/corpus/$target" -type f | wc -l)
  printf '%-26s %-6s %10s runs %8s/s  corpus %s files (seeds and found)\n' \
         "$target" "$status" "${runs:-?}" "${speed:-?}" "$corpus"
  if [ "$status" = FAILED ]; then
    grep -E 'property failed|ERROR: |SUMMARY|runtime error|Test unit written' "$log" | head -20 >&2 || true
    echo "  full log: $log" >&2
  fi
done
exit "$failed"
