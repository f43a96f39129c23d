// Runs one case of the beat-offset benchmark in this process (the stage of
// beat_offset_stage.h) and prints its result line: steady play and scripted
// events on a host that answers from the script at once, the staged worlds
// with the floor beside them, and the CPU share.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "bench/wine/beat_offset_cases.h"
#include "bench/wine/beat_offset_score.h"
#include "bench/wine/beat_offset_stage.h"
#include "bench/wine/beat_offset_world.h"
#include "bench/wine/bench_host.h"

namespace beat_offset {

namespace {

using bench::nowSeconds;

// ---- The cases ---------------------------------------------------------------------------

void runSteady(const Case& c, const Settings& settings, const Loaded& loaded) {
  const SteadyPlay steady = steadyPlay(c.bpm, settings.beats);
  // The buffer length is handed to the host in seconds; 0 stands for a position that moves
  // continuously.
  const ClockHost host(steady.script, c.bufferSamples / kSampleRate);
  Played played;
  // Without a completed play nothing is scored and no result line is written here, so the figures
  // of a broken run cannot reach the report.
  if (!play(c, loaded, {&host, steady.script.end()}, &played)) return;
  // The expected offset is worked out from the slider setting, not from c.offsetMs directly, so
  // the beats are measured against what the slider was really set to.
  const SteadyScore score = scoreSteady(played.beats, steady, offsetSecondsOf(sliderFor(c.offsetMs)), c.overTcp);
  // The list has one error for each arrival that fell on a beat of the play, so its size is the
  // arrival count without those counted as outside.
  const std::vector<double>& e = score.errorsMs;
  ResultLine(c)
      .add("slider", played.hasSlider)
      .add("beats", steady.lastBeat - steady.firstBeat + 1)
      .add("arrivals", static_cast<double>(e.size()))
      .add("median", bench::percentile(e, 0.5))
      .add("p1", bench::percentile(e, 0.01))
      .add("p99", bench::percentile(e, 0.99))
      .add("min", bench::percentile(e, 0))
      .add("max", bench::percentile(e, 1))
      .add("missed", score.missed)
      .add("doubled", score.doubled)
      .add("wrongvalue", score.wrongValue)
      .add("outside", score.outside)
      .print();
}

void runEvents(const Case& c, const Settings& settings, const Loaded& loaded) {
  const DeckScript script = eventScript(c.event, eventCount(c.event, settings));
  const ClockHost host(script, 0);
  Played played;
  if (!play(c, loaded, {&host, script.end()}, &played)) return;
  const EventScore score = scoreEvents(played.beats, script, offsetSecondsOf(sliderFor(c.offsetMs)), c.overTcp);
  int worst = 0, overOne = 0;
  // Counts of 0, 2 and 1 over three events give a worst of 2 and one event with more than one
  // problem.
  for (int count : score.perEvent) worst = std::max(worst, count), overOne += count > 1;
  ResultLine(c)
      .add("slider", played.hasSlider)
      .add("events", score.events)
      .add("expected", score.expected)
      .add("right", score.right)
      .add("worst", worst)
      .add("overone", overOne)
      .add("wrong", score.wrong)
      .add("doubled", score.doubled)
      .add("missing", score.missing)
      .add("steady", score.steady)
      .add("rightmedian", bench::percentile(score.rightErrorsMs, 0.5))
      .print();
  if (!settings.detail) return;
  // Indexed by the problem's kind, so the order has to follow the values of that enumeration in
  // the score header.
  static const char* const kKinds[] = {"wrong", "twice", "missing"};
  for (const Problem& p : score.problems) {
    std::printf("detail %s %s at %.3f s (error %+.1f ms)", caseName(c).c_str(), kKinds[p.kind], p.at, p.errorMs);
    // scoreEvents leaves the event at -1 for a problem outside every event window. Otherwise it is
    // an index from 0, printed from 1.
    if (p.event >= 0) {
      const Event& e = script.events()[p.event];
      std::printf(", %s %d at %.3f..%.3f s\n", eventName(e.kind), p.event + 1, e.start, e.end);
    } else {
      std::printf(", steady play\n");
    }
  }
}

// The CPU share with the deck playing at 128 BPM or, idle, standing after a
// second of play; on the plain host (answering at once from the clock) or on
// a world's. Two rounds, the offsets alternating, so that a drift of the
// machine's load falls on both.
void runCost(const Case& c, const Settings& settings, const Loaded& loaded) {
  // Each figure is the mean of two rounds of half the time, so a setting of 10 s is measured as 5
  // s and 5 s.
  const double seconds = settings.cpuSeconds / 2;
  double shares[2][2] = {};  // [playing][offset set]
  bool hasSlider = false;
  for (int round = 0; round < 2; ++round)
    for (int playing = 1; playing >= 0; --playing)
      for (int offsetSet = 0; offsetSet < 2; ++offsetSet) {
        // Both scripts last two seconds longer than the measured time, the idle one as 1 s of play
        // and the rest paused, so the deck's state does not end before the measurement does.
        DeckScript script(16.63, 128);
        if (playing) {
          script.play(seconds + 2);
        } else {
          script.play(1.0);
          script.pause(seconds + 1);
        }
        const std::unique_ptr<Host> host = c.kind == CaseKind::WorldCost ? worldHost(c.world, script, seconds + 3)
                                                                         : std::make_unique<ClockHost>(script, 0);
        const double share = cpuShare(loaded, *host, offsetSet ? kCostOffsetMs : 0, seconds, &hasSlider);
        // A negative share means the measurement failed. Leaving at once drops the shares
        // collected so far, so the case has either all four figures or a failure.
        if (share < 0) return printFailure(c, "the plug-in could not connect to 127.0.0.93:3332");
        // Half of each round is added, so shares of 2.0 and 3.0 give 1.0 + 1.5 = 2.5.
        shares[playing][offsetSet] += share / 2;
      }
  ResultLine(c)
      .add("slider", hasSlider)
      .add("playing0", shares[1][0])
      .add("playing", shares[1][1])
      .add("idle0", shares[0][0])
      .add("idle", shares[0][1])
      .print();
}

// A staged world, the floor sending every expected beat at its ideal moment
// beside the plug-in; both scored alike.
void runWorld(const Case& c, const Loaded& loaded) {
  // The world owns the host and the expected beats that play() gets pointers to, and the scoring
  // below reads them again, so it has to live until the end of the function.
  const World world = makeWorld(c.world);
  Played played;
  if (!play(c, loaded, {world.host.get(), world.end, &world.expected}, &played)) return;
  const double offsetSeconds = offsetSecondsOf(sliderFor(c.offsetMs));
  // One function for both lists keeps the limits the same for plug-in and floor. A beat may match
  // within half a beat, which at 120 BPM would be 0.25 s, and beats in the warm-up or the last 0.3
  // s are not judged.
  auto score = [&](const std::vector<Received>& received) {
    return scoreWorld(received, world.expected, offsetSeconds, true, 0.5 * 60 / kWorldBpm, kWarmUpSeconds,
                      world.end - 0.3);
  };
  ResultLine line(c);
  line.add("slider", played.hasSlider).add("cpu", played.cpuShare).add("flips", world.flips);
  line.add("stalls", world.stalls).add("floorcpu", played.floorCpuShare).add("floorlate", played.floorWorstLateMs);
  auto add = [&](const std::string& prefix, const WorldScore& s) {
    auto key = [&](const char* name) { return prefix + name; };
    const std::vector<double>& e = s.errorsMs;
    double worst = 0;
    // Compared by size but kept with its sign: errors of 2, -5 and 3 ms give a worst of -5, so the
    // report shows whether it was early or late.
    for (double error : e) worst = std::fabs(error) > std::fabs(worst) ? error : worst;
    line.add(key("expected"), s.expected).add(key("received"), s.received).add(key("missed"), s.missed);
    line.add(key("doubled"), s.doubled).add(key("wrong"), s.wrong).add(key("unmatched"), s.unmatched);
    line.add(key("median"), bench::percentile(e, 0.5)).add(key("p1"), bench::percentile(e, 0.01));
    line.add(key("p99"), bench::percentile(e, 0.99)).add(key("worst"), worst);
  };
  add("", score(played.beats));
  // The prefix keeps the floor's keys apart from the plug-in's in the same result line;
  // printWorldGroup looks them up with the same prefix.
  add("floor", score(played.floorBeats));
  line.print();
}

}  // namespace

bool runCase(const Case& c, const Settings& settings, const PluginPaths& paths) {
  // Static, so each DLL is loaded at most once in the process and stays for later cases. A
  // different path on a later call has no effect once the module is there.
  static Loaded integration{{}, kIntegrationIds}, soundToLight{{}, kSoundToLightIds};
  Loaded& loaded = c.soundToLight ? soundToLight : integration;
  const char* path = c.soundToLight ? paths.soundToLight : paths.integration;
  if (!loaded.dll.module && !loaded.dll.load(path)) {
    // False means only that the DLL did not load. A case that fails while it runs still returns
    // true.
    std::fprintf(stderr, "beat_offset_bench: cannot load %s\n", path);
    return false;
  }
  const double started = nowSeconds();
  switch (c.kind) {
    case CaseKind::Steady:
      runSteady(c, settings, loaded);
      break;
    case CaseKind::Events:
      runEvents(c, settings, loaded);
      break;
    // Both kinds share the measurement; runCost looks at the kind again to choose between the
    // plain host and the world's.
    case CaseKind::Cost:
    case CaseKind::WorldCost:
      runCost(c, settings, loaded);
      break;
    case CaseKind::World:
      runWorld(c, loaded);
      break;
  }
  // The time taken goes to stderr, which keeps it out of the lines on stdout that the report may
  // be made from.
  std::fprintf(stderr, "%s: %.0f s\n", caseName(c).c_str(), nowSeconds() - started);
  return true;
}

}  // namespace beat_offset
