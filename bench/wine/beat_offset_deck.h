// The deck the beat-offset benchmark's host plays: its beat position as a
// function of time, written as a script of stretches (steady play, a pause,
// a tempo ramp) joined by jumps (a seek, a loop wrap), and the moments the
// deck crosses each whole beat, against which every beat command is judged.
#pragma once

#include <cstdint>
#include <vector>

namespace beat_offset {

// Part of the deck's motion, from `start` (seconds after the deck's origin)
// for `length` seconds, the rate going linearly from rate0 to rate1 beats per
// second, so that the position integrates the tempo. Both rates 0: paused.
struct Stretch {
  double start;
  double length;
  double position;  // at start
  double rate0, rate1;
  bool landsOnBeat;  // the deck jumped here to the start of a loop, a whole beat

  // Past the end the deck goes on at rate1.
  double positionAt(double t) const;
  // When the position reaches `beat`, which lies ahead of `position`.
  double crossingTime(double beat) const;
  double endPosition() const;
};

enum class EventKind { Pause, Seek, LoopWrap, TempoRamp };
constexpr EventKind kEventKinds[] = {EventKind::Pause, EventKind::Seek, EventKind::LoopWrap, EventKind::TempoRamp};
const char* eventName(EventKind kind);

// One scripted event, from its first to its last moment of irregular motion
// (the same moment for a jump).
struct Event {
  EventKind kind;
  double start, end;
};

// A whole beat the deck reaches: by forward motion, or by landing on it at
// a loop wrap.
struct ExpectedBeat {
  double at;  // seconds after the origin
  int32_t beat;
};

class DeckScript {
 public:
  // Standing at `position` until the origin, then playing at bpm.
  DeckScript(double position, double bpm);

  // ---- Writing the script, in order from the origin on.
  void play(double seconds);
  void playTo(double position);  // ahead of the current one
  void pause(double seconds);
  void rampTo(double bpm, double seconds);
  void setTempo(double bpm) { rate_ = bpm / 60; }  // at once, as a jog nudge or a pitch jump does
  void jumpTo(double position, bool landsOnBeat);
  void mark(EventKind kind, double start, double end) { events_.push_back({kind, start, end}); }
  double now() const { return now_; }
  double position() const { return position_; }

  // ---- Playing it. t in seconds after the origin; before it the deck stands.
  double positionAt(double t) const;
  // Every whole beat reached within [from, to], in time order.
  std::vector<ExpectedBeat> beatsBetween(double from, double to) const;
  double end() const { return now_; }
  const std::vector<Event>& events() const { return events_; }

 private:
  void append(double seconds, double rate1);

  std::vector<Stretch> stretches_;
  std::vector<Event> events_;
  double standing_;
  double now_ = 0;
  double position_;
  double rate_;  // beats per second
  bool landing_ = false;
};

// Steady play at bpm: the deck starts at a fraction of a beat; the figures
// count beats from the first one crossed a second after the start (warm-up),
// `beats` of them; the script ends half a second after the last.
struct SteadyPlay {
  DeckScript script;
  int32_t firstBeat, lastBeat;
};
SteadyPlay steadyPlay(double bpm, int beats);

// Scripted events of one kind at 128 BPM, each after 3 to 4 s of steady
// play: `count` pauses of 0.5 to 2 s, seeks forward and back to random
// positions, loop wraps (a 4-beat loop played up to 5 times), tempo ramps
// 128 -> 136 -> 128 BPM over 5 s. The same script for every run.
DeckScript eventScript(EventKind kind, int count);

// The time around an event in which its beats are judged.
constexpr double kEventWindowBefore = 0.25;
constexpr double kEventWindowAfter = 1.5;
// Beats before this moment of a script are the predictor's warm-up.
constexpr double kWarmUpSeconds = 1.0;

}  // namespace beat_offset
