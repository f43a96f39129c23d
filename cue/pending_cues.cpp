#include "cue/pending_cues.h"

namespace lumivane::cue {

void PendingCueCommands::push(int32_t cue, Command command, uint32_t nowMs) {
  for (size_t i = 0; i < count_; ++i)
    if (entries_[i].cue == cue) {
      removeAt(i);
      break;
    }
  if (count_ == entries_.size()) removeAt(0);  // only for cue numbers outside the watch's range
  entries_[count_++] = {cue, command, nowMs};
}

void PendingCueCommands::dropStale(uint32_t nowMs) {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i)
    // Unsigned difference: right across the wrap of the tick count.
    if (nowMs - entries_[i].firedAtMs <= kCueCommandMaxWaitMs) entries_[kept++] = entries_[i];
  count_ = kept;
}

void PendingCueCommands::removeAt(size_t index) {
  for (size_t i = index + 1; i < count_; ++i) entries_[i - 1] = entries_[i];
  --count_;
}

}  // namespace lumivane::cue
