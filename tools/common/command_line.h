// One command-line convention for every program of the project: the
// rehearsal program and its commands, the lighting stand-in, the substitute
// host. Each builds a CLI::App, describes every option, and parses through
// Parse() below:
//  - --help or -h prints the description of every option and exits 0;
//  - an unknown option, a missing argument or a bad value (not a number, out
//    of range, a negative time) is named in one line, followed by the usage
//    line, on standard error, with exit code 64;
//  - the exit codes are listed in each program's --help (ExitCodesFooter)
//    and in the README.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace command_line {

// Exit codes shared by every program. Programs add their own between these.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;  // as BSD's sysexits: the command was used wrongly

// A non-negative number of seconds, with a message a person can read.
inline const CLI::Validator kSeconds = CLI::Validator(
                                           [](const std::string& text) -> std::string {
                                             try {
                                               size_t used = 0;
                                               const double value = std::stod(text, &used);
                                               if (used != text.size())
                                                 return "'" + text + "' is not a number of seconds";
                                               if (value < 0) return "a time cannot be negative (" + text + ")";
                                             } catch (...) {
                                               return "'" + text + "' is not a number of seconds";
                                             }
                                             return {};
                                           },
                                           "SECONDS>=0")
                                           .name("seconds");

// A whole number from low to high, with a message a person can read.
inline CLI::Validator WholeNumberFrom(long low, long high) {
  return CLI::Validator(
             [low, high](const std::string& text) -> std::string {
               try {
                 size_t used = 0;
                 const long value = std::stol(text, &used);
                 if (used != text.size()) return "'" + text + "' is not a whole number";
                 if (value < low || value > high)
                   return text + " is out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")";
               } catch (...) {
                 return "'" + text + "' is not a whole number";
               }
               return {};
             },
             "INT in " + std::to_string(low) + ".." + std::to_string(high))
      .name("whole number");
}

// "Exit codes:" and one line per code, for the help text's footer.
inline std::string ExitCodesFooter(const std::string& lines) { return "\nExit codes:\n" + lines; }

// The "Usage: ..." line of the app's help, and where to read more.
inline std::string UsageLine(CLI::App& app) {
  const std::string help = app.help();
  const size_t start = help.find("Usage:");
  const std::string line = start == std::string::npos ? "Usage: " + app.get_display_name()
                                                      : help.substr(start, help.find('\n', start) - start);
  return line + "   (--help for every option)";
}

// Parses argv into app. Returns -1 when the program should go on, else the
// exit code to end with (0 after --help, 64 for a usage error).
inline int Parse(CLI::App& app, int argc, const char* const* argv) {
  // Under Wine a path such as /home/dj/show.scenario is a Unix path; CLI11's
  // Windows default would take it for an option named "home".
  app.allow_windows_style_options(false);
  try {
    app.parse(argc, argv);
    return -1;
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    // One line naming the problem, then how the command is used.
    std::string message = error.what();
    for (char& c : message)
      if (c == '\n') c = ' ';
    std::fprintf(stderr, "%s: %s\n", app.get_display_name().c_str(), message.c_str());
    std::fprintf(stderr, "%s\n", UsageLine(app).c_str());
    return kExitUsage;
  }
}

}  // namespace command_line
