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

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace command_line {

// Exit codes shared by every program. Programs add their own between these.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;  // as BSD's sysexits: the command was used wrongly

// A non-negative, finite number of seconds, with a message a person can
// read. std::stod also reads "nan" and "inf", which no clock ever reaches: a
// stand-in told to run for "nan" seconds would run until it is killed. A
// million seconds (eleven and a half days) is more than any rehearsal needs,
// and keeps every time a whole number of milliseconds in 32 bits.
constexpr double kMostSeconds = 1e6;
inline const CLI::Validator kSeconds = CLI::Validator(
                                           [](const std::string& text) -> std::string {
                                             try {
                                               size_t used = 0;
                                               const double value = std::stod(text, &used);
                                               if (used != text.size() || !std::isfinite(value))
                                                 return "'" + text + "' is not a number of seconds";
                                               if (value < 0) return "a time cannot be negative (" + text + ")";
                                               if (value > kMostSeconds)
                                                 return text + " seconds is too long (at most 1000000)";
                                             } catch (const std::out_of_range&) {
                                               return text + " seconds is too long";
                                             } catch (...) {
                                               return "'" + text + "' is not a number of seconds";
                                             }
                                             return {};
                                           },
                                           "SECONDS>=0")
                                           .name("seconds");

inline std::string OutOfRange(const std::string& text, long low, long high) {
  return text + " is out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")";
}

// A whole number from low to high, with a message a person can read.
inline CLI::Validator WholeNumberFrom(long low, long high) {
  return CLI::Validator(
             [low, high](const std::string& text) -> std::string {
               try {
                 size_t used = 0;
                 const long long value = std::stoll(text, &used);
                 if (used != text.size()) return "'" + text + "' is not a whole number";
                 if (value < low || value > high) return OutOfRange(text, low, high);
               } catch (const std::out_of_range&) {  // a whole number, but beyond any range we take
                 return OutOfRange(text, low, high);
               } catch (...) {
                 return "'" + text + "' is not a whole number";
               }
               return {};
             },
             "INT in " + std::to_string(low) + ".." + std::to_string(high))
      .name("whole number");
}

// A value that must not be empty: `--json ""` (an unset variable in a
// script) would otherwise read as if the option had not been given and do
// nothing without a word. message: the sentence for an empty value.
inline CLI::Validator NotEmpty(const std::string& message) {
  return CLI::Validator(
             [message](const std::string& text) -> std::string { return text.empty() ? message : std::string(); }, "")
      .name("not empty");
}

// A file's name: not empty, and not a folder. isFolder tells whether the path
// as typed names an existing folder (as the program itself opens paths).
inline CLI::Validator FileName(bool (*isFolder)(const std::string& path)) {
  return CLI::Validator(
             [isFolder](const std::string& text) -> std::string {
               if (text.empty()) return "a file name cannot be empty";
               if (isFolder && isFolder(text)) return text + " is a folder: give a file name";
               return {};
             },
             "")
      .name("file name");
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

// CLI11's wording of an option given twice ("--port: At Most 1 required but
// received 2") and of a missing value ("--port: 1 required INT missing"), as
// a sentence; every other message as it is.
inline std::string PlainMessage(const std::string& message) {
  const size_t colon = message.find(": ");
  if (colon == std::string::npos || colon == 0 || message[0] != '-') return message;
  const std::string name = message.substr(0, colon), rest = message.substr(colon + 2);
  if (rest.rfind("At Most 1 required but received ", 0) == 0)
    return name + " is given " + rest.substr(rest.rfind(' ') + 1) + " times: give it once";
  if (rest.size() > 8 && rest.compare(rest.size() - 8, 8, " missing") == 0 &&
      rest.find(" required ") != std::string::npos)
    return name + " needs a value";
  return message;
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
    std::string message = PlainMessage(error.what());
    for (char& c : message)
      if (c == '\n') c = ' ';
    std::fprintf(stderr, "%s: %s\n", app.get_display_name().c_str(), message.c_str());
    std::fprintf(stderr, "%s\n", UsageLine(app).c_str());
    return kExitUsage;
  }
}

}  // namespace command_line
