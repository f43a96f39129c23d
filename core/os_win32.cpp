// The operating-system seam as the shipped DLLs use it: straight Win32 calls,
// nothing more. Threads, locks and bitmaps here; the lighting link's sockets
// and window calls in os_win32_link.cpp, so a DLL without a link imports
// neither.
#include <windows.h>
#include <process.h>

#include <new>

#include "core/os.h"

namespace os {

ThreadHandle startThread(ThreadEntry entry, void* argument) {
  const uintptr_t handle = _beginthreadex(nullptr, 0, entry, argument, 0, nullptr);
  return reinterpret_cast<ThreadHandle>(handle);
}

void waitThread(ThreadHandle thread) { WaitForSingleObject(thread, INFINITE); }
void closeThread(ThreadHandle thread) { CloseHandle(thread); }
void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }
uint32_t tickMs() { return GetTickCount(); }

LockHandle createLock() {
  auto* section = new (std::nothrow) CRITICAL_SECTION;
  if (section) InitializeCriticalSection(section);
  return section;
}
void enterLock(LockHandle lock) { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(lock)); }
bool tryEnterLock(LockHandle lock) { return TryEnterCriticalSection(static_cast<CRITICAL_SECTION*>(lock)) != FALSE; }
void leaveLock(LockHandle lock) { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(lock)); }
void deleteLock(LockHandle lock) {
  DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(lock));
  delete static_cast<CRITICAL_SECTION*>(lock);
}

BitmapHandle loadBitmap(ModuleHandle module, int resourceId) {
  return LoadBitmapA(static_cast<HINSTANCE>(module), MAKEINTRESOURCEA(resourceId));
}

}  // namespace os
