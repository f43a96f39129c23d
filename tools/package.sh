#!/usr/bin/env bash
# Makes the release a DJ installs: dist/lumivane-plugins-<version>.zip with
# the three DLLs, the user guide (Markdown and HTML), the changelog and the
# notice, and dist/lumivane-plugins-<version>.zip.sha256 beside it.
# The same commit gives the same zip, byte for byte: the DLLs carry no time
# stamps, and the zip has its entries in a fixed order with fixed times.
# Usage: tools/package.sh   (the zip's entries carry the fixed date 2024-01-01)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
# The same cross build as tools/build.sh win32, but only the three DLLs: the
# package needs nothing else, and a half-written test elsewhere cannot stop it.
cmake -S "$root" -B "$root/build/win32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
ninja -C "$root/build/win32" lumivane_dll sound_to_light_dll cue_dll

# Debian's python3-markdown (tools/install-deps.sh) belongs to the system's
# Python, which may not be the first python3 on the PATH.
python=python3
"$python" -c 'import markdown' 2>/dev/null || python=/usr/bin/python3

version=$(sed -n 's/^project(lumivane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
name="lumivane-plugins-$version"

# The guide's slider tables must be the ones the plug-ins' arithmetic gives.
python3 "$root/docs/slider_values.py" --check

dist="$root/dist"
rm -rf "$dist"
mkdir -p "$dist"
"$python" - "$root" "$dist/$name.zip" "$name" <<'PY'
import pathlib, sys, zipfile
import markdown

root, target, folder = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
guide = (root / "docs/user-guide.md").read_text(encoding="utf-8")
body = markdown.markdown(guide, extensions=["tables", "fenced_code", "toc"], output_format="html5")
html = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Lumivane plug-ins: user guide</title>
<style>
body {{ font-family: sans-serif; max-width: 52em; margin: 2em auto; padding: 0 1em; line-height: 1.45; }}
table {{ border-collapse: collapse; margin: 1em 0; }}
th, td {{ border: 1px solid #999; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }}
code {{ background: #eee; padding: 0 0.2em; }}
</style>
</head>
<body>
{body}
</body>
</html>
"""
plugins = root / "build/win32/plugins"
entries = [  # (name in the zip, bytes), in this order
    ("lumivane.dll", (plugins / "lumivane.dll").read_bytes()),
    ("LumivaneS2L.dll", (plugins / "LumivaneS2L.dll").read_bytes()),
    ("LumivaneCue.dll", (plugins / "LumivaneCue.dll").read_bytes()),
    ("user-guide.html", html.encode("utf-8")),
    ("user-guide.md", guide.encode("utf-8")),
    ("CHANGELOG.md", (root / "CHANGELOG.md").read_bytes()),
    ("NOTICE.txt", (root / "NOTICE").read_bytes()),
]
with zipfile.ZipFile(target, "w") as archive:
    for name, data in entries:
        # A fixed time and fixed permissions: the zip does not depend on when
        # or by whom it was made.
        info = zipfile.ZipInfo(f"{folder}/{name}", date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        info.external_attr = 0o644 << 16
        archive.writestr(info, data, compresslevel=9)
PY

(cd "$dist" && sha256sum "$name.zip" > "$name.zip.sha256")
echo "package: $dist/$name.zip"
cat "$dist/$name.zip.sha256"
