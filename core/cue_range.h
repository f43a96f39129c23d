// The cue range that a cue watch sweeps, set with two sliders on the 0..4096
// scale. Shared by the integration plug-in and the cue plug-in.
#pragma once

#include <cstdint>

namespace lumivane {

constexpr double CueSliderDivisor = 41.37;
constexpr int32_t kLowestCue = 1;
constexpr int32_t kHighestCue = 99;

// A slider value as a cue number: value / 41.37, truncated (0..99 on the
// slider scale), not yet limited.
inline int32_t cueNumberFromSlider(int32_t sliderValue) { return static_cast<int32_t>(sliderValue / CueSliderDivisor); }

inline int32_t limitCue(int32_t cue) { return cue < kLowestCue ? kLowestCue : cue > kHighestCue ? kHighestCue : cue; }

enum class CueSide { Lower, Upper };

struct CueRange {
  int32_t lower;
  int32_t upper;
};

// Computes both cue numbers from the sliders. When the moved side crossed the
// other, the slider that did not move follows the one that moved; the numbers
// stay as first computed. Returns them limited to 1..99.
inline CueRange computeCueRange(CueSide moved, int32_t& lowerSlider, int32_t& upperSlider) {
  const int32_t lower = cueNumberFromSlider(lowerSlider);
  const int32_t upper = cueNumberFromSlider(upperSlider);
  if (lower > upper) {
    if (moved == CueSide::Lower) upperSlider = lowerSlider;
    else lowerSlider = upperSlider;
  }
  return {limitCue(lower), limitCue(upper)};
}

}  // namespace lumivane
