#include "host_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <thread>

#include "socket_watch.h"
#include "utf8_paths.h"

namespace host {

// ---------------------------------------------------------------- texts

std::string Quote(const std::string& text, QuoteStyle style) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, style == QuoteStyle::Json ? "\\u%04x" : "\\x%02x",
                        static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;  // UTF-8 passes through; other 8-bit bytes as they are
        }
    }
  }
  return out + "\"";
}

std::string Format(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

const char* KindName(int32_t kind) {
  static const char* const names[] = {"Button", "Slider", "Switch", "Text"};
  return kind >= 0 && kind <= 3 ? names[kind] : "?";
}

// Reads a NUL-terminated text the plug-in owns, never past its buffer size.
std::string ReadBoundedText(const void* buffer, int32_t size) {
  const char* text = static_cast<const char*>(buffer);
  const void* nul = std::memchr(text, '\0', static_cast<size_t>(size));
  return std::string(text, nul ? static_cast<const char*>(nul) - text : size);
}

// ---------------------------------------------------------------- paths

bool RunningUnderWine() {
  static const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Under Wine a Unix path such as /work/x.dll names the same file as Z:\work\x.dll.
std::string ToWindowsPath(std::string path) {
  if (RunningUnderWine() && !path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

bool IsAbsolute(const std::string& path) {
  return (path.size() >= 2 && path[1] == ':') || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameKey(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// ---------------------------------------------------------------- event log

bool EventLog::OpenEvents(const std::string& path) {
  events_ = utf8::OpenFile(path, "w");
  return events_ != nullptr;
}

void EventLog::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

double EventLog::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void EventLog::Emit(const std::string& machine, const std::string& human, bool noisy) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = Now();
  if (echo_ && !(quiet_ && noisy)) {
    std::printf("%8.3f  %s\n", now, human.empty() ? machine.c_str() : human.c_str());
    std::fflush(stdout);
  }
  if (events_) {
    std::fprintf(events_, "%.3f %s\n", now, machine.c_str());
    std::fflush(events_);
  }
  if (observer_) observer_(now, machine);
}

void EventLog::Console(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!echo_) return;
  std::printf("%8.3f  %s\n", Now(), text.c_str());
  std::fflush(stdout);
}

void EventLog::EmitUnlocked(const std::string& machine, const std::string& human) {
  std::printf("%8.3f  %s\n", Now(), human.c_str());
  std::fflush(stdout);
  if (events_) {
    std::fprintf(events_, "%.3f %s\n", Now(), machine.c_str());
    std::fflush(events_);
  }
}

void EventLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (events_) std::fclose(events_);
  events_ = nullptr;
}

EventLog& Log() {
  static EventLog log;
  return log;
}

// ---------------------------------------------------------------- settings

void Settings::Load(const std::string& path) {
  path_ = path;
  std::ifstream in(utf8::Widen(path).c_str());
  std::string key;
  int32_t id = 0, value = 0;
  while (in >> key >> id >> value) values_[{key, id}] = value;
}

std::optional<int32_t> Settings::Get(const std::string& key, int32_t id) const {
  const auto found = values_.find({key, id});
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void Settings::Save() const {
  if (path_.empty()) return;
  std::ofstream out(utf8::Widen(path_).c_str(), std::ios::trunc);
  for (const auto& [key, value] : values_) out << key.first << ' ' << key.second << ' ' << value << '\n';
}

// ---------------------------------------------------------------- session

Parameter* Instance::FindParameter(int32_t id) {
  for (Parameter& parameter : parameters)
    if (parameter.id == id) return &parameter;
  return nullptr;
}

Parameter* Instance::FindParameter(const std::string& label) {
  for (Parameter& parameter : parameters)
    if (parameter.label == label) return &parameter;
  return nullptr;
}

std::string Instance::ParameterList() const {
  std::string list;
  for (const Parameter& parameter : parameters)
    list += (list.empty() ? "" : ", ") + std::to_string(parameter.id) + " " + Quote(parameter.label);
  return list.empty() ? "none" : list;
}

Parameter* Instance::StatusParameter() {
  Parameter* first = nullptr;
  for (Parameter& parameter : parameters) {
    if (parameter.kind != static_cast<int32_t>(ParameterKind::Text)) continue;
    if (parameter.label == "Status") return &parameter;
    if (!first) first = &parameter;
  }
  return first;
}

namespace {

Session* g_session = nullptr;

int32_t __stdcall QueryValueCallback(const char* text, QueryResult* result) noexcept {
  try {
    return g_session->OnQuery(text, result);
  } catch (...) {
    return kFailed;
  }
}

int32_t __stdcall ExecuteScriptCallback(const char* text, int32_t alwaysZero) noexcept {
  try {
    return g_session->OnScript(text, alwaysZero);
  } catch (...) {
    return kFailed;
  }
}

int32_t __stdcall RegisterParameterCallback(void* variable, int32_t kind, int32_t id, const char* label,
                                            int32_t defaultValue) noexcept {
  try {
    return g_session->OnRegister(variable, kind, id, label, defaultValue);
  } catch (...) {
    return kFailed;
  }
}

// Text answers live here until the same thread's next query.
thread_local char t_answerText[1024];

std::string Beats(double beats) { return Format("%.3f", beats); }

}  // namespace

Session::Session(std::string baseDirectory, Settings& settings, bool verbose)
    : baseDirectory_(std::move(baseDirectory)), settings_(settings), verbose_(verbose) {
  g_session = this;
}

Session::~Session() {
  if (g_session == this) g_session = nullptr;
}

Session::DeckView Session::DeckNow(int deck) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  DeckView view;
  view.seconds = Log().Now();
  if (const Deck* found = model_.FindDeck(deck)) {
    view.motion = static_cast<const DeckMotion&>(*found);
    view.beats = found->PositionAt(view.seconds);
    view.bpm = found->bpm;
    view.playing = found->playing;
  }
  return view;
}

int Session::ActiveDeck() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return model_.activeDeck;
}

long Session::Queries() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return queries_;
}

long Session::Scripts() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return scripts_;
}

int32_t Session::OnQuery(const char* text, QueryResult* result) {
  if (!text || !result) {
    Violation("QueryValue called with a null text or result");
    return kFailed;
  }
  const std::string query = text;
  HostModel::Answer answer;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++queries_;
    answer = model_.Query(query, Log().Now());
  }
  using Kind = HostModel::Answer::Kind;
  std::string shown;
  switch (answer.kind) {
    case Kind::Integer:
      result->value = answer.integer;
      shown = std::to_string(answer.integer);
      break;
    case Kind::Float:
      std::memcpy(&result->value, &answer.real, sizeof answer.real);
      shown = Format("%.4f", answer.real);
      break;
    case Kind::Text:
      std::snprintf(t_answerText, sizeof t_answerText, "%s", answer.text.c_str());
      result->value = static_cast<int32_t>(reinterpret_cast<uintptr_t>(t_answerText));
      shown = Quote(t_answerText);
      break;
    case Kind::Unanswered:
      shown = "(unanswered)";
      break;
    case Kind::Unknown:
      ReportUnknownOnce("query", query);
      return kFailed;
  }
  if (verbose_) Log().Console("query " + Quote(query) + " -> " + shown);
  return answer.kind == Kind::Unanswered ? kFailed : 0;
}

int32_t Session::OnScript(const char* text, int32_t alwaysZero) {
  if (!text) {
    Violation("ExecuteScript called with a null text");
    return kFailed;
  }
  if (alwaysZero != 0) Violation(Format("ExecuteScript called with second argument %d", alwaysZero));
  const std::string script = text;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++scripts_;
    known = model_.RunScript(script);
  }
  if (!known) {
    ReportUnknownOnce("script", script);
    return kFailed;
  }
  Log().Emit("script " + Quote(script), std::string(), true);
  return 0;
}

int32_t Session::OnRegister(void* variable, int32_t kind, int32_t id, const char* label, int32_t defaultValue) {
  const std::string labelText = label ? label : "";
  if (!initializing_ || GetCurrentThreadId() != hostThread_) {
    Violation("RegisterParameter outside Initialize: id " + std::to_string(id) + " " + Quote(labelText));
    return kFailed;
  }
  Instance& instance = *initializing_;
  std::string problem;
  if (kind < 0 || kind > 3) problem = "unknown kind " + std::to_string(kind);
  else if (!variable) problem = "null variable";
  else if (!label) problem = "null label";
  else if (instance.FindParameter(id)) problem = "id registered twice";
  else if (kind == static_cast<int32_t>(ParameterKind::Text) && defaultValue <= 0)
    problem = "text buffer size " + std::to_string(defaultValue);
  if (!problem.empty()) {
    Violation(instance.name + ": RegisterParameter id " + std::to_string(id) + ": " + problem);
    return kFailed;
  }
  Parameter parameter;
  parameter.order = static_cast<int>(instance.parameters.size()) + 1;
  parameter.kind = kind;
  parameter.id = id;
  parameter.label = labelText;
  parameter.defaultValue = defaultValue;
  parameter.variable = variable;
  std::string valueShown = "-";
  if (kind == static_cast<int32_t>(ParameterKind::Slider) || kind == static_cast<int32_t>(ParameterKind::Switch)) {
    const int32_t value = settings_.Get(instance.settingsKey, id).value_or(defaultValue);
    *static_cast<int32_t*>(variable) = value;
    valueShown = std::to_string(value);
    parameter.shownValue = value;
  }
  instance.parameters.push_back(parameter);
  Log().Emit(Format("register %s %d %s %d %s %d %s", instance.name.c_str(), parameter.order, KindName(kind), id,
                    Quote(labelText).c_str(), defaultValue, valueShown.c_str()),
             std::string(), true);
  return 0;
}

void Session::Violation(const std::string& message) {
  ++violations_;
  Log().Emit("violation " + Quote(message), "CONTRACT VIOLATION: " + message);
}

void Session::ReportUnknownOnce(const char* kind, const std::string& text) {
  ++unknownTexts_;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!reportedUnknown_.insert(std::string(kind) + ":" + text).second) return;
  }
  const bool query = std::strcmp(kind, "query") == 0;
  Log().Emit(std::string(query ? "unknown-query " : "unknown-script ") + Quote(text),
             std::string(query ? "UNKNOWN QUERY: " : "UNKNOWN SCRIPT: ") + text);
}

void Session::ScenarioError(const Action& action, const std::string& message) {
  ++scenarioErrors_;
  Log().Emit(Format("scenario-error %d %s", action.line, Quote(message).c_str()),
             Format("SCENARIO ERROR line %d: %s", action.line, message.c_str()));
}

bool Session::ResolveParameter(Instance& instance, const Action& action, int32_t& id) {
  if (action.parameterLabel.empty()) return true;
  const Parameter* parameter = instance.FindParameter(action.parameterLabel);
  if (!parameter) {
    ScenarioError(action, instance.name + " has no parameter labelled " + Quote(action.parameterLabel) +
                              " (labels match exactly); its parameters: " + instance.ParameterList());
    return false;
  }
  id = parameter->id;
  return true;
}

void Session::ExpectResult(bool ok, const std::string& what, const std::string& actual) {
  if (ok) {
    Log().Emit("expect-ok " + what);
    return;
  }
  ++failedExpectations_;
  Log().Emit("expect-failed " + what + " actual " + actual, "EXPECT FAILED: " + what + " actual " + actual);
}

Instance* Session::FindInstance(const std::string& name) {
  for (auto& instance : instances_)
    if (instance->name == name) return instance.get();
  return nullptr;
}

void Session::CheckStatus(Instance& instance) {
  for (Parameter& parameter : instance.parameters) {
    // A switch the plug-in turned by itself (e.g. "Use Network" off after a
    // failed connect): the DJ sees it move without having touched it.
    if (parameter.kind == static_cast<int32_t>(ParameterKind::Slider) ||
        parameter.kind == static_cast<int32_t>(ParameterKind::Switch)) {
      const int32_t value = *static_cast<const int32_t*>(parameter.variable);
      if (value != parameter.shownValue) {
        parameter.shownValue = value;
        Log().Emit(Format("changed %s %d %d", instance.name.c_str(), parameter.id, value));
      }
      continue;
    }
    if (parameter.kind != static_cast<int32_t>(ParameterKind::Text)) continue;
    const std::string text = ReadBoundedText(parameter.variable, parameter.defaultValue);
    if (text == parameter.shownText) continue;
    parameter.shownText = text;
    Log().Emit("status " + instance.name + " " + Quote(text));
  }
}

void Session::SetStandInControl(const std::string& offlinePath, const std::string& whyNone) {
  standInOfflinePath_ = offlinePath;
  if (!whyNone.empty()) noStandInReason_ = whyNone;
}

// The stand-in stops as the lighting program quits while its offline file
// exists, and says it has by FILE.stopped, which it removes once it listens
// and has its window again. The events after this one then meet the
// lighting program as the scenario says: stopped (connects refused, no
// window) or running. The statuses are watched meanwhile, as in WaitUntil.
void Session::SwitchLighting(const Action& action) {
  const bool stop = action.verb == Verb::LightingStop;
  const char* verb = stop ? "stop" : "start";
  if (standInOfflinePath_.empty()) {
    ScenarioError(action, std::string("cannot ") + verb + " the lighting program: " + noStandInReason_);
    return;
  }
  Log().Emit(std::string("lighting ") + verb);
  bool asked = false;
  if (stop) {
    const HANDLE file = utf8::CreateFileFor(standInOfflinePath_, GENERIC_WRITE, 0, CREATE_ALWAYS);
    asked = file != INVALID_HANDLE_VALUE;
    if (asked) CloseHandle(file);
  } else {
    asked = utf8::RemoveFile(standInOfflinePath_);
  }
  if (!asked) {
    ScenarioError(action, Format("cannot %s the lighting stand-in: %s cannot be %s (error %lu)", verb,
                                 standInOfflinePath_.c_str(), stop ? "made" : "removed", GetLastError()));
    return;
  }
  const std::string stoppedMark = standInOfflinePath_ + ".stopped";
  constexpr DWORD kAnswerMs = 5000;
  const DWORD started = GetTickCount();
  while ((utf8::Attributes(stoppedMark) != INVALID_FILE_ATTRIBUTES) != stop) {
    if (GetTickCount() - started > kAnswerMs) {
      ScenarioError(action, Format("the lighting stand-in did not %s within %lu s", verb, kAnswerMs / 1000));
      return;
    }
    Sleep(10);
    CheckAllStatuses();
  }
}

void Session::CheckAllStatuses() {
  for (auto& instance : instances_) CheckStatus(*instance);
}

void Session::WaitUntil(double seconds) {
  while (true) {
    const double remaining = seconds - Log().Now();
    if (remaining <= 0) break;
    Sleep(static_cast<DWORD>(std::min(remaining, 0.05) * 1000.0) + 1);
    CheckAllStatuses();
  }
}

bool Session::Load(const std::string& name, const std::string& givenPath) {
  const std::string path = ToWindowsPath(IsAbsolute(givenPath) ? givenPath : baseDirectory_ + givenPath);
  Log().Emit("load " + name + " " + Quote(FileNameKey(path)), "load " + name + " " + path);
  auto fail = [&](const std::string& reason, HMODULE module) {
    if (module) FreeLibrary(module);
    loadFailed_ = true;
    lastLoadFailure_ = reason;
    Log().Emit("load-failed " + name + " " + Quote(reason), "LOAD FAILED: " + name + ": " + reason);
    return false;
  };
  HMODULE module = utf8::LoadDll(path);
  if (!module) return fail(Format("cannot load %s (error %lu)", path.c_str(), GetLastError()), nullptr);
  const auto getClassObject =
      reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, kExportName)));
  if (!getClassObject) return fail(std::string("no export ") + kExportName, module);
  void* object = nullptr;
  const int32_t result = getClassObject(&kPluginClassId, &kHostInterfaceId, &object);
  if (result == kClassNotAccepted) return fail("class id not accepted", module);
  if (result != 0) return fail(Format("DllGetClassObject returned 0x%08x", result), module);
  if (!object) return fail("DllGetClassObject gave a null object", module);

  // Before Initialize: a remembered "Use Network" connects in it.
  if (watchSockets_) WatchSocketCalls(module, FileNameKey(path));

  auto instance = std::make_unique<Instance>();
  instance->name = name;
  instance->path = path;
  instance->settingsKey = FileNameKey(path);
  instance->module = module;
  instance->object = static_cast<RawPluginObject*>(object);
  instance->object->executeScript = &ExecuteScriptCallback;
  instance->object->queryValue = &QueryValueCallback;
  instance->object->registerParameter = &RegisterParameterCallback;
  instance->object->moduleHandle = module;
  instances_.push_back(std::move(instance));
  Instance& loaded = *instances_.back();

  initializing_ = &loaded;
  const int32_t initialized = SlotAt<SlotNoArgs>(loaded.object, kInitialize)(loaded.object);
  initializing_ = nullptr;
  Log().Emit(Format("initialized %s %d", name.c_str(), initialized));
  CheckStatus(loaded);
  return true;
}

void Session::Unload(Instance& instance) {
  CheckStatus(instance);
  for (const Parameter& parameter : instance.parameters) {
    if (parameter.kind == static_cast<int32_t>(ParameterKind::Slider) ||
        parameter.kind == static_cast<int32_t>(ParameterKind::Switch))
      settings_.Set(instance.settingsKey, parameter.id, *static_cast<int32_t*>(parameter.variable));
  }
  settings_.Save();
  Log().Emit("unload " + instance.name);
  const int32_t result = SlotAt<SlotNoArgs>(instance.object, kUnload)(instance.object);
  Log().Emit(Format("unloaded %s %d", instance.name.c_str(), result));
  FreeLibrary(instance.module);
  instances_.erase(
      std::find_if(instances_.begin(), instances_.end(), [&](const auto& entry) { return entry.get() == &instance; }));
}

bool Session::Apply(const Action& action) {
  const double now = Log().Now();
  auto deckEvent = [&](const std::string& machine) { Log().Emit(machine, std::string(), true); };
  switch (action.verb) {
    case Verb::SetupDeck: {
      std::lock_guard<std::mutex> lock(stateMutex_);
      Deck& deck = model_.DeckAt(action.deck);
      deck.bpm = action.amount;
      deck.anchorBeats = action.position;
      deck.anchorSeconds = 0.0;
      deck.playing = action.playing;
      break;
    }
    case Verb::SetupBuffer:
    case Verb::Buffer: {
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        model_.SetBuffer(action.deck, action.value);
      }
      if (action.verb == Verb::Buffer) deckEvent(Format("buffer %d %d", action.deck, action.value));
      break;
    }
    case Verb::SetupCue:
    case Verb::Cue: {
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        model_.DeckAt(action.deck).cues[action.number] = CuePoint{action.amount, action.text};
      }
      if (action.verb == Verb::Cue)
        deckEvent(Format("cue %d %d %s %s", action.deck, action.number, Beats(action.amount).c_str(),
                         Quote(action.text).c_str()));
      break;
    }
    case Verb::SetupActiveDeck:
    case Verb::ActiveDeck: {
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        model_.activeDeck = action.number;
      }
      if (action.verb == Verb::ActiveDeck) deckEvent(Format("activedeck %d", action.number));
      break;
    }
    case Verb::SetupVariable:
    case Verb::Variable: {
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        model_.SetVariable(action.text, action.value);
      }
      if (action.verb == Verb::Variable) deckEvent(Format("var %s %d", action.text.c_str(), action.value));
      break;
    }
    case Verb::Play:
    case Verb::Pause:
    case Verb::Seek:
    case Verb::Bpm: {
      double position = 0.0;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (action.verb == Verb::Play) model_.Play(action.deck, now);
        if (action.verb == Verb::Pause) model_.Pause(action.deck, now);
        if (action.verb == Verb::Seek) model_.Seek(action.deck, action.amount, now);
        if (action.verb == Verb::Bpm) model_.SetBpm(action.deck, action.amount, now);
        position = model_.DeckAt(action.deck).PositionAt(now);
      }
      const char* verb = action.verb == Verb::Play    ? "play"
                         : action.verb == Verb::Pause ? "pause"
                         : action.verb == Verb::Seek  ? "seek"
                                                      : "bpm";
      if (action.verb == Verb::Bpm) deckEvent(Format("bpm %d %s", action.deck, Format("%.3f", action.amount).c_str()));
      else deckEvent(Format("%s %d %s", verb, action.deck, Beats(position).c_str()));
      break;
    }
    case Verb::Rename:
    case Verb::DeleteCue:
    case Verb::PauseAtCue: {
      bool found = false;
      double beats = 0.0;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        Deck& deck = model_.DeckAt(action.deck);
        const auto cue = deck.cues.find(action.number);
        found = cue != deck.cues.end();
        if (found) {
          beats = cue->second.beats;
          if (action.verb == Verb::Rename) cue->second.name = action.text;
          if (action.verb == Verb::DeleteCue) deck.cues.erase(cue);
          if (action.verb == Verb::PauseAtCue) {
            model_.Pause(action.deck, now);
            model_.Seek(action.deck, beats, now);
          }
        }
      }
      if (!found) {
        ScenarioError(action, Format("deck %d has no cue %d", action.deck, action.number));
        break;
      }
      if (action.verb == Verb::Rename)
        deckEvent(Format("rename %d %d %s", action.deck, action.number, Quote(action.text).c_str()));
      if (action.verb == Verb::DeleteCue) deckEvent(Format("delcue %d %d", action.deck, action.number));
      if (action.verb == Verb::PauseAtCue)
        deckEvent(Format("pause-at-cue %d %d %s", action.deck, action.number, Beats(beats).c_str()));
      break;
    }
    case Verb::Load:
      return Load(action.instance, action.path);
    case Verb::Unload:
      Unload(*FindInstance(action.instance));  // presence checked by the parser
      break;
    case Verb::Param: {
      Instance& instance = *FindInstance(action.instance);
      int32_t id = action.number;
      if (!ResolveParameter(instance, action, id)) break;
      Parameter* parameter = instance.FindParameter(id);
      if (action.hasValue) {
        if (!parameter) {
          ScenarioError(action, Format("%s has no parameter %d", instance.name.c_str(), id));
          break;
        }
        if (parameter->kind == static_cast<int32_t>(ParameterKind::Text)) {
          ScenarioError(action, "a Text parameter cannot be set");
          break;
        }
        *static_cast<int32_t*>(parameter->variable) = action.value;
        parameter->shownValue = action.value;
      }
      Log().Emit(Format("param %s %d %s%s", instance.name.c_str(), id,
                        action.hasValue ? std::to_string(action.value).c_str() : "-",
                        parameter ? "" : " unregistered"));
      SlotAt<SlotWithId>(instance.object, kParameterChanged)(instance.object, id);
      CheckStatus(instance);
      break;
    }
    case Verb::Expect: {
      Instance& instance = *FindInstance(action.instance);
      int32_t id = action.number;
      if (!ResolveParameter(instance, action, id)) break;
      const Parameter* parameter = instance.FindParameter(id);
      if (!parameter || (parameter->kind != static_cast<int32_t>(ParameterKind::Slider) &&
                         parameter->kind != static_cast<int32_t>(ParameterKind::Switch))) {
        ScenarioError(action, Format("%s has no Slider or Switch %d", instance.name.c_str(), id));
        break;
      }
      const int32_t actual = *static_cast<const int32_t*>(parameter->variable);
      ExpectResult(actual == action.value, Format("param %s %d %d", instance.name.c_str(), id, action.value),
                   std::to_string(actual));
      break;
    }
    case Verb::ExpectStatus: {
      Instance& instance = *FindInstance(action.instance);
      CheckStatus(instance);
      const Parameter* status = instance.StatusParameter();
      if (!status) {
        ScenarioError(action, instance.name + " has no Text parameter");
        break;
      }
      ExpectResult(status->shownText == action.text, "status " + instance.name + " " + Quote(action.text),
                   Quote(status->shownText));
      break;
    }
    case Verb::ExpectVariable: {
      std::optional<int32_t> actual;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        actual = model_.Variable(action.text);
      }
      const std::string expected = action.hasValue ? std::to_string(action.value) : "unset";
      const bool ok = action.hasValue ? actual == action.value : !actual.has_value();
      ExpectResult(ok, "var " + action.text + " " + expected, actual ? std::to_string(*actual) : "unset");
      break;
    }
    case Verb::LightingStop:
    case Verb::LightingStart:
      SwitchLighting(action);
      break;
    case Verb::Describe: {
      Instance& instance = *FindInstance(action.instance);
      PluginInfo info{};
      const int32_t result = SlotAt<SlotDescribe>(instance.object, kDescribe)(instance.object, &info);
      BITMAP bitmap{};
      if (info.bitmap && GetObjectA(static_cast<HBITMAP>(info.bitmap), sizeof bitmap, &bitmap) == 0) bitmap = BITMAP{};
      Log().Emit(Format("describe %s %d %s %s %s %ld %ld %d %d", instance.name.c_str(), result,
                        Quote(info.name ? info.name : "").c_str(), Quote(info.author ? info.author : "").c_str(),
                        Quote(info.description ? info.description : "").c_str(), bitmap.bmWidth, bitmap.bmHeight,
                        bitmap.bmBitsPixel, info.flags));
      // The plug-in loads a new bitmap for every call and leaves it to the host.
      if (info.bitmap) DeleteObject(static_cast<HBITMAP>(info.bitmap));
      CheckStatus(instance);
      break;
    }
  }
  return true;
}

int Session::ExitCode() const {
  if (scenarioErrors_) return kExitBadScenario;
  if (loadFailed_) return kExitLoadFailed;
  if (violations_) return kExitViolation;
  if (failedExpectations_) return kExitExpectFailed;
  if (unknownTexts_) return kExitUnknownText;
  return kExitOk;
}

int Session::Run(const Scenario& scenario) {
  for (const Action& action : scenario.actions) {
    WaitUntil(action.time);
    if (!Apply(action)) break;
  }
  if (!loadFailed_) WaitUntil(scenario.runSeconds);
  while (!instances_.empty()) Unload(*instances_.back());
  const int code = ExitCode();
  long queries = 0, scripts = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    queries = queries_;
    scripts = scripts_;
  }
  Log().Emit(Format("end %d unknown=%d failed=%d violations=%d errors=%d queries=%ld scripts=%ld", code,
                    unknownTexts_.load(), failedExpectations_, violations_.load(), scenarioErrors_, queries, scripts));
  return code;
}

// ---------------------------------------------------------------- guards

namespace {

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) noexcept {
  const auto* record = info->ExceptionRecord;
  const std::string text = Format("exception 0x%08lx at %p", record->ExceptionCode, record->ExceptionAddress);
  Log().EmitUnlocked("crash " + Quote(text), "CRASH: " + text);
  TerminateProcess(GetCurrentProcess(), kExitCrash);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallCrashGuard() {
  SetUnhandledExceptionFilter(&OnCrash);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

// Ends the process when the session overruns its length by the grace time,
// e.g. a slot that never returns.
void StartWatchdog(double deadlineSeconds) {
  std::thread([deadlineSeconds]() noexcept {
    while (Log().Now() < deadlineSeconds) Sleep(100);
    const std::string text = Format("session still running %.1f s after its start", deadlineSeconds);
    Log().EmitUnlocked("hang " + Quote(text), "HANG: " + text);
    TerminateProcess(GetCurrentProcess(), kExitHang);
  }).detach();
}

}  // namespace host
