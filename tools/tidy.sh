#!/usr/bin/env bash
# clang-tidy over our own C++ with the checks of .clang-tidy; a finding fails.
# Two compile databases: the native build's (the plug-in code and the native
# tests, as Linux compiles them) and the cross build's (the Win32 seam, the
# tools and the Windows tests), the latter rewritten for clang: the MinGW
# target and headers, without GCC-only flags. Needs tools/build.sh first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage="Usage: tools/tidy.sh   (after tools/build.sh; the builds export their compile commands)"
case ${1:-} in
  "") ;;
  -h|--help|help)
    printf '%s\n\n%s\n' "$usage" "Exit codes:
  0   no finding
  1   a finding (or a file clang-tidy could not read)
  64  bad command line"
    exit 0 ;;
  *) echo "tools/tidy.sh: unknown argument '$1'" >&2; echo "$usage" >&2; exit 64 ;;
esac
cd "$root"
for db in build/native build/win32; do
  [ -f "$db/compile_commands.json" ] || { echo "tools/tidy.sh: no $db/compile_commands.json: run tools/build.sh" >&2; exit 1; }
done
mkdir -p build/tidy-win32
python3 - "$root" <<'PY'
import json, os, re, subprocess, sys
root = sys.argv[1]
# The cross compiler's own include folders, as it searches them.
probe = subprocess.run(["i686-w64-mingw32-g++-posix", "-x", "c++", "-E", "-v", "-"], input="", capture_output=True, text=True)
lines = probe.stderr.splitlines()
start, end = lines.index("#include <...> search starts here:"), lines.index("End of search list.")
system = [os.path.normpath(l.strip()) for l in lines[start + 1:end]]
entries = []
for entry in json.load(open(os.path.join(root, "build/win32/compile_commands.json"))):
    if not entry["file"].endswith((".cpp", ".c")):
        continue  # resources (windres) are no C++
    command = entry["command"].split()
    command[0] = "clang++"
    command = [a for a in command if not a.startswith("-mincoming-stack-boundary")]
    command[1:1] = ["--target=i686-w64-mingw32", "-nostdinc++", "-nostdinc"] + [f"-isystem{d}" for d in system]
    entry["command"] = " ".join(command)
    entries.append(entry)
json.dump(entries, open(os.path.join(root, "build/tidy-win32/compile_commands.json"), "w"), indent=1)
PY
# The code that ships or that a DJ runs: the plug-ins, core and the tools.
# The tests are left out: they are read closely in review, and GoogleTest's
# headers would make the stage minutes instead of seconds.
ours() { python3 -c "
import json, sys
for e in json.load(open('$1/compile_commands.json')):
    f = e['file']
    if '/googletest/' not in f and '/tests/' not in f and not f.endswith('_test.cpp'): print(f)" | sort -u; }
status=0
for db in build/native build/tidy-win32; do
  mapfile -t files < <(ours "$db")
  # Quiet on success; every finding is printed with its check's name.
  if ! printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$db" --quiet 2> >(grep -v "warnings generated" >&2); then
    status=1
  fi
done
[ $status -eq 0 ] && echo "tidy: no finding in the native and the cross build's sources"
exit $status
