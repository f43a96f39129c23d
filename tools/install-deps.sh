#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, as root.
# Idempotent: a second run finds everything in place and returns quickly.
set -euo pipefail
case ${1:-} in
  "") ;;
  -h|--help|help)
    printf '%s\n\n%s\n' "Usage: tools/install-deps.sh   (as root; installs the Debian packages the build and tests need)" \
      "Exit codes:
  0   everything is installed
  1   packages are missing and this is not root, or apt-get failed
  64  bad command line"
    exit 0 ;;
  *) echo "tools/install-deps.sh: unknown argument '$1'" >&2
     echo "Usage: tools/install-deps.sh" >&2; exit 64 ;;
esac

packages=(cmake ninja-build g++ googletest
          g++-mingw-w64-i686-posix binutils-mingw-w64-i686
          wine wine32:i386 python3
          python3-markdown  # the HTML user guide of tools/package.sh
          libbenchmark-dev valgrind  # tools/bench.sh
          clang libclang-rt-14-dev  # the fuzz targets, tests/fuzz/run.sh
          iproute2 util-linux  # ip, unshare, flock: tests/wine/private_network.sh
          libcli11-dev nlohmann-json3-dev  # argument parser and JSON for the tools (tools/common)
          clang-format clang-tidy)  # tools/format.sh, tools/tidy.sh

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
