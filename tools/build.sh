#!/usr/bin/env bash
# Builds everything: the native test build (Linux, sanitizers) and the cross
# build (the three DLLs, the substitute host, the lighting stand-in and the
# Windows tests). Usage: tools/build.sh [native|win32|all]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="Usage: tools/build.sh [native|win32|all]   (default all)"
case ${1:-all} in
  -h|--help|help)
    printf '%s\n\n%s\n' "$usage" "Exit codes:
  0   built
  1   a build step failed
  64  bad command line"
    exit 0 ;;
  native|win32|all) what=${1:-all} ;;
  *) echo "tools/build.sh: unknown argument '$1'" >&2; echo "$usage" >&2; exit 64 ;;
esac
[ $# -le 1 ] || { echo "tools/build.sh: one argument at most" >&2; echo "$usage" >&2; exit 64; }
"$root/tools/install-deps.sh"

if [ "$what" = all ] || [ "$what" = win32 ]; then
  cmake -S "$root" -B "$root/build/win32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  ninja -C "$root/build/win32"
fi
if [ "$what" = all ] || [ "$what" = native ]; then
  cmake -S "$root" -B "$root/build/native" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  ninja -C "$root/build/native"
fi
