#!/usr/bin/env bash
# Builds and runs the benchmarks and writes their figures, each beside its
# target, to build/bench/results.txt (see README, "Benchmarks"). The figures
# are informational: nothing here fails on a MISS.
#
#   tools/bench.sh [--beats N] [--cpu-seconds S] [--restarts N]     (defaults 1000, 10 and 20)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
beats=1000 cpu_seconds=10 restarts=20
usage="Usage: tools/bench.sh [--beats N] [--cpu-seconds S] [--restarts N]   (defaults 1000, 10 and 20)"
bad() { echo "tools/bench.sh: $1" >&2; echo "$usage" >&2; exit 64; }
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help|help)
      printf '%s\n\n%s\n' "$usage" "  --beats N          beats of the latency run (a whole number, at least 1)
  --cpu-seconds S    length of the CPU-share run in seconds (a whole number, at least 1)
  --restarts N       restarts of the lighting program in each reconnect run (a whole number, at least 1)

Exit codes:
  0   the figures are written (a MISS is information, not a failure)
  1   a build step or a benchmark failed
  64  bad command line"
      exit 0 ;;
    --beats|--cpu-seconds|--restarts)
      [ $# -ge 2 ] || bad "$1 needs a value"
      [[ $2 =~ ^[1-9][0-9]*$ ]] || bad "$1: '$2' is not a whole number of at least 1"
      case $1 in
        --beats) beats=$2 ;;
        --cpu-seconds) cpu_seconds=$2 ;;
        *) restarts=$2 ;;
      esac
      shift 2 ;;
    *) bad "unknown option '$1'" ;;
  esac
done

tools/install-deps.sh
tools/build.sh win32 >/dev/null
cmake -S bench/native -B build/bench-native -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/bench-native >/dev/null
cmake -S bench/wine -B build/bench-wine -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
ninja -C build/bench-wine >/dev/null

mkdir -p build/bench
results=build/bench/results.txt
exec > >(tee "$results")
echo "== Lumivane plug-in benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores, $(uname -sr), $(wine --version 2>/dev/null)"
echo "settings: $beats beats per latency run, CPU share over $cpu_seconds s, $restarts restarts per reconnect run; targets are informational"
echo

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
  "Z:$root/build/win32/plugins/lumivane.dll" </dev/null
echo

echo "== under Wine, Auto Reconnect: the real integration and sound-to-light DLLs"
wine build/bench-wine/reconnect_bench.exe --restarts "$restarts" \
  "Z:$root/build/win32/plugins/lumivane.dll" "Z:$root/build/win32/plugins/LumivaneS2L.dll" </dev/null
echo

echo "== size of each DLL"
for dll in build/win32/plugins/*.dll; do
  printf '%-58s %10d bytes\n' "$(basename "$dll")" "$(stat -c %s "$dll")"
done
