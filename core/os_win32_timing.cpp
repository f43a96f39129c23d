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
  // Sleep() covers the whole milliseconds, and one more when more than half
  // of one is left (it may end a little late); only the last half
  // millisecond or less is handed to other threads a slice at a time, so the
  // wait costs next to no processor time.
  for (;;) {
    const int64_t left = deadline - clockMicroseconds();
    if (left <= 0) return;
    if (left >= 1000) Sleep(static_cast<DWORD>(left / 1000));
    else if (left > 500) Sleep(1);
    else if (!SwitchToThread()) Sleep(0);
  }
}

void raiseTimerResolution() { timeBeginPeriod(1); }
void restoreTimerResolution() { timeEndPeriod(1); }

}  // namespace os
