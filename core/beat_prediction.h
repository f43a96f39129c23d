// The beats of an offset other than 0: the deck's tempo and phase estimated
// from the worker's own position readings, and the beats planned at the
// moment the deck crosses each whole beat, plus the offset.
//
// Pure logic: the time comes in (microseconds on the worker's clock), so it
// is tested on a made-up clock. Both classes belong to one worker at a time.
#pragma once

#include <array>
#include <cstdint>

namespace lumivane {

// [worker] The motion of the active deck, as a straight line through its
// recent position readings: a tempo (beats per second) and a phase.
//
// A host answers the position of the audio buffer it is playing, so readings
// may stand still for a buffer and then step on; they are never ahead of the
// deck. The line's slope is the least-squares fit over the last second, and
// it runs through the highest reading for that slope: the reading taken
// closest after a step is the one that lags the least.
//
// A reading far off the line (a pause, a seek, a loop that wraps, a scratch,
// a sudden pitch change) or from another deck ends the line; a new one is
// drawn once the deck has moved steadily for a while again.
class DeckMotion {
 public:
  // Readings kept: the fit covers kFitWindowUs, at one reading per pass.
  static constexpr int kCapacity = 128;
  static constexpr int64_t kFitWindowUs = 1000000;
  // Steady motion needed before a line is drawn, at the least, and four
  // buffers of a stepping host; a deck that goes on at the tempo it had
  // needs only kQuickSpanUs.
  static constexpr int64_t kSteadySpanUs = 60000;
  static constexpr int64_t kQuickSpanUs = 25000;
  // A tempo more than this far from the last one seen needs kUnfamiliarSpanUs.
  static constexpr double kFamiliarTempoChange = 0.12;
  static constexpr int64_t kUnfamiliarSpanUs = 200000;
  // How far a reading may stray from the line, in time, beyond the longest
  // time the readings stood still between two steps.
  static constexpr int64_t kToleranceUs = 8000;
  // Readings that stood still for longer than this were a deck at rest; the
  // longest buffer a host plays in steps lasts 46 ms (2048 samples).
  static constexpr int64_t kLongestStepUs = 50000;
  // Tempos a deck plays at, in beats per second (20 to 600 BPM).
  static constexpr double kSlowestTempo = 20.0 / 60.0;
  static constexpr double kFastestTempo = 600.0 / 60.0;

  // One reading: the position the host answered at timeUs (taken right after
  // the answer, so never early). Times must increase.
  void add(int64_t timeUs, int32_t deck, double position);

  // Whether a line is drawn; the functions below need one.
  bool locked() const { return locked_; }
  // The position by the line at a moment, and the moment of a position.
  double positionAt(int64_t timeUs) const;
  int64_t timeOf(double position) const;
  double beatsPerSecond() const { return slope_; }
  // The first reading of the present stretch of steady motion.
  int64_t stretchStartUs() const;
  // After the line breaks: until when the deck may have moved along it, at
  // the latest. Its last reading on the line that showed it moving, and the
  // time to the next reading (a loop wraps at its end, between two readings;
  // a deck paused then may have crossed a beat just before).
  int64_t movedAlongUntilUs() const { return lastMovedUs_ + stepUs(); }
  // Counts the times the readings went back or moved to another deck: the
  // deck then crosses beats again that it has crossed before.
  uint32_t restarts() const { return restarts_; }

 private:
  struct Reading {
    int64_t timeUs;
    double position;
  };
  void restart(int64_t timeUs, double position);
  void dropOldest();
  const Reading& at(int index) const { return readings_[(first_ + index) % kCapacity]; }
  // The line through the readings kept, with the least-squares slope or the
  // one given; false when the slope is no deck's tempo.
  bool fitLine(double givenSlope);
  bool tryToLock();
  // The longest time between two steps of the readings kept: the buffer
  // size a stepping host plays at; a reading interval for a smooth one.
  int64_t longestStepUs() const;
  // That, or the one seen last when the readings kept show no step yet.
  int64_t stepUs() const;
  int64_t steadySpanUs() const;
  bool fits(int64_t timeUs, double position) const;
  bool allFit() const;

  std::array<Reading, kCapacity> readings_ = {};
  int first_ = 0;
  int count_ = 0;
  int32_t deck_ = 0;
  bool locked_ = false;
  uint32_t restarts_ = 0;
  int64_t standingSinceUs_ = 0;  // the first of the readings equal to the last
  bool atRest_ = false;          // the readings stood still for longer than a step
  // The line: position = anchorPosition_ + slope_ * seconds since anchorUs_.
  int64_t anchorUs_ = 0;
  double anchorPosition_ = 0.0;
  double slope_ = 0.0;
  int64_t toleranceBelowUs_ = 0;
  bool fixedSlope_ = false;      // the line keeps the tempo of the one before
  double lastSlope_ = 0.0;       // the tempo of the last line fitted freely
  int32_t lastSlopeDeck_ = 0;    // and its deck
  double referenceTempo_ = 0.0;  // the same, kept when a quick line fails
  int64_t knownStepUs_ = 0;      // the host's step as the last line saw it
  int readingsSinceFit_ = 0;
  int64_t lastMovedUs_ = 0;  // readings checked against the line since it was drawn
};

// [worker] Beats planned to go out at the deck's crossing of each whole beat
// plus the offset. Each beat number goes out once per crossing: a beat sent
// early is not planned again when the deck reaches it, unless the deck went
// back or another deck became active and crosses it anew.
class BeatSchedule {
 public:
  // Beats whose time, or whose crossing, comes within this much of the
  // present are planned now: the worker sleeps up to a pass between plans,
  // and a beat whose crossing has been seen goes out even if the deck stops
  // before its time comes.
  static constexpr int64_t kPlanAheadUs = 15000;
  // A beat whose time had passed by this much when it was planned (the
  // first beats after a new line) is left out rather than sent late.
  static constexpr int64_t kLateLimitUs = 20000;
  // A planned beat this late (its step was off for a while) is dropped.
  static constexpr int64_t kStaleUs = 250000;
  static constexpr int kCapacity = 8;

  // The beats go on after this one: the last beat the step without an
  // offset sent, when the offset changes from 0.
  void continueAfter(int32_t beat, const DeckMotion& motion);
  // Plans the beats that come due soon, by the deck's line if it has one.
  void plan(const DeckMotion& motion, int64_t nowUs, int32_t offsetUs);
  // The time of the earliest planned beat; false when none is planned.
  bool nextDue(int64_t* dueUs) const;
  // Takes the earliest planned beat whose time has come; stale ones are
  // dropped on the way.
  bool takeDue(int64_t nowUs, int32_t* beat);
  // The last beat planned (sent or still to go); false before any.
  bool lastPlanned(int32_t* beat) const;

 private:
  struct Planned {
    int32_t beat;
    int64_t dueUs;
    int64_t crossingUs;
  };
  void startLine(const DeckMotion& motion, int64_t nowUs, int32_t offsetUs);
  // The line broke: beats still to go whose crossing lay beyond the deck's
  // last move along it are taken back, to come when the deck crosses them.
  void withdrawBeyond(int64_t movedUntilUs);
  void removeAt(int index);

  std::array<Planned, kCapacity> planned_ = {};
  int count_ = 0;
  bool haveLast_ = false;
  int32_t last_ = 0;
  bool onLine_ = false;        // planning by a line drawn earlier
  uint32_t restartsSeen_ = 0;  // the motion's restarts when that line began
};

}  // namespace lumivane
