#!/usr/bin/env bash
# The release zip holds what the user guide promises, where it promises it:
# the three DLLs, the guide, the changelog and the notice at the top, the
# rehearsal tools in rehearsal/ with the stand-in beside the rehearsal
# program, the scenario reference without the developers' notes, and the
# examples pointing at the DLLs of the zip. Two runs of
# tools/package.sh give the same zip, byte for byte.
# Usage: tests/release/zip_contents_test.sh [BUILD_DIR]   (default build/win32)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/win32}
work=$(mktemp -d /tmp/lumivane-zip.XXXXXX)
trap 'rm -rf "$work"' EXIT

for run in first second; do
  "$root/tools/package.sh" --build "$build" --dist "$work/$run" >"$work/$run.log" 2>&1 ||
    { tail -20 "$work/$run.log" >&2; echo "FAIL: tools/package.sh failed" >&2; exit 1; }
done
zip=$(ls "$work"/first/*.zip)
cmp "$zip" "$work/second/$(basename "$zip")" || { echo "FAIL: two runs give different zips" >&2; exit 1; }

python3 - "$zip" <<'PY'
import pathlib, re, sys, zipfile

zip_path = pathlib.Path(sys.argv[1])
folder = zip_path.stem  # lumivane-plugins-<version>
expected = [
    "lumivane.dll", "LumivaneS2L.dll", "LumivaneCue.dll",
    "user-guide.html", "user-guide.md", "CHANGELOG.md", "NOTICE.txt",
    "rehearsal/lumivane_rehearsal.exe", "rehearsal/lighting_standin.exe", "rehearsal/vdj_host.exe",
    "rehearsal/SCENARIO.md",
    "rehearsal/examples/beat_offset.scenario",
    "rehearsal/examples/cue_and_sound_to_light.scenario",
    "rehearsal/examples/four_minute_track.scenario",
    "rehearsal/examples/lumivane_restart.scenario",
    "rehearsal/examples/two_decks_mix.scenario",
]
problems = []
with zipfile.ZipFile(zip_path) as archive:
    infos = archive.infolist()
    names = [info.filename for info in infos]
    if names != [f"{folder}/{name}" for name in expected]:
        problems.append("table of contents differs:\n  got      " + "\n           ".join(names) +
                        "\n  expected " + "\n           ".join(f"{folder}/{n}" for n in expected))
    problems += [f"{info.filename}: time {info.date_time}" for info in infos
                 if info.date_time != (2024, 1, 1, 0, 0, 0)]
    for info in infos:
        data = archive.read(info)
        if info.filename.endswith((".dll", ".exe")) and data[:2] != b"MZ":
            problems.append(f"{info.filename}: not a Windows program")
        if info.filename.endswith("/SCENARIO.md"):
            # The reference is for DJs with the zip: no source tree, no build.
            for found in sorted(set(re.findall(r"(?:\b(?:tools|tests|build|cmake|docs)/|\bctest\b|\bninja\b|README)",
                                               data.decode("utf-8")))):
                problems.append(f"{info.filename}: speaks of {found}, which is not in the zip")
        if info.filename.endswith(".scenario"):
            # Each plug-in an example loads must be a DLL of the zip.
            here = pathlib.PurePosixPath(info.filename).parent
            for dll in re.findall(r"^plugin\s+\S+\s+(\S+)", data.decode("utf-8"), re.M):
                target = str(pathlib.PurePosixPath(*[p for p in (here / dll).parts])).split("/")
                resolved = []
                for part in target:
                    if part == "..":
                        resolved.pop()
                    else:
                        resolved.append(part)
                if "/".join(resolved) not in names:
                    problems.append(f"{info.filename}: loads {dll}, which is not in the zip")
for problem in problems:
    print("FAIL:", problem, file=sys.stderr)
if problems:
    sys.exit(1)
print(f"zip contents as expected: {len(names)} entries, fixed times, examples load the zip's DLLs")
PY
