// The session itself: loading and unloading the plug-ins, the callbacks'
// entry points, the statuses watched between events, the whole run. The
// callbacks are in host_callbacks.cpp, the timed events in host_events.cpp.
#include "host_session.h"

#include <algorithm>

#include "socket_watch.h"
#include "utf8_paths.h"

namespace host {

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

std::string Session::ResolvedPath(const std::string& givenPath) const {
  return ToWindowsPath(IsAbsolute(givenPath) ? givenPath : baseDirectory_ + givenPath);
}

bool Session::Load(const std::string& name, const std::string& givenPath) {
  const std::string path = ResolvedPath(givenPath);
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
int Session::ExitCode() const {
  if (scenarioErrors_) return kExitBadScenario;
  if (loadFailed_) return kExitLoadFailed;
  if (violations_) return kExitViolation;
  if (failedExpectations_) return kExitExpectFailed;
  if (unknownTexts_) return kExitUnknownText;
  return kExitOk;
}

int Session::Run(const Scenario& scenario) {
  const std::vector<Action>& actions = scenario.actions;
  // The starting state and the plug-ins loaded at 0 come first; a wrong
  // label or id then shows before the session has played anything.
  auto starting = [](const Action& action) {
    return action.time == 0.0 && (action.verb == Verb::Load || action.verb == Verb::SetupDeck ||
                                  action.verb == Verb::SetupBuffer || action.verb == Verb::SetupCue ||
                                  action.verb == Verb::SetupActiveDeck || action.verb == Verb::SetupVariable);
  };
  size_t next = 0;
  bool going = true;
  for (; going && next < actions.size() && starting(actions[next]); ++next) going = Apply(actions[next]);
  if (going) going = CheckParameterEvents(actions, next, std::string());
  for (; going && next < actions.size(); ++next) {
    WaitUntil(actions[next].time);
    going = Apply(actions[next]);
    if (going && uncheckedLoads_.count(next)) going = CheckParameterEvents(actions, next + 1, actions[next].instance);
  }
  if (going) WaitUntil(scenario.runSeconds);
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
}  // namespace host
