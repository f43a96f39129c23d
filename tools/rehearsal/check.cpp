// lumivane_rehearsal check: what each cue-point name does in the integration
// plug-in and in the cue plug-in, side by side.
#include <fstream>
#include <iostream>
#include <sstream>

#include "cue_name_check.h"
#include "rehearsal.h"

namespace rehearsal {

namespace {

int CheckUsage() {
  std::cerr << "usage: lumivane_rehearsal check [--json] [SCENARIO | FILE | -]\n"
               "  a scenario (*.scenario): the names of its cue and rename lines;\n"
               "  any other file, or - (standard input, also without an argument): one name a line\n";
  return kExitUsage;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

int Check(int argc, char** argv) {
  bool json = false;
  std::string source;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--json") json = true;
    else if ((argument == "-" || argument[0] != '-') && source.empty()) source = argument;
    else return CheckUsage();
  }
  std::string text;
  if (source.empty() || source == "-") {
    std::stringstream buffer;
    buffer << std::cin.rdbuf();
    text = buffer.str();
  } else {
    source = ToWindowsPath(source);
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      std::cerr << "lumivane_rehearsal: cannot read " << source << "\n";
      return kExitUsage;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }

  std::vector<std::string> names;
  if (EndsWith(source, ".scenario")) {
    Scenario scenario;
    try {
      scenario = ParseScenario(text);
    } catch (const ScenarioError& error) {
      std::cout << FormatScenarioError(source, error) << "\n";
      return kExitBadScenario;
    }
    for (const Action& action : scenario.actions)
      if (action.verb == Verb::SetupCue || action.verb == Verb::Cue || action.verb == Verb::Rename)
        names.push_back(action.text);
  } else {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      names.push_back(line);
    }
  }
  std::vector<CueNameReport> reports;
  for (const std::string& name : names) reports.push_back(ExplainCueName(name));
  if (json) PrintCueNameJson(std::cout, reports);
  else PrintCueNameTable(std::cout, reports);
  return 0;
}

}  // namespace rehearsal
