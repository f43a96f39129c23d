// What a cue-point name does in each plug-in, read by the plug-ins' own code:
// the integration plug-in sends every "LV:" token (lumivane::
// forEachCueNameCommand), the cue plug-in sets $lvcuecommand/$lvcuevalue from
// a name that begins with "LV:" (lumivane::cue::readCueCommand), which the
// sound-to-light plug-in relays when the command is above 0. Plain code, no
// system calls.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/lighting_link.h"

namespace rehearsal {

struct CueNameReport {
  std::string name;
  std::vector<lumivane::Command> integration;  // in the order they are sent
  bool cueSetsVariables = false;
  lumivane::Command cue{0, 0};  // code = $lvcuecommand, value = $lvcuevalue
  std::vector<std::string> warnings;
};

CueNameReport ExplainCueName(const std::string& name);

// Side by side, one row a name, its warnings below it.
void PrintCueNameTable(std::ostream& out, const std::vector<CueNameReport>& reports);
// One JSON object a line: name, integration [[code, value]...], cue
// {"command", "value"} or null, warnings [...].
void PrintCueNameJson(std::ostream& out, const std::vector<CueNameReport>& reports);

std::string JsonText(const std::string& text);  // a JSON string literal

}  // namespace rehearsal
