#!/usr/bin/env bash
# The scripts in tools/ answer --help with their own usage and exit 0, and a
# bad command line with one line and exit 64, before they build or run
# anything: cmake, ninja, wine and apt-get are replaced by stand-ins that
# leave a mark if called.
# Usage: tests/release/script_help_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/lumivane-script-help.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for program in cmake ninja wine wineserver apt-get; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/called"\nexit 1\n' "$program" "$work" > "$work/bin/$program"
  chmod +x "$work/bin/$program"
done

status=0
fail() { echo "FAIL: $*" >&2; status=1; }
# script, arguments, expected exit code, text expected in its output
while IFS='|' read -r script arguments expected shown; do
  rm -f "$work/called"
  code=0
  # shellcheck disable=SC2086  # the arguments are split on purpose
  PATH="$work/bin:$PATH" "$root/tools/$script" $arguments >"$work/out" 2>&1 </dev/null || code=$?
  what="tools/$script $arguments"
  [ "$code" = "$expected" ] || fail "$what: exit code $code, expected $expected: $(head -3 "$work/out")"
  grep -qF -- "$shown" "$work/out" || fail "$what: '$shown' not in its output: $(head -3 "$work/out")"
  [ ! -e "$work/called" ] || fail "$what ran $(tr '\n' ' ' < "$work/called")"
done <<'CASES'
demo.sh|--help|0|Usage: tools/demo.sh
demo.sh|-h|0|Exit codes:
demo.sh|--frobnicate|64|unknown option '--frobnicate'
demo.sh|/nonexistent/show.scenario|64|no scenario file
demo.sh|--build|64|--build needs a folder
package.sh|--help|0|Usage: tools/package.sh
package.sh|--dist|64|--dist needs a folder
package.sh|extra|64|unknown argument 'extra'
build.sh|--help|0|Usage: tools/build.sh
build.sh|linux|64|unknown argument 'linux'
test.sh|-h|0|Exit codes:
test.sh|--quick|64|unknown argument '--quick'
bench.sh|--help|0|--cpu-seconds S
bench.sh|--beats abc|64|'abc' is not a whole number
bench.sh|--frobnicate|64|unknown option '--frobnicate'
install-deps.sh|--help|0|Usage: tools/install-deps.sh
install-deps.sh|--all|64|unknown argument '--all'
session.py|--help|0|exit codes
session.py|--bogus x.scenario|64|unrecognized arguments: --bogus
CASES
[ $status -eq 0 ] && echo "tools/*.sh and session.py: help and usage errors without building or running anything"
exit $status
