// lumivane_rehearsal play: one scenario through the plug-ins in this process,
// with the lighting stand-in as a child process, and the merged timeline.
//
// Threads: the main thread is the host's thread (Session::Run). The reporter
// thread wakes every 20 ms: it takes the host's new events (queued by the
// event log's observer), reads what the stand-in recorded since, follows the
// link through both (link_rows.h), samples the decks for beat and cue
// crossings, and prints the rows in time order. The watchdog thread ends the
// process when the session overruns. The queue is guarded by its own mutex;
// the timeline belongs to the reporter until it is joined.
//
// Everything that can be found wrong before the session (the options, the
// scenario, the output files, the DLLs: play_checks.h) is, before the
// stand-in starts or a plug-in is loaded.
#include "rehearsal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "command_line.h"
#include "host_session.h"
#include "link_rows.h"
#include "play_checks.h"
#include "standin_process.h"
#include "timeline.h"

namespace rehearsal {

namespace {

constexpr double kProgressAfterSeconds = 5.0;  // sessions longer than this show progress
constexpr double kPlainProgressEvery = 10.0;
constexpr double kCueLeadSeconds = 0.1;  // the host's time to cue reads 00:00.0 this long before a cue

struct PlayOptions {
  std::string scenarioPath, jsonPath, svgPath, standinPath, settingsPath;  // as typed
  bool standin = true;
  double graceSeconds = 10.0;
};

struct HostLine {
  double seconds;
  std::string machine;
};

// What the deck sampler knows of one deck between two samples.
struct DeckTrack {
  bool sampled = false;
  double seconds = 0.0;
  Session::DeckView view;
  std::map<int, std::pair<double, std::string>> cues;  // number -> beats, name
};

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

// Unquotes the last field of a host line such as cue 1 2 4.500 "Drop".
std::string LastQuoted(const std::string& line) {
  const size_t open = line.find('"');
  if (open == std::string::npos || line.size() < open + 2) return std::string();
  std::string out;
  for (size_t i = open + 1; i + 1 < line.size(); ++i) {
    if (line[i] == '\\' && i + 2 < line.size()) ++i;
    out += line[i];
  }
  return out;
}

// Unquotes the first quoted field of a host line, e.g. the label of
// register a 1 Switch 3 "Use Network" 0 0.
std::string FirstQuoted(const std::string& line) {
  const size_t open = line.find('"');
  if (open == std::string::npos) return std::string();
  std::string out;
  for (size_t i = open + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  return out;
}

bool DeckVerb(const std::string& verb) {
  return verb == "play" || verb == "pause" || verb == "seek" || verb == "bpm" || verb == "cue" || verb == "rename" ||
         verb == "delcue" || verb == "pause-at-cue";
}

class Reporter {
 public:
  Reporter(Session& session, StandInProcess* standin, const Scenario& scenario, bool terminal)
      : session_(session), standin_(standin), terminal_(terminal), links_(standin != nullptr) {
    timeline_.runSeconds = scenario.runSeconds;
    std::set<int> decks;
    for (const Action& action : scenario.actions) {
      if (action.deck) decks.insert(action.deck);
      if (action.verb == Verb::SetupCue) tracks_[action.deck].cues[action.number] = {action.amount, action.text};
    }
    if (decks.empty()) decks.insert(1);
    timeline_.decks.assign(decks.begin(), decks.end());
    for (const int deck : decks) tracks_[deck];
  }

  void OnHostLine(double seconds, const std::string& machine) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back({seconds, machine});
  }

  void Start() {
    PrintRowHeader(std::cout);
    thread_ = std::thread([this]() noexcept {
      try {
        while (!stop_.load()) {
          Step();
          Sleep(20);
        }
      } catch (...) {
      }
    });
  }

  // After the session: the last lines, then the thread ends.
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Step();
    ClearProgress();
    MarkFiredCues(timeline_);
  }

  const Timeline& timeline() const { return timeline_; }
  int received() const { return received_; }
  // The host's closing line: "end <code> unknown=<n> failed=<n> ...".
  const std::string& endLine() const { return endLine_; }

 private:
  void Step() {
    const double now = Log().Now();
    std::vector<TimelineRow> rows;
    std::vector<HostLine> lines;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      lines.swap(queue_);
    }
    const int activeDeck = session_.ActiveDeck();
    rows.reserve(rows.size() + lines.size());
    std::vector<TimelineRow> linkRows;
    // The link's rows where they arose, on the active deck.
    auto addLinkRows = [&]() {
      const Session::DeckView view = session_.DeckNow(activeDeck);
      for (TimelineRow& row : linkRows) {
        row.deck = activeDeck;
        row.beat = view.playing ? view.beats - (now - row.seconds) * view.bpm / 60.0 : view.beats;
        rows.push_back(std::move(row));
      }
      linkRows.clear();
    };
    for (const HostLine& line : lines) {
      // The socket watch's lines are no rows of their own.
      if (!links_.OnHostLine(line.seconds, line.machine, linkRows)) rows.push_back(HostRow(line, now, activeDeck));
      addLinkRows();
    }
    if (standin_) {
      for (const std::string& record : standin_->NewLines()) {
        const std::vector<std::string> words = Words(record);
        if (words.size() >= 2)
          links_.OnLightingLine(now, std::vector<std::string>(words.begin() + 1, words.end()), linkRows);
        addLinkRows();
        if (words.size() < 4 || (words[1] != "tcp" && words[1] != "window")) continue;
        TimelineRow row;
        row.seconds = now;  // read within 20 ms of its arrival
        row.source = "lighting";
        row.channel = words[1];
        row.code = words[2];
        row.value = words[3];
        row.deck = activeDeck;
        row.beat = session_.DeckNow(activeDeck).beats;
        rows.push_back(row);
        ++received_;
      }
    }
    links_.Release(now, stop_.load(), linkRows);
    addLinkRows();
    SampleDecks(now, activeDeck, rows);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TimelineRow& a, const TimelineRow& b) { return a.seconds < b.seconds; });
    bool printed = false;
    for (const TimelineRow& row : rows) {
      timeline_.rows.push_back(row);
      if (row.noisy) continue;
      if (!printed) ClearProgress();
      printed = true;
      PrintRow(std::cout, row);
    }
    ShowProgress(now);
    std::cout.flush();
  }

  TimelineRow HostRow(const HostLine& line, double now, int activeDeck) {
    TimelineRow row;
    row.seconds = line.seconds;
    row.source = "host";
    row.event = line.machine;
    const std::vector<std::string> words = Words(line.machine);
    const std::string verb = words.empty() ? std::string() : words[0];
    // The host's closing line becomes play's closing sentence.
    row.noisy = verb == "register" || verb == "end";
    if (verb == "end") endLine_ = line.machine;
    row.text = ReadableEvent(line.machine, words);
    row.deck = activeDeck;
    if (DeckVerb(verb) && words.size() >= 2) row.deck = std::atoi(words[1].c_str());
    const Session::DeckView view = session_.DeckNow(row.deck);
    row.beat = view.playing ? view.beats - (now - line.seconds) * view.bpm / 60.0 : view.beats;
    // The cue points the SVG marks follow the host's edits.
    if ((verb == "cue" || verb == "rename") && words.size() >= 3) {
      auto& cues = tracks_[row.deck].cues;
      const int number = std::atoi(words[2].c_str());
      if (verb == "cue" && words.size() >= 4) cues[number] = {std::atof(words[3].c_str()), LastQuoted(line.machine)};
      if (verb == "rename" && cues.count(number)) cues[number].second = LastQuoted(line.machine);
    }
    if (verb == "delcue" && words.size() >= 3) tracks_[row.deck].cues.erase(std::atoi(words[2].c_str()));
    if (verb == "pause-at-cue" && words.size() >= 3) {
      const int number = std::atoi(words[2].c_str());
      const auto& cues = tracks_[row.deck].cues;
      const auto cue = cues.find(number);
      const std::string name = cue != cues.end() ? cue->second.second : std::string();
      timeline_.cues.push_back(
          {line.seconds, row.deck, view.beats, std::to_string(number) + (name.empty() ? "" : " " + name), name, false});
    }
    return row;
  }

  // The host line for a person: parameter labels beside their ids, texts
  // unquoted. Empty when the line says it well enough.
  std::string ReadableEvent(const std::string& machine, const std::vector<std::string>& words) {
    const std::string verb = words.empty() ? std::string() : words[0];
    auto label = [&](const std::string& instance, const std::string& id) {
      const auto found = labels_.find({instance, id});
      return found == labels_.end() ? id : id + " (" + found->second + ")";
    };
    if (verb == "register" && words.size() >= 5) labels_[{words[1], words[4]}] = FirstQuoted(machine);
    if (verb == "param" && words.size() >= 4) {
      std::string text = "param " + words[1] + " " + label(words[1], words[2]) + " " + words[3];
      for (size_t i = 4; i < words.size(); ++i) text += " " + words[i];
      return text;
    }
    if (verb == "changed" && words.size() >= 4)
      return words[1] + " turned " + label(words[1], words[2]) + " to " + words[3] + " by itself";
    if (verb == "load-failed" && words.size() >= 2) return "LOAD FAILED: " + words[1] + ": " + FirstQuoted(machine);
    if (verb == "expect-ok" || verb == "expect-failed") {
      if (words.size() >= 5 && words[1] == "param") {
        std::string text = verb + " param " + words[2] + " " + label(words[2], words[3]);
        for (size_t i = 4; i < words.size(); ++i) text += " " + words[i];
        return text;
      }
    }
    return std::string();
  }

  // A playing deck that moved forward less than two beats since the last
  // sample crossed the beats and cues in between (a seek is not a crossing).
  // A cue crossed is also a row: the moment its time to cue reads 00:00.0,
  // which is what the plug-ins watch for on the active deck.
  void SampleDecks(double now, int activeDeck, std::vector<TimelineRow>& rows) {
    for (auto& entry : tracks_) {
      // Named, not bound: the lambda below captures them.
      const int deck = entry.first;
      auto& track = entry.second;
      const Session::DeckView view = session_.DeckNow(deck);
      if (track.sampled && track.view.playing && view.playing) {
        const double from = track.view.beats, to = view.beats;
        if (to > from && to - from < 2.0) {
          auto at = [&](double beat) { return track.seconds + (beat - from) / (to - from) * (now - track.seconds); };
          for (double beat = std::floor(from) + 1.0; beat <= to; beat += 1.0)
            timeline_.beats.push_back({at(beat), deck, beat, std::string(), std::string(), false});
          // Its time to cue reads 00:00.0 from 0.1 s before it.
          const double lead = kCueLeadSeconds * view.bpm / 60.0;
          for (const auto& [number, cue] : track.cues) {
            if (cue.first - lead <= from || cue.first - lead > to) continue;
            const std::string label = std::to_string(number) + (cue.second.empty() ? "" : " " + cue.second);
            timeline_.cues.push_back({at(cue.first - lead), deck, cue.first, label, cue.second, false});
            TimelineRow row;
            row.seconds = at(cue.first - lead);
            row.source = "deck";
            row.deck = deck;
            row.beat = cue.first;
            row.event = host::Format("cue-reached %d %d %s", deck, number, host::Quote(cue.second).c_str());
            row.text = "cue " + label + " reached (time to cue 00:00.0)" +
                       (deck == activeDeck ? "" : ", not on the active deck");
            rows.push_back(row);
          }
        }
      }
      track.sampled = true;
      track.seconds = now;
      track.view = view;
    }
  }

  void ShowProgress(double now) {
    if (timeline_.runSeconds <= kProgressAfterSeconds || stop_.load()) return;
    const std::string text = host::Format("[%6.1f s of %.1f s]  %d commands received",
                                          std::min(now, timeline_.runSeconds), timeline_.runSeconds, received_);
    if (terminal_) {
      std::cout << "\r" << text << "   " << std::flush;
      progressShown_ = true;
    } else if (now >= nextPlainProgress_) {
      nextPlainProgress_ = now + kPlainProgressEvery;
      if (now > 1.0) std::cout << "        ... " << text << "\n";
    }
  }

  void ClearProgress() {
    if (!progressShown_) return;
    std::cout << "\r" << std::string(64, ' ') << "\r";
    progressShown_ = false;
  }

  Session& session_;
  StandInProcess* standin_;
  const bool terminal_;
  std::mutex queueMutex_;
  std::vector<HostLine> queue_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Timeline timeline_;
  LinkTracker links_;
  std::map<int, DeckTrack> tracks_;
  std::map<std::pair<std::string, std::string>, std::string> labels_;  // instance, id -> label
  std::string endLine_;
  int received_ = 0;
  bool progressShown_ = false;
  double nextPlainProgress_ = 0.0;
};

// "end 0 unknown=0 failed=0 ..." as numbers by name.
std::map<std::string, long> EndCounts(const std::string& line) {
  std::map<std::string, long> counts;
  for (const std::string& word : Words(line)) {
    const size_t equals = word.find('=');
    if (equals != std::string::npos) counts[word.substr(0, equals)] = std::atol(word.c_str() + equals + 1);
  }
  return counts;
}

std::string Plural(long count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The closing sentence: how long, what reached the lights, what went wrong.
std::string Summary(const Timeline& timeline, const std::string& endLine, bool standin, int code,
                    const std::string& loadFailure) {
  double played = timeline.runSeconds;
  for (const TimelineRow& row : timeline.rows) played = std::max(played, row.seconds);
  int tcp = 0, window = 0;
  for (const TimelineRow& row : timeline.rows)
    if (row.source == "lighting") (row.channel == "tcp" ? tcp : window)++;
  std::string text = host::Format("Played %.1f s", played);
  if (standin)
    text += ": " + Plural(tcp + window, "command", "commands") + " reached" + " the lights (" + std::to_string(tcp) +
            " over TCP, " + std::to_string(window) + " by window)";
  std::map<std::string, long> counts = EndCounts(endLine);
  std::vector<std::string> problems;
  if (counts["errors"])
    problems.push_back(Plural(counts["errors"], "scenario error", "scenario errors") + " (SCENARIO ERROR above)");
  if (!loadFailure.empty()) problems.push_back("a plug-in did not load: " + loadFailure);
  if (counts["violations"])
    problems.push_back("a plug-in broke the host contract " + Plural(counts["violations"], "time", "times") +
                       " (CONTRACT VIOLATION above)");
  if (counts["failed"])
    problems.push_back(Plural(counts["failed"], "expectation", "expectations") + " not met (EXPECT FAILED above)");
  if (counts["unknown"])
    problems.push_back("a plug-in asked the host something it does not know " +
                       Plural(counts["unknown"], "time", "times") + " (UNKNOWN above)");
  if (problems.empty() && code != 0) problems.push_back("the session ended with exit code " + std::to_string(code));
  if (problems.empty()) return text + "; nothing went wrong.";
  text += "; but ";
  for (size_t i = 0; i < problems.size(); ++i)
    text += (i == 0 ? "" : i + 1 == problems.size() ? " and " : ", ") + problems[i];
  return text + host::Format(" (exit code %d).", code);
}

// Writes one output file; false with a sentence on stdout when it cannot.
template <typename Write>
bool WriteOutput(const std::string& path, const std::string& given, const char* what, Write write) {
  std::ofstream file(ToWindowsPath(path), std::ios::binary);
  if (file) write(file);
  file.close();
  if (!file) {
    std::cout << "cannot write " << given << " (the " << what << "): the disk is full or the file was taken away.\n";
    return false;
  }
  std::cout << what << " written to " << given << "\n";
  return true;
}

}  // namespace

int Play(int argc, char** argv) {
  PlayOptions options;
  bool noStandin = false;
  CLI::App app{
      "Plays a scenario through the plug-ins in this process, with the lighting stand-in listening on "
      "port 3332 and as the window \"LV\", and prints the timeline as it runs: the host's events, each "
      "cue point reached, and each command that reached the lights. Before anything starts, the output "
      "files and the scenario's DLLs are checked.",
      "lumivane_rehearsal play"};
  app.add_option("SCENARIO", options.scenarioPath, "the scenario file (tools/host/SCENARIO.md)")->required();
  app.add_option("--json", options.jsonPath, "also write every row of the timeline to FILE, one JSON object a line")
      ->type_name("FILE");
  app.add_option("--svg", options.svgPath,
                 "also draw the session to FILE (SVG): the decks' beats and cue points, the host's events, every "
                 "command received by channel")
      ->type_name("FILE");
  CLI::Option* noStandinFlag = app.add_flag(
      "--no-standin", noStandin, "start no stand-in: the lighting program itself (or nothing) receives the commands");
  app.add_option("--standin", options.standinPath,
                 "the stand-in program to start (default: lighting_standin.exe beside this program or in the build)")
      ->type_name("PATH")
      ->excludes(noStandinFlag);
  app.add_option("--settings", options.settingsPath,
                 "remembered parameter values: read at the start, rewritten after every unload")
      ->type_name("FILE");
  app.add_option("--grace", options.graceSeconds,
                 "end the session (exit code 7) when it still runs this long after its run time")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(command_line::kSeconds);
  app.footer(command_line::ExitCodesFooter(
      "  0   all went well\n"
      "  1   the scenario cannot be read, has a mistake (file:line:column), or met a scenario error while playing\n"
      "  2   a DLL the scenario names is missing or does not load (checked before anything starts)\n"
      "  3   a plug-in asked the host something it does not know\n"
      "  4   an expectation of the scenario was not met\n"
      "  5   a plug-in broke the host contract\n"
      "  6   a plug-in crashed\n"
      "  7   the session overran its run time by the grace time (a call that never returned)\n"
      "  8   an output file cannot be written (checked before anything starts)\n"
      "  9   the lighting stand-in could not start or failed\n"
      "  64  the command was used wrongly (unknown option, bad value, missing scenario)\n"));
  // CLI11 takes the first argument as the program's name.
  std::vector<const char*> arguments{"play"};
  for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
  if (int code = command_line::Parse(app, static_cast<int>(arguments.size()), arguments.data()); code >= 0) return code;
  options.standin = !noStandin;
  const std::string scenarioPath = ToWindowsPath(options.scenarioPath);

  std::string text;
  if (!ReadFile(scenarioPath, text)) {
    std::cout << "cannot read the scenario " << options.scenarioPath << ": "
              << (GetFileAttributesA(scenarioPath.c_str()) == INVALID_FILE_ATTRIBUTES ? "not found"
                                                                                      : "not a readable file")
              << "; nothing was run.\n";
    return kExitBadScenario;
  }
  Scenario scenario;
  try {
    scenario = ParseScenario(text);
  } catch (const ScenarioError& error) {
    std::cout << FormatScenarioError(options.scenarioPath, error) << "\nnothing was run\n";
    return kExitBadScenario;
  }

  // Before anything starts: the outputs can be written, the DLLs load.
  const std::string outputProblem = CheckOutputs({{"--json", options.jsonPath, ToWindowsPath(options.jsonPath)},
                                                  {"--svg", options.svgPath, ToWindowsPath(options.svgPath)}},
                                                 scenarioPath);
  if (!outputProblem.empty()) {
    std::cout << outputProblem << " Nothing was run.\n";
    return kExitCannotWrite;
  }
  const std::vector<std::string> pluginProblems =
      CheckPlugins(scenario, options.scenarioPath, DirectoryOf(scenarioPath));
  if (!pluginProblems.empty()) {
    for (const std::string& problem : pluginProblems) std::cout << problem << "\n";
    std::cout << "Nothing was run.\n";
    return kExitLoadFailed;
  }

  StandInProcess standin;
  if (options.standin) {
    std::string error;
    const std::string program = options.standinPath.empty() ? FindStandIn() : ToWindowsPath(options.standinPath);
    if (!standin.Start(program, {}, scenario.runSeconds + options.graceSeconds + 60.0, error)) {
      std::cout << "lumivane_rehearsal: " << error << "\n";
      return kExitStandInFailed;
    }
  }

  Settings settings;
  if (!options.settingsPath.empty()) settings.Load(ToWindowsPath(options.settingsPath));
  InstallCrashGuard();
  Log().SetEcho(false);
  Session session(DirectoryOf(scenarioPath), settings, false);
  session.SetStandInControl(options.standin ? standin.offlinePath() : std::string(),
                            "play --no-standin starts no lighting stand-in");
  session.WatchSockets(true);
  const DWORD outputType = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
  Reporter reporter(session, options.standin ? &standin : nullptr, scenario, outputType == FILE_TYPE_CHAR);
  Log().SetObserver([&reporter](double seconds, const std::string& machine) { reporter.OnHostLine(seconds, machine); });

  std::cout << "Playing " << options.scenarioPath << host::Format(" (%.1f s)", scenario.runSeconds)
            << (options.standin ? ", the lighting stand-in listening on port 3332 and as the window \"LV\"" : "")
            << ".\n";
  Log().StartClock();
  reporter.Start();
  // A slot that never returns: stop the stand-in, say so, end the process.
  const double deadline = scenario.runSeconds + options.graceSeconds;
  const std::string stopPath = options.standin ? standin.stopPath() : std::string();
  std::thread([deadline, stopPath]() noexcept {
    while (Log().Now() < deadline) Sleep(100);
    if (!stopPath.empty())
      if (FILE* stop = std::fopen(stopPath.c_str(), "w")) std::fclose(stop);
    std::printf("\nHANG: the session is still running %.1f s after its start (a slot that never returns?)\n", deadline);
    std::fflush(stdout);
    Sleep(1000);
    TerminateProcess(GetCurrentProcess(), kExitHang);
  }).detach();

  int code = session.Run(scenario);
  Sleep(options.standin ? 300 : 0);  // the last commands reach the stand-in's record
  const int standinCode = options.standin ? standin.Stop() : 0;
  reporter.Finish();
  Log().SetObserver(nullptr);

  const Timeline& timeline = reporter.timeline();
  std::cout << Summary(timeline, reporter.endLine(), options.standin, code, session.LastLoadFailure()) << "\n";
  bool written = true;
  if (!options.jsonPath.empty())
    written &= WriteOutput(options.jsonPath, options.jsonPath, "timeline rows",
                           [&](std::ostream& out) { WriteJsonLines(out, timeline); });
  if (!options.svgPath.empty()) {
    const size_t slash = scenarioPath.find_last_of("\\/");
    const std::string title = "Rehearsal: " + scenarioPath.substr(slash == std::string::npos ? 0 : slash + 1);
    written &= WriteOutput(options.svgPath, options.svgPath, "timeline picture",
                           [&](std::ostream& out) { WriteSvg(out, timeline, title); });
  }
  if (standinCode != 0) {
    std::cout << "The lighting stand-in ended with exit code " << standinCode << ".\n";
    if (code == 0) code = kExitStandInFailed;
  }
  if (!written && code == 0) code = kExitCannotWrite;
  std::cout.flush();
  return code;
}

}  // namespace rehearsal
