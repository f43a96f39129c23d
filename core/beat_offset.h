// The "Beat Offset" slider: how much earlier or later than the deck each beat
// reaches the lights, to make up for the sound card's latency on one side and
// the lighting program's, the DMX refresh's and the fixtures' on the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumivane {

// The slider's 0..4096 maps linearly to -250 ms .. +250 ms; the middle,
// 2048, is no offset and the beat step of old.
constexpr int32_t kBeatOffsetSliderZero = 2048;
constexpr int32_t kBeatOffsetSliderMax = 4096;
constexpr int32_t kBeatOffsetRangeMicroseconds = 250000;

// The offset in microseconds, rounded to the nearest; a value outside the
// slider's range counts as its nearest end.
int32_t beatOffsetMicroseconds(int32_t slider);

// The status line a slider move shows: "Beat offset -40 ms", "Beat offset
// +20 ms", "Beat offset 0 ms" (whole milliseconds, rounded; "+0 ms" or
// "-0 ms" for an offset of less than half a millisecond that is not 0).
void formatBeatOffset(char* text, size_t size, int32_t slider);

}  // namespace lumivane
