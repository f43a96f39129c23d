#!/usr/bin/env bash
# Two builds of the same sources give byte-identical DLLs: the three plug-in
# DLLs are built in two fresh build folders at different paths and compared
# byte for byte, and every time stamp field of each PE file (file header,
# export directory, resource directories) must read 0, so that two builds
# within the same second cannot pass by luck.
# Usage: tests/release/reproducible_build.sh   (needs the MinGW-w64 cross tools)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/lumivane-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT

dlls=(lumivane.dll LumivaneS2L.dll LumivaneCue.dll)
for build in first second-build; do
  cmake -S "$root" -B "$work/$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  ninja -C "$work/$build" lumivane_dll sound_to_light_dll cue_dll >/dev/null
done

status=0
for dll in "${dlls[@]}"; do
  if cmp -s "$work/first/plugins/$dll" "$work/second-build/plugins/$dll"; then
    echo "same bytes: $dll"
  else
    echo "FAIL: two builds of $dll differ:" >&2
    cmp -l "$work/first/plugins/$dll" "$work/second-build/plugins/$dll" | head -5 >&2 || true
    status=1
  fi
done

python3 - "$work/first/plugins" "${dlls[@]}" <<'PY' || status=1
import struct, sys

def stamps(data):
    """Every time stamp field of a PE image: (where, value)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    found = [("file header", struct.unpack_from("<I", data, pe + 8)[0])]
    sections_count = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    directories = optional + 96  # PE32: the data directories follow 96 bytes in
    sections = []
    for i in range(sections_count):
        s = optional + optional_size + 40 * i
        size, rva, raw_size, raw = struct.unpack_from("<IIII", data, s + 8)
        sections.append((rva, max(size, raw_size), raw))

    def offset(rva):
        for start, size, raw in sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"address {rva:#x} is in no section")

    export_rva = struct.unpack_from("<I", data, directories)[0]
    if export_rva:
        found.append(("export directory", struct.unpack_from("<I", data, offset(export_rva) + 4)[0]))
    resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    if resource_rva:
        base = offset(resource_rva)
        pending = [0]
        while pending:  # every directory of the resource tree
            table = base + pending.pop()
            found.append(("resource directory", struct.unpack_from("<I", data, table + 4)[0]))
            named, numbered = struct.unpack_from("<HH", data, table + 12)
            for e in range(named + numbered):
                target = struct.unpack_from("<I", data, table + 16 + 8 * e + 4)[0]
                if target & 0x80000000:
                    pending.append(target & 0x7FFFFFFF)
    return found

folder, names = sys.argv[1], sys.argv[2:]
failed = False
for name in names:
    data = open(f"{folder}/{name}", "rb").read()
    stamped = [(where, value) for where, value in stamps(data) if value != 0]
    for where, value in stamped:
        print(f"FAIL: {name}: {where} carries the time stamp {value:#x}", file=sys.stderr)
    failed = failed or bool(stamped)
    if not stamped:
        print(f"no time stamps: {name}")
sys.exit(1 if failed else 0)
PY
exit $status
