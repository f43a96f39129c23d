// What the substitute host knows about its decks and script variables, and
// the strict evaluator for the few query and script texts the plug-ins use.
// Pure logic: no Windows, no threads, the time is passed in (seconds since
// the session start), so it is tested on its own. The caller serialises.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct CuePoint {
  double beats = 0.0;
  std::string name;
};

// How a deck moves: its position follows the clock from its last anchor.
struct DeckMotion {
  static constexpr double kSampleRate = 44100.0;  // the audio buffers' samples per second
  static constexpr int kMaxBufferSamples = 65536;

  double bpm = 120.0;
  double anchorBeats = 0.0;    // position at anchorSeconds
  double anchorSeconds = 0.0;  // when a playing deck was last re-anchored
  bool playing = false;
  // The host plays audio in buffers of this many samples and answers "get
  // beatpos" with the position at the start of the current buffer, as a DJ
  // program does; 0: the position at the very moment.
  int bufferSamples = 0;

  double PositionAt(double now) const;  // continuous
  // What "deck N get beatpos" answers at `now`: the position at the start of
  // the buffer `now` falls in (buffers counted from the session start), or at
  // the last re-anchoring when that came later (a play, pause, seek or tempo
  // change inside a buffer is heard at once, never undone).
  double AnsweredPositionAt(double now) const;
};

struct Deck : DeckMotion {
  std::map<int, CuePoint> cues;  // number 1..99
};

// Text of "deck N get text '%tocueM'": time until the cue at the deck's
// tempo, "MM:SS.d" truncated; "00:00.0" from 0.1 s before to 0.1 s after the
// cue, "-MM:SS.d" further behind it.
std::string FormatTimeToCue(const Deck& deck, double cueBeats, double now);

class HostModel {
 public:
  static constexpr int kFirstCue = 1;
  static constexpr int kLastCue = 99;

  HostModel();  // decks 1..4 exist, 120 BPM, paused at beat 0

  Deck& DeckAt(int number);  // creates the deck when absent
  const Deck* FindDeck(int number) const;

  void Play(int deck, double now);
  void Pause(int deck, double now);
  void Seek(int deck, double beats, double now);
  void SetBpm(int deck, double bpm, double now);
  // The audio buffer size (0..DeckMotion::kMaxBufferSamples); the continuous
  // position goes on unchanged.
  void SetBuffer(int deck, int samples);

  int activeDeck = 1;

  std::optional<int32_t> Variable(const std::string& name) const;
  void SetVariable(const std::string& name, int32_t value) { variables_[name] = value; }

  struct Answer {
    enum class Kind { Integer, Float, Text, Unanswered, Unknown } kind = Kind::Unknown;
    int32_t integer = 0;
    float real = 0.0f;
    std::string text;
  };
  Answer Query(const std::string& text, double now) const;

  // Runs "set '$name' N" commands joined by " & ", in order. A text with
  // any part that is not such a command is unknown and changes nothing.
  bool RunScript(const std::string& text);

 private:
  std::map<int, Deck> decks_;
  std::map<std::string, int32_t> variables_;
};

// Strict signed decimal: optional '-', digits, within 32 bits, nothing else.
bool ParseInt32(const std::string& text, int32_t& value);

}  // namespace host
