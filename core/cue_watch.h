// The cue watch: a sweep over the cue range of the active deck that fires a
// cue point when its time-to-cue text reads exactly "00:00.0", once per
// arrival. Shared by the integration plug-in and the cue plug-in; what a
// firing does with the name is the caller's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/cue_range.h"
#include "core/host_access.h"

namespace lumivane {

constexpr const char* kAtCueText = "00:00.0";

// [worker] One per worker thread. The re-trigger guard is one latch per cue
// number: set when the cue fires, cleared when its time-to-cue text is seen
// to read anything else. A cue fires once per arrival whatever other cues do,
// also when several stand at the cue together. The latches live as long as
// the worker, across passes, deck changes and range changes.
class CueWatch {
 public:
  // One pass: the active deck once, LowerCue once, then each cue up to
  // UpperCue (read before every cue) while the run flag stays set. For each
  // cue that fires, onFire gets the worker's own copy of its name.
  template <class Flag, class OnFire>
  void runPass(HostAccess& host, const std::atomic<Flag>& running, const std::atomic<int32_t>& lowerCue,
               const std::atomic<int32_t>& upperCue, OnFire&& onFire) {
    const int32_t deck = host.queryInt("get activedeck");
    for (int32_t cue = lowerCue.load(std::memory_order_relaxed); cue <= upperCue.load(std::memory_order_relaxed);
         ++cue) {
      if (!running.load(std::memory_order_relaxed)) break;
      if (watchCue(host, deck, cue)) onFire(name_.c_str());
    }
  }

  // The time-to-cue test and the guard for one cue. True when it fires; the
  // name has then been copied (a missing name text counts as empty).
  bool watchCue(HostAccess& host, int32_t deck, int32_t cue);

  // The cue that fired last: during onFire, the one whose name it got.
  int32_t firingCue() const { return firingCue_; }

  // Whether the cue has fired and not been seen to leave since.
  bool latched(int32_t cue) const { return isWatchable(cue) && latched_[static_cast<size_t>(cue)]; }

 private:
  // The cue range is limited to 1..99, so every cue a sweep reaches has a
  // latch of its own.
  static bool isWatchable(int32_t cue) { return cue >= 0 && cue <= kHighestCue; }

  std::array<bool, kHighestCue + 1> latched_{};  // by cue number
  int32_t firingCue_ = 0;
  char queryText_[64] = {};
  std::string name_;  // reused, so a firing allocates only for a longer name
};

}  // namespace lumivane
