#!/usr/bin/env bash
# Formats the project's own C++ with clang-format and the style in
# .clang-format; with --check, changes nothing and fails when a file is not
# formatted (tools/test.sh runs it so, first). Only the C++ files git tracks
# count: nothing in build/ (generated, or the libraries' headers) is touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage="Usage: tools/format.sh [--check]"
mode=apply
case ${1:-} in
  "") ;;
  --check) mode=check ;;
  -h|--help|help)
    printf '%s\n\n%s\n' "$usage" "  --check   change nothing; list the files that are not formatted

Exit codes:
  0   formatted (with --check: every file already was)
  1   with --check: a file is not formatted
  64  bad command line"
    exit 0 ;;
  *) echo "tools/format.sh: unknown argument '$1'" >&2; echo "$usage" >&2; exit 64 ;;
esac
cd "$root"
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if [ "$mode" = apply ]; then
  clang-format -i --style=file -- "${files[@]}"
  exit 0
fi
unformatted=0
for file in "${files[@]}"; do
  if ! clang-format --style=file --dry-run -Werror -- "$file" >/dev/null 2>&1; then
    echo "not formatted: $file (tools/format.sh formats it)"
    unformatted=1
  fi
done
[ $unformatted -eq 0 ] && echo "format: ${#files[@]} files as .clang-format says"
exit $unformatted
