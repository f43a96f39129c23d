/*
 * Translates benchmark cases to their slash-separated names and back, builds the full list of
 * cases, and works out how long a case takes and where the offset slider stands. caseName and
 * parseCase are two halves of one format, so a change to a name's parts has to go into both: the
 * bench prints names with the first and reads its arguments with the second. Durations of steady
 * and event cases come from building the deck script itself and reading its end, so they follow
 * changes to the scripts. Nothing here keeps state between calls.
 */
#include "bench/wine/beat_offset_cases.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace beat_offset {

namespace {

// The plus sign is written by hand because to_string leaves it out; strtol accepts it on the way
// back, so 20 becomes "+20" and parses to 20 again.
std::string offsetText(int ms) { return ms > 0 ? "+" + std::to_string(ms) : std::to_string(ms); }

// Leaves *value untouched on failure, so a caller's default survives a refused text.
bool wholeNumber(const std::string& text, int* value) {
  // strtol turns an empty text into 0 with end at the terminator, which the check below would let
  // through as a number.
  if (text.empty()) return false;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // Trailing characters such as "20ms" are refused here. The bounds keep the cast to int exact,
  // and they also catch overflow, where strtol returns the largest or smallest long.
  if (*end != '\0' || parsed < -100000 || parsed > 100000) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// An empty part in the middle is kept and so spoils the match, but getline yields nothing after a
// final slash: "cost/lumivane/" gives the same two parts as "cost/lumivane".
std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> parts;
  std::stringstream stream(name);
  for (std::string part; std::getline(stream, part, '/');) parts.push_back(part);
  return parts;
}

}  // namespace

std::string caseName(const Case& c) {
  const std::string channel = c.overTcp ? "tcp" : "window";
  switch (c.kind) {
    case CaseKind::Steady:
      return "steady/" + std::string(c.soundToLight ? "s2l" : "lumivane") + "/" + channel + "/" +
             std::to_string(c.bpm) + "/" + (c.bufferSamples ? std::to_string(c.bufferSamples) : "continuous") + "/" +
             offsetText(c.offsetMs);
    case CaseKind::Events:
      return "events/lumivane/" + channel + "/" + eventName(c.event) + "/" + offsetText(c.offsetMs);
    case CaseKind::Cost:
      return "cost/lumivane";
    case CaseKind::World:
      return "world/" + std::string(c.soundToLight ? "s2l" : "lumivane") + "/" + worldName(c.world) + "/" +
             offsetText(c.offsetMs);
    case CaseKind::WorldCost:
      return "world/lumivane/" + std::string(worldName(c.world)) + "/cost";
  }
  return "";
}

// The number of parts and the first word choose the form. The result is gathered in a local Case
// and copied out at the very end, so *c is unchanged when the name is refused.
bool parseCase(const std::string& name, Case* c) {
  const std::vector<std::string> parts = split(name);
  Case parsed;
  if (parts.size() == 2 && parts[0] == "cost" && parts[1] == "lumivane") {
    parsed.kind = CaseKind::Cost;
  } else if (parts.size() == 6 && parts[0] == "steady") {
    parsed.kind = CaseKind::Steady;
    parsed.soundToLight = parts[1] == "s2l";
    if (!parsed.soundToLight && parts[1] != "lumivane") return false;
    // "continuous" leaves bufferSamples at its default 0. A written 0 is refused, which leaves
    // that meaning a single spelling.
    if (parts[4] != "continuous" && (!wholeNumber(parts[4], &parsed.bufferSamples) || parsed.bufferSamples < 1))
      return false;
    if (!wholeNumber(parts[3], &parsed.bpm) || parsed.bpm < 30 || parsed.bpm > 300) return false;
    if (!wholeNumber(parts[5], &parsed.offsetMs)) return false;
  } else if (parts.size() == 5 && parts[0] == "events" && parts[1] == "lumivane") {
    parsed.kind = CaseKind::Events;
    bool known = false;
    for (EventKind kind : kEventKinds)
      if (parts[3] == eventName(kind)) parsed.event = kind, known = true;
    if (!known || !wholeNumber(parts[4], &parsed.offsetMs)) return false;
  } else if (parts.size() == 4 && parts[0] == "world") {
    parsed.soundToLight = parts[1] == "s2l";
    if (!parsed.soundToLight && parts[1] != "lumivane") return false;
    bool known = false;
    for (WorldKind kind : kWorldKinds)
      if (parts[2] == worldName(kind)) parsed.world = kind, known = true;
    if (!known) return false;
    if (parts[3] == "cost") parsed.kind = CaseKind::WorldCost;
    else if (wholeNumber(parts[3], &parsed.offsetMs)) parsed.kind = CaseKind::World;
    else return false;
    if (parsed.kind == CaseKind::WorldCost && parsed.soundToLight) return false;
  } else {
    return false;
  }
  // Both of these forms carry the channel as their third part. World and cost names have none and
  // keep the default, TCP.
  if (parsed.kind == CaseKind::Steady || parsed.kind == CaseKind::Events) {
    parsed.overTcp = parts[2] == "tcp";
    if (!parsed.overTcp && parts[2] != "window") return false;
  }
  // The slider's whole span: sliderFor gives 0 for -250 and 4096 for +250, so a larger offset
  // would have no slider value.
  if (parsed.offsetMs < -250 || parsed.offsetMs > 250) return false;
  *c = parsed;
  return true;
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  // Adds five offsets over two channels for each tempo, so three tempos make 30 cases and the four
  // calls below 100 together.
  auto steady = [&](bool soundToLight, int bufferSamples, std::vector<int> tempos) {
    for (bool overTcp : {true, false})
      for (int bpm : tempos)
        for (int offset : kSteadyOffsetsMs) {
          Case c;
          c.soundToLight = soundToLight, c.overTcp = overTcp, c.bpm = bpm, c.bufferSamples = bufferSamples;
          c.offsetMs = offset;
          cases.push_back(c);
        }
  };
  steady(false, 0, {90, 128, 174});
  steady(true, 0, {128});
  steady(false, 512, {90, 128, 174});
  steady(false, 1024, {90, 128, 174});
  for (bool overTcp : {true, false})
    for (EventKind kind : kEventKinds)
      for (int offset : kEventOffsetsMs) {
        Case c;
        c.kind = CaseKind::Events, c.overTcp = overTcp, c.event = kind, c.offsetMs = offset;
        cases.push_back(c);
      }
  Case cost;
  cost.kind = CaseKind::Cost;
  cases.push_back(cost);
  // The staged worlds, each with its cost case where its host is its own;
  // the sound-to-light plug-in on the hosts (its predictor is the same).
  for (bool soundToLight : {false, true})
    for (WorldKind kind : kWorldKinds) {
      if (soundToLight && !hasCostCase(kind)) continue;
      Case c;
      c.kind = CaseKind::World, c.soundToLight = soundToLight, c.world = kind;
      for (int offset : kWorldOffsetsMs) {
        c.offsetMs = offset;
        cases.push_back(c);
      }
      if (!soundToLight && hasCostCase(kind)) {
        // c still holds the last world offset, +20, from the loop above. The name of a cost case
        // doesn't show an offset, so it is set back to the 0 that parsing the name would give.
        c.kind = CaseKind::WorldCost, c.offsetMs = 0;
        cases.push_back(c);
      }
    }
  return cases;
}

int eventCount(EventKind kind, const Settings& settings) {
  if (kind == EventKind::Pause || kind == EventKind::Seek) return settings.events;
  // 50 events give 20 wraps or ramps. A setting of 1 would round to 0, hence the lower bound of
  // one event.
  return std::max(1, static_cast<int>(std::lround(settings.events * 2 / 5.0)));
}

// The script's length and the set-up around it (about half a second).
double estimatedSeconds(const Case& c, const Settings& settings) {
  switch (c.kind) {
    case CaseKind::Steady:
      return steadyPlay(c.bpm, settings.beats).script.end() + 0.5;
    case CaseKind::Events:
      return eventScript(c.event, eventCount(c.event, settings)).end() + 0.5;
    case CaseKind::Cost:
    case CaseKind::WorldCost:
      // With the default 60 seconds this is 8 * (30 + 1.7), about 254 s.
      return 8 * (settings.cpuSeconds / 2 + 1.7);
    case CaseKind::World:
      return worldSeconds(c.world) + 1.0;
  }
  return 0;
}

// One slider step is 250000 / 2048, about 122 microseconds, so most offsets can't be hit exactly:
// -20 ms falls on 1884.16 and becomes 1884, which offsetSecondsOf reads as -0.020020 s. Expected
// moments need that value, not the nominal one.
int sliderFor(int offsetMs) { return static_cast<int>(std::lround(2048 + offsetMs * 2048 / 250.0)); }

double offsetSecondsOf(int slider) { return std::round((slider - 2048) * 250000.0 / 2048) / 1e6; }

}  // namespace beat_offset
