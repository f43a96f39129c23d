#include "cue/cue_name.h"

#include <cstring>

#include "core/cue_names.h"

namespace lumivane::cue {

namespace {

// The next segment at or after p: [begin, end), skipping separators.
bool nextSegment(const char*& p, const char** begin, const char** end) {
  while (*p == ',') ++p;
  if (*p == 0) return false;
  *begin = p;
  while (*p != 0 && *p != ',') ++p;
  *end = p;
  return true;
}

}  // namespace

bool readCueCommand(const char* name, Command* command) {
  if (!name || std::strncmp(name, "LV:", 3) != 0) return false;
  const char* p = name + 3;
  const char *begin, *end;
  if (!nextSegment(p, &begin, &end)) return false;
  command->code = parseDecimal(begin, end);
  command->value = nextSegment(p, &begin, &end) ? parseDecimal(begin, end) : 1;
  return true;
}

}  // namespace lumivane::cue
