#!/usr/bin/env bash
# The main job: builds the three plug-in DLLs and the rehearsal tools, then
# plays each scenario through them with the lighting stand-in listening,
# shows each timeline, and ends with one line per scenario: its name, the
# commands the stand-in received, PASS or FAIL. By default the two demo
# sessions: the integration plug-in alone, then the cue and sound-to-light
# plug-ins together.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/win32"

usage() {
  cat <<EOF
Usage: tools/demo.sh [--build DIR] [SCENARIO...]
Builds the plug-in DLLs and the rehearsal tools (output in build/demo-build.log),
then plays each SCENARIO with the lighting stand-in listening and reports, for
each, the commands received and PASS or FAIL. Without a SCENARIO it plays
tools/demo/demo.scenario and tools/demo/family.scenario.
  --build DIR  the cross build folder (default build/win32); scenarios that load
               build/win32/plugins/*.dll then load DIR/plugins/*.dll
  -h, --help   this help, without building anything
Each session's picture is written to DIR/<scenario>.svg, its rows to DIR/<scenario>.jsonl.
Exit codes:
  0   every scenario passed
  1   the build failed, or a scenario failed (its play exit code is shown)
  64  bad command line (unknown option, a scenario file that does not exist)
EOF
}

scenarios=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help|help) usage; exit 0 ;;
    --build)
      [ $# -ge 2 ] || { echo "demo: --build needs a folder" >&2; echo "Usage: tools/demo.sh [--build DIR] [SCENARIO...]   (--help for more)" >&2; exit 64; }
      build=$(realpath -m "$2"); shift 2 ;;
    --) shift; scenarios+=("$@"); break ;;
    -*) echo "demo: unknown option '$1'" >&2; echo "Usage: tools/demo.sh [--build DIR] [SCENARIO...]   (--help for more)" >&2; exit 64 ;;
    *) scenarios+=("$1"); shift ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=("$root/tools/demo/demo.scenario" "$root/tools/demo/family.scenario")
for scenario in "${scenarios[@]}"; do
  [ -f "$scenario" ] || { echo "demo: no scenario file '$scenario'" >&2; exit 64; }
done

# The build's ~70 lines go to a log; the screen gets one line, and the log's
# tail only when something went wrong.
mkdir -p "$root/build" "$build"
log="$root/build/demo-build.log"
echo "demo: building the plug-ins and the rehearsal tools (log: ${log#$root/}) ..."
if ! { "$root/tools/install-deps.sh" &&
       cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
             -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" &&
       ninja -C "$build" lumivane_dll sound_to_light_dll cue_dll lumivane_rehearsal lighting_standin vdj_host
     } >"$log" 2>&1; then
  echo "demo: the build failed; the end of ${log#$root/}:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi
echo "demo: built $(cd "$build/plugins" && ls *.dll | tr '\n' ' ')"

# A Wine prefix the caller chose (a private test run) is kept; otherwise the
# project's own.
caller_prefix=${WINEPREFIX:-}
source "$root/tools/wine_env.sh"
[ -z "$caller_prefix" ] || export WINEPREFIX="$caller_prefix"
trap wine_stop EXIT
wine_start

rehearsal="$build/tools/rehearsal/lumivane_rehearsal.exe"
default_plugins=$(realpath -m "$root/build/win32/plugins")
results=()
failed=0
for scenario in "${scenarios[@]}"; do
  name=$(basename "$scenario" .scenario)
  played="$scenario"
  if [ "$(realpath -m "$build/plugins")" != "$default_plugins" ]; then
    # The same scenario, loading this build's DLLs; plug-in paths the
    # scenario gives relative to its folder are made absolute first.
    played="$build/demo-$name.scenario"
    folder=$(cd "$(dirname "$scenario")" && pwd)
    python3 - "$scenario" "$played" "$folder" "$default_plugins" "$build/plugins" <<'PY'
import os, re, sys
source, target, folder, default, mine = sys.argv[1:]
def swap(match):
    path = match.group(2)
    full = os.path.normpath(path if os.path.isabs(path) else os.path.join(folder, path))
    if os.path.dirname(full) == default:
        full = os.path.join(mine, os.path.basename(full))
    return match.group(1) + full
text = open(source, encoding="utf-8").read()
open(target, "w", encoding="utf-8").write(re.sub(r"^(plugin\s+\S+\s+)(\S+)", swap, text, flags=re.M))
PY
  fi
  echo "==== $name"
  json="$build/$name.jsonl"
  rm -f "$json"
  code=0
  wine "$rehearsal" play "$played" --svg "$build/$name.svg" --json "$json" </dev/null || code=$?
  received=$(grep -c '"event": *"received"' "$json" 2>/dev/null || true)
  if [ "$code" -eq 0 ]; then verdict=PASS; else verdict="FAIL (play exit code $code)"; failed=1; fi
  results+=("$(printf '%-28s %5s commands received  %s' "$name" "${received:-0}" "$verdict")")
done
echo "==== summary"
printf '%s\n' "${results[@]}"
exit $failed
