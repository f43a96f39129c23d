// The clock and the timed waits of the beat timing: the high-resolution
// performance counter and the multimedia timer's resolution. Apart from the
// rest of the seam, so that only the DLLs that send beats import winmm.
#include <windows.h>
#include <mmsystem.h>

#include "core/os.h"

namespace os {

namespace {
int64_t counterFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : 1;
  }();
  return frequency;
}
}  // namespace

int64_t clockMicroseconds() {
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  const int64_t frequency = counterFrequency();
  // In two parts, so that the product never overflows.
  return count.QuadPart / frequency * 1000000 + count.QuadPart % frequency * 1000000 / frequency;
}

void sleepUntilMicroseconds(int64_t deadline) {
  // Sleep() ends up to a timer period late, so it covers the time up to the
  // last 2 ms; the rest is handed to other threads one slice at a time.
  for (;;) {
    const int64_t left = deadline - clockMicroseconds();
    if (left <= 0) return;
    if (left > 2000) Sleep(static_cast<DWORD>((left - 1000) / 1000));
    else if (!SwitchToThread()) Sleep(0);
  }
}

void raiseTimerResolution() { timeBeginPeriod(1); }
void restoreTimerResolution() { timeEndPeriod(1); }

}  // namespace os
