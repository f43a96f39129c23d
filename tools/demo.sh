#!/usr/bin/env bash
# The main job: builds the three plug-in DLLs, the substitute host and the
# lighting stand-in, then plays the demo session through them and shows what
# the lighting program received. Usage: tools/demo.sh [SCENARIO]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scenario=${1:-$root/tools/demo/demo.scenario}
"$root/tools/build.sh" win32
echo "built: $(ls "$root"/build/win32/plugins/*.dll | xargs -n1 basename | tr '\n' ' ')"
source "$root/tools/wine_env.sh"
trap wine_stop EXIT
wine_start
python3 "$root/tools/session.py" --build "$root/build/win32" "$scenario"
