#include "core/beat_prediction.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumivane {

namespace {
constexpr double kMicroseconds = 1e6;
// Positions beyond this many beats (days of play) are no deck's.
constexpr double kFarthestPosition = 1e7;
// A line is drawn again after this many readings.
constexpr int kReadingsPerFit = 4;
// Readings of a line before it is drawn: from a steady stretch, or at the
// tempo the deck had before.
constexpr int kFewestReadings = 5;
constexpr int kFewestQuickReadings = 3;
}  // namespace

// ---- DeckMotion ---------------------------------------------------------------

void DeckMotion::restart(int64_t timeUs, double position) {
  locked_ = false;
  atRest_ = false;
  first_ = 0;
  count_ = 1;
  readings_[0] = {timeUs, position};
  standingSinceUs_ = timeUs;
}

void DeckMotion::dropOldest() {
  first_ = (first_ + 1) % kCapacity;
  --count_;
}

int64_t DeckMotion::stretchStartUs() const { return count_ > 0 ? at(0).timeUs : 0; }

double DeckMotion::positionAt(int64_t timeUs) const {
  return anchorPosition_ + slope_ * static_cast<double>(timeUs - anchorUs_) / kMicroseconds;
}

int64_t DeckMotion::timeOf(double position) const {
  return anchorUs_ + std::llround((position - anchorPosition_) / slope_ * kMicroseconds);
}

int64_t DeckMotion::longestStepUs() const {
  // Only steps with both ends among the readings: the time the last value
  // has stood so far is no step yet (it may be a deck that stopped).
  int64_t longest = 0;
  int64_t valueSinceUs = -1;  // unknown for the first value
  for (int i = 1; i < count_; ++i) {
    if (at(i).position == at(i - 1).position) continue;
    if (valueSinceUs >= 0) longest = std::max(longest, at(i).timeUs - valueSinceUs);
    valueSinceUs = at(i).timeUs;
  }
  return longest;
}

int64_t DeckMotion::stepUs() const {
  const int64_t longest = longestStepUs();
  return longest > 0 ? longest : knownStepUs_;
}

int64_t DeckMotion::steadySpanUs() const { return std::max(kSteadySpanUs, 4 * stepUs()); }

bool DeckMotion::fitLine(double givenSlope) {
  if (count_ < 2) return false;
  const int64_t anchorUs = at(count_ - 1).timeUs;
  double slope = givenSlope;
  if (slope == 0.0) {
    double meanT = 0.0, meanP = 0.0;
    for (int i = 0; i < count_; ++i) {
      meanT += static_cast<double>(at(i).timeUs - anchorUs) / kMicroseconds;
      meanP += at(i).position;
    }
    meanT /= count_;
    meanP /= count_;
    double sxx = 0.0, sxy = 0.0;
    for (int i = 0; i < count_; ++i) {
      const double dt = static_cast<double>(at(i).timeUs - anchorUs) / kMicroseconds - meanT;
      sxx += dt * dt;
      sxy += dt * (at(i).position - meanP);
    }
    if (!(sxx > 0.0)) return false;
    slope = sxy / sxx;
  }
  if (!(slope >= kSlowestTempo && slope <= kFastestTempo)) return false;
  // Through the highest reading for that slope: readings lag, never lead.
  double highest = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < count_; ++i)
    highest = std::max(highest, at(i).position - slope * static_cast<double>(at(i).timeUs - anchorUs) / kMicroseconds);
  anchorUs_ = anchorUs;
  anchorPosition_ = highest;
  slope_ = slope;
  toleranceBelowUs_ = stepUs() + kToleranceUs;
  return true;
}

bool DeckMotion::fits(int64_t timeUs, double position) const {
  const double offByUs = (position - positionAt(timeUs)) / slope_ * kMicroseconds;
  return offByUs >= static_cast<double>(-toleranceBelowUs_) && offByUs <= static_cast<double>(kToleranceUs);
}

bool DeckMotion::allFit() const {
  for (int i = 0; i < count_; ++i)
    if (!fits(at(i).timeUs, at(i).position)) return false;
  return true;
}

bool DeckMotion::tryToLock() {
  const int64_t spanUs = at(count_ - 1).timeUs - at(0).timeUs;
  // A deck that plays on at the tempo it had (after a pause, a seek or a
  // loop) is back on a line within a few readings, once one of them shows a
  // step. Another deck's tempo is its own, however close.
  if (count_ >= kFewestQuickReadings && spanUs >= kQuickSpanUs && lastSlope_ > 0.0 && lastSlopeDeck_ == deck_ &&
      at(count_ - 1).position != at(0).position && fitLine(lastSlope_) && allFit()) {
    fixedSlope_ = true;
    return true;
  }
  // Otherwise the tempo comes from a stretch of steady readings: a longer
  // one for a tempo unlike the last one seen, so that the strokes of a
  // scratch never pass for play.
  if (count_ >= kFewestReadings && spanUs >= steadySpanUs() && fitLine(0.0) && allFit()) {
    const bool familiar = referenceTempo_ > 0.0 && std::fabs(slope_ / referenceTempo_ - 1.0) <= kFamiliarTempoChange;
    if (familiar || spanUs >= kUnfamiliarSpanUs || count_ == kCapacity) {
      fixedSlope_ = false;
      return true;
    }
  }
  return false;
}

void DeckMotion::add(int64_t timeUs, int32_t deck, double position) {
  if (!(std::fabs(position) < kFarthestPosition)) {  // NaN too: no position to go by
    locked_ = false;
    count_ = 0;
    ++restarts_;
    return;
  }
  if (count_ == 0 || deck != deck_ || timeUs <= at(count_ - 1).timeUs) {
    if (count_ > 0 && deck != deck_) ++restarts_;
    deck_ = deck;
    restart(timeUs, position);
    return;
  }
  const double previous = at(count_ - 1).position;
  if (locked_ && !fits(timeUs, position)) {
    if (position < previous) ++restarts_;
    // A line at the old tempo that the deck leaves so soon shows that the
    // deck no longer plays at it.
    if (fixedSlope_) lastSlope_ = 0.0;
    restart(timeUs, position);
    return;
  }
  if (!locked_ && position < previous) {  // going back: a seek, a loop or a scratch
    ++restarts_;
    restart(timeUs, position);
    return;
  }
  if (position != previous) {
    standingSinceUs_ = timeUs;
    if (atRest_) {
      // The first reading of a deck that set off: the rest before it is no
      // part of its motion.
      restart(timeUs, position);
      return;
    }
  } else if (!locked_ && timeUs - standingSinceUs_ > kLongestStepUs) {
    // A deck at rest: only its last reading is kept until it moves.
    restart(timeUs, position);
    atRest_ = true;
    return;
  }
  if (count_ == kCapacity) dropOldest();
  readings_[(first_ + count_) % kCapacity] = {timeUs, position};
  ++count_;
  if (locked_ && position > previous) lastMovedUs_ = timeUs;

  if (locked_) {
    while (count_ > 2 && timeUs - at(0).timeUs > kFitWindowUs) dropOldest();
    // A line drawn at the old tempo keeps it until the readings can tell.
    if (fixedSlope_ && timeUs - at(0).timeUs >= steadySpanUs()) fixedSlope_ = false;
    // A line of a second's readings moves little from one to the next: it is
    // drawn again every few readings (each one is checked against it).
    if (!fixedSlope_ && ++readingsSinceFit_ < kReadingsPerFit) return;
    readingsSinceFit_ = 0;
    if (!fitLine(fixedSlope_ ? slope_ : 0.0)) {
      restart(timeUs, position);
      return;
    }
    if (!fixedSlope_) {
      lastSlope_ = referenceTempo_ = slope_;
      lastSlopeDeck_ = deck_;
      if (longestStepUs() > 0) knownStepUs_ = longestStepUs();
    }
    return;
  }
  // Not yet a line: the readings of the last stretch must show one.
  while (count_ > 2 && timeUs - at(1).timeUs >= std::max(kUnfamiliarSpanUs, steadySpanUs())) dropOldest();
  locked_ = tryToLock();
  if (locked_) lastMovedUs_ = timeUs;
  if (locked_ && !fixedSlope_) {
    lastSlope_ = referenceTempo_ = slope_;
    lastSlopeDeck_ = deck_;
  }
}

// ---- BeatSchedule -------------------------------------------------------------

namespace {
// The whole beat a position is in (floor), within the 32-bit range.
int32_t beatAtOrBefore(double position) {
  const double beat = std::floor(position);
  if (beat <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (beat >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(beat);
}
}  // namespace

void BeatSchedule::continueAfter(int32_t beat, const DeckMotion& motion) {
  haveLast_ = true;
  last_ = beat;
  onLine_ = false;
  restartsSeen_ = motion.restarts();
}

void BeatSchedule::startLine(const DeckMotion& motion, int64_t nowUs, int32_t offsetUs) {
  // The beats up to where the deck stood offset ago (or where the line
  // begins, if later) are behind us: sent already or not to be sent.
  const int64_t fromUs = std::max(nowUs - offsetUs, motion.stretchStartUs());
  const int32_t reached = beatAtOrBefore(motion.positionAt(fromUs));
  // Unless the deck went back or changed, a beat planned before the line
  // broke (sent early, perhaps) is not planned again.
  if (!haveLast_ || motion.restarts() != restartsSeen_) last_ = reached;
  else last_ = std::max(last_, reached);
  haveLast_ = true;
  onLine_ = true;
  restartsSeen_ = motion.restarts();
}

void BeatSchedule::withdrawBeyond(int64_t movedUntilUs) {
  for (int i = count_ - 1; i >= 0; --i)
    if (planned_[i].crossingUs > movedUntilUs) {
      last_ = std::min(last_, planned_[i].beat - 1);
      removeAt(i);
    }
}

void BeatSchedule::plan(const DeckMotion& motion, int64_t nowUs, int32_t offsetUs) {
  if (!motion.locked()) {
    if (onLine_) withdrawBeyond(motion.movedAlongUntilUs());
    onLine_ = false;
    return;
  }
  if (!onLine_) startLine(motion, nowUs, offsetUs);
  while (count_ < kCapacity && last_ < std::numeric_limits<int32_t>::max()) {
    const int32_t beat = last_ + 1;
    const int64_t crossingUs = motion.timeOf(beat);
    const int64_t dueUs = crossingUs + offsetUs;
    if (std::min(crossingUs, dueUs) > nowUs + kPlanAheadUs) break;
    last_ = beat;
    if (dueUs < nowUs - kLateLimitUs) continue;
    planned_[count_++] = {beat, dueUs, crossingUs};
  }
}

bool BeatSchedule::nextDue(int64_t* dueUs) const {
  if (count_ == 0) return false;
  int64_t earliest = planned_[0].dueUs;
  for (int i = 1; i < count_; ++i) earliest = std::min(earliest, planned_[i].dueUs);
  *dueUs = earliest;
  return true;
}

void BeatSchedule::removeAt(int index) {
  for (int i = index + 1; i < count_; ++i) planned_[i - 1] = planned_[i];
  --count_;
}

bool BeatSchedule::takeDue(int64_t nowUs, int32_t* beat) {
  for (;;) {
    if (count_ == 0) return false;
    int earliest = 0;
    for (int i = 1; i < count_; ++i)
      if (planned_[i].dueUs < planned_[earliest].dueUs) earliest = i;
    const Planned next = planned_[earliest];
    if (next.dueUs > nowUs) return false;
    removeAt(earliest);
    if (next.dueUs >= nowUs - kStaleUs) {
      *beat = next.beat;
      return true;
    }
  }
}

bool BeatSchedule::lastPlanned(int32_t* beat) const {
  if (!haveLast_) return false;
  *beat = last_;
  return true;
}

}  // namespace lumivane
