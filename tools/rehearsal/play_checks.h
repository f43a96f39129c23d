// What play makes sure of before it starts anything (no stand-in, no
// plug-in loaded): that every output file can be written, and that every
// DLL the scenario names is a 32-bit plug-in that loads. A DJ who mistyped a
// path learns it in one sentence at once, not after the whole session.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

namespace rehearsal {

struct OutputFile {
  std::string option;  // "--json"
  std::string given;   // as typed, for the message
  std::string path;    // as Windows sees it
};

// Empty when every output can be written, else one sentence: a folder that
// does not exist, a folder named as a file, a file that cannot be opened,
// two outputs (or an output and the scenario) naming the same file.
std::string CheckOutputs(const std::vector<OutputFile>& outputs, const std::string& scenarioPath);

// Empty when every DLL the scenario loads (plugin lines and load events)
// exists, loads and exports the plug-in entry point, else one sentence per
// DLL that does not, with the scenario line. baseDirectory: where relative
// paths start (the scenario's folder).
std::vector<std::string> CheckPlugins(const host::Scenario& scenario, const std::string& scenarioPath,
                                      const std::string& baseDirectory);

}  // namespace rehearsal
