// Judging the beat commands that arrived against the moments the deck crossed
// each whole beat, moved by the offset: per beat number in steady play, per
// event and in the steady stretches between events.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/wine/beat_offset_deck.h"

namespace beat_offset {

// A beat command as the lighting side received it.
struct Received {
  double at;  // seconds after the deck's origin
  int32_t value;
};

// The value the plug-in sends for beat n: every fourth beat is marked.
int32_t beatValue(int32_t beat, bool overTcp);

struct SteadyScore {
  std::vector<double> errorsMs;  // arrival minus (crossing + offset), one per arrival
  int missed = 0;                // beats without an arrival
  int doubled = 0;               // beats with more than one
  int wrongValue = 0;
  int outside = 0;  // arrivals nearest to a beat outside the judged ones
};

// Each arrival belongs to the beat whose crossing + offset is nearest; only
// beats firstBeat..lastBeat are judged.
SteadyScore scoreSteady(const std::vector<Received>& received, const SteadyPlay& play, double offsetSeconds,
                        bool overTcp);

// A beat counts as right when it arrives within this of crossing + offset
// with the right value.
constexpr double kRightWithin = 0.010;

// A beat wrong, doubled or missing, at its moment on the deck's time.
struct Problem {
  enum Kind { Wrong, Doubled, Missing } kind;
  double at;
  double errorMs;  // arrival minus the nearest crossing + offset; 0 for a missing beat
  int event;       // the index of the event whose window it falls in; -1: a steady stretch
};

struct EventScore {
  int events = 0;
  int expected = 0;
  int right = 0;
  std::vector<int> perEvent;  // wrong + doubled + missing beats in each event's window
  int wrong = 0;              // beats at the wrong moment, with the wrong value, or where none was due
  int doubled = 0;            // a second beat for one already sent
  int missing = 0;
  int steady = 0;                     // wrong, doubled or missing outside every event's window
  std::vector<double> rightErrorsMs;  // of the beats that were right
  std::vector<Problem> problems;      // after the warm-up
};

// Expected beats: the whole beats the script reaches after the warm-up. An
// arrival is right when it takes an expected beat within kRightWithin with
// the right value. Between two right beats, the arrivals and the beats left
// pair up in order, each pair one wrong beat (sent at the wrong moment, not
// missing as well); an arrival more is doubled when the beat nearest to it,
// within a quarter of a second, had its arrival, else wrong; a beat more is
// missing. A problem falls in the window of the event around its moment on
// the deck's time.
EventScore scoreEvents(const std::vector<Received>& received, const DeckScript& script, double offsetSeconds,
                       bool overTcp);

// ---- The world cases, and the floor beside them ----------------------------------------

// A beat whose arrival is further than this from crossing + offset is wrong.
constexpr double kWrongBeyond = 0.005;

struct WorldScore {
  int expected = 0;              // beats judged
  int received = 0;              // arrivals judged
  int missed = 0;                // beats without an arrival of their own
  int doubled = 0;               // arrivals more for a beat that had its own
  int wrong = 0;                 // own arrivals more than kWrongBeyond off, and arrivals that match no beat
  int unmatched = 0;             // of them: the arrivals that match no beat
  std::vector<double> errorsMs;  // arrival minus (crossing + offset), one per beat that had its own
};

// An arrival may match a beat whose crossing + offset lies within matchWithin
// of it and whose value it has; the pairs are made nearest first, one arrival
// to a beat. An arrival left over that could have matched a beat is doubled;
// one that could match none is wrong. Beats crossed in [judgedFrom, judgedTo]
// are judged, with the arrivals they match, and the arrivals that match none
// whose moment minus the offset falls in there.
WorldScore scoreWorld(const std::vector<Received>& received, const std::vector<ExpectedBeat>& expected,
                      double offsetSeconds, bool overTcp, double matchWithin, double judgedFrom, double judgedTo);

}  // namespace beat_offset
