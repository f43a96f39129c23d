#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with a Wine prefix and a
# wineserver of its own:
#
#   tests/wine/private_network.sh [--prefix DIR] [--system-buffers] [--] command [args...]
#
# Inside, only the loopback interface exists (up), so the command has port
# 3332 on 127.0.0.1 to itself, and TCP send buffers are small (at most
# 16 KB), so a peer that never reads fills them within about a thousand
# 13-byte sends instead of hundreds of thousands; --system-buffers keeps
# the system's own sizes (for tests that need only the port space). The
# wineserver creates the sockets of every Windows program, so it is started
# here, inside the namespace; with its own prefix it also keeps the window
# titled "LV" away from every other Wine test on this computer.
#
# The prefix is DIR, else $LUMIVANE_PRIVATE_WINEPREFIX, else
# build/wine-prefix-private; it is created on first use with the settings of
# tools/wine_env.sh. Runs that name the same prefix take turns (a lock beside
# it). Needs root (as CI runs) or unprivileged user namespaces; without
# either it exits with 77, which the CTest entry reports as skipped.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

if [ "${_LUMIVANE_PRIVATE_NETWORK:-}" != inside ]; then
  prefix=${LUMIVANE_PRIVATE_WINEPREFIX:-$root/build/wine-prefix-private}
  if [ "${1:-}" = --prefix ]; then
    [ $# -ge 2 ] || { echo "private_network: --prefix needs a folder" >&2; exit 2; }
    prefix=$2
    shift 2
  fi
  buffers=small
  if [ "${1:-}" = --system-buffers ]; then
    buffers=system
    shift
  fi
  [ "${1:-}" = -- ] && shift
  [ $# -ge 1 ] || { echo "usage: $0 [--prefix DIR] [--system-buffers] [--] command [args...]" >&2; exit 2; }
  mkdir -p "$(dirname "$prefix")"
  prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
  # This script stops whatever wineserver serves its prefix: never the
  # shared one, which the other Wine tests use.
  if [ "$prefix" = "$root/build/wine-prefix" ]; then
    echo "private_network: $prefix is the shared prefix; name one of this run's own" >&2
    exit 2
  fi

  # Root makes a network namespace directly; anyone else needs a user
  # namespace around it, in which they count as root.
  if [ "$(id -u)" -eq 0 ]; then
    unshare_args=(-n)
  else
    unshare_args=(-r -n)
  fi
  if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
    echo "private_network: cannot create a network namespace (unshare ${unshare_args[*]}): skipped" >&2
    exit 77
  fi
  _LUMIVANE_PRIVATE_NETWORK=inside LUMIVANE_PRIVATE_WINEPREFIX=$prefix _LUMIVANE_PRIVATE_BUFFERS=$buffers \
    exec unshare "${unshare_args[@]}" -- "$BASH" "${BASH_SOURCE[0]}" "$@" </dev/null
fi

# ---- inside the namespace -----------------------------------------------------
# Cleared, so that a command that runs this script again gets a namespace of
# its own as well.
unset _LUMIVANE_PRIVATE_NETWORK
prefix=$LUMIVANE_PRIVATE_WINEPREFIX

buffers=${_LUMIVANE_PRIVATE_BUFFERS:-small}
unset _LUMIVANE_PRIVATE_BUFFERS

ip link set lo up
# min, default, max of a TCP socket's send buffer, for this namespace only.
[ "$buffers" = system ] || echo "4096 16384 16384" >/proc/sys/net/ipv4/tcp_wmem

source "$root/tools/wine_env.sh"
export WINEPREFIX=$prefix

# One run per prefix at a time: a second run would meet the first one's
# wineserver, which lives in the first one's namespace. Nothing started from
# here inherits the lock's descriptor, so a process left behind cannot hold
# the lock after this run.
exec 9>"$prefix.lock"
flock 9
# A wineserver left over from a run that was killed belongs to a namespace
# that is gone (or to no namespace of ours); this run needs one started here.
wineserver -k 9>&- 2>/dev/null || true
trap 'wine_stop 9>&-' EXIT
wine_start 9>&-

status=0
"$@" </dev/null 9>&- || status=$?
exit "$status"
