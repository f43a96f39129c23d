#!/usr/bin/env bash
# Pulls the network cable under a running test:
#
#   tests/wine/pulled_cable.sh [--prefix DIR] [--] command [args...]
#
# Runs the command in a network namespace, wineserver and Wine prefix of its
# own (tests/wine/private_network.sh, with the system's buffer sizes), with
# $LUMIVANE_PULL_DIR naming a folder (as Wine sees it, Z:...). Each time the
# command leaves a file "pull" there, the loopback interface goes down for
# $LUMIVANE_PULL_SECONDS (default 3) and up again; the file "down" appears once
# it is down, "up" once it is back. The loopback is that namespace's alone, so
# no other test sees the pull, and it is up again whenever this script ends
# (a trap), whatever became of the command. Exits with the command's status,
# or 77 (skipped) where no namespace can be made.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage="usage: $0 [--prefix DIR] [--] command [args...]"

if [ "${1:-}" != --inside ]; then
  prefix_args=()
  if [ "${1:-}" = --prefix ]; then
    [ $# -ge 2 ] || { echo "pulled_cable: --prefix needs a folder" >&2; exit 2; }
    prefix_args=(--prefix "$2")
    shift 2
  fi
  [ "${1:-}" = -- ] && shift
  [ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
  # The namespace this was started in goes along: the pull must happen in
  # another one, never in the one the other tests share.
  exec bash "$here/private_network.sh" "${prefix_args[@]}" --system-buffers -- \
    bash "$here/pulled_cable.sh" --inside "$(readlink /proc/self/ns/net)" "$@"
fi

# ---- inside the namespace of its own -----------------------------------------
outer=$2
shift 2
if [ "$(readlink /proc/self/ns/net)" = "$outer" ]; then
  echo "pulled_cable: still in the network namespace it was started in; the loopback stays up" >&2
  exit 1
fi
if [ "$(ip -o link show | wc -l)" != 1 ] || ! ip -o link show lo >/dev/null; then
  echo "pulled_cable: this namespace has more than the loopback interface; the loopback stays up" >&2
  exit 1
fi
pull_seconds=${LUMIVANE_PULL_SECONDS:-3}
signs=$(mktemp -d)
child=
cleanup() {
  ip link set lo up || true
  if [ -n "$child" ]; then kill "$child" 2>/dev/null || true; fi
  rm -rf "$signs"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

LUMIVANE_PULL_DIR="Z:$signs" "$@" &
child=$!
while kill -0 "$child" 2>/dev/null; do
  if [ -e "$signs/pull" ]; then
    rm -f "$signs/pull" "$signs/down" "$signs/up"
    ip link set lo down
    : >"$signs/down"
    echo "pulled_cable: the loopback is down for $pull_seconds s" >&2
    sleep "$pull_seconds"
    ip link set lo up
    : >"$signs/up"
    echo "pulled_cable: the loopback is up again" >&2
  else
    sleep 0.01
  fi
done
status=0
wait "$child" || status=$?
child=
exit "$status"
