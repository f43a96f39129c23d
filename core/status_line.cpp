#include "core/status_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/owned.h"

namespace lumivane {

namespace {
void storeChar(char* at, char c) { __atomic_store_n(at, c, __ATOMIC_RELEASE); }
}  // namespace

void StatusLine::write(const char* format, ...) {
  LockHold hold(lock_);
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text_, size_, format, arguments);
  va_end(arguments);
  if (marked_.load(std::memory_order_relaxed)) putMark();
}

void StatusLine::markReconnecting(bool on) {
  if (marked_.load(std::memory_order_relaxed) == on) return;
  LockHold hold(lock_);
  if (marked_.load(std::memory_order_relaxed) == on) return;
  if (on) putMark();
  else removeMark();
  marked_.store(on, std::memory_order_relaxed);
}

void StatusLine::putMark() {
  const size_t length = std::strlen(text_);
  const size_t markLength = std::strlen(kReconnectingMark);
  if (length + markLength + 1 > size_) return;
  for (size_t i = markLength; i > 0; --i) storeChar(&text_[length + i], i == markLength ? '\0' : kReconnectingMark[i]);
  storeChar(&text_[length], kReconnectingMark[0]);
}

void StatusLine::removeMark() {
  const size_t length = std::strlen(text_);
  const size_t markLength = std::strlen(kReconnectingMark);
  if (length >= markLength && std::strcmp(text_ + length - markLength, kReconnectingMark) == 0)
    storeChar(&text_[length - markLength], '\0');
}

}  // namespace lumivane
