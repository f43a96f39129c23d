#!/usr/bin/env bash
# Builds everything: the native test build (Linux, sanitizers) and the cross
# build (the three DLLs, the substitute host, the lighting stand-in and the
# Windows tests). Usage: tools/build.sh [native|win32|all]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
"$root/tools/install-deps.sh"

if [ "$what" = all ] || [ "$what" = win32 ]; then
  cmake -S "$root" -B "$root/build/win32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  ninja -C "$root/build/win32"
fi
if [ "$what" = all ] || [ "$what" = native ]; then
  cmake -S "$root" -B "$root/build/native" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  ninja -C "$root/build/native"
fi
