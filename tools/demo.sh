#!/usr/bin/env bash
# The main job: builds the three plug-in DLLs, the substitute host and the
# lighting stand-in, then plays the demo session through them and shows what
# the lighting program received: first the integration plug-in alone, then
# the cue and sound-to-light plug-ins together. Usage: tools/demo.sh [SCENARIO...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then set -- "$root/tools/demo/demo.scenario" "$root/tools/demo/family.scenario"; fi
"$root/tools/build.sh" win32
echo "built: $(ls "$root"/build/win32/plugins/*.dll | xargs -n1 basename | tr '\n' ' ')"
source "$root/tools/wine_env.sh"
trap wine_stop EXIT
wine_start
rehearsal="$root/build/win32/tools/rehearsal/lumivane_rehearsal.exe"
for scenario in "$@"; do
  echo "==== $(basename "$scenario")"
  svg="$root/build/win32/$(basename "$scenario" .scenario).svg"
  wine "$rehearsal" play "$scenario" --svg "$svg" </dev/null
done
