#include "core/host_steps.h"

#include <algorithm>
#include <cmath>

namespace lumivane {

namespace {
// Values of one chain, and repeats among them, before the buffer's length is
// taken from them; values with no repeat before the host counts as moving
// continuously.
constexpr int kSightingsToLearn = 8;
constexpr int kRepeatsToLearn = 2;
constexpr int kSightingsForContinuous = 30;
// A value's move is a whole number of buffers' moves within this much.
constexpr double kWholeStepsSlack = 0.3;
constexpr int64_t kMostStepsBetweenValues = 64;
// A young chain starts on the grid of the last long one (its phase is known
// better than a few values can tell); a chain this long has its own.
constexpr int kOwnGridSightings = 30;
// The grid's phase from the latest values only, so that a step length a
// little off does not drift it.
constexpr int kPhaseSightings = 256;
// A value seen up to this much before the grid's moment still fits it (the
// clocks' rounding).
constexpr double kGridSlackUs = 300;
// A value this much before the grid's next moment shows the grid late; a
// long chain whose values all come this much after the grid's moments shows
// it early.
constexpr double kGridLateUs = 3000;
constexpr double kGridDriftUs = 600;
// The standing allowed beyond a buffer: a stall of the host, and a pass.
constexpr double kStallUs = 30000;
constexpr double kPassUs = 12000;
// The buffer's length is measured again each time the chain has grown by
// half since it was last measured.
constexpr double kRefineGrowth = 1.5;
// The first length, from a few values, may be this far off (each value is
// seen up to a pass after its buffer began).
constexpr double kMostRefinement = 0.1;
// The readings of a host whose buffers outlast a pass are spread over the
// buffer by up to this much more pause, so that some land just after a
// buffer begins (a steady 10 ms pass would see each at nearly the same
// point of it for seconds).
constexpr int64_t kDitherUs = 3000;
}  // namespace

void HostSteps::startChain() {
  first_ = 0;
  count_ = 0;
  beatsPerStep_ = 0.0;
  chainHasGrid_ = false;
  shiftUs_ = 0.0;
  pendingRepeats_ = 0;
}

double HostSteps::standingAllowanceUs() const {
  const double step = stepUs_ > 0 ? stepUs_ : (continuous_ ? 0.0 : kLongestStepUs);
  return step + kStallUs + kPassUs;
}

int64_t HostSteps::pauseDitherUs(uint32_t pass) const {
  if (stepUs_ <= static_cast<double>(kDitherUs) * 4) return 0;
  // Whole milliseconds, as the system's sleep counts them.
  return static_cast<int64_t>(((pass * 2654435761u) >> 8) % (kDitherUs / 1000 + 1)) * 1000;
}

double HostSteps::takeShiftUs() {
  const double shift = shiftUs_;
  shiftUs_ = 0.0;
  return shift;
}

double HostSteps::place(int64_t answeredUs, double position) {
  // Repeats count as steps only when the deck moved on after them within
  // the allowance (the caller starts a new chain otherwise).
  if (!continuous_ && stepUs_ == 0) repeats_ += pendingRepeats_;
  pendingRepeats_ = 0;
  ++sightingsSeen_;
  int64_t steps = 0;
  if (count_ > 0) {
    const double move = position - lastPosition_;
    steps = 1;
    if (beatsPerStep_ > 0) {
      const double ratio = move / beatsPerStep_;
      steps = std::llround(ratio);
      if (steps < 1 || steps > kMostStepsBetweenValues ||
          std::fabs(ratio - static_cast<double>(steps)) > kWholeStepsSlack) {
        // Not a whole number of buffers on: the deck's pace changed too much
        // to count on; a new chain.
        startChain();
        return place(answeredUs, position);
      }
    }
    const double perStep = move / static_cast<double>(steps);
    beatsPerStep_ = beatsPerStep_ > 0 ? beatsPerStep_ + 0.25 * (perStep - beatsPerStep_) : perStep;
    steps += at(count_ - 1).count;
  }
  if (count_ == kCapacity) {
    first_ = (first_ + 1) % kCapacity;
    --count_;
  }
  chain_[(first_ + count_) % kCapacity] = {answeredUs, steps};
  ++count_;
  lastPosition_ = position;

  if (!continuous_ && stepUs_ == 0) learnStep();
  if (stepUs_ > 0) {
    refineStep();
    updatePhase();
  }
  if (placesExactly()) return chainPhaseUs_ + static_cast<double>(steps) * stepUs_;
  return static_cast<double>(answeredUs);
}

void HostSteps::learnStep() {
  if (repeats_ >= kRepeatsToLearn && count_ >= kSightingsToLearn) {
    const Sighting& a = at(0);
    const Sighting& b = at(count_ - 1);
    const double step = static_cast<double>(b.answeredUs - a.answeredUs) / static_cast<double>(b.count - a.count);
    if (step >= 1000 && step <= kLongestStepUs) {
      stepUs_ = step;
      stepSpanUs_ = static_cast<double>(b.answeredUs - a.answeredUs);
    }
    return;
  }
  if (repeats_ == 0 && sightingsSeen_ >= kSightingsForContinuous) continuous_ = true;
}

// The buffer's length from the chain's lower edge: the line under every
// (count, moment seen) that runs through the values seen soonest after their
// buffer began, taken over the middle of the chain, so that a long chain
// gives it to a small fraction of a microsecond.
void HostSteps::refineStep() {
  const double spanUs = static_cast<double>(at(count_ - 1).answeredUs - at(0).answeredUs);
  if (spanUs <= kRefineGrowth * stepSpanUs_) return;
  const double previousSpanUs = stepSpanUs_;
  stepSpanUs_ = spanUs;
  // Lower hull of the points, in order of count (Andrew's monotone chain).
  std::array<int, kCapacity>& hull = hull_;
  int size = 0;
  for (int i = 0; i < count_; ++i) {
    while (size >= 2) {
      const Sighting& o = at(hull[size - 2]);
      const Sighting& a = at(hull[size - 1]);
      const Sighting& b = at(i);
      const double cross = static_cast<double>(a.count - o.count) * static_cast<double>(b.answeredUs - o.answeredUs) -
                           static_cast<double>(a.answeredUs - o.answeredUs) * static_cast<double>(b.count - o.count);
      if (cross > 0) break;
      --size;
    }
    hull[size++] = i;
  }
  const double middle = 0.5 * static_cast<double>(at(0).count + at(count_ - 1).count);
  for (int h = 1; h < size; ++h) {
    const Sighting& a = at(hull[h - 1]);
    const Sighting& b = at(hull[h]);
    if (static_cast<double>(b.count) < middle) continue;
    // The edge under the middle: of all lines under every point, the one
    // closest to them on the whole.
    const double step = static_cast<double>(b.answeredUs - a.answeredUs) / static_cast<double>(b.count - a.count);
    // Each measurement weighs as the fourth power of its span (its error
    // falls as the square of it: a longer chain and values that lag less).
    if (std::fabs(step / stepUs_ - 1.0) < kMostRefinement) {
      const double w = std::pow(previousSpanUs, 4), wNew = std::pow(spanUs, 4);
      stepUs_ = (stepUs_ * w + step * wNew) / (w + wNew);
    }
    break;
  }
}

// The moment of the chain's first buffer: as late as every value seen
// allows (each value exists from its buffer's start on, and was seen at or
// after it), and on the grid of the chains before where it fits it.
void HostSteps::updatePhase() {
  // Over the latest quarter of the chain: a step length measured over the
  // chain is off by so little that it cannot drift the phase over a quarter.
  const int latest = std::min(kPhaseSightings, std::max(kSightingsToLearn, count_ / 4));
  double own = 1e300;
  for (int i = std::max(0, count_ - latest); i < count_; ++i)
    own = std::min(own, static_cast<double>(at(i).answeredUs) - static_cast<double>(at(i).count) * stepUs_);
  double phase = own;
  if (!haveGrid_) {
    if (count_ >= kOwnGridSightings) {
      gridPhaseUs_ = own;
      haveGrid_ = true;
    }
  } else {
    // The latest moment of the grid that the values allow, and how much
    // later than it the values came at the soonest.
    const double onGrid = gridPhaseUs_ + std::floor((own + kGridSlackUs - gridPhaseUs_) / stepUs_) * stepUs_;
    const double lag = own - onGrid;
    const bool gridLate = lag < 0 || stepUs_ - lag < kGridLateUs;
    const bool settled = count_ >= kSightingsToLearn;
    if (gridLate) {
      // A value came before the grid's moment: the grid was late (a young
      // chain cannot tell which moment, and keeps its own).
      if (settled) gridPhaseUs_ = own;
    } else if (settled && count_ >= kOwnGridSightings && lag > kGridDriftUs) {
      // A long chain whose values never come as close to the grid as that:
      // the grid drifted early (or the host started its sound anew).
      gridPhaseUs_ = own;
    } else {
      phase = onGrid;
    }
  }
  if (chainHasGrid_) shiftUs_ += phase - chainPhaseUs_;
  chainPhaseUs_ = phase;
  chainHasGrid_ = true;
}

}  // namespace lumivane
