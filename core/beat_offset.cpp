#include "core/beat_offset.h"

#include <cstdio>

namespace lumivane {

namespace {
int32_t clampSlider(int32_t slider) {
  if (slider < 0) return 0;
  if (slider > kBeatOffsetSliderMax) return kBeatOffsetSliderMax;
  return slider;
}

// Rounded half away from zero, so that the scale is symmetric about 0.
int32_t roundedQuotient(int64_t numerator, int64_t denominator) {
  const int64_t half = denominator / 2;
  return static_cast<int32_t>(numerator >= 0 ? (numerator + half) / denominator : (numerator - half) / denominator);
}
}  // namespace

int32_t beatOffsetMicroseconds(int32_t slider) {
  const int64_t steps = clampSlider(slider) - kBeatOffsetSliderZero;
  return roundedQuotient(steps * kBeatOffsetRangeMicroseconds, kBeatOffsetSliderZero);
}

void formatBeatOffset(char* text, size_t size, int32_t slider) {
  // An offset that rounds to 0 ms still keeps its sign: the beats are then
  // timed by prediction, which exactly 0 ms is not.
  const int32_t microseconds = beatOffsetMicroseconds(slider);
  const int milliseconds = static_cast<int>(roundedQuotient(microseconds < 0 ? -microseconds : microseconds, 1000));
  const char* sign = microseconds > 0 ? "+" : microseconds < 0 ? "-" : "";
  std::snprintf(text, size, "Beat offset %s%d ms", sign, milliseconds);
}

}  // namespace lumivane
