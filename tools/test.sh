#!/usr/bin/env bash
# Runs every test: the native tests of the plug-in logic, then the tests
# under Wine against the real DLLs (contract, tables, whole sessions).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/build.sh" all

jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
echo "== native tests"
ctest --test-dir "$root/build/native" --output-on-failure -j "$jobs"

echo "== tests under Wine"
source "$root/tools/wine_env.sh"
trap wine_stop EXIT
wine_start
ctest --test-dir "$root/build/win32" --output-on-failure -j "$jobs"
