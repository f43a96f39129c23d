// What the plug-ins call: QueryValue and ExecuteScript from any thread,
// RegisterParameter from Initialize on the host's thread.
#include "host_session.h"

#include <cstring>

namespace host {

namespace {

// Text answers live here until the same thread's next query.
thread_local char t_answerText[1024];

}  // namespace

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
}  // namespace host
