// lumivane_rehearsal play: one scenario through the plug-ins in this process,
// with the lighting stand-in as a child process, and the merged timeline.
//
// Threads: the main thread is the host's thread (Session::Run). The reporter
// thread wakes every 20 ms: it takes the host's new events (queued by the
// event log's observer), reads what the stand-in recorded since, samples the
// decks for beat and cue crossings, and prints the rows in time order. The
// watchdog thread ends the process when the session overruns. The queue is
// guarded by its own mutex; the timeline belongs to the reporter until it is
// joined.
#include "rehearsal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host_session.h"
#include "standin_process.h"
#include "timeline.h"

namespace rehearsal {

namespace {

constexpr double kProgressAfterSeconds = 5.0;  // sessions longer than this show progress
constexpr double kPlainProgressEvery = 10.0;

struct PlayOptions {
  std::string scenarioPath, jsonPath, svgPath, standinPath, settingsPath;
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

bool DeckVerb(const std::string& verb) {
  return verb == "play" || verb == "pause" || verb == "seek" || verb == "bpm" || verb == "cue" || verb == "rename" ||
         verb == "delcue" || verb == "pause-at-cue";
}

class Reporter {
 public:
  Reporter(Session& session, StandInProcess* standin, const Scenario& scenario, bool terminal)
      : session_(session), standin_(standin), terminal_(terminal) {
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
  }

  const Timeline& timeline() const { return timeline_; }
  int received() const { return received_; }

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
    for (const HostLine& line : lines) rows.push_back(HostRow(line, now, activeDeck));
    if (standin_) {
      for (const std::string& record : standin_->NewLines()) {
        const std::vector<std::string> words = Words(record);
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
    SampleDecks(now);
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
    row.noisy = verb == "register";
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
      timeline_.cues.push_back({line.seconds, row.deck, view.beats,
                                std::to_string(number) + (cue != cues.end() ? " " + cue->second.second : "")});
    }
    return row;
  }

  // A playing deck that moved forward less than two beats since the last
  // sample crossed the beats and cues in between (a seek is not a crossing).
  void SampleDecks(double now) {
    for (auto& [deck, track] : tracks_) {
      const Session::DeckView view = session_.DeckNow(deck);
      if (track.sampled && track.view.playing && view.playing) {
        const double from = track.view.beats, to = view.beats;
        if (to > from && to - from < 2.0) {
          auto at = [&](double beat) { return track.seconds + (beat - from) / (to - from) * (now - track.seconds); };
          for (double beat = std::floor(from) + 1.0; beat <= to; beat += 1.0)
            timeline_.beats.push_back({at(beat), deck, beat, std::string()});
          for (const auto& [number, cue] : track.cues)
            if (cue.first > from && cue.first <= to)
              timeline_.cues.push_back({at(cue.first), deck, cue.first, std::to_string(number) + " " + cue.second});
        }
      }
      track.sampled = true;
      track.seconds = now;
      track.view = view;
    }
  }

  void ShowProgress(double now) {
    if (timeline_.runSeconds <= kProgressAfterSeconds || stop_.load()) return;
    const std::string text = host::Format("[%6.1f s of %.1f s]  %d commands received", std::min(now, timeline_.runSeconds),
                                          timeline_.runSeconds, received_);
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
  std::map<int, DeckTrack> tracks_;
  int received_ = 0;
  bool progressShown_ = false;
  double nextPlainProgress_ = 0.0;
};

int PlayUsage() {
  std::cerr << "usage: lumivane_rehearsal play SCENARIO [--json FILE] [--svg FILE] [--no-standin]\n"
               "                                [--standin PATH] [--settings FILE] [--grace SECONDS]\n";
  return kExitBadScenario;
}

}  // namespace

int Play(int argc, char** argv) {
  PlayOptions options;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasNext = i + 1 < argc;
    if (argument == "--json" && hasNext) options.jsonPath = ToWindowsPath(argv[++i]);
    else if (argument == "--svg" && hasNext) options.svgPath = ToWindowsPath(argv[++i]);
    else if (argument == "--standin" && hasNext) options.standinPath = ToWindowsPath(argv[++i]);
    else if (argument == "--settings" && hasNext) options.settingsPath = ToWindowsPath(argv[++i]);
    else if (argument == "--grace" && hasNext) options.graceSeconds = std::atof(argv[++i]);
    else if (argument == "--no-standin") options.standin = false;
    else if (!argument.empty() && argument[0] != '-' && options.scenarioPath.empty())
      options.scenarioPath = ToWindowsPath(argument);
    else return PlayUsage();
  }
  if (options.scenarioPath.empty()) return PlayUsage();

  std::string text;
  if (!ReadFile(options.scenarioPath, text)) {
    std::cerr << "lumivane_rehearsal: cannot read " << options.scenarioPath << "\n";
    return kExitBadScenario;
  }
  Scenario scenario;
  try {
    scenario = ParseScenario(text);
  } catch (const ScenarioError& error) {
    std::cout << FormatScenarioError(options.scenarioPath, error) << "\nnothing was run\n";
    return kExitBadScenario;
  }

  StandInProcess standin;
  if (options.standin) {
    std::string error;
    const std::string program = options.standinPath.empty() ? FindStandIn() : options.standinPath;
    if (!standin.Start(program, {}, scenario.runSeconds + options.graceSeconds + 60.0, error)) {
      std::cout << "lumivane_rehearsal: " << error << "\n";
      return kExitStandInFailed;
    }
  }

  Settings settings;
  if (!options.settingsPath.empty()) settings.Load(options.settingsPath);
  InstallCrashGuard();
  Log().SetEcho(false);
  Session session(DirectoryOf(options.scenarioPath), settings, false);
  const DWORD outputType = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
  Reporter reporter(session, options.standin ? &standin : nullptr, scenario, outputType == FILE_TYPE_CHAR);
  Log().SetObserver([&reporter](double seconds, const std::string& machine) { reporter.OnHostLine(seconds, machine); });

  std::cout << "playing " << options.scenarioPath << " (" << scenario.runSeconds << " s)"
            << (options.standin ? ", the lighting stand-in listening on port 3332 and as window \"LV\"" : "") << "\n";
  Log().StartClock();
  reporter.Start();
  // A slot that never returns: stop the stand-in, say so, end the process.
  const double deadline = scenario.runSeconds + options.graceSeconds;
  const std::string stopPath = options.standin ? standin.stopPath() : std::string();
  std::thread([deadline, stopPath]() noexcept {
    while (Log().Now() < deadline) Sleep(100);
    if (!stopPath.empty())
      if (FILE* stop = std::fopen(stopPath.c_str(), "w")) std::fclose(stop);
    std::printf("\nHANG: the session is still running %.1f s after its start (a slot that never returns?)\n",
                deadline);
    std::fflush(stdout);
    Sleep(1000);
    TerminateProcess(GetCurrentProcess(), kExitHang);
  }).detach();

  const int code = session.Run(scenario);
  Sleep(options.standin ? 300 : 0);  // the last commands reach the stand-in's record
  const int standinCode = options.standin ? standin.Stop() : 0;
  reporter.Finish();
  Log().SetObserver(nullptr);

  const Timeline& timeline = reporter.timeline();
  int tcp = 0, window = 0;
  for (const TimelineRow& row : timeline.rows) {
    if (row.source != "lighting") continue;
    (row.channel == "tcp" ? tcp : window)++;
  }
  std::cout << "the lighting stand-in received " << tcp + window << " commands: " << tcp << " over TCP, " << window
            << " by window; host exit code " << code << "\n";
  if (!options.jsonPath.empty()) {
    std::ofstream json(options.jsonPath, std::ios::binary);
    WriteJsonLines(json, timeline);
    std::cout << (json ? "events written to " : "cannot write ") << options.jsonPath << "\n";
  }
  if (!options.svgPath.empty()) {
    std::ofstream svg(options.svgPath, std::ios::binary);
    const size_t slash = options.scenarioPath.find_last_of("\\/");
    WriteSvg(svg, timeline, "Rehearsal: " + options.scenarioPath.substr(slash == std::string::npos ? 0 : slash + 1));
    std::cout << (svg ? "timeline picture written to " : "cannot write ") << options.svgPath << "\n";
  }
  std::cout.flush();
  if (standinCode != 0) {
    std::cout << "the lighting stand-in ended with exit code " << standinCode << "\n";
    if (code == 0) return kExitStandInFailed;
  }
  return code;
}

}  // namespace rehearsal
