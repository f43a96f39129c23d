#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "host_model.h"

namespace host {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Cuts a comment: '#' at the start of the line or after white space, outside
// a quoted text.
std::string StripComment(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '#' && (i == 0 || IsSpace(line[i - 1]))) {
      return line.substr(0, i);
    }
  }
  return line;
}

class LineReader {
 public:
  LineReader(const std::string& text, int line) : text_(text), line_(line) {}

  [[noreturn]] void Fail(const std::string& message) const { throw ScenarioError(line_, message); }

  bool AtEnd() {
    SkipSpace();
    return at_ == text_.size();
  }

  std::string Word(const char* what) {
    SkipSpace();
    if (at_ == text_.size()) Fail(std::string("missing ") + what);
    const size_t start = at_;
    while (at_ < text_.size() && !IsSpace(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  std::string PeekWord() {
    const size_t saved = at_;
    std::string word = AtEnd() ? std::string() : Word("word");
    at_ = saved;
    return word;
  }

  int32_t Integer(const char* what, int32_t low = INT32_MIN, int32_t high = INT32_MAX) {
    const std::string word = Word(what);
    int32_t value = 0;
    if (!ParseInt32(word, value)) Fail(std::string("bad ") + what + " '" + word + "'");
    if (value < low || value > high)
      Fail(std::string(what) + " " + word + " out of range " + std::to_string(low) + ".." +
           std::to_string(high));
    return value;
  }

  double Number(const char* what, bool allowNegative) {
    const std::string word = Word(what);
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0' || !std::isfinite(value))
      Fail(std::string("bad ") + what + " '" + word + "'");
    if (!allowNegative && value < 0) Fail(std::string(what) + " must not be negative");
    return value;
  }

  std::string Instance() {
    const std::string name = Word("instance name");
    for (const char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
        Fail("bad instance name '" + name + "' (letters, digits, _ - . only)");
    return name;
  }

  std::string VariableName() {
    const std::string name = Word("variable name");
    if (name.size() < 2 || name[0] != '$' || name.find('\'') != std::string::npos)
      Fail("bad variable name '" + name + "' (a '$' and a name)");
    return name;
  }

  // The rest of the line: either one quoted text with C escapes, or the raw
  // text with the surrounding white space trimmed (may be empty).
  std::string Rest() {
    SkipSpace();
    std::string rest = text_.substr(at_);
    at_ = text_.size();
    while (!rest.empty() && IsSpace(rest.back())) rest.pop_back();
    if (rest.empty() || rest[0] != '"') return rest;
    std::string out;
    size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] != '\\') {
        out += rest[i];
        continue;
      }
      if (++i == rest.size()) break;
      switch (rest[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        default: Fail(std::string("unknown escape \\") + rest[i]);
      }
    }
    if (i >= rest.size()) Fail("unterminated quoted text");
    if (i + 1 != rest.size()) Fail("text after the closing quote");
    return out;
  }

  void End() {
    if (!AtEnd()) Fail("unexpected '" + Word("word") + "'");
  }

  int line() const { return line_; }

 private:
  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }

  std::string text_;
  int line_;
  size_t at_ = 0;
};

constexpr int kMaxDeck = 99;

int DeckNumber(LineReader& reader) { return reader.Integer("deck", 1, kMaxDeck); }
int CueNumber(LineReader& reader) {
  return reader.Integer("cue number", HostModel::kFirstCue, HostModel::kLastCue);
}

// The verbs that may follow "at <seconds>".
void ParseTimed(LineReader& reader, const std::string& verb, Action& action) {
  if (verb == "play" || verb == "pause") {
    action.verb = verb == "play" ? Verb::Play : Verb::Pause;
    action.deck = DeckNumber(reader);
  } else if (verb == "seek") {
    action.verb = Verb::Seek;
    action.deck = DeckNumber(reader);
    action.amount = reader.Number("beats", true);
  } else if (verb == "bpm") {
    action.verb = Verb::Bpm;
    action.deck = DeckNumber(reader);
    action.amount = reader.Number("bpm", false);
  } else if (verb == "activedeck") {
    action.verb = Verb::ActiveDeck;
    action.number = reader.Integer("deck", INT32_MIN, INT32_MAX);
  } else if (verb == "var") {
    action.verb = Verb::Variable;
    action.text = reader.VariableName();
    action.value = reader.Integer("value");
  } else if (verb == "cue") {
    action.verb = Verb::Cue;
    action.deck = DeckNumber(reader);
    action.number = CueNumber(reader);
    action.amount = reader.Number("beats", true);
    action.text = reader.Rest();
  } else if (verb == "rename") {
    action.verb = Verb::Rename;
    action.deck = DeckNumber(reader);
    action.number = CueNumber(reader);
    action.text = reader.Rest();
  } else if (verb == "delcue" || verb == "pause-at-cue") {
    action.verb = verb == "delcue" ? Verb::DeleteCue : Verb::PauseAtCue;
    action.deck = DeckNumber(reader);
    action.number = CueNumber(reader);
  } else if (verb == "param") {
    action.verb = Verb::Param;
    action.instance = reader.Instance();
    action.number = reader.Integer("parameter id");
    action.hasValue = !reader.AtEnd();
    if (action.hasValue) action.value = reader.Integer("value");
  } else if (verb == "unload" || verb == "describe") {
    action.verb = verb == "unload" ? Verb::Unload : Verb::Describe;
    action.instance = reader.Instance();
  } else if (verb == "load") {
    action.verb = Verb::Load;
    action.instance = reader.Instance();
    action.path = reader.Rest();
    if (action.path.empty()) reader.Fail("missing path");
  } else if (verb == "expect") {
    action.verb = Verb::Expect;
    action.instance = reader.Instance();
    action.number = reader.Integer("parameter id");
    action.value = reader.Integer("value");
  } else if (verb == "expect-status") {
    action.verb = Verb::ExpectStatus;
    action.instance = reader.Instance();
    action.text = reader.Rest();
  } else if (verb == "expect-var") {
    action.verb = Verb::ExpectVariable;
    action.text = reader.VariableName();
    action.hasValue = reader.PeekWord() != "unset";
    if (action.hasValue) action.value = reader.Integer("value");
    else reader.Word("unset");
  } else {
    reader.Fail("unknown event '" + verb + "'");
  }
  reader.End();
}

// Walks the events in time order and checks that every event that names an
// instance finds it loaded.
void CheckInstances(const std::vector<Action>& actions) {
  std::set<std::string> loaded;
  for (const Action& action : actions) {
    if (action.instance.empty()) continue;
    const bool isLoaded = loaded.count(action.instance) > 0;
    if (action.verb == Verb::Load) {
      if (isLoaded)
        throw ScenarioError(action.line, "instance '" + action.instance + "' is already loaded");
      loaded.insert(action.instance);
    } else if (!isLoaded) {
      throw ScenarioError(action.line, "instance '" + action.instance + "' is not loaded then");
    } else if (action.verb == Verb::Unload) {
      loaded.erase(action.instance);
    }
  }
}

}  // namespace

Scenario ParseScenario(const std::string& text) {
  Scenario scenario;
  struct Ordered {
    int phase;  // 0 setup, 1 plug-in lines, 2 timed events
    Action action;
  };
  std::vector<Ordered> ordered;
  bool runGiven = false;
  int runLine = 0;

  std::istringstream lines(text);
  std::string rawLine;
  int lineNumber = 0;
  while (std::getline(lines, rawLine)) {
    ++lineNumber;
    LineReader reader(StripComment(rawLine), lineNumber);
    if (reader.AtEnd()) continue;
    const std::string keyword = reader.Word("keyword");
    Action action;
    action.line = lineNumber;
    int phase = 0;
    if (keyword == "plugin") {
      phase = 1;
      action.verb = Verb::Load;
      action.instance = reader.Instance();
      action.path = reader.Rest();
      if (action.path.empty()) reader.Fail("missing path");
    } else if (keyword == "deck") {
      action.verb = Verb::SetupDeck;
      action.deck = DeckNumber(reader);
      if (reader.Word("'bpm'") != "bpm") reader.Fail("expected 'bpm'");
      action.amount = reader.Number("bpm", false);
      if (reader.PeekWord() == "at") {
        reader.Word("at");
        action.position = reader.Number("beats", true);
      }
      if (reader.PeekWord() == "playing") {
        reader.Word("playing");
        action.playing = true;
      }
      reader.End();
    } else if (keyword == "cue") {
      action.verb = Verb::SetupCue;
      action.deck = DeckNumber(reader);
      action.number = CueNumber(reader);
      action.amount = reader.Number("beats", true);
      action.text = reader.Rest();
    } else if (keyword == "activedeck") {
      action.verb = Verb::SetupActiveDeck;
      action.number = reader.Integer("deck");
      reader.End();
    } else if (keyword == "var") {
      action.verb = Verb::SetupVariable;
      action.text = reader.VariableName();
      action.value = reader.Integer("value");
      reader.End();
    } else if (keyword == "run") {
      if (runGiven) reader.Fail("'run' given twice");
      scenario.runSeconds = reader.Number("seconds", false);
      reader.End();
      runGiven = true;
      runLine = lineNumber;
      continue;
    } else if (keyword == "at") {
      phase = 2;
      action.time = reader.Number("seconds", false);
      ParseTimed(reader, reader.Word("event"), action);
    } else {
      reader.Fail("unknown keyword '" + keyword + "'");
    }
    ordered.push_back({phase, action});
  }

  std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
    if (a.action.time != b.action.time) return a.action.time < b.action.time;
    return a.phase < b.phase;
  });
  for (Ordered& entry : ordered) scenario.actions.push_back(std::move(entry.action));
  CheckInstances(scenario.actions);

  const double lastEvent = scenario.actions.empty() ? 0.0 : scenario.actions.back().time;
  if (!runGiven) {
    scenario.runSeconds = lastEvent;
  } else if (lastEvent > scenario.runSeconds) {
    throw ScenarioError(runLine, "events after the end of the run");
  }
  return scenario;
}

}  // namespace host
