// Figures of "Beat Offset" in the real DLLs under Wine: how close to the
// deck's crossing of each whole beat, moved by the offset, its beat command
// arrives (steady play at 90, 128 and 174 BPM, the position continuous or
// stepped per audio buffer), beats missed or sent twice, the beats around
// pauses, seeks, loop wraps and tempo ramps, the staged worlds (a host that
// plays in audio buffers seen late and stalls, answers slowly or has two
// decks; the DJ nudging the jog, riding the pitch, flipping the active deck)
// with the floor beside each (this process sending the expected beats at
// their ideal moments to the same listener), and the CPU share with an offset
// set against 0 ms. The whole matrix takes hours one case after another, so a
// run takes a list of cases (tools/bench.sh starts many runs side by side,
// each in a network namespace and Wine prefix of its own) and prints one
// result line per case; --report prints the figures from those lines.
//
//   beat_offset_bench [SETTINGS] --list
//   beat_offset_bench [SETTINGS] --case NAME... LUMIVANE_DLL LUMIVANES2L_DLL
//   beat_offset_bench [SETTINGS] --report RESULTS_FILE...
//
// TCP goes to 127.0.0.93:3332, set through the address sliders.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/wine/beat_offset_cases.h"

namespace {

constexpr const char* kUsage =
    "usage: beat_offset_bench [--beats N] [--events N] [--cpu-seconds S] [--detail] "
    "(--list | --case NAME... LUMIVANE_DLL LUMIVANES2L_DLL | --report FILE...)";

void printHelp() {
  std::printf("%s\n\n", kUsage);
  std::printf(
      "  --beats N          beats of each steady case (default 400)\n"
      "  --events N         pauses and seeks of each event case; loop wraps and tempo ramps: 2/5 of it (default 50)\n"
      "  --cpu-seconds S    seconds of each CPU-share figure (default 60)\n"
      "  --detail           a line for every beat wrong, sent twice or missing in the event cases\n"
      "  --list             prints every case with its estimated seconds, in the report's order\n"
      "  --case NAME        runs the case (repeat it for more), printing one result line each\n"
      "  --report FILE...   prints the figures from the result lines in the files\n\n"
      "Cases: steady/{lumivane,s2l}/{tcp,window}/BPM/{continuous,SAMPLES}/OFFSET_MS,\n"
      "       events/lumivane/{tcp,window}/{pause,seek,loop,ramp}/OFFSET_MS, cost/lumivane,\n"
      "       world/{lumivane,s2l}/{jitter,nudge,pitch,flip,long,big,big48,slow}/OFFSET_MS,\n"
      "       world/lumivane/WORLD/cost\n\n"
      "Exit codes:\n"
      "  0   done\n"
      "  1   a DLL could not be loaded or a results file read\n"
      "  64  bad command line\n");
}

int bad(const std::string& why) {
  std::fprintf(stderr, "beat_offset_bench: %s\n%s\n", why.c_str(), kUsage);
  return 64;
}

bool positiveNumber(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0' && *value > 0 && *value < 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using beat_offset::Case;
  beat_offset::Settings settings;
  enum class Mode { None, List, Run, Report } mode = Mode::None;
  std::vector<Case> cases;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      printHelp();
      return 0;
    }
    if (arg == "--beats" || arg == "--events" || arg == "--cpu-seconds") {
      double value;
      if (i + 1 >= argc) return bad(arg + " needs a value");
      if (!positiveNumber(argv[++i], &value) || (arg != "--cpu-seconds" && value != static_cast<int>(value)))
        return bad(arg + ": '" + argv[i] + "' is not a " + (arg == "--cpu-seconds" ? "number" : "whole number") +
                   " above 0");
      if (arg == "--beats") settings.beats = static_cast<int>(value);
      else if (arg == "--events") settings.events = static_cast<int>(value);
      else settings.cpuSeconds = value;
    } else if (arg == "--detail") {
      settings.detail = true;
    } else if (arg == "--list") {
      mode = Mode::List;
    } else if (arg == "--report") {
      mode = Mode::Report;
    } else if (arg == "--case") {
      Case c;
      if (i + 1 >= argc) return bad("--case needs a name");
      if (!beat_offset::parseCase(argv[++i], &c)) return bad(std::string("unknown case '") + argv[i] + "'");
      cases.push_back(c);
      mode = Mode::Run;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return bad("unknown option '" + arg + "'");
    } else {
      rest.push_back(arg);
    }
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  switch (mode) {
    case Mode::None:
      return bad("--list, --case or --report is needed");
    case Mode::List:
      if (!rest.empty()) return bad("--list takes no file");
      for (const Case& c : beat_offset::allCases())
        std::printf("%.0f %s\n", beat_offset::estimatedSeconds(c, settings), beat_offset::caseName(c).c_str());
      return 0;
    case Mode::Report:
      if (rest.empty()) return bad("--report needs a results file");
      return beat_offset::printReport(rest, settings) ? 0 : 1;
    case Mode::Run:
      break;
  }
  if (rest.size() != 2) return bad("--case needs the two DLLs: LUMIVANE_DLL LUMIVANES2L_DLL");
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  for (const Case& c : cases)
    if (!beat_offset::runCase(c, settings, {rest[0].c_str(), rest[1].c_str()})) return 1;
  return 0;
}
