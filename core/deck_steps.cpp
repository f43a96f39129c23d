#include "core/deck_steps.h"

#include <cstdint>
#include <cstdio>

namespace lumivane {

int32_t beatValue(int32_t beat, bool useNetwork) {
  const bool downbeat = beat % 4 == 0;
  if (useNetwork) return downbeat ? 254 : 255;
  return downbeat ? 2 : 1;
}

int32_t wholeBeat(float position) {
  // -2^31 and 2^31 are exact as floats; NaN fails both comparisons.
  if (!(position >= -2147483648.0f && position < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(position);
}

bool BeatStep::wholeBeatChanged(HostAccess& host, int32_t* beat) {
  const int32_t deck = host.queryInt("get activedeck");
  std::snprintf(queryText_, sizeof queryText_, "deck %i get beatpos", static_cast<int>(deck));
  const float position = host.query(queryText_).asFloat();
  *beat = wholeBeat(position);
  if (*beat == wholeBeat(previousPosition_)) return false;
  previousPosition_ = position;
  return true;
}

bool BeatStep::run(HostAccess& host, const std::atomic<int32_t>& useNetwork, Command* command) {
  int32_t beat;
  if (!wholeBeatChanged(host, &beat)) return false;
  *command = {kBeatCode, beatValue(beat, useNetwork.load(std::memory_order_relaxed) != 0)};
  return true;
}

bool BeatStep::run(HostAccess& host, const LinkState& link, Command* command) {
  int32_t beat;
  if (!wholeBeatChanged(host, &beat)) return false;
  *command = {kBeatCode, beatValue(beat, link.useNetwork())};
  return true;
}

bool runCommandVariableStep(HostAccess& host, const CommandVariables& variables, Command* command) {
  const int32_t code = host.queryInt(variables.commandQuery);
  if (code <= 0) return false;
  int32_t value;
  {
    HostAccess::Hold hold(host);
    value = hold.query(variables.valueQuery).asInt();
    hold.execute(variables.firstReset);
    hold.execute(variables.secondReset);
  }
  *command = {code, value};
  return true;
}

}  // namespace lumivane
