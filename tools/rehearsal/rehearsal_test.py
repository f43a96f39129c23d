#!/usr/bin/env python3
"""Tests of lumivane_rehearsal.exe under Wine: check against the cue-name
tables of both plug-ins, scenario and DLL errors, a short play, and validate
against the flawed plug-ins and every DLL the build produces. The Wine
environment (WINEPREFIX...) comes from the caller."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONFIG = {}

# The integration plug-in's names and the commands they send.
INTEGRATION_TABLE = [
    ("LV:12,5", [[12, 5]]),
    ("Drop LV:12,5 LV:40,255", [[12, 5], [40, 255]]),
    ("LV:12", [[12, 0]]),
    ("LV:12,", [[12, 0]]),
    ("LV:,5", [[0, 5]]),
    ("LV:12,5,9", [[12, 5]]),
    ("LV:-3,+7", [[-3, 7]]),
    ("LV:7,3x", [[7, 3]]),
    ("LV:10,LV:20,5", [[10, 0], [20, 5]]),
    ("LV:LV:5,1", [[0, 1], [5, 1]]),
    ("LV:2147483648,1", [[2147483647, 1]]),
    ("LV: 12,5", [[0, 0]]),
    ("lv:12,5", []),
    ("", []),
    ("Drop", []),
]
# The cue plug-in's names: (command, value) it writes, or None.
CUE_TABLE = [
    ("LV:12,5", (12, 5)), ("LV:12", (12, 1)), ("LV:12,", (12, 1)), ("LV:,5", (5, 1)),
    ("LV:12,,5", (12, 5)), ("LV:12,5,9", (12, 5)), ("LV:12, 5", (12, 5)), ("LV:12 5", (12, 1)),
    ("LV:12,5 LV:40,255", (12, 5)), ("LV:-3,+7", (-3, 7)), ("LV:abc", (0, 1)),
    ("LV:2147483648,1", (2147483647, 1)), ("Drop LV:12,5", None), ("lv:12,5", None),
]


def rehearsal(*args, stdin=None, timeout=120):
    return subprocess.run([CONFIG["wine"], CONFIG["rehearsal"], *args], input=stdin,
                          stdin=None if stdin is not None else subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def work_file(name, text):
    path = os.path.join(CONFIG["work"], name)
    with open(path, "w") as out:
        out.write(text)
    return path


def example(name):
    """An example scenario, its plug-in paths pointed at this build's DLLs."""
    with open(os.path.join(ROOT, "examples", name)) as source:
        text = source.read()
    text = text.replace("../build/win32/plugins", CONFIG["plugins"])
    return work_file(name, text)


class CheckTables(unittest.TestCase):
    def check_json(self, names):
        run = rehearsal("check", "--json", "-", stdin="".join(n + "\n" for n in names))
        self.assertEqual(run.returncode, 0, run.stderr)
        return [json.loads(line) for line in run.stdout.splitlines()]

    def test_integration_table(self):
        reports = self.check_json([name for name, _ in INTEGRATION_TABLE])
        self.assertEqual([r["name"] for r in reports], [name for name, _ in INTEGRATION_TABLE])
        for (name, commands), report in zip(INTEGRATION_TABLE, reports):
            self.assertEqual(report["integration"], commands, name)

    def test_cue_table(self):
        reports = self.check_json([name for name, _ in CUE_TABLE])
        for (name, expected), report in zip(CUE_TABLE, reports):
            got = None if report["cue"] is None else (report["cue"]["command"], report["cue"]["value"])
            self.assertEqual(got, expected, name)

    def test_warnings_name_the_likely_mistakes(self):
        cases = [
            ("lv:12,5", 'both plug-ins read only upper-case "LV:"'),
            ("Drop LV:12,5", 'the cue plug-in ignores this name: "LV:" must stand at its very start, here "Drop "'),
            ("LV:5,1000", 'value 1000 arrives over TCP as "100"'),
            ("LV:-5,42", 'code -5 arrives over TCP as "0-5"'),
            ("LV:0,9", "relays only commands above 0"),
            ("LV:12", "the plug-ins differ: the integration plug-in sends (12, 0), the cue plug-in (12, 1)"),
        ]
        reports = self.check_json([name for name, _ in cases])
        for (name, warning), report in zip(cases, reports):
            self.assertTrue(any(warning in w for w in report["warnings"]), (name, report["warnings"]))
        self.assertEqual(self.check_json(["LV:12,5"])[0]["warnings"], [], "a sound name has no warning")

    def test_table_side_by_side_from_a_scenario(self):
        run = rehearsal("check", example("cue_and_sound_to_light.scenario"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        rows = {line.split()[0]: line for line in run.stdout.splitlines() if line.startswith("LV:")}
        self.assertRegex(rows["LV:12,5"], r"LV:12,5\s+\(12, 5\)\s+command 12, value 5$")
        self.assertIn("command 0, value 9 (not relayed)", rows["LV:0,9"])
        self.assertIn("3 names, 1 with warnings", run.stdout)


class ScenarioErrors(unittest.TestCase):
    def test_malformed_line_named_with_file_line_and_column_and_nothing_runs(self):
        path = work_file("broken.scenario",
                         "plugin a %s/lumivane.dll\ndeck 1 bpm 120\nat 0.5 play one\n" % CONFIG["plugins"])
        run = rehearsal("play", path, "--no-standin")
        self.assertEqual(run.returncode, 1)
        self.assertRegex(run.stdout, r"broken\.scenario:3:13: bad deck 'one': expected a whole number 1\.\.99")
        self.assertNotIn("load a", run.stdout, "nothing was loaded")
        self.assertIn("nothing was run", run.stdout)

    def test_every_example_parses(self):
        for name in sorted(os.listdir(os.path.join(ROOT, "examples"))):
            run = rehearsal("check", example(name))
            self.assertEqual(run.returncode, 0, name + ": " + run.stdout)


class DllErrors(unittest.TestCase):
    def validate(self, path):
        run = rehearsal("validate", path)
        self.assertEqual(run.returncode, 10, run.stdout + run.stderr)
        return run.stdout

    def test_one_sentence_for_a_file_that_cannot_be_a_plug_in(self):
        text = work_file("notes.dll", "these are not the plug-in you are looking for\n")
        sixty_four = os.path.join(CONFIG["work"], "sixty_four.dll")
        with open(os.path.join(CONFIG["flawed"], "flawed_none.dll"), "rb") as dll:
            data = bytearray(dll.read())
        pe = int.from_bytes(data[0x3C:0x40], "little")
        data[pe + 4:pe + 6] = (0x8664).to_bytes(2, "little")  # the machine field of an x64 DLL
        with open(sixty_four, "wb") as out:
            out.write(data)
        cases = [
            (text, "FAIL  file: not a Windows program or DLL (no MZ header)"),
            (sixty_four, "FAIL  file: a 64-bit DLL: the DJ host loads 32-bit plug-ins only"),
            (os.path.join(CONFIG["flawed"], "no_export.dll"),
             "FAIL  file: not a plug-in: it does not export _DllGetClassObject@12"),
        ]
        for path, sentence in cases:
            with self.subTest(os.path.basename(path)):
                out = self.validate(path)
                self.assertIn(sentence, out)
                self.assertIn("0 passed, 1 failed", out, "nothing else is tried")


class Play(unittest.TestCase):
    def test_the_cue_and_sound_to_light_example(self):
        svg, events = (os.path.join(CONFIG["work"], n) for n in ("family.svg", "family.jsonl"))
        run = rehearsal("play", example("cue_and_sound_to_light.scenario"), "--svg", svg, "--json", events)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(events) as lines:
            rows = [json.loads(line) for line in lines]
        received = [(r["code"], r["value"], r["channel"]) for r in rows if r["source"] == "lighting"]
        # The cue commands the S2L plug-in relays, and the DJ's button; command 0 never arrives.
        for command in [("012", "005", "tcp"), ("040", "255", "tcp"), ("007", "064", "tcp")]:
            self.assertIn(command, received)
        self.assertNotIn("000", [code for code, _, _ in received])
        twelve = next(r for r in rows if r["source"] == "lighting" and r["code"] == "012")
        self.assertEqual(twelve["deck"], 1)
        self.assertAlmostEqual(twelve["beat"], 2.5, delta=0.4)  # the cue at beat 2.5
        # The console shows the same rows: time, deck, beat, event, command, channel.
        self.assertRegex(run.stdout, r"\n\s+\d+\.\d{3}\s+1\s+\d+\.\d\d\s+lighting received\s+012 005\s+tcp\n")
        with open(svg) as image:
            picture = image.read()
        self.assertIn("deck 1 beats", picture)
        self.assertIn("1 LV:12,5", picture, "the cue point is marked")
        self.assertGreaterEqual(picture.count('fill="#1f6fd1"><title>'), len([c for c in received if c[2] == "tcp"]))


class ValidateFlawed(unittest.TestCase):
    def results(self, dll):
        run = rehearsal("validate", "--cycles", "20", "--random-seconds", "0.5",
                        os.path.join(CONFIG["flawed"], dll), timeout=170)
        found = {}
        for verdict, name, reason in re.findall(r"^  (PASS|FAIL)  ([\w-]+): (.*)$", run.stdout, re.M):
            found[name] = (verdict, reason)
        return run, found

    def test_the_sound_build_passes(self):
        run, found = self.results("flawed_none.dll")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertTrue(all(verdict == "PASS" for verdict, _ in found.values()))

    def test_each_flaw_fails_its_check_with_the_reason(self):
        cases = [
            ("flawed_slot_order.dll", "slots",
             "slot 4 (ParameterChanged) returned 0x80004001 for an unknown id, expected 0"),
            ("flawed_parameter_id.dll", "parameters", 'parameter 5 "Status": id 5, expected 4'),
            ("flawed_endless_worker.dll", "cycles", "Unload of a did not return within 5 s"),
        ]
        for dll, check, reason in cases:
            with self.subTest(dll):
                run, found = self.results(dll)
                self.assertEqual(run.returncode, 10, run.stdout)
                self.assertEqual(found[check][0], "FAIL", run.stdout)
                self.assertIn(reason, found[check][1])
                self.assertEqual(found["describe"][0], "PASS", "only the flaw fails")


class ValidatePlugins(unittest.TestCase):
    def test_every_dll_of_the_build(self):
        dlls = sorted(os.path.join(CONFIG["plugins"], n) for n in os.listdir(CONFIG["plugins"]) if n.endswith(".dll"))
        self.assertEqual(len(dlls), 3, dlls)
        run = rehearsal("validate", "--random-seconds", "1", *dlls, timeout=230)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("FAIL", run.stdout)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--wine", "--rehearsal", "--plugins", "--flawed", "--work"):
        parser.add_argument(option, required=True)
    args, rest = parser.parse_known_args()
    CONFIG.update(vars(args))
    os.makedirs(args.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
