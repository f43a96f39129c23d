// The stage every beat-offset case plays on, in this process: the host (its
// answers as a Host of beat_offset_world.h gives them), the plug-in set up to
// relay beats, the lighting program's listener or window "LV", and the floor:
// this process sending each expected beat itself at its ideal moment over a
// connection of its own to the same listener. One clock for every moment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/wine/beat_offset_cases.h"
#include "bench/wine/beat_offset_score.h"
#include "bench/wine/beat_offset_world.h"
#include "bench/wine/bench_host.h"

namespace beat_offset {

struct PluginIds {
  int32_t beats;  // the switch that relays beats
  int32_t useNetwork, octet4, offset;
};
constexpr PluginIds kIntegrationIds = {0, 3, 15, 22};  // "Monitor Grid"
constexpr PluginIds kSoundToLightIds = {0, 3, 9, 12};  // "Pass Beats"

struct Loaded {
  bench::PluginDll dll;
  PluginIds ids;
};

// What a case plays: the host's answers until `end` seconds after the origin,
// and the beats the floor sends (none: no floor; TCP only).
struct Stage {
  const Host* host;
  double end;
  const std::vector<ExpectedBeat>* floor = nullptr;
};

struct Played {
  std::vector<Received> beats;       // the plug-in's beat commands
  std::vector<Received> floorBeats;  // the floor's, on its own connection
  bool hasSlider = false;
  // The process's CPU time from the origin to the end, but the floor
  // sender's, in % of one core over the wall-clock time.
  double cpuShare = 0;
  double floorCpuShare = 0;     // the floor sender's, left out of cpuShare
  double floorWorstLateMs = 0;  // the floor's latest send after its moment
};

// Plays the stage with the plug-in relaying beats from 0.3 s before the
// origin until the end; false (the case printed as failed) when the lighting
// side could not be reached.
bool play(const Case& c, const Loaded& loaded, const Stage& stage, Played* played);

// The CPU share of the whole process, in % of one core, over `seconds` once
// the plug-in has relayed for 1.5 s over TCP, the host answering as `host`
// (whose deck plays or stands for seconds + 2 s). Negative: the plug-in could
// not connect.
double cpuShare(const Loaded& loaded, const Host& host, int offsetMs, double seconds, bool* hasSlider);

// ---- Result lines ------------------------------------------------------------------------

class ResultLine {
 public:
  explicit ResultLine(const Case& c) : text_("result " + caseName(c)) {}
  ResultLine& add(const std::string& key, double value);
  void print() const;

 private:
  std::string text_;
};

void printFailure(const Case& c, const char* why);

}  // namespace beat_offset
