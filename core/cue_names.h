// Commands written into cue-point names.
#pragma once

#include <cstdint>

#include "core/lighting_link.h"

namespace lumivane {

// The decimal text-to-integer conversion used for every number in a name:
// leading white space skipped, one optional sign, digits up to the first
// non-digit; no digits give 0; beyond the 32-bit range the nearest limit.
// Reads [begin, end) only.
int32_t parseDecimal(const char* begin, const char* end);

// The integration plug-in's syntax: every occurrence of "LV:" starts a token
// that runs to the next space (or the end); the token's first comma splits the
// code from the value. Each command is handed to deliver(Command) as soon as
// it is read, in order. The name is only read, in one pass (each character
// at most twice), so a name of any length takes time in proportion to it;
// keepGoing() is asked every few thousand characters, and false ends the
// reading there.
template <class Deliver, class KeepGoing>
void forEachCueNameCommand(const char* name, Deliver&& deliver, KeepGoing&& keepGoing);
template <class Deliver>
void forEachCueNameCommand(const char* name, Deliver&& deliver) {
  forEachCueNameCommand(name, deliver, [] { return true; });
}

namespace detail {
constexpr int kCharactersBetweenAsks = 4096;
inline bool isMarker(const char* p) { return p[0] == 'L' && p[1] == 'V' && p[2] == ':'; }
}  // namespace detail

template <class Deliver, class KeepGoing>
void forEachCueNameCommand(const char* name, Deliver&& deliver, KeepGoing&& keepGoing) {
  if (!name) return;
  // The markers since the last comma or space (from `waiting` on) all share
  // the token's end and its first comma: when that comma (or the end of the
  // token) comes, the value is read once and those markers are read again,
  // in order, each with its own code.
  const char* waiting = nullptr;
  int sinceAsk = 0;
  for (const char* p = name;; ++p) {
    if (++sinceAsk >= detail::kCharactersBetweenAsks) {
      sinceAsk = 0;
      if (!keepGoing()) return;
    }
    const bool tokenEnds = *p == ' ' || *p == '\0';
    if (waiting && (*p == ',' || tokenEnds)) {
      const char* tokenEnd = p;
      if (*p == ',')
        for (tokenEnd = p + 1; *tokenEnd && *tokenEnd != ' ' && !detail::isMarker(tokenEnd); ++tokenEnd) {
        }
      // The value's digits end before the next marker or space; past them
      // parseDecimal reads nothing more.
      const int32_t value = *p == ',' ? parseDecimal(p + 1, tokenEnd) : 0;
      for (const char* m = waiting; m < p; ++m) {
        if (!detail::isMarker(m)) continue;
        deliver(Command{parseDecimal(m + 3, p), value});
        m += 2;
        if ((sinceAsk += 3) >= detail::kCharactersBetweenAsks) {
          sinceAsk = 0;
          if (!keepGoing()) return;
        }
      }
      waiting = nullptr;
    }
    if (*p == '\0') return;
    if (detail::isMarker(p)) {
      if (!waiting) waiting = p;
      p += 2;
      sinceAsk += 2;
    }
  }
}

}  // namespace lumivane
