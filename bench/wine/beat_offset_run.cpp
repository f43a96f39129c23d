// Runs one case of the beat-offset benchmark in this process, which is the
// host (answering at once, the deck's position read from the script at the
// moment of the query), the lighting program's listener and its window "LV",
// so that the deck's crossings and every arrival are on one clock.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/wine/beat_offset_cases.h"
#include "bench/wine/beat_offset_score.h"
#include "bench/wine/bench_host.h"

namespace beat_offset {

namespace {

using bench::nowSeconds;

// ---- The host ---------------------------------------------------------------------

// What the host's deck plays. The script is set before the plug-in starts and
// stays in place until it is unloaded; the origin moves from "never" to the
// moment the deck starts.
struct DeckFeed {
  std::atomic<const DeckScript*> script{nullptr};
  std::atomic<double> origin{1e30};
  std::atomic<double> bufferSeconds{0};  // 0: the position at the very moment
};
DeckFeed g_feed;

int32_t __stdcall hostExecuteScript(const char*, int32_t) { return 0; }

int32_t __stdcall hostQueryValue(const char* query, uint32_t result[2]) {
  result[1] = 0;
  if (std::strcmp(query, "get activedeck") == 0) {
    result[1] = 1;
  } else if (std::strcmp(query, "deck 1 get beatpos") == 0) {
    const DeckScript* script = g_feed.script.load();
    double t = nowSeconds() - g_feed.origin.load();
    // Played in buffers from the origin on, the position is the one at the
    // start of the buffer the moment falls in.
    const double buffer = g_feed.bufferSeconds.load();
    if (buffer > 0 && t > 0) t = std::floor(t / buffer) * buffer;
    const float position = script ? static_cast<float>(script->positionAt(t)) : 0.0f;
    std::memcpy(&result[1], &position, 4);
  }
  return 0;
}

// ---- The plug-ins -------------------------------------------------------------------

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

// The plug-in set up for a run: the offset, the channel, beats relayed.
class BeatPlugin {
 public:
  BeatPlugin(const Loaded& loaded, bool overTcp, int slider)
      : plugin_(loaded.dll, &hostExecuteScript, &hostQueryValue), ids_(loaded.ids) {
    hasSlider_ = plugin_.has(ids_.offset);
    if (hasSlider_) plugin_.change(ids_.offset, slider);
    if (overTcp) {
      plugin_.change(ids_.octet4, bench::kOctet93Slider);
      plugin_.change(ids_.useNetwork, 1);
      connected_ = plugin_.value(ids_.useNetwork) == 1;
    }
    plugin_.change(ids_.beats, 1);
  }
  bool hasSlider() const { return hasSlider_; }
  bool connected() const { return connected_; }
  void stopBeats() { plugin_.change(ids_.beats, 0); }

 private:
  bench::Plugin plugin_;
  PluginIds ids_;
  bool hasSlider_ = false;
  bool connected_ = true;
};

// ---- The lighting side --------------------------------------------------------------

// A listener on 127.0.0.93:3332 or a window "LV", whichever the run sends to.
class Lighting {
 public:
  explicit Lighting(bool overTcp) {
    if (overTcp) {
      listener_ = std::make_unique<bench::StampingListener>();
      if (listener_->ok()) listener_->startReading();
    } else {
      window_ = std::make_unique<wine_test::LightingWindow>();
    }
  }
  bool ok() const { return !listener_ || listener_->ok(); }
  // The beat commands, their time after the origin.
  std::vector<Received> beats(double origin) {
    std::vector<Received> received;
    auto add = [&](double at, int32_t code, int32_t value) {
      if (code == 232) received.push_back({at - origin, value});
    };
    if (listener_)
      for (const bench::Arrival& a : listener_->arrivals()) add(a.at, a.code, a.value);
    if (window_)
      for (const wine_test::LightingWindow::Message& m : window_->messages()) add(m.at, m.code, m.value);
    return received;
  }

 private:
  std::unique_ptr<bench::StampingListener> listener_;
  std::unique_ptr<wine_test::LightingWindow> window_;
};

void sleepUntil(double moment) {
  for (double left = moment - nowSeconds(); left > 0; left = moment - nowSeconds())
    Sleep(static_cast<DWORD>(std::min(left * 1000 + 1, 1000.0)));
}

// ---- Result lines ----------------------------------------------------------------------

class ResultLine {
 public:
  explicit ResultLine(const Case& c) : text_("result " + caseName(c)) {}
  ResultLine& add(const char* key, double value) {
    char field[64];
    std::snprintf(field, sizeof field, " %s=%.4f", key, value);
    text_ += field;
    return *this;
  }
  void print() const { std::printf("%s\n", text_.c_str()); }

 private:
  std::string text_;
};

void printFailure(const Case& c, const char* why) { std::printf("failed %s %s\n", caseName(c).c_str(), why); }

// ---- The cases ---------------------------------------------------------------------------

// Plays the script with the plug-in relaying beats from 0.3 s before the
// origin until the script ends; false (the case printed as failed) when the
// lighting side could not be reached.
bool play(const Case& c, const Loaded& loaded, const DeckScript& script, std::vector<Received>* received,
          bool* hasSlider) {
  g_feed.origin = 1e30;
  g_feed.script = &script;
  g_feed.bufferSeconds = c.bufferSamples / kSampleRate;
  Lighting lighting(c.overTcp);
  if (!lighting.ok()) {
    printFailure(c, "127.0.0.93:3332 is busy");
    return false;
  }
  double origin;
  {
    BeatPlugin plugin(loaded, c.overTcp, sliderFor(c.offsetMs));
    *hasSlider = plugin.hasSlider();
    if (!plugin.connected()) {
      printFailure(c, "the plug-in could not connect to 127.0.0.93:3332");
      return false;
    }
    Sleep(300);  // the worker polls the standing deck
    origin = nowSeconds() + 0.01;
    g_feed.origin = origin;
    sleepUntil(origin + script.end());
    plugin.stopBeats();
  }
  Sleep(50);  // the last bytes in flight
  *received = lighting.beats(origin);
  g_feed.script = nullptr;
  return true;
}

void runSteady(const Case& c, const Settings& settings, const Loaded& loaded) {
  const SteadyPlay steady = steadyPlay(c.bpm, settings.beats);
  std::vector<Received> received;
  bool hasSlider = false;
  if (!play(c, loaded, steady.script, &received, &hasSlider)) return;
  const SteadyScore score = scoreSteady(received, steady, offsetSecondsOf(sliderFor(c.offsetMs)), c.overTcp);
  const std::vector<double>& e = score.errorsMs;
  ResultLine(c)
      .add("slider", hasSlider)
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
  std::vector<Received> received;
  bool hasSlider = false;
  if (!play(c, loaded, script, &received, &hasSlider)) return;
  const EventScore score = scoreEvents(received, script, offsetSecondsOf(sliderFor(c.offsetMs)), c.overTcp);
  int worst = 0, overOne = 0;
  for (int count : score.perEvent) worst = std::max(worst, count), overOne += count > 1;
  ResultLine(c)
      .add("slider", hasSlider)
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
  static const char* const kKinds[] = {"wrong", "twice", "missing"};
  for (const Problem& p : score.problems) {
    std::printf("detail %s %s at %.3f s (error %+.1f ms)", caseName(c).c_str(), kKinds[p.kind], p.at, p.errorMs);
    if (p.event >= 0) {
      const Event& e = script.events()[p.event];
      std::printf(", %s %d at %.3f..%.3f s\n", eventName(e.kind), p.event + 1, e.start, e.end);
    } else {
      std::printf(", steady play\n");
    }
  }
}

// The CPU share of the whole process, in % of one core, over `seconds` once
// the plug-in has relayed for 1.5 s; the deck plays at 128 BPM or, idle,
// stands after a second of play.
// A negative share: the plug-in could not connect.
double cpuShare(const Loaded& loaded, int offsetMs, bool playing, double seconds, bool* hasSlider) {
  DeckScript script(16.63, 128);
  if (playing) {
    script.play(seconds + 2);
  } else {
    script.play(1.0);
    script.pause(seconds + 1);
  }
  g_feed.script = &script;
  g_feed.bufferSeconds = 0;
  g_feed.origin = nowSeconds();
  Lighting lighting(true);
  if (!lighting.ok()) return -1;
  BeatPlugin plugin(loaded, true, sliderFor(offsetMs));
  *hasSlider = plugin.hasSlider();
  if (!plugin.connected()) return -1;
  Sleep(1500);
  const double cpuBefore = bench::processCpuSeconds(), wallBefore = nowSeconds();
  Sleep(static_cast<DWORD>(seconds * 1000));
  const double share = std::max(0.0, bench::processCpuSeconds() - cpuBefore) / (nowSeconds() - wallBefore) * 100.0;
  plugin.stopBeats();
  return share;
}

void runCost(const Case& c, const Settings& settings, const Loaded& loaded) {
  // Two rounds, the offsets alternating, so that a drift of the machine's
  // load falls on both.
  double shares[2][2] = {};  // [playing][offset set]
  bool hasSlider = false;
  for (int round = 0; round < 2; ++round)
    for (int playing = 1; playing >= 0; --playing)
      for (int offsetSet = 0; offsetSet < 2; ++offsetSet) {
        const double share =
            cpuShare(loaded, offsetSet ? kCostOffsetMs : 0, playing != 0, settings.cpuSeconds / 2, &hasSlider);
        if (share < 0) return printFailure(c, "the plug-in could not connect to 127.0.0.93:3332");
        shares[playing][offsetSet] += share / 2;
      }
  g_feed.script = nullptr;
  ResultLine(c)
      .add("slider", hasSlider)
      .add("playing0", shares[1][0])
      .add("playing", shares[1][1])
      .add("idle0", shares[0][0])
      .add("idle", shares[0][1])
      .print();
}

}  // namespace

bool runCase(const Case& c, const Settings& settings, const PluginPaths& paths) {
  static Loaded integration{{}, kIntegrationIds}, soundToLight{{}, kSoundToLightIds};
  Loaded& loaded = c.soundToLight ? soundToLight : integration;
  const char* path = c.soundToLight ? paths.soundToLight : paths.integration;
  if (!loaded.dll.module && !loaded.dll.load(path)) {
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
    case CaseKind::Cost:
      runCost(c, settings, loaded);
      break;
  }
  std::fprintf(stderr, "%s: %.0f s\n", caseName(c).c_str(), nowSeconds() - started);
  return true;
}

}  // namespace beat_offset
