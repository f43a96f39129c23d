#include "core/cue_names.h"

#include <cstring>

namespace lumivane {

int32_t parseDecimal(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Accumulate toward the sign so that -2147483648 itself fits.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) magnitude = limit;  // saturated; keep reading digits
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace lumivane
