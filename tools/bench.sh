#!/usr/bin/env bash
# Builds and runs the benchmarks and writes their figures, each beside its
# target, to build/bench/results.txt (see README, "Benchmarks"). The figures
# are informational: nothing here fails on a MISS.
#
#   tools/bench.sh [--beats N] [--cpu-seconds S] [--restarts N] [--offset-beats N] [--offset-events N]
#                  [--offset-cpu-seconds S] [--offset-jobs J] [--offset-prefixes BASE] [--offset-cases REGEX]
#                  [--offset-only] [--plugins DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
beats=1000 cpu_seconds=10 restarts=20
offset_beats=400 offset_events=50 offset_cpu_seconds=60 offset_jobs=$(nproc) offset_prefixes=build/bench-prefix
offset_only=0 offset_cases='' plugins=''
usage="Usage: tools/bench.sh [--beats N] [--cpu-seconds S] [--restarts N] [--offset-beats N] [--offset-events N]
                      [--offset-cpu-seconds S] [--offset-jobs J] [--offset-prefixes BASE] [--offset-cases REGEX]
                      [--offset-only] [--plugins DIR]"
bad() { echo "tools/bench.sh: $1" >&2; echo "$usage" >&2; exit 64; }
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help|help)
      printf '%s\n\n%s\n' "$usage" "  --beats N          beats of the latency run (a whole number, at least 1; default 1000)
  --cpu-seconds S    length of the CPU-share run in seconds (a whole number, at least 1; default 10)
  --restarts N       restarts of the lighting program in each reconnect run (a whole number, at least 1; default 20)

\"Beat Offset\" (the longest section: 8.2 hours of cases at the defaults, run side by side in about
33 minutes on 15 cores; the first run also makes the Wine prefixes, about 600 MB each; its 47
world/ cases, staged hosts with the floor beside each, take 93 minutes of it, about 12 on 8 cores):
  --offset-beats N   beats of each steady-play case (default 400; the time is about in proportion)
  --offset-events N  pauses and seeks of each event case, loop wraps and tempo ramps 2/5 of it (default 50)
  --offset-cpu-seconds S
                     seconds of each of its CPU-share figures (default 60; Wine counts CPU time in 10 ms ticks)
  --offset-jobs J    bench processes side by side, each in a network namespace and Wine prefix of its own
                     (default: the number of cores, $(nproc) here)
  --offset-prefixes BASE
                     their Wine prefixes: BASE-1 .. BASE-J (default build/bench-prefix)
  --offset-cases REGEX
                     only the cases whose name matches (extended regular expression), e.g. '^events/',
                     '^world/'; the four world/lumivane/long/ cases take 10 minutes each, and
                     '^world/.*/(jitter|nudge|pitch|flip|big|big48|slow)/' leaves them out
  --offset-only      only this section (with --plugins, nothing is built but the benchmarks)

  --plugins DIR      measure lumivane.dll and LumivaneS2L.dll in DIR instead of building build/win32

Exit codes:
  0   the figures are written (a MISS is information, not a failure)
  1   a build step or a benchmark failed
  64  bad command line"
      exit 0 ;;
    --beats|--cpu-seconds|--restarts|--offset-beats|--offset-events|--offset-cpu-seconds|--offset-jobs)
      [ $# -ge 2 ] || bad "$1 needs a value"
      [[ $2 =~ ^[1-9][0-9]*$ ]] || bad "$1: '$2' is not a whole number of at least 1"
      case $1 in
        --beats) beats=$2 ;;
        --cpu-seconds) cpu_seconds=$2 ;;
        --restarts) restarts=$2 ;;
        --offset-beats) offset_beats=$2 ;;
        --offset-events) offset_events=$2 ;;
        --offset-cpu-seconds) offset_cpu_seconds=$2 ;;
        *) offset_jobs=$2 ;;
      esac
      shift 2 ;;
    --offset-cases)
      if [ $# -lt 2 ] || [ -z "$2" ]; then bad "$1 needs a pattern"; fi
      offset_cases=$2
      shift 2 ;;
    --offset-prefixes|--plugins)
      if [ $# -lt 2 ] || [ -z "$2" ]; then bad "$1 needs a folder"; fi
      if [ "$1" = --plugins ]; then
        if [ ! -f "$2/lumivane.dll" ] || [ ! -f "$2/LumivaneS2L.dll" ]; then
          bad "--plugins: '$2' does not hold lumivane.dll and LumivaneS2L.dll"
        fi
        plugins=$(cd "$2" && pwd)
      else
        offset_prefixes=$2
      fi
      shift 2 ;;
    --offset-only) offset_only=1; shift ;;
    *) bad "unknown option '$1'" ;;
  esac
done

# "Beat Offset": the cases side by side, each bench process in a network
# namespace and Wine prefix of its own (its own port 3332 and window "LV"),
# the cases spread over them longest first; then the figures from their
# result lines, in a fixed order. Returns 1 when a bench process failed.
beat_offset_section() {
  local exe=build/bench-wine/beat_offset_bench.exe out=build/bench/beat-offset base list
  # --detail: each beat wrong, twice or missing around an event is in the result files too.
  local settings=(--beats "$offset_beats" --events "$offset_events" --cpu-seconds "$offset_cpu_seconds" --detail)
  mkdir -p "$(dirname "$offset_prefixes")"
  base=$(cd "$(dirname "$offset_prefixes")" && pwd)/$(basename "$offset_prefixes")
  in_namespace() {
    local k=$1
    shift
    tests/wine/private_network.sh --prefix "$base-$k" --system-buffers -- wine "$exe" "${settings[@]}" "$@"
  }
  rm -rf "$out"
  mkdir -p "$out"
  local status=0
  list=$(in_namespace 1 --list 2>"$out/list.log" | tr -d '\r') || status=$?
  if [ "$status" -eq 77 ]; then
    echo "skipped: no network namespace can be made here (needs root or user namespaces)"
    return 0
  elif [ "$status" -ne 0 ]; then
    echo "the case list failed:"; cat "$out/list.log"
    return 1
  fi
  if [ -n "$offset_cases" ]; then
    list=$(awk -v pattern="$offset_cases" '$2 ~ pattern' <<<"$list")
    [ -n "$list" ] || bad "--offset-cases: no case matches '$offset_cases'"
  fi

  local -a load=() cases=()
  local k best seconds name total=0
  for ((k = 0; k < offset_jobs; k++)); do load[k]=0 cases[k]=; done
  while read -r seconds name; do
    best=0
    for ((k = 1; k < offset_jobs; k++)); do
      if ((load[k] < load[best])); then best=$k; fi
    done
    load[best]=$((load[best] + seconds)) cases[best]+=" --case $name" total=$((total + seconds))
  done < <(sort -rn <<<"$list")
  local longest=0
  for ((k = 0; k < offset_jobs; k++)); do
    if ((load[k] > longest)); then longest=${load[k]}; fi
  done
  echo "($(wc -l <<<"$list") cases, $((total / 60)) min one after another, about $(((longest + 59) / 60)) min on" \
    "$offset_jobs processes side by side)"

  local started=$SECONDS failed=0 pid
  local -a pids=()
  for ((k = 0; k < offset_jobs; k++)); do
    [ -n "${cases[k]}" ] || continue
    # The case names have no spaces: each "--case NAME" splits into its two words.
    # shellcheck disable=SC2086
    in_namespace $((k + 1)) ${cases[k]} "Z:$plugins/lumivane.dll" "Z:$plugins/LumivaneS2L.dll" \
      >"$out/run-$((k + 1)).txt" 2>"$out/run-$((k + 1)).log" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done

  local files=()
  for name in "$out"/run-*.txt; do files+=("Z:$root/$name"); done
  in_namespace 1 --report "${files[@]}" 2>>"$out/list.log" | tr -d '\r' || failed=$((failed + 1))
  echo "(the section took $(((SECONDS - started + 30) / 60)) min; each process's result lines and log: $out/run-K.txt, .log)"
  if [ "$failed" -ne 0 ]; then
    echo "$failed bench processes failed: see $out/run-*.log"
    return 1
  fi
}

tools/install-deps.sh
if [ -z "$plugins" ]; then
  tools/build.sh win32 >/dev/null
  plugins=$root/build/win32/plugins
fi
if [ "$offset_only" -eq 0 ]; then
  cmake -S bench/native -B build/bench-native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/bench-native >/dev/null
fi
cmake -S bench/wine -B build/bench-wine -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
ninja -C build/bench-wine >/dev/null

mkdir -p build/bench
results=build/bench/results.txt
# Only this section: its own file, so the full run's figures stay.
[ "$offset_only" -eq 0 ] || results=build/bench/beat-offset-results.txt
exec > >(tee "$results")
echo "== Lumivane plug-in benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores, $(uname -sr), $(wine --version 2>/dev/null)"
echo "load average when starting: $(cut -d' ' -f1-3 /proc/loadavg) (a loaded machine gives noisy timings)"
echo "DLLs: $plugins"
if [ "$offset_only" -eq 0 ]; then
  echo "settings: $beats beats per latency run, CPU share over $cpu_seconds s, $restarts restarts per reconnect run;" \
    "beat offset: $offset_beats beats per steady case, $offset_events events, CPU share over $offset_cpu_seconds s;" \
    "targets are informational"
else
  echo "settings: beat offset only: $offset_beats beats per steady case, $offset_events events," \
    "CPU share over $offset_cpu_seconds s; targets are informational"
fi
echo

offset_status=0
if [ "$offset_only" -eq 1 ]; then
  echo "== under Wine, Beat Offset: the real integration and sound-to-light DLLs, $offset_jobs processes side by side"
  beat_offset_section || offset_status=1
  exit "$offset_status"
fi

echo "== one pass of the plug-in's own code, native, instant fake host (Google Benchmark)"
build/bench-native/pass_bench --benchmark_min_time=0.5 2>/dev/null | sed -n '/^BM_/p;/^Benchmark/p'
echo "target: allocs/pass 0 when nothing fires; at most 1 per cue that fires"
echo
echo "== instructions per pass (valgrind --tool=callgrind, measuredPasses only)"
for case in beat-script cue-sweep; do
  passes=2000
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect=measuredPasses \
    build/bench-native/pass_bench --instructions $case $passes >/dev/null 2>&1 || true
  ir=$(sed -n 's/^summary: *//p' "$out" | head -1)
  rm -f "$out"
  if [ -n "$ir" ]; then
    printf '%-58s %10d instructions\n' "$case pass" $((ir / passes))
  else
    echo "$case pass: callgrind gave no figure"
  fi
done
echo

echo "== under Wine, the real integration DLL"
. tools/wine_env.sh
export WINEPREFIX=${BENCH_WINEPREFIX:-$WINEPREFIX}
wine_start
wine build/bench-wine/wire_bench.exe --beats "$beats" --cpu-seconds "$cpu_seconds" \
  "Z:$plugins/lumivane.dll" </dev/null
echo

echo "== under Wine, Auto Reconnect: the real integration and sound-to-light DLLs"
wine build/bench-wine/reconnect_bench.exe --restarts "$restarts" \
  "Z:$plugins/lumivane.dll" "Z:$plugins/LumivaneS2L.dll" </dev/null
echo

echo "== under Wine, Beat Offset: the real integration and sound-to-light DLLs, $offset_jobs processes side by side"
beat_offset_section || offset_status=1
echo

echo "== size of each DLL"
for dll in "$plugins"/*.dll; do
  printf '%-58s %10d bytes\n' "$(basename "$dll")" "$(stat -c %s "$dll")"
done
exit "$offset_status"
