// Cue commands waiting for the sound-to-light plug-in to take the one before.
//
// The two plug-ins share one pair of host variables and nothing else: a
// command written while $lvcuecommand still holds one that was not taken
// would overwrite it. So a later command waits here, in the order the cues
// fired, until the variable reads 0 again. The wait is bounded: a command
// older than a second no longer fits the music and is dropped, and each cue
// has at most one command waiting (a new arrival replaces it), so at most one
// entry per cue number. Fixed storage: nothing is allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/cue_range.h"
#include "core/lighting_link.h"

namespace lumivane::cue {

constexpr uint32_t kCueCommandMaxWaitMs = 1000;

struct PendingCue {
  int32_t cue;
  Command command;
  uint32_t firedAtMs;
};

// [cue worker] Touched by the worker that runs the watch only.
class PendingCueCommands {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const PendingCue& front() const { return entries_[0]; }

  // Appends the command of a cue that fired at nowMs; one of the same cue
  // still waiting is dropped first.
  void push(int32_t cue, Command command, uint32_t nowMs);
  // Drops the commands that have waited longer than kCueCommandMaxWaitMs.
  void dropStale(uint32_t nowMs);
  void popFront() { removeAt(0); }
  void clear() { count_ = 0; }

 private:
  void removeAt(size_t index);

  // Cue numbers 0..kHighestCue: one slot each is room for every cue.
  std::array<PendingCue, kHighestCue + 1> entries_{};
  size_t count_ = 0;
};

}  // namespace lumivane::cue
