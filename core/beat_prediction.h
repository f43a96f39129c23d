// The beats of an offset other than 0: the deck's tempo and phase estimated
// from the worker's own position readings, for the beat schedule
// (core/beat_schedule.h) to plan each beat at the deck's crossing plus the
// offset.
//
// Pure logic: the time comes in (microseconds on the worker's clock), so it
// is tested on a made-up clock. Belongs to one worker at a time.
#pragma once

#include <array>
#include <cstdint>

#include "core/host_steps.h"

namespace lumivane {

// Positions at or beyond this many beats (days of play), and NaN, are no
// deck's: a reading of one tells nothing.
constexpr double kFarthestPosition = 1e7;
inline bool isDeckPosition(double position) { return position > -kFarthestPosition && position < kFarthestPosition; }

// One reading of the active deck: the worker asked at askedUs and had the
// answer at answeredUs.
struct DeckReading {
  int64_t askedUs;
  int64_t answeredUs;
  int32_t deck;
  double position;
};

// [worker] The motion of the active deck, as a straight line through its
// recent values placed at their moments (HostSteps): a tempo (beats per
// second) and a phase.
//
// The line is a least-squares fit over the values since the deck's pace last
// changed, at most a second of them. Each new value is tested against it: one
// off the line by more than the values' noise is held aside (a late value of
// a host that answers continuously, a blip); two in a row off on the same
// side are a new pace (a nudge of the jog wheel, the pitch fader), and the
// line is drawn again through them alone, so it follows the DJ's hands within
// two values. A value far off (a seek, a loop's wrap, a scratch), a value
// going back, a deck that stands still for longer than the host's step
// allows, or another deck ends the line; a new one is drawn once the deck
// moves steadily again, at once when it plays on at the tempo it had, and
// when the active deck flips back to a deck still playing on its old line.
class DeckMotion {
 public:
  static constexpr int kCapacity = 128;
  static constexpr int64_t kFitWindowUs = 1000000;
  // Tempos a deck plays at, in beats per second (20 to 600 BPM).
  static constexpr double kSlowestTempo = 20.0 / 60.0;
  static constexpr double kFastestTempo = 600.0 / 60.0;
  // A value this far off the line, in time, is a jump, not a change of pace.
  static constexpr double kJumpUs = 30000;
  // A new tempo is drawn from values over this long, at the least, so that
  // the strokes of a scratch never pass for play.
  static constexpr double kNewTempoSpanUs = 100000;
  // A deck that goes on at its tempo is back on a line after this long.
  static constexpr double kKnownTempoSpanUs = 20000;
  // The lines of decks no longer active, kept for when they are again.
  static constexpr int kRememberedDecks = 4;
  static constexpr int64_t kRememberUs = 60000000;

  // One reading. Times must increase; a reading that is no position (not a
  // finite number, or beyond any track) tells nothing, except that time
  // passes.
  void add(const DeckReading& reading);

  // Whether a line is drawn; positionAt() and timeOf() need one.
  bool locked() const { return locked_; }
  double positionAt(int64_t timeUs) const;
  int64_t timeOf(double position) const;
  double beatsPerSecond() const { return slope_; }

  // The last position read, and whether one was.
  bool hasPosition() const { return havePosition_; }
  double lastPosition() const { return lastPosition_; }
  // Counts the times the deck jumped (back, or ahead by more than it can
  // play) or another deck became active: the schedule counts beats afresh.
  uint32_t jumps() const { return jumps_; }
  // The position the deck had reached before the last jump.
  double positionBeforeJump() const { return beforeJump_; }
  // Whether the last reading showed the deck further along than the one
  // before, without a jump.
  bool movedOn() const { return movedOn_; }
  const HostSteps& steps() const { return steps_; }

 private:
  struct Point {
    double momentUs;
    double position;
    double slackUs;  // how much later than its moment the value may be placed
  };
  struct RememberedLine {
    int32_t deck;
    int64_t atUs;
    double anchorUs, anchorPosition, slope;
  };
  const Point& at(int index) const { return points_[(first_ + index) % kCapacity]; }
  void push(const Point& point);
  void dropOldest();
  void restartStretch();
  void jump(const DeckReading& reading);
  void switchDeck(const DeckReading& reading);
  void placeFirst(const DeckReading& reading);
  void applyShift(double shiftUs);
  // The line through the points: the least-squares slope, or the one given.
  bool fitLine(double givenSlope);
  double spanUs() const { return count_ > 0 ? at(count_ - 1).momentUs - at(0).momentUs : 0.0; }
  double offLineUs(const Point& point) const;
  double toleranceAheadUs(const Point& point) const;
  double toleranceBehindUs(const Point& point) const;
  bool allFit() const;
  void tryToLock();
  void lock(bool fixedSlope);
  void rememberLine(int64_t nowUs);
  bool resumeRememberedLine(const Point& point, int64_t nowUs);

  HostSteps steps_;
  std::array<Point, kCapacity> points_ = {};
  int first_ = 0;
  int count_ = 0;
  bool havePosition_ = false;
  int32_t deck_ = 0;
  double lastPosition_ = 0.0;
  int64_t lastAnsweredUs_ = 0;
  int64_t lastChangeUs_ = 0;  // when the value last changed
  bool moving_ = false;       // the deck moved lately (its value stood less than the allowance)
  bool movedOn_ = false;
  uint32_t jumps_ = 0;
  double beforeJump_ = 0.0;
  bool locked_ = false;
  bool fixedSlope_ = false;  // the line keeps the tempo it was drawn with
  // The line: position = anchorPosition_ + slope_ * seconds since anchorUs_.
  double anchorUs_ = 0.0;
  double anchorPosition_ = 0.0;
  double slope_ = 0.0;
  double lagSpreadUs_ = 0.0;      // how far behind the line a continuous host's values fall
  double lockLagSpreadUs_ = 0.0;  // and as the line was first drawn
  // A value held aside, off the line: -1 behind... +1 ahead, 0 none.
  int aside_ = 0;
  Point asidePoint_ = {};
  double lastSlope_ = 0.0;  // the tempo of the last line, and its deck
  int32_t lastSlopeDeck_ = 0;
  std::array<RememberedLine, kRememberedDecks> remembered_ = {};
};

}  // namespace lumivane
