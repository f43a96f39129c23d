// A recording fake of the operating-system seam for the native tests.
//
// Every call is appended to a log as a short text ("closeSocket 7"), so a
// test can assert what was called and in which order. Threads are real (the
// workers run), locks are real recursive mutexes that also remember which
// thread holds them, and sockets, windows and bitmaps are numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/os.h"

namespace fake {

struct Behaviour {
  bool socketCreationFails = false;
  bool connectSucceeds = true;
  bool sendTimeLimitSucceeds = true;
  bool sendSucceeds = true;
  // The peer's side of the connection, as receiveWaiting reads it: bytes it
  // wrote and not yet read, then (when peerGone) its close, or with
  // peerReset an error.
  int peerBytes = 0;
  bool peerGone = false;
  bool peerReset = false;
  bool unacknowledgedBoundOffered = true;  // what limitUnacknowledgedTime answers
  // A connect in the background: what beginConnect answers, then what
  // each checkConnect answers.
  os::ConnectProgress beginConnectAnswers = os::ConnectProgress::InProgress;
  os::ConnectProgress checkConnectAnswers = os::ConnectProgress::Connected;
  bool hostNameResolves = true;
  uint32_t hostNameAddress = 0x0100007Fu;  // 127.0.0.1 in network order
  // The lighting program's window now: what findWindowByTitle answers, and
  // the only handle isWindow takes for an open window.
  os::WindowHandle window = nullptr;
  bool threadStartFails = false;
  uint32_t sleepMs = 1;                       // how long the fake sleeps for the workers' 10 ms
  std::function<void()> duringConnect;        // runs inside connectSocket, as another thread would
  std::function<void()> duringWindowMessage;  // runs inside sendWindowMessage, on the sending thread
};

// The fake clock that tickMs reads; it moves only when a test moves it.
void setClockMs(uint32_t now);
// The clock that clockMicroseconds reads: the real steady clock.
int64_t steadyMicroseconds();

// Changes the behaviour while workers read it (under the fakes' lock).
void changeBehaviour(const std::function<void(Behaviour&)>& change);

// Reset before each test by OsFixture.
void reset();
Behaviour& behaviour();

// The call log, oldest first. Thread-safe.
std::vector<std::string> calls();
// Only the calls that start with prefix.
std::vector<std::string> callsStartingWith(const std::string& prefix);
// Position of the first call equal to text, or -1.
int indexOf(const std::string& text);
void record(const std::string& text);
// How the log writes a pointer (a thread entry in "startThread ...").
std::string pointerText(const void* p);

// Locks held by the calling thread, innermost last, and a serial number that
// grows each time a lock is taken from free: two calls made within one hold
// see the same serial.
std::vector<os::LockHandle> locksHeldByThisThread();
uint64_t holdSerial(os::LockHandle lock);

// Bytes handed to sendBytes, per socket.
std::vector<std::vector<uint8_t>> sentMessages();
// Whether each send of sentMessages(), in the same order, succeeded: the bytes
// of a failed send were handed to the socket but count as not delivered.
std::vector<bool> sendResults();
// Window messages: (window, code, value) as sent, and when (steadyMicroseconds).
struct WindowMessage {
  os::WindowHandle window;
  intptr_t code;
  intptr_t value;
  int64_t atUs;
};
std::vector<WindowMessage> windowMessages();

// Called (on the waiting thread) when waitThread is about to return.
void onThreadJoined(std::function<void(os::ThreadHandle)> hook);

// Heap allocations made by the calling thread since counting began; counting
// is per thread so other threads' work does not disturb a measurement.
void startCountingAllocations();
uint64_t allocationsOnThisThread();
// The fakes' own bookkeeping is not the code under test: not counted.
class NotCounted {
 public:
  NotCounted();
  ~NotCounted();

 private:
  bool wasCounting_;
};

}  // namespace fake
