#include "host_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

constexpr double kAtCueSeconds = 0.1;  // the "00:00.0" window on either side of a cue

bool StartsWith(const std::string& text, size_t at, const char* prefix) {
  return text.compare(at, std::strlen(prefix), prefix) == 0;
}

// Reads a strict signed decimal at text[at], advancing at.
bool ReadInt32(const std::string& text, size_t& at, int32_t& value) {
  size_t end = at;
  if (end < text.size() && text[end] == '-') ++end;
  const size_t digitsStart = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digitsStart || end - digitsStart > 10) return false;
  const long long parsed = std::stoll(text.substr(at, end - at));
  if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  at = end;
  return true;
}

// Reads "'$name'" at text[at]; the name keeps its '$'.
bool ReadQuotedVariable(const std::string& text, size_t& at, std::string& name) {
  if (!StartsWith(text, at, "'$")) return false;
  const size_t close = text.find('\'', at + 2);
  if (close == std::string::npos || close == at + 2) return false;
  name = text.substr(at + 1, close - at - 1);
  at = close + 1;
  return true;
}

// "set '$name' N"
bool ParseSetCommand(const std::string& text, std::string& name, int32_t& value) {
  size_t at = 0;
  if (!StartsWith(text, at, "set ")) return false;
  at += 4;
  if (!ReadQuotedVariable(text, at, name)) return false;
  if (!StartsWith(text, at, " ")) return false;
  ++at;
  return ReadInt32(text, at, value) && at == text.size();
}

std::string FormatTenths(long long tenths) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld.%lld", tenths / 600, (tenths / 10) % 60, tenths % 10);
  return buffer;
}

}  // namespace

double DeckMotion::PositionAt(double now) const {
  if (!playing) return anchorBeats;
  return anchorBeats + (now - anchorSeconds) * bpm / 60.0;
}

double DeckMotion::AnsweredPositionAt(double now) const {
  if (bufferSamples <= 0) return PositionAt(now);
  // Counted in samples, with a little allowance, so that a moment computed a
  // hair before a buffer's start still falls in that buffer.
  const double buffers = std::floor(now * kSampleRate / bufferSamples + 1e-9);
  const double bufferStart = buffers * bufferSamples / kSampleRate;
  return PositionAt(std::max(bufferStart, anchorSeconds));
}

std::string FormatTimeToCue(const Deck& deck, double cueBeats, double now) {
  const double beatsToGo = cueBeats - deck.PositionAt(now);
  if (deck.bpm <= 0.0) return beatsToGo == 0.0 ? "00:00.0" : "--:--.-";
  const double seconds = beatsToGo * 60.0 / deck.bpm;
  if (seconds >= -kAtCueSeconds - 1e-9 && seconds < kAtCueSeconds) return "00:00.0";
  // A small allowance so that 1.5 s computed as 1.4999999 still reads 01.5.
  const long long tenths = static_cast<long long>(std::floor(std::fabs(seconds) * 10.0 + 1e-6));
  return (seconds < 0 ? "-" : "") + FormatTenths(tenths);
}

HostModel::HostModel() {
  for (int number = 1; number <= 4; ++number) decks_[number] = Deck{};
}

Deck& HostModel::DeckAt(int number) { return decks_[number]; }

const Deck* HostModel::FindDeck(int number) const {
  const auto found = decks_.find(number);
  return found == decks_.end() ? nullptr : &found->second;
}

void HostModel::Play(int number, double now) {
  Deck& deck = DeckAt(number);
  deck.anchorBeats = deck.PositionAt(now);
  deck.anchorSeconds = now;
  deck.playing = true;
}

void HostModel::Pause(int number, double now) {
  Deck& deck = DeckAt(number);
  deck.anchorBeats = deck.PositionAt(now);
  deck.anchorSeconds = now;
  deck.playing = false;
}

void HostModel::Seek(int number, double beats, double now) {
  Deck& deck = DeckAt(number);
  deck.anchorBeats = beats;
  deck.anchorSeconds = now;
}

void HostModel::SetBpm(int number, double bpm, double now) {
  Deck& deck = DeckAt(number);
  deck.anchorBeats = deck.PositionAt(now);
  deck.anchorSeconds = now;
  deck.bpm = bpm;
}

void HostModel::SetBuffer(int number, int samples) { DeckAt(number).bufferSamples = samples; }

std::optional<int32_t> HostModel::Variable(const std::string& name) const {
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

HostModel::Answer HostModel::Query(const std::string& text, double now) const {
  Answer answer;
  if (text == "get activedeck") {
    answer.kind = Answer::Kind::Integer;
    answer.integer = activeDeck;
    return answer;
  }
  size_t at = 0;
  if (StartsWith(text, 0, "get var ")) {
    at = 8;
    std::string name;
    if (!ReadQuotedVariable(text, at, name) || at != text.size()) return answer;
    const auto value = Variable(name);
    answer.kind = value ? Answer::Kind::Integer : Answer::Kind::Unanswered;
    answer.integer = value.value_or(0);
    return answer;
  }
  if (!StartsWith(text, 0, "deck ")) return answer;
  at = 5;
  int32_t deckNumber = 0;
  if (!ReadInt32(text, at, deckNumber)) return answer;
  const Deck* deck = FindDeck(deckNumber);
  const std::string rest = text.substr(at);
  if (rest == " get beatpos") {
    if (!deck) {
      answer.kind = Answer::Kind::Unanswered;
      return answer;
    }
    answer.kind = Answer::Kind::Float;
    answer.real = static_cast<float>(deck->AnsweredPositionAt(now));
    return answer;
  }
  const bool timeToCue = StartsWith(rest, 0, " get text '%tocue");
  const bool cueName = StartsWith(rest, 0, " get text '%namecue");
  if (!timeToCue && !cueName) return answer;
  size_t numberAt = timeToCue ? std::strlen(" get text '%tocue") : std::strlen(" get text '%namecue");
  int32_t cueNumber = 0;
  if (!ReadInt32(rest, numberAt, cueNumber) || rest.substr(numberAt) != "'") return answer;
  // Text queries always answer with a text, "" for a missing deck or cue.
  answer.kind = Answer::Kind::Text;
  if (!deck) return answer;
  const auto cue = deck->cues.find(cueNumber);
  if (cue == deck->cues.end()) return answer;
  answer.text = timeToCue ? FormatTimeToCue(*deck, cue->second.beats, now) : cue->second.name;
  return answer;
}

bool HostModel::RunScript(const std::string& text) {
  static const std::string kSeparator = " & ";
  std::vector<std::pair<std::string, int32_t>> assignments;
  size_t start = 0;
  while (true) {
    const size_t separator = text.find(kSeparator, start);
    const std::string part = text.substr(start, separator == std::string::npos ? std::string::npos : separator - start);
    std::string name;
    int32_t value = 0;
    if (!ParseSetCommand(part, name, value)) return false;
    assignments.emplace_back(name, value);
    if (separator == std::string::npos) break;
    start = separator + kSeparator.size();
  }
  for (const auto& [name, value] : assignments) variables_[name] = value;
  return true;
}

bool ParseInt32(const std::string& text, int32_t& value) {
  size_t at = 0;
  return ReadInt32(text, at, value) && at == text.size();
}

}  // namespace host
