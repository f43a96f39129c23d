#include "core/cue_watch.h"

#include <cstdio>
#include <cstring>

namespace lumivane {

bool CueWatch::watchCue(HostAccess& host, int32_t deck, int32_t cue) {
  std::snprintf(queryText_, sizeof queryText_, "deck %i get text '%%tocue%i'", static_cast<int>(deck),
                static_cast<int>(cue));
  // A missing text counts as not at the cue point.
  const char* timeToCue = host.query(queryText_).asText();
  const bool atCue = timeToCue && std::strcmp(timeToCue, kAtCueText) == 0;
  if (!atCue) {
    if (cue == lastFiredCue_) latched_ = false;
    return false;
  }
  if (latched_ && cue == lastFiredCue_) return false;  // fired already on this arrival

  // Latch before the name is read: the cue counts as fired whatever it says.
  lastFiredCue_ = cue;
  latched_ = true;
  std::snprintf(queryText_, sizeof queryText_, "deck %i get text '%%namecue%i'", static_cast<int>(deck),
                static_cast<int>(cue));
  const char* name = host.query(queryText_).asText();
  name_.assign(name ? name : "");
  return true;
}

}  // namespace lumivane
