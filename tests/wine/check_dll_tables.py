#!/usr/bin/env python3
"""Fails unless a plug-in DLL exports exactly "_DllGetClassObject@12" and
imports system DLLs only (a DJ's PC has no MinGW runtime DLLs)."""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "ws2_32.dll", "wsock32.dll", "msvcrt.dll", "gdi32.dll"}

objdump, dll = sys.argv[1], sys.argv[2]
dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout

imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
foreign = sorted(imports - SYSTEM_DLLS)

table = dump.split("[Ordinal/Name Pointer] Table", 1)
exports = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n")[0], re.M) if len(table) == 2 else []

problems = []
if foreign:
    problems.append(f"imports non-system DLLs: {', '.join(foreign)}")
if exports != ["_DllGetClassObject@12"]:
    problems.append(f"exports {exports}, expected exactly ['_DllGetClassObject@12']")
for p in problems:
    print(f"{dll}: {p}")
if not problems:
    print(f"{dll}: imports {', '.join(sorted(imports))}; exports {exports[0]}")
sys.exit(1 if problems else 0)
