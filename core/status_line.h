// A plug-in's status text, the buffer of its "Status" parameter, which the
// host reads whenever it likes, without a lock.
//
// The host's thread writes the whole line (write); a worker adds or removes
// the mark " (reconnecting)" at its end while the link is coming back
// (markReconnecting). Both take the object's status lock, so they never
// write at once. A mark is put in place so that a reader sees the line with
// or without it, never half of it: the mark's characters go after the
// terminating NUL first, and the one store that turns that NUL into the
// mark's first character comes last; removing it is one store of a NUL.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/os.h"

namespace lumivane {

constexpr const char* kReconnectingMark = " (reconnecting)";

class StatusLine {
 public:
  StatusLine(char* text, size_t size) : text_(text), size_(size) {}

  void setLock(os::LockHandle lock) { lock_ = lock; }

  // [host thread] The whole line, bounded by the buffer; the mark stays on
  // while it is shown.
  void write(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // [worker] Shows or hides the mark; nothing to do (one load) when it
  // already is as asked. A line with no room for it stays as it is.
  void markReconnecting(bool on);

 private:
  void putMark();     // [under the lock]
  void removeMark();  // [under the lock]

  char* text_;
  size_t size_;
  os::LockHandle lock_ = nullptr;
  std::atomic<bool> marked_{false};
};

}  // namespace lumivane
