// The figures of the beat-offset benchmark, from the result lines its runs
// wrote, in a fixed order whatever order the runs finished in; every figure
// of an offset has the same case's 0 ms figure beside it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/wine/beat_offset_cases.h"
#include "bench/wine/beat_offset_score.h"

namespace beat_offset {

namespace {

using Values = std::map<std::string, double>;

// One case may have figures, a failure reason or neither, and the report tells these apart: a case
// in either map counts as run, one in neither is left out or shown as having no result.
struct Results {
  std::map<std::string, Values> values;  // by case name
  std::map<std::string, std::string> failures;
  bool withoutSlider = false;

  // The pointer goes into the values map, so it holds only as long as results does; null means no
  // result line was read for the case, whether it failed or did not run.
  const Values* find(const Case& c) const {
    const auto found = values.find(caseName(c));
    return found == values.end() ? nullptr : &found->second;
  }
};

// Adds one file to what earlier files left in results, so a case split over files or run again is
// merged key by key, the later figure winning. Lines of any other kind, such as the detail lines
// of an events run, are passed over. False comes back only when the file cannot be opened; an
// empty file reads as no results.
bool readResults(const std::string& file, Results* results) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    // A file with Windows line ends read where they are not translated keeps the carriage return,
    // which would otherwise end up in the printed failure reason.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (kind == "failed") {
      std::string why;
      std::getline(words, why);
      // The name was read up to the blank after it, so the rest of the line begins with that blank
      // and substr(1) drops it. An empty rest has to be kept as it is, because substr(1) on an
      // empty string throws.
      results->failures[name] = why.empty() ? why : why.substr(1);
    } else if (kind == "result") {
      Values& values = results->values[name];
      for (std::string field; words >> field;) {
        const size_t equals = field.find('=');
        // "p99=2.5" has its equals sign at 3, which gives the key "p99" and the value 2.5. A word
        // without the sign is skipped, and text that is no number becomes 0.
        if (equals != std::string::npos) values[field.substr(0, equals)] = std::atof(field.c_str() + equals + 1);
      }
      // The count comes first because operator[] would add a missing slider as 0 and so report a
      // DLL without one. A single such result is enough for the note at the head of the report.
      if (values.count("slider") && values["slider"] == 0) results->withoutSlider = true;
    }
  }
  return true;
}

// The sign is forced, so 50 becomes "+50 ms" and -50 becomes "-50 ms"; 0 would come out as "+0 ms"
// and is therefore written out by itself.
std::string offsetLabel(int ms) {
  char text[16];
  std::snprintf(text, sizeof text, "%+d ms", ms);
  return ms == 0 ? "0 ms" : text;
}

// "name  value unit  target ...  PASS|MISS  [0 ms: value]", without the
// target where there is none; a case without a result says so.
void figureBeside(const std::string& name, const Values* values, const Values* atZero, const char* key,
                  const char* unit, const char* targetText, bool (*pass)(double)) {
  // A missing case and a case that lacks just this key end in the same row, so a report over
  // partial results still prints a row for the figure.
  if (!values || !values->count(key)) {
    std::printf("%-58s %10s\n", name.c_str(), "no result");
    return;
  }
  // From here the key is known to be there, so at() cannot throw. A null pass means the figure is
  // shown but not judged, and targetText is then not read and may be null too.
  const double value = values->at(key);
  if (pass)
    std::printf("%-58s %10.3f %-3s  target %-18s %s", name.c_str(), value, unit, targetText,
                pass(value) ? "PASS" : "MISS");
  else std::printf("%-58s %10.3f %-3s  %-29s", name.c_str(), value, unit, "");
  // The 0 ms figure is for comparison only and has no part in PASS or MISS; it is dropped when
  // that case has no such figure.
  if (atZero && atZero->count(key)) std::printf("   [0 ms: %.3f]", atZero->at(key));
  std::printf("\n");
}

// at() throws on a missing key, so withDerived checks for both percentiles before it calls this.
double spreadOf(const Values& v) { return v.at("p99") - v.at("p1"); }

// The values with the figures derived from them added.
Values withDerived(const Values* v) {
  // An absent case turns into an empty map, which no longer shows that it was absent;
  // printSteadyGroup therefore asks find() again before it hands out a pointer.
  if (!v) return {};
  // The copy keeps the results as they were read; a derived figure is added only when both of its
  // sources are there.
  Values derived = *v;
  if (v->count("p99") && v->count("p1")) derived["spread"] = spreadOf(*v);
  if (v->count("missed") && v->count("doubled")) derived["lostortwice"] = v->at("missed") + v->at("doubled");
  return derived;
}

// Both counts share one row and one verdict, PASS only at 0 / 0. Beats that came with a wrong
// value are noted behind it but do not change the verdict.
void printMissedAndDoubled(const std::string& name, const Values* v) {
  if (!v || !v->count("missed")) {
    std::printf("%-58s %10s\n", name.c_str(), "no result");
    return;
  }
  const int missed = static_cast<int>(v->at("missed")), doubled = static_cast<int>(v->at("doubled"));
  char counts[32];
  std::snprintf(counts, sizeof counts, "%d / %d", missed, doubled);
  std::printf("%-58s %10s      target %-18s %s", name.c_str(), counts, "0 / 0",
              missed + doubled == 0 ? "PASS" : "MISS");
  if (v->count("wrongvalue") && v->at("wrongvalue") > 0)
    std::printf("   (%.0f with a wrong value)", v->at("wrongvalue"));
  std::printf("\n");
}

const char* channelName(bool overTcp) { return overTcp ? "TCP" : "window"; }

// One tempo and channel of steady play: each offset's figures beside 0 ms,
// then beats missed and sent twice for every offset.
void printSteadyGroup(const Results& results, Case c, const Settings& settings) {
  // c is this function's own copy, so its offset can be changed for each row while everything else
  // that names the group stays the same.
  Case zero = c;
  zero.offsetMs = 0;
  const Values zeroValues = withDerived(results.find(zero));
  // The pointer refers to the local zeroValues, which lives until the function ends; it stays null
  // without a 0 ms result so that no row shows a bracket.
  const Values* atZero = results.find(zero) ? &zeroValues : nullptr;
  std::printf(
      "-- %s over %s, %d BPM, positions %s, %d beats per offset\n", c.soundToLight ? "LumivaneS2L.dll" : "lumivane.dll",
      channelName(c.overTcp), c.bpm,
      c.bufferSamples ? (std::to_string(c.bufferSamples) + "-sample buffers at 44.1 kHz").c_str() : "continuous",
      settings.beats);
  const std::string prefix = std::string(channelName(c.overTcp)) + " " + std::to_string(c.bpm) + " BPM";
  for (int offset : kSteadyOffsetsMs) {
    if (offset == 0) continue;
    c.offsetMs = offset;
    const Values values = withDerived(results.find(c));
    const Values* found = results.find(c) ? &values : nullptr;
    const std::string name = prefix + ", offset " + offsetLabel(offset);
    // With a continuous position the error itself is judged, by its median and both tails. With
    // buffers only the width between the tails is: p1 of -1.5 and p99 of 2 give a spread of 3.5
    // ms, which passes, and the median is printed without a target.
    if (c.bufferSamples == 0) {
      figureBeside(name + ": median error", found, atZero, "median", "ms", "within +-1 ms",
                   [](double v) { return std::fabs(v) <= 1; });
      figureBeside(name + ": p1 error", found, atZero, "p1", "ms", "within +-3 ms",
                   [](double v) { return std::fabs(v) <= 3; });
      figureBeside(name + ": p99 error", found, atZero, "p99", "ms", "within +-3 ms",
                   [](double v) { return std::fabs(v) <= 3; });
    } else {
      figureBeside(name + ": spread p1..p99", found, atZero, "spread", "ms", "<= 4 ms",
                   [](double v) { return v <= 4; });
      figureBeside(name + ": median error", found, atZero, "median", "ms", nullptr, nullptr);
    }
  }
  // Unlike the loop above, this one keeps offset 0, since these counts have no 0 ms figure beside
  // them.
  for (int offset : kSteadyOffsetsMs) {
    c.offsetMs = offset;
    printMissedAndDoubled(prefix + ", offset " + offsetLabel(offset) + ": beats missed / twice", results.find(c));
  }
}

void printEventGroup(const Results& results, Case c) {
  Case zero = c;
  zero.offsetMs = 0;
  const Values* atZero = results.find(zero);
  std::printf("-- lumivane.dll over %s, 128 BPM, %s events: beats wrong, twice or missing per event\n",
              channelName(c.overTcp), eventName(c.event));
  for (int offset : kEventOffsetsMs) {
    if (offset == 0) continue;
    c.offsetMs = offset;
    const Values* v = results.find(c);
    const std::string name = std::string(eventName(c.event)) + ", offset " + offsetLabel(offset);
    figureBeside(name + ": worst event", v, atZero, "worst", "", "<= 1", [](double x) { return x <= 1; });
    figureBeside(name + ": steady stretches, beats wrong", v, atZero, "steady", "", "0",
                 [](double x) { return x == 0; });
    // runEvents writes all these keys in one result line, so finding "events" stands for the rest;
    // at() would throw if one of them were dropped there.
    if (v && v->count("events")) {
      std::printf(
          "   (%.0f events, %.0f with more than one; totals %.0f wrong, %.0f twice, %.0f missing; "
          "%.0f of %.0f beats right, median error %.2f ms)\n",
          v->at("events"), v->at("overone"), v->at("wrong"), v->at("doubled"), v->at("missing"), v->at("right"),
          v->at("expected"), v->at("rightmedian"));
    }
  }
  // The totals at 0 ms are the same for every row of the group, so they are printed once, after
  // the offsets.
  if (atZero && atZero->count("events")) {
    std::printf("   (0 ms: %.0f with more than one; totals %.0f wrong, %.0f twice, %.0f missing; %.0f of %.0f right)\n",
                atZero->at("overone"), atZero->at("wrong"), atZero->at("doubled"), atZero->at("missing"),
                atZero->at("right"), atZero->at("expected"));
  }
}

void printCost(const Results& results, const Case& c, const Settings& settings) {
  const Values* v = results.find(c);
  std::printf(
      "-- CPU share of the whole process (GetProcessTimes), lumivane.dll over TCP, 128 BPM, %s, %.0f s per figure\n",
      c.kind == CaseKind::WorldCost ? (std::string("the ") + worldName(c.world) + " host").c_str()
                                    : "the host answering at once",
      settings.cpuSeconds);
  // runCost writes its four shares together or not at all, so "playing" alone is tested before all
  // four are read with at().
  if (!v || !v->count("playing")) {
    std::printf("%-58s %10s\n", "CPU share", "no result");
    return;
  }
  // The state is the key of the share with the offset set, and the state with a 0 behind it, as in
  // "playing0", is the key of the share without.
  for (const char* state : {"playing", "idle"}) {
    const std::string zeroKey = std::string(state) + "0";
    // A share of 0 at offset 0 gives no ratio: 0 is printed and the verdict is MISS, so a failed
    // measurement cannot pass. Otherwise 2.0 % rising to 2.1 % gives 1.05 and passes, and 2.3 %
    // gives 1.15 and misses.
    const double set = v->at(state), zero = v->at(zeroKey), ratio = zero > 0 ? set / zero : 0;
    std::printf("%-58s %10.3f %%\n", (std::string("deck ") + state + ", offset 0 ms").c_str(), zero);
    std::printf("%-58s %10.3f %%\n", (std::string("deck ") + state + ", offset " + offsetLabel(kCostOffsetMs)).c_str(),
                set);
    std::printf("%-58s %10.3f      target %-18s %s\n",
                (std::string("deck ") + state + ", offset set / offset 0").c_str(), ratio, "<= 1.10",
                zero > 0 && ratio <= 1.10 ? "PASS" : "MISS");
  }
}

// One world: for each offset the plug-in's beats and, beneath, the floor's
// (this process sending each expected beat at its ideal moment to the same
// listener in the same run); then the world's CPU-share case, if it ran.
void printWorldGroup(const Results& results, Case c, const Settings& settings) {
  Case cost = c;
  cost.kind = CaseKind::WorldCost;
  // A failed cost case counts as run, so its heading is printed with "no result" below it. For the
  // sound-to-light DLL the cost case is not looked up.
  const bool costRan = !c.soundToLight && (results.find(cost) || results.failures.count(caseName(cost)));
  // The case handed in may be the cost case of the world, so the kind is set before any offset is
  // looked up by name.
  c.kind = CaseKind::World;
  bool offsetsRan = false;
  for (int offset : kWorldOffsetsMs) {
    c.offsetMs = offset;
    offsetsRan = offsetsRan || results.find(c) || results.failures.count(caseName(c));
  }
  // When only the cost case of this world was run, the table and its explanation are skipped.
  if (!offsetsRan) {
    if (costRan) printCost(results, cost, settings);
    return;
  }
  // Static, so that the explanation stands above the first world table and is not repeated for the
  // worlds after it.
  static bool explained = false;
  if (!explained) {
    explained = true;
    std::printf(
        "world cases: a beat's own arrival is the nearest one with its value within half a beat, nearest pairs\n"
        "  first; missed: no own arrival; doubled: an arrival more for a beat with its own; wrong: an own arrival\n"
        "  more than %.0f ms off, or one that matches no beat (stray); median, p1, p99 and worst (largest either\n"
        "  way) are of the own arrivals; CPU: the whole process but the floor's sender, over the run; the floor is\n"
        "  this process sending each expected beat at crossing + offset to the same listener in the same run;\n"
        "  target for each: missed, doubled and wrong 0\n",
        kWrongBeyond * 1000);
  }
  std::printf("-- %s over TCP, %s: %s\n", c.soundToLight ? "LumivaneS2L.dll" : "lumivane.dll", worldName(c.world),
              worldDescription(c.world));
  std::printf("   %-7s %-8s %8s %8s %6s %7s %5s %6s %8s %8s %8s %8s %7s\n", "offset", "sender", "expected", "received",
              "missed", "doubled", "wrong", "stray", "median", "p1", "p99", "worst", "CPU %");
  Case zero = c;
  zero.offsetMs = 0;
  const Values* atZero = results.find(zero);
  for (int offset : kWorldOffsetsMs) {
    c.offsetMs = offset;
    const Values* v = results.find(c);
    const std::string label = offsetLabel(offset);
    // A failed case and one that was not run get different words here; the reason for a failure
    // follows at the end of the report.
    if (!v || !v->count("expected")) {
      std::printf("   %-7s %s\n", label.c_str(), results.failures.count(caseName(c)) ? "failed" : "no result");
      continue;
    }
    // The sender doubles as the prefix of its keys: the empty one reads "missed", the other
    // "floormissed", just as runWorld writes them.
    for (const char* sender : {"", "floor"}) {
      auto at = [&](const char* key) {
        const auto found = v->find(std::string(sender) + key);
        return found == v->end() ? 0.0 : found->second;
      };
      std::printf("   %-7s %-8s %8.0f %8.0f %6.0f %7.0f %5.0f %6.0f", *sender ? "" : label.c_str(),
                  *sender ? "floor" : "plug-in", at("expected"), at("received"), at("missed"), at("doubled"),
                  at("wrong"), at("unmatched"));
      // When every expected beat was missed there are no own arrivals, so the error columns get
      // dashes instead of figures taken from an empty list.
      if (at("expected") > at("missed"))
        std::printf(" %8.2f %8.2f %8.2f %8.2f", at("median"), at("p1"), at("p99"), at("worst"));
      else std::printf(" %8s %8s %8s %8s", "-", "-", "-", "-");
      if (!*sender) {
        std::printf(" %7.3f", v->at("cpu"));
        if (atZero && atZero->count("cpu") && offset != 0) std::printf(" [0 ms: %.3f]", atZero->at("cpu"));
        else std::printf(" %14s", "");
        // Only the plug-in is judged; the floor row beneath shows what the same listener saw of a
        // plain sender. The three counts cannot be negative, so a sum of 0 means that each is 0.
        const bool pass = at("missed") + at("doubled") + at("wrong") == 0;
        std::printf("  %s", pass ? "PASS" : "MISS");
      }
      std::printf("\n");
    }
  }
  // What the floor's own sender adds: its worst lateness and its CPU, over the offsets.
  double late = 0, floorCpu = 0;
  // Stalls and flips are read from the last offset that has floor figures, while lateness and CPU
  // are the largest over all of them.
  const Values* any = nullptr;
  for (int offset : kWorldOffsetsMs) {
    c.offsetMs = offset;
    if (const Values* v = results.find(c); v && v->count("floorlate")) {
      late = std::max(late, v->at("floorlate")), floorCpu = std::max(floorCpu, v->at("floorcpu"));
      any = v;
    }
  }
  if (any)
    std::printf(
        "   (%.0f stalls and %.0f active-deck flips in each run; the floor's sends at most %.2f ms after\n"
        "   their moment, its sender at most %.3f %% CPU)\n",
        any->at("stalls"), any->at("flips"), late, floorCpu);
  if (costRan) printCost(results, cost, settings);
}

}  // namespace

// All files are read before anything goes to stdout, so one that cannot be opened leaves an error
// on stderr and no half report.
bool printReport(const std::vector<std::string>& files, const Settings& settings) {
  Results results;
  for (const std::string& file : files) {
    if (!readResults(file, &results)) {
      std::fprintf(stderr, "beat_offset_bench: cannot read %s\n", file.c_str());
      return false;
    }
  }
  std::printf("arrival minus (crossing + offset) of each beat command, in ms; the deck's position from the clock\n");
  if (results.withoutSlider)
    std::printf("note: a DLL without the \"Beat Offset\" slider was measured: its beats went as at 0 ms\n");
  // A group is a case but for its offset: the offsets are its rows. A group
  // none of whose cases ran (a run of some cases only) is left out.
  auto groupOf = [](const Case& c) {
    // A name x/y/z belongs to the group x/y. This ties the grouping to caseName, whose last part
    // has to be the one that differs within a group.
    const std::string name = caseName(c);
    return name.substr(0, name.rfind('/'));
  };
  std::set<std::string> ran;
  for (const Case& c : allCases())
    if (results.find(c) || results.failures.count(caseName(c))) ran.insert(groupOf(c));
  std::string printed;
  for (const Case& c : allCases()) {
    const std::string group = groupOf(c);
    // Only the last printed group is remembered, so the cases of a group have to stand next to
    // each other in allCases(); a group that came up again later would be printed twice.
    if (group == printed || !ran.count(group)) continue;
    printed = group;
    if (c.kind == CaseKind::Steady) printSteadyGroup(results, c, settings);
    else if (c.kind == CaseKind::Events) printEventGroup(results, c);
    else if (c.kind == CaseKind::World || c.kind == CaseKind::WorldCost) printWorldGroup(results, c, settings);
    else printCost(results, c, settings);
  }
  // Failures come out in the order of their names, as the map keeps them, not in the order of
  // allCases().
  for (const auto& [name, why] : results.failures) std::printf("%s: no figures, %s\n", name.c_str(), why.c_str());
  return true;
}

}  // namespace beat_offset
