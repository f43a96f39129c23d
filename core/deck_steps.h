// The two steps of a deck poll pass, shared by the integration plug-in and the
// sound-to-light plug-in:
//  - the beat step: code 232 each time the whole-beat part of the active
//    deck's beat position changes;
//  - the command-variable step: one command that host scripts left in a pair
//    of host variables ($lvcommand/$lvvalue, or $lvcuecommand/$lvcuevalue),
//    relayed after both variables are reset to 0.
// Each step returns the command to deliver, if any; the worker delivers it
// outside any host lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/host_access.h"
#include "core/lighting_link.h"

namespace lumivane {

constexpr int32_t kBeatCode = 232;

// The value of a beat command: every fourth beat (remainder 0, with the sign
// of the beat) is marked; "Use Network" picks the TCP flavour of the values.
int32_t beatValue(int32_t beat, bool useNetwork);

// A float beat position as a whole beat, truncated toward zero. Positions
// beyond the 32-bit range, and NaN, give the most negative number, as the x86
// conversion does, instead of undefined behaviour.
int32_t wholeBeat(float position);

// [worker] State of one worker's beat step: the position that went with the
// last beat command sent. 0.0 when the worker starts.
class BeatStep {
 public:
  // Queries the active deck, then its beat position; true with a command
  // when the whole beat changed. useNetwork is read at that moment.
  bool run(HostAccess& host, const std::atomic<int32_t>& useNetwork, Command* command);
  // The same, with "Use Network" as the link's workers see it.
  bool run(HostAccess& host, const LinkState& link, Command* command);
  float previousPosition() const { return previousPosition_; }

 private:
  // The queries and the comparison; true with the new whole beat when it
  // changed (the position is then kept).
  bool wholeBeatChanged(HostAccess& host, int32_t* beat);

  float previousPosition_ = 0.0f;
  char queryText_[32] = {};
};

struct CommandVariables {
  const char* commandQuery;
  const char* valueQuery;
  const char* firstReset;  // the two resets, in the order they run
  const char* secondReset;
};
constexpr CommandVariables kScriptVariables = {"get var '$lvcommand'", "get var '$lvvalue'", "set '$lvcommand' 0",
                                               "set '$lvvalue' 0"};
// The value is reset before the command here: the cue plug-in writes its
// next pair as soon as $lvcuecommand reads 0, so the value must already be
// reset by then, or the second reset would wipe the new pair's value.
constexpr CommandVariables kCueVariables = {"get var '$lvcuecommand'", "get var '$lvcuevalue'", "set '$lvcuevalue' 0",
                                            "set '$lvcuecommand' 0"};

// [worker] Reads the command variable; when it holds a command greater than 0,
// reads the value and resets both variables within one hold of the host lock,
// and returns the command. A command of 0 or less is left as it is.
bool runCommandVariableStep(HostAccess& host, const CommandVariables& variables, Command* command);

}  // namespace lumivane
