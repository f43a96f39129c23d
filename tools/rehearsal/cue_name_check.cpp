#include "cue_name_check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/cue_names.h"
#include "cue/cue_name.h"
#include "host_session.h"

namespace rehearsal {

namespace {

std::string Pair(lumivane::Command command) {
  return "(" + std::to_string(command.code) + ", " + std::to_string(command.value) + ")";
}

std::string FieldText(int32_t number) {
  const lumivane::FieldText field = lumivane::FormatField(number);
  return std::string(field.data(), field.size());
}

// A number that the 3-character TCP field cannot carry as it is: what arrives.
void WarnAboutTcpField(std::vector<std::string>& warnings, const char* plugin, const char* what, int32_t number) {
  if (number >= 0 && number <= 999) return;
  warnings.push_back(std::string(plugin) + ": " + what + " " + std::to_string(number) + " arrives over TCP as \"" +
                     FieldText(number) + "\" (the window message carries it whole)");
}

std::string Shown(const std::string& name) {
  std::string shown;
  for (const char c : name) {
    if (c == '\n') shown += "\\n";
    else if (c == '\t') shown += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20) shown += '?';
    else shown += c;
  }
  return shown.empty() ? "(empty)" : shown;
}

std::string IntegrationColumn(const CueNameReport& report) {
  if (report.integration.empty()) return "nothing";
  std::string text;
  for (const lumivane::Command& command : report.integration) text += (text.empty() ? "" : " ") + Pair(command);
  return text;
}

std::string CueColumn(const CueNameReport& report) {
  if (!report.cueSetsVariables) return "nothing";
  return "command " + std::to_string(report.cue.code) + ", value " + std::to_string(report.cue.value) +
         (report.cue.code > 0 ? "" : " (not relayed)");
}

}  // namespace

CueNameReport ExplainCueName(const std::string& name) {
  CueNameReport report;
  report.name = name;
  lumivane::forEachCueNameCommand(name.c_str(), [&](lumivane::Command command) {
    report.integration.push_back(command);
  });
  lumivane::Command cue{0, 0};
  report.cueSetsVariables = lumivane::cue::readCueCommand(name.c_str(), &cue);
  report.cue = cue;

  std::vector<std::string>& warnings = report.warnings;
  // "lv:" in any other case is text to both plug-ins.
  for (size_t at = 0; at + 3 <= name.size(); ++at) {
    const bool lookAlike = std::toupper(static_cast<unsigned char>(name[at])) == 'L' &&
                           std::toupper(static_cast<unsigned char>(name[at + 1])) == 'V' && name[at + 2] == ':';
    if (lookAlike && name.compare(at, 3, "LV:") != 0)
      warnings.push_back("\"" + name.substr(at, 3) + "\" at column " + std::to_string(at + 1) +
                         " is not a command: both plug-ins read only upper-case \"LV:\"");
  }
  const size_t firstMarker = name.find("LV:");
  if (firstMarker != std::string::npos && firstMarker > 0)
    warnings.push_back("the cue plug-in ignores this name: \"LV:\" must stand at its very start, here \"" +
                       Shown(name.substr(0, firstMarker)) + "\" comes before it");
  if (firstMarker == 0 && !report.cueSetsVariables)
    warnings.push_back("the cue plug-in finds no command after \"LV:\" and sets nothing");
  for (const lumivane::Command& command : report.integration) {
    WarnAboutTcpField(warnings, "integration plug-in", "code", command.code);
    WarnAboutTcpField(warnings, "integration plug-in", "value", command.value);
  }
  if (report.cueSetsVariables) {
    if (report.cue.code <= 0)
      warnings.push_back("cue plug-in: command " + std::to_string(report.cue.code) +
                         " is written, but the sound-to-light plug-in relays only commands above 0");
    else {
      WarnAboutTcpField(warnings, "cue plug-in", "command", report.cue.code);
      WarnAboutTcpField(warnings, "cue plug-in", "value", report.cue.value);
    }
  }
  if (report.cueSetsVariables && !report.integration.empty()) {
    if (!(report.integration.front() == report.cue))
      warnings.push_back("the plug-ins differ: the integration plug-in sends " + Pair(report.integration.front()) +
                         ", the cue plug-in " + Pair(report.cue));
    if (report.integration.size() > 1)
      warnings.push_back("the integration plug-in sends " + std::to_string(report.integration.size()) +
                         " commands, the cue plug-in reads only the first");
  }
  return report;
}

void PrintCueNameTable(std::ostream& out, const std::vector<CueNameReport>& reports) {
  const char* nameHeader = "cue-point name";
  const char* integrationHeader = "integration plug-in sends";
  const char* cueHeader = "cue plug-in sets $lvcuecommand, $lvcuevalue";
  size_t nameWidth = std::strlen(nameHeader), integrationWidth = std::strlen(integrationHeader);
  for (const CueNameReport& report : reports) {
    nameWidth = std::max(nameWidth, std::min<size_t>(Shown(report.name).size(), 36));
    integrationWidth = std::max(integrationWidth, std::min<size_t>(IntegrationColumn(report).size(), 36));
  }
  auto row = [&](const std::string& name, const std::string& integration, const std::string& cue) {
    std::string line = name;
    if (line.size() > nameWidth) {  // a long name stands on its own line
      out << line << "\n";
      line.clear();
    }
    line.resize(nameWidth + 2, ' ');
    line += integration;
    if (integration.size() > integrationWidth) line += "  ";
    else line.resize(nameWidth + 2 + integrationWidth + 2, ' ');
    out << line << cue << "\n";
  };
  row(nameHeader, integrationHeader, cueHeader);
  row(std::string(nameWidth, '-'), std::string(integrationWidth, '-'), std::string(std::strlen(cueHeader), '-'));
  int warned = 0;
  for (const CueNameReport& report : reports) {
    row(Shown(report.name), IntegrationColumn(report), CueColumn(report));
    for (const std::string& warning : report.warnings) out << "    warning: " << warning << "\n";
    if (!report.warnings.empty()) ++warned;
  }
  out << reports.size() << (reports.size() == 1 ? " name, " : " names, ") << warned << " with warnings\n";
}

std::string JsonText(const std::string& text) { return host::Quote(text, host::QuoteStyle::Json); }

void PrintCueNameJson(std::ostream& out, const std::vector<CueNameReport>& reports) {
  for (const CueNameReport& report : reports) {
    out << "{\"name\": " << JsonText(report.name) << ", \"integration\": [";
    for (size_t i = 0; i < report.integration.size(); ++i)
      out << (i ? ", " : "") << "[" << report.integration[i].code << ", " << report.integration[i].value << "]";
    out << "], \"cue\": ";
    if (report.cueSetsVariables)
      out << "{\"command\": " << report.cue.code << ", \"value\": " << report.cue.value << "}";
    else
      out << "null";
    out << ", \"warnings\": [";
    for (size_t i = 0; i < report.warnings.size(); ++i) out << (i ? ", " : "") << JsonText(report.warnings[i]);
    out << "]}\n";
  }
}

}  // namespace rehearsal
