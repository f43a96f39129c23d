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
// it is read, in order. The name is only read.
template <class Deliver>
void forEachCueNameCommand(const char* name, Deliver&& deliver);

namespace detail {
const char* findMarker(const char* from);  // next "LV:", or null
Command readToken(const char* marker);     // the command of the token at marker
}  // namespace detail

template <class Deliver>
void forEachCueNameCommand(const char* name, Deliver&& deliver) {
  if (!name) return;
  for (const char* marker = detail::findMarker(name); marker; marker = detail::findMarker(marker + 1))
    deliver(detail::readToken(marker));
}

}  // namespace lumivane
