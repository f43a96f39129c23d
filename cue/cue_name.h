// The cue plug-in's reading of a cue-point name: one command from a name that
// begins with "LV:".
#pragma once

#include "core/lighting_link.h"

namespace lumivane::cue {

// The name must begin with "LV:" (case matters, nothing before it). The rest
// splits at commas, a run of commas counting as one separator and leading
// commas skipped; the first segment is the command, the second the value
// (1 when absent); further segments and any further "LV:" are ignored. Both
// are read by the saturating decimal conversion, whatever their length.
// False when the name carries no command: no "LV:" at the start, or nothing
// but commas after it.
bool readCueCommand(const char* name, Command* command);

}  // namespace lumivane::cue
