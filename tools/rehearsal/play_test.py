#!/usr/bin/env python3
"""Tests of `lumivane_rehearsal play` under Wine: what is refused before the
session starts (and that then no stand-in ever listened), that the stand-in
ends with play however play ends, and what the timeline and the picture show.
Run inside tests/wine/private_network.sh (or with the CTest lock "lighting"):
it owns port 3332. The Wine environment (WINEPREFIX...) comes from the caller;
the options are rehearsal_test.py's."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rehearsal_test  # noqa: E402  (the shared command line)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONFIG = rehearsal_test.CONFIG
SVG = "{http://www.w3.org/2000/svg}"


def command(*args):
    return [CONFIG["wine"], CONFIG["rehearsal"], "play", *args]


def play(*args, timeout=120):
    return subprocess.run(command(*args), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def work_path(name):
    return os.path.join(CONFIG["work"], name)


def scenario(name, source):
    """A scenario of tools/demo or examples/, its DLL paths pointed at this build."""
    with open(os.path.join(ROOT, source)) as original:
        text = original.read()
    text = re.sub(r"(\.\./)+build/win32/plugins", CONFIG["plugins"], text)
    with open(work_path(name), "w") as out:
        out.write(text)
    return work_path(name)


def listening():
    """Whether anything accepts on port 3332 (the stand-in's)."""
    with socket.socket() as probe:
        probe.settimeout(0.2)
        return probe.connect_ex(("127.0.0.1", 3332)) == 0


def standins_of_this_prefix():
    """The lighting_standin.exe processes of our Wine prefix (other prefixes'
    runs on this computer are not ours to count)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                if b"lighting_standin" not in cmdline.read():
                    continue
            with open("/proc/%s/environ" % pid, "rb") as environ:
                env = dict(e.split(b"=", 1) for e in environ.read().split(b"\0") if b"=" in e)
            if env.get(b"WINEPREFIX", b"").decode() == os.environ.get("WINEPREFIX", ""):
                found.append(int(pid))
        except OSError:
            pass
    return found


class Watch:
    """Watches, while a command runs, whether a stand-in ever listened."""

    def __enter__(self):
        self.seen, self.done = False, False
        self.thread = threading.Thread(target=self.poll)
        self.thread.start()
        return self

    def poll(self):
        while not self.done:
            self.seen = self.seen or listening() or bool(standins_of_this_prefix())
            time.sleep(0.01)

    def __exit__(self, *_):
        self.done = True
        self.thread.join()


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Refused(unittest.TestCase):
    """Found wrong before anything starts: one sentence, no stand-in, no session."""

    def test_outputs_that_cannot_be_written(self):
        demo = scenario("demo.scenario", "tools/demo/demo.scenario")
        same = work_path("same.out")
        cases = [
            (["--json", "/nonexistent/dir/x.jsonl"], "cannot write --json /nonexistent/dir/x.jsonl: the folder "
                                                     "/nonexistent/dir does not exist."),
            (["--svg", CONFIG["work"]], "cannot write --svg %s: that is a folder" % CONFIG["work"]),
            (["--svg", same, "--json", same], "--json and --svg name the same file (%s)" % same),
            (["--json", demo], "that is the scenario file itself"),
        ]
        for options, sentence in cases:
            with self.subTest(options), Watch() as watch:
                run = play(demo, *options)
            self.assertEqual(run.returncode, 8, run.stdout + run.stderr)
            self.assertIn(sentence, run.stdout)
            self.assertNotIn("Playing", run.stdout)
            self.assertFalse(watch.seen, "a stand-in was started")
        self.assertFalse(os.path.exists(same), "the test of writability leaves no file behind")

    def test_a_dll_that_does_not_load(self):
        text_dll = work_path("notes.dll")
        with open(text_dll, "w") as out:
            out.write("not a DLL\n")
        cut = work_path("cut.dll")
        with open(os.path.join(CONFIG["plugins"], "lumivane.dll"), "rb") as dll:
            data = dll.read()
        with open(cut, "wb") as out:
            out.write(data[:2000])  # the headers, none of the sections
        cases = [
            (os.path.join(CONFIG["plugins"], "lumivan.dll"), "not found."),
            (text_dll, "not a Windows DLL (no MZ header)."),
            (cut, "not a valid 32-bit Windows DLL"),
        ]
        for dll, reason in cases:
            with self.subTest(os.path.basename(dll)):
                path = work_path("bad.scenario")
                with open(path, "w") as out:
                    out.write("plugin lv %s\nat 0.1 param lv 3 1\nrun 1\n" % dll)
                with Watch() as watch:
                    run = play(path)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn("%s:1: cannot load the plug-in lv from %s: %s" % (path, dll, reason), run.stdout)
                self.assertNotIn("\\\\", run.stdout, "single backslashes")
                self.assertNotRegex(run.stdout, r"error \d+", "the reason in words")
                self.assertFalse(watch.seen, "a stand-in was started")

    def test_help_and_usage_errors(self):
        run = play("--help")
        self.assertEqual(run.returncode, 0)
        for option in ("--json FILE", "--svg FILE", "--no-standin", "--standin PATH", "--settings FILE",
                       "--grace SECONDS", "Exit codes:", "  8   an output file cannot be written"):
            self.assertIn(option, run.stdout)
        demo = scenario("demo.scenario", "tools/demo/demo.scenario")
        for args, named in ([demo, "--bogus"], "--bogus"), ([demo, "--grace", "-1"], "negative"), ([], "SCENARIO"):
            with self.subTest(args):
                run = play(*args)
                self.assertEqual(run.returncode, 64, run.stdout + run.stderr)
                self.assertIn(named, run.stderr.splitlines()[0])
                self.assertIn("Usage: lumivane_rehearsal play", run.stderr)


class StandInLifetime(unittest.TestCase):
    def interrupt(self, sig):
        path = work_path("long.scenario")
        with open(path, "w") as out:
            out.write("plugin lv %s/lumivane.dll\nat 0.1 param lv 3 1\nrun 60\n" % CONFIG["plugins"])
        child = subprocess.Popen(command(path), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(listening, 30), "the stand-in listens during the session")
            child.send_signal(sig)
            child.wait(timeout=30)
            self.assertTrue(wait_until(lambda: not listening() and not standins_of_this_prefix(), 15),
                            "port 3332 is free again and no stand-in is left")
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()

    def test_ctrl_c(self):
        self.interrupt(signal.SIGINT)

    def test_killed(self):
        self.interrupt(signal.SIGKILL)


class Timeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svg, cls.events = work_path("demo.svg"), work_path("demo.jsonl")
        cls.result = play(scenario("demo.scenario", "tools/demo/demo.scenario"), "--svg", cls.svg, "--json", cls.events)

    def test_rows_for_a_person(self):
        out = self.result.stdout
        self.assertEqual(self.result.returncode, 0, out + self.result.stderr)
        self.assertRegex(out, r"\n\s+\d+\.\d{3}\s+1\s+2\.50\s+cue 1 LV:12,5 reached \(time to cue 00:00\.0\)\n")
        self.assertIn("param lumivane 3 (Use Network) 1", out)
        # One form on both channels: code and value as numbers, the wire beside TCP.
        self.assertRegex(out, r"lighting received\s+7 64  \(wire 007 064\)\s+tcp\n")
        self.assertRegex(out, r"lighting received\s+40 255\s+window\n")
        self.assertRegex(out, r"\nPlayed 3\.\d s: (\d+) commands reached the lights \(\d+ over TCP, \d+ by window\); "
                              r"nothing went wrong\.\n")
        self.assertNotIn("unknown=", out)
        with open(self.events) as lines:
            rows = [json.loads(line) for line in lines]
        received = [r for r in rows if r["source"] == "lighting"]
        summary = int(re.search(r"Played [\d.]+ s: (\d+) commands", out).group(1))
        self.assertEqual(summary, len(received))
        self.assertIn({"code": "007", "value": "064", "command": "7 64  (wire 007 064)"},
                      [{k: r[k] for k in ("code", "value", "command")} for r in received])

    def test_picture_keeps_every_command_label_and_marks_cues(self):
        tree = ElementTree.parse(self.svg)
        with open(self.events) as lines:
            rows = [json.loads(line) for line in lines]
        wanted = sorted("%d %d" % (int(r["code"]), int(r["value"])) for r in rows
                        if r["source"] == "lighting" and int(r["code"]) != 232)
        labels = sorted(t.text for t in tree.iter(SVG + "text") if t.get("class") == "command")
        self.assertEqual(labels, wanted)
        cues = {p.find(SVG + "title").text.split(": ")[0].split(" cue ")[1]: p.get("class")
                for p in tree.iter(SVG + "path") if (p.get("class") or "").startswith("cue ")}
        self.assertEqual(cues, {"1 LV:12,5": "cue fired", "2 Drop LV:12,5 LV:40,255": "cue fired"})

    def test_a_cue_that_sends_nothing_is_marked_apart(self):
        svg = work_path("family.svg")
        run = play(scenario("family.scenario", "examples/cue_and_sound_to_light.scenario"), "--svg", svg)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        tree = ElementTree.parse(svg)
        cues = {p.find(SVG + "title").text.split(": ")[0].split(" cue ")[1]: p.get("class")
                for p in tree.iter(SVG + "path") if (p.get("class") or "").startswith("cue ")}
        self.assertEqual(cues["1 LV:12,5"], "cue fired")
        self.assertEqual(cues["3 LV:0,9 not relayed"], "cue silent")

    def test_no_standin_says_nothing_of_it_and_shows_a_switch_turned_by_the_plug_in(self):
        run = play(scenario("demo.scenario", "tools/demo/demo.scenario"), "--no-standin")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("stand-in", run.stdout + run.stderr)
        self.assertNotIn("lighting received", run.stdout)
        # Nothing listens: the plug-in turns "Use Network" off after its failed connect.
        self.assertIn("lumivane turned 3 (Use Network) to 0 by itself", run.stdout)
        self.assertRegex(run.stdout, r"\nPlayed 3\.\d s; nothing went wrong\.\n")


if __name__ == "__main__":
    rehearsal_test.main()
