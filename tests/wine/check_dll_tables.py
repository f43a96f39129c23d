#!/usr/bin/env python3
"""Fails unless a plug-in DLL exports exactly "_DllGetClassObject@12" and
imports system DLLs only (a DJ's PC has no MinGW runtime DLLs).

    check_dll_tables.py OBJDUMP DLL [--forbid NAME ...]

--forbid names a DLL or an imported function the DLL must not use at all
(the cue plug-in has no sockets and no lighting window)."""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "ws2_32.dll", "wsock32.dll", "msvcrt.dll", "gdi32.dll", "winmm.dll"}

objdump, dll, *rest = sys.argv[1:]
forbidden = {name.lower() for flag, name in zip(rest[::2], rest[1::2]) if flag == "--forbid"}
dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout

imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
# Imported functions: "\t<hint>\t <ordinal>  <Name>" rows in the import tables.
functions = {m.lower() for m in re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)\s*$", dump, re.M)}
table = dump.split("[Ordinal/Name Pointer] Table", 1)
exports = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n")[0], re.M) if len(table) == 2 else []

problems = []
foreign = sorted(imports - SYSTEM_DLLS)
if foreign:
    problems.append(f"imports non-system DLLs: {', '.join(foreign)}")
if exports != ["_DllGetClassObject@12"]:
    problems.append(f"exports {exports}, expected exactly ['_DllGetClassObject@12']")
used = sorted(forbidden & (imports | functions))
if used:
    problems.append(f"uses what it must not: {', '.join(used)}")
for p in problems:
    print(f"{dll}: {p}")
if not problems:
    print(f"{dll}: imports {', '.join(sorted(imports))}; exports {exports[0]}")
sys.exit(1 if problems else 0)
