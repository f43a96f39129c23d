#include "core/beat_prediction.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumivane {

namespace {
constexpr double kMicroseconds = 1e6;
// How far a value may stray from the line, in time, before it counts as off
// it: the clocks' rounding and a little.
constexpr double kToleranceUs = 800;
// The noise of a value placed exactly, for the fit's weights.
constexpr double kExactNoiseUs = 300;
// The lag of a continuous host's values behind their moment is learned when
// a line is drawn, up to this much; values on the line may widen it a little
// more, never without bound.
constexpr double kLargestLagSpreadUs = 15000;
constexpr double kLagSpreadGrowth = 1.25;
constexpr double kLagSpreadMarginUs = 500;
// A line at a remembered tempo is let free once its values span this long;
// a remembered deck's line is taken up again when its first value falls
// within this much of it.
constexpr double kFreeSlopeSpanUs = 40000;
constexpr double kResumeToleranceUs = 1500;
// Points kept while no line is drawn: the latest stretch only.
constexpr double kUnlockedSpanUs = 2 * DeckMotion::kNewTempoSpanUs;

// A 32-bit float beat position is exact to this many beats, in time.
double roundingUs(double position, double slope) {
  const int exponent = std::ilogb(std::max(std::fabs(position), 1.0));
  return std::ldexp(1.0, exponent - 23) / slope * kMicroseconds;
}
}  // namespace

void DeckMotion::push(const Point& point) {
  if (count_ == kCapacity) dropOldest();
  points_[(first_ + count_) % kCapacity] = point;
  ++count_;
  const double keepUs = locked_ ? static_cast<double>(kFitWindowUs) : std::max(kUnlockedSpanUs, 4 * steps_.stepUs());
  while (count_ > 2 && point.momentUs - at(0).momentUs > keepUs) dropOldest();
}

void DeckMotion::dropOldest() {
  first_ = (first_ + 1) % kCapacity;
  --count_;
}

void DeckMotion::restartStretch() {
  first_ = 0;
  count_ = 0;
  aside_ = 0;
}

double DeckMotion::positionAt(int64_t timeUs) const {
  return anchorPosition_ + slope_ * (static_cast<double>(timeUs) - anchorUs_) / kMicroseconds;
}

int64_t DeckMotion::timeOf(double position) const {
  return std::llround(anchorUs_ + (position - anchorPosition_) / slope_ * kMicroseconds);
}

double DeckMotion::offLineUs(const Point& point) const {
  return point.momentUs - (anchorUs_ + (point.position - anchorPosition_) / slope_ * kMicroseconds);
}

double DeckMotion::toleranceAheadUs(const Point& point) const {
  return kToleranceUs + roundingUs(point.position, slope_);
}

double DeckMotion::toleranceBehindUs(const Point& point) const {
  const double lag = steps_.placesExactly() ? 0.0 : lagSpreadUs_ + point.slackUs;
  return kToleranceUs + roundingUs(point.position, slope_) + lag;
}

bool DeckMotion::allFit() const {
  for (int i = 0; i < count_; ++i) {
    const double off = offLineUs(at(i));
    if (off < -toleranceAheadUs(at(i)) || off > toleranceBehindUs(at(i))) return false;
  }
  return true;
}

bool DeckMotion::fitLine(double givenSlope) {
  if (count_ == 0 || (givenSlope <= 0.0 && count_ < 2)) return false;
  const double anchorUs = at(count_ - 1).momentUs;
  // Weighted by each value's uncertainty: a slow answer counts less.
  double sumW = 0.0, meanT = 0.0, meanP = 0.0;
  for (int i = 0; i < count_; ++i) {
    const double w = 1.0 / (kExactNoiseUs * kExactNoiseUs + at(i).slackUs * at(i).slackUs);
    sumW += w;
    meanT += w * (at(i).momentUs - anchorUs) / kMicroseconds;
    meanP += w * at(i).position;
  }
  meanT /= sumW;
  meanP /= sumW;
  double slope = givenSlope;
  if (slope <= 0.0) {
    double sxx = 0.0, sxy = 0.0;
    for (int i = 0; i < count_; ++i) {
      const double w = 1.0 / (kExactNoiseUs * kExactNoiseUs + at(i).slackUs * at(i).slackUs);
      const double dt = (at(i).momentUs - anchorUs) / kMicroseconds - meanT;
      sxx += w * dt * dt;
      sxy += w * dt * (at(i).position - meanP);
    }
    if (!(sxx > 0.0)) return false;
    slope = sxy / sxx;
  }
  if (!(slope >= kSlowestTempo && slope <= kFastestTempo)) return false;
  double anchorPosition = meanP - slope * meanT;
  if (!steps_.placesExactly()) {
    // A continuous host's values are never ahead of the deck: the line runs
    // through the one that lags the least.
    anchorPosition = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < count_; ++i)
      anchorPosition = std::max(anchorPosition, at(i).position - slope * (at(i).momentUs - anchorUs) / kMicroseconds);
  }
  anchorUs_ = anchorUs;
  anchorPosition_ = anchorPosition;
  slope_ = slope;
  if (!steps_.placesExactly() && !locked_) {
    // Learned from the steady stretch a line is first drawn through; a
    // deck slowing down must not pass for a host lagging more.
    double spread = 0.0;
    for (int i = 0; i < count_; ++i) spread = std::max(spread, offLineUs(at(i)) - at(i).slackUs);
    lagSpreadUs_ = lockLagSpreadUs_ = std::min(kLargestLagSpreadUs, spread);
  }
  return true;
}

void DeckMotion::lock(bool fixedSlope) {
  locked_ = true;
  fixedSlope_ = fixedSlope;
  aside_ = 0;
  if (!fixedSlope) {
    lastSlope_ = slope_;
    lastSlopeDeck_ = deck_;
  }
}

void DeckMotion::tryToLock() {
  if (!steps_.known() || count_ < 2) return;
  // A deck that plays on at the tempo it had (after a pause, a seek or a
  // loop) is back on a line within a few values.
  if (lastSlope_ > 0.0 && lastSlopeDeck_ == deck_ && spanUs() >= kKnownTempoSpanUs && fitLine(lastSlope_) && allFit()) {
    lock(true);
    return;
  }
  if (count_ >= 4 && spanUs() >= kNewTempoSpanUs && fitLine(0.0) && allFit()) lock(false);
}

void DeckMotion::rememberLine(int64_t nowUs) {
  if (!locked_) return;
  int slot = 0;
  for (int i = 0; i < kRememberedDecks; ++i) {
    if (remembered_[i].deck == deck_ && remembered_[i].slope > 0.0) {
      slot = i;
      break;
    }
    if (remembered_[i].atUs < remembered_[slot].atUs) slot = i;
  }
  remembered_[slot] = {deck_, nowUs, anchorUs_, anchorPosition_, slope_};
}

bool DeckMotion::resumeRememberedLine(const Point& point, int64_t nowUs) {
  for (const RememberedLine& r : remembered_) {
    if (r.deck != deck_ || !(r.slope > 0.0) || nowUs - r.atUs > kRememberUs) continue;
    const double off = point.momentUs - (r.anchorUs + (point.position - r.anchorPosition) / r.slope * kMicroseconds);
    const double lag = steps_.placesExactly() ? 0.0 : lagSpreadUs_ + point.slackUs;
    if (off < -kResumeToleranceUs || off > kResumeToleranceUs + lag) return false;
    anchorUs_ = r.anchorUs;
    anchorPosition_ = r.anchorPosition;
    slope_ = r.slope;
    lastSlope_ = r.slope;
    lastSlopeDeck_ = deck_;
    lock(true);
    return true;
  }
  return false;
}

void DeckMotion::applyShift(double shiftUs) {
  if (shiftUs == 0.0) return;
  for (int i = 0; i < count_; ++i) points_[(first_ + i) % kCapacity].momentUs += shiftUs;
  asidePoint_.momentUs += shiftUs;
  anchorUs_ += shiftUs;
}

void DeckMotion::placeFirst(const DeckReading& reading) {
  restartStretch();
  steps_.startChain();
  const double momentUs = steps_.place(reading.answeredUs, reading.position);
  steps_.takeShiftUs();
  const double slack = steps_.placesExactly() ? 0.0 : static_cast<double>(reading.answeredUs - reading.askedUs);
  push({momentUs, reading.position, slack});
}

void DeckMotion::jump(const DeckReading& reading) {
  ++jumps_;
  beforeJump_ = lastPosition_;
  lastPosition_ = reading.position;
  lastAnsweredUs_ = lastChangeUs_ = reading.answeredUs;
  locked_ = false;
  moving_ = true;
  movedOn_ = false;
  placeFirst(reading);
}

void DeckMotion::switchDeck(const DeckReading& reading) {
  rememberLine(reading.answeredUs);
  deck_ = reading.deck;
  ++jumps_;
  beforeJump_ = lastPosition_;
  locked_ = false;
  moving_ = true;
  movedOn_ = false;
  lastPosition_ = reading.position;
  lastAnsweredUs_ = reading.answeredUs;
  lastChangeUs_ = reading.answeredUs;
  placeFirst(reading);
  resumeRememberedLine(at(count_ - 1), reading.answeredUs);
}

void DeckMotion::add(const DeckReading& reading) {
  movedOn_ = false;
  const double position = reading.position;
  const int64_t nowUs = reading.answeredUs;
  const double allowanceUs = steps_.standingAllowanceUs();
  if (!isDeckPosition(position)) {  // NaN too: nothing to go by
    if (havePosition_ && moving_ && static_cast<double>(nowUs - lastChangeUs_) > allowanceUs) {
      moving_ = locked_ = false;
      restartStretch();
      steps_.startChain();
    }
    return;
  }
  if (!havePosition_) {
    havePosition_ = true;
    deck_ = reading.deck;
    lastPosition_ = position;
    lastAnsweredUs_ = lastChangeUs_ = nowUs;
    return;
  }
  if (reading.deck != deck_) {
    switchDeck(reading);
    return;
  }
  if (nowUs <= lastAnsweredUs_) return;
  const double move = position - lastPosition_;
  if (move == 0.0) {
    lastAnsweredUs_ = nowUs;
    if (!moving_) return;
    if (static_cast<double>(nowUs - lastChangeUs_) <= allowanceUs) {
      steps_.repeat();
      return;
    }
    // Standing for longer than the host's step and a stall: a deck at rest.
    moving_ = locked_ = false;
    restartStretch();
    steps_.startChain();
    return;
  }
  const double mostMove = kFastestTempo * (static_cast<double>(nowUs - lastAnsweredUs_) + allowanceUs) / kMicroseconds;
  const bool settingOff = !moving_;
  if (move < 0.0 || move > mostMove) {
    jump(reading);
    return;
  }
  const double previous = lastPosition_;
  lastPosition_ = position;
  lastAnsweredUs_ = lastChangeUs_ = nowUs;
  moving_ = true;
  movedOn_ = true;
  const bool wasExact = steps_.placesExactly();
  if (settingOff) {
    // The rest before it is no part of the deck's motion.
    restartStretch();
    steps_.startChain();
  }
  const Point point = {steps_.place(nowUs, position), position,
                       steps_.placesExactly() ? 0.0 : static_cast<double>(nowUs - reading.askedUs)};
  applyShift(steps_.takeShiftUs());
  if (steps_.placesExactly() != wasExact) {
    // The values before were placed another way.
    locked_ = false;
    restartStretch();
  }
  if (!locked_) {
    push(point);
    tryToLock();
    return;
  }
  const double off = offLineUs(point);
  if (off < -kJumpUs || off > kJumpUs + point.slackUs) {
    lastPosition_ = previous;
    jump(reading);
    return;
  }
  const int side = off < -toleranceAheadUs(point) ? 1 : (off > toleranceBehindUs(point) ? -1 : 0);
  if (side == 0) {
    aside_ = 0;
    push(point);
    if (!steps_.placesExactly())
      lagSpreadUs_ = std::max(lagSpreadUs_,
                              std::min(off - point.slackUs, kLagSpreadGrowth * lockLagSpreadUs_ + kLagSpreadMarginUs));
    if (fixedSlope_ && spanUs() >= kFreeSlopeSpanUs) fixedSlope_ = false;
    if (!fitLine(fixedSlope_ ? slope_ : 0.0)) {
      locked_ = false;
      return;
    }
    if (!fixedSlope_) {
      lastSlope_ = slope_;
      lastSlopeDeck_ = deck_;
    }
    return;
  }
  if (aside_ != side) {
    // One value off the line may be a blip (a late answer, a rounding):
    // held aside until the next one tells.
    aside_ = side;
    asidePoint_ = point;
    return;
  }
  // Two in a row off the same side: the deck's pace changed. The line is
  // drawn again through them.
  const Point before = asidePoint_;
  restartStretch();
  push(before);
  push(point);
  fixedSlope_ = false;
  if (!fitLine(0.0)) locked_ = false;
}

}  // namespace lumivane
