// The cases of the beat-offset benchmark, each run on its own by one bench
// process and named on its command line, so that many run side by side:
//   steady/DLL/CHANNEL/BPM/POSITIONS/OFFSET   steady play, N beats
//   events/lumivane/CHANNEL/KIND/OFFSET        scripted pauses, seeks, loop wraps or tempo ramps
//   cost/lumivane                              CPU share, offset -20 ms against 0 ms
//   world/DLL/WORLD/OFFSET                     a staged host and the DJ's hands (beat_offset_world.h), over
//                                              TCP, with the floor beside it
//   world/lumivane/WORLD/cost                  CPU share on that world's host, -20 ms against 0 ms
// DLL is lumivane or s2l, CHANNEL tcp or window, POSITIONS continuous or a
// buffer of 512 or 1024 samples, OFFSET in ms (-100, -20, 0, +20, +100; the
// world cases -40, -20, 0, +20).
// A run prints one "result NAME key=value ..." line per case; the report
// reads those lines back and prints the figures in a fixed order, each offset
// beside its 0 ms run.
#pragma once

#include <string>
#include <vector>

#include "bench/wine/beat_offset_deck.h"
#include "bench/wine/beat_offset_world.h"

namespace beat_offset {

enum class CaseKind { Steady, Events, Cost, World, WorldCost };

struct Case {
  CaseKind kind = CaseKind::Steady;
  bool soundToLight = false;
  bool overTcp = true;
  int bpm = 128;
  int bufferSamples = 0;  // 0: the position is continuous
  int offsetMs = 0;
  EventKind event = EventKind::Pause;
  WorldKind world = WorldKind::Jitter;
};

struct Settings {
  int beats = 400;         // per steady case
  int events = 50;         // pauses and seeks; loop wraps and tempo ramps are 2/5 of it
  double cpuSeconds = 60;  // per figure of the cost case
  bool detail = false;     // a line for every beat wrong, twice or missing around events
};

constexpr int kSteadyOffsetsMs[] = {-100, -20, 0, 20, 100};
constexpr int kEventOffsetsMs[] = {-20, 0, 20};
constexpr int kWorldOffsetsMs[] = {-40, -20, 0, 20};
constexpr int kCostOffsetMs = -20;
constexpr double kSampleRate = 44100;

std::string caseName(const Case& c);
bool parseCase(const std::string& name, Case* c);
// Every case, in the order the report prints them.
std::vector<Case> allCases();
// How long the case runs, for spreading cases over the bench processes.
double estimatedSeconds(const Case& c, const Settings& settings);
int eventCount(EventKind kind, const Settings& settings);

// The "Beat Offset" slider's value for an offset, and the offset it stands
// for: 0..4096 over -250..+250 ms, 2048 at 0 ms, rounded to the microsecond.
int sliderFor(int offsetMs);
double offsetSecondsOf(int slider);

// Runs one case under Wine with the two DLLs and prints its result line.
struct PluginPaths {
  const char* integration;
  const char* soundToLight;
};
bool runCase(const Case& c, const Settings& settings, const PluginPaths& paths);

// Reads the result lines of the files and prints every figure; false when a
// file cannot be read.
bool printReport(const std::vector<std::string>& files, const Settings& settings);

}  // namespace beat_offset
