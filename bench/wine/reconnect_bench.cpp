// Figures of "Auto Reconnect" in the real DLLs under Wine, measured in one
// process that is the host, the lighting program's listener and its window at
// once (one clock, QueryPerformanceCounter, for every time stamp):
//   - the lighting program stopped and started again, 2 s apart, with no
//     window (a lighting PC on the LAN): how long after its listener is back
//     TCP resumes, and whether any command that was taken while the link was
//     up went missing or any came twice;
//   - the same with a window present (the same PC): whether any command went
//     missing, over TCP or by window;
//   - how long the host's thread is held by switching "Use Network" off,
//     moving an address slider and Unload while the link makes attempts to an
//     address that never answers, beside the same calls once "Use Network" is
//     off and nothing is connected;
//   - the deck poll worker's pass period while connected, "Auto Reconnect" on
//     and off.
// The host feeds a stream of script commands, one for every pass, each one
// different on the wire and by window, so a command sent twice or lost is
// seen as such.
//
//   reconnect_bench [--restarts N] LUMIVANE_DLL [LUMIVANES2L_DLL]
//
// Prints "figure: value  (target ...)  PASS|MISS" lines; informational only.
// TCP goes to 127.0.0.93:3332, set through the address sliders.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/wine/lighting_window.h"
#include "tests/wine/raw_plugin.h"

namespace {

// ---- One clock ----------------------------------------------------------------

double nowSeconds() { return wine_test::performanceSeconds(); }

template <typename Action>
double millisecondsTaken(Action action) {
  const double start = nowSeconds();
  action();
  return (nowSeconds() - start) * 1000.0;
}

bool waitFor(const std::function<bool()>& condition, double seconds) {
  const double deadline = nowSeconds() + seconds;
  while (!condition()) {
    if (nowSeconds() > deadline) return false;
    Sleep(2);
  }
  return true;
}

// ---- The host: a stream of script commands ---------------------------------------

// Command n of the stream: codes 1 to 231 (never the beat code 232) and values
// 0 to 999, so every command up to the 231,000th is unique.
int32_t fedCode(int32_t n) { return 1 + n % 231; }
int32_t fedValue(int32_t n) { return (n / 231) % 1000; }
int32_t fedNumber(int32_t code, int32_t value) {
  return code >= 1 && code <= 231 && value >= 0 && value <= 999 ? (code - 1) + 231 * value : -1;
}

// $lvcommand/$lvvalue hold the next command of the stream while feeding; a
// worker has taken it once it reset both, and the next one goes in at once,
// so a worker takes one on every pass.
struct FedStream {
  std::mutex mutex;
  bool feeding = false;
  bool waiting = false;         // $lvcommand/$lvvalue hold command `next`
  int32_t next = 0;             // the number of the command waiting or to come
  std::vector<double> takenAt;  // by number: when a worker took it
  bool recordPasses = false;
  std::vector<double> passAt;  // each "deck 1 get beatpos" while recording
};
FedStream g_stream;

void resetStream() {
  std::lock_guard<std::mutex> guard(g_stream.mutex);
  g_stream.feeding = g_stream.waiting = g_stream.recordPasses = false;
  g_stream.next = 0;
  g_stream.takenAt.clear();
  g_stream.passAt.clear();
}
void startFeeding() {
  std::lock_guard<std::mutex> guard(g_stream.mutex);
  g_stream.feeding = g_stream.waiting = true;
}
// No more refills; the command waiting, if any, is still taken.
void stopFeeding() {
  std::lock_guard<std::mutex> guard(g_stream.mutex);
  g_stream.feeding = false;
}
bool nothingWaiting() {
  std::lock_guard<std::mutex> guard(g_stream.mutex);
  return !g_stream.waiting;
}
std::vector<double> takenTimes() {
  std::lock_guard<std::mutex> guard(g_stream.mutex);
  return g_stream.takenAt;
}

int32_t __stdcall hostExecuteScript(const char* script, int32_t) {
  std::lock_guard<std::mutex> guard(g_stream.mutex);
  // The worker resets $lvvalue last, after it has read both variables.
  if (std::strcmp(script, "set '$lvvalue' 0") == 0 && g_stream.waiting) {
    g_stream.takenAt.push_back(nowSeconds());
    ++g_stream.next;
    g_stream.waiting = g_stream.feeding;
  }
  return 0;
}

int32_t __stdcall hostQueryValue(const char* query, uint32_t result[2]) {
  static const char* const kFar = "00:10.0";
  std::lock_guard<std::mutex> guard(g_stream.mutex);
  result[1] = 0;
  if (std::strcmp(query, "get activedeck") == 0) {
    result[1] = 1;
  } else if (std::strcmp(query, "deck 1 get beatpos") == 0) {
    const float standing = 0.5f;  // the deck stands inside beat 0: no beat commands
    std::memcpy(&result[1], &standing, 4);
    if (g_stream.recordPasses) g_stream.passAt.push_back(nowSeconds());
  } else if (std::strcmp(query, "get var '$lvcommand'") == 0) {
    if (g_stream.waiting) result[1] = static_cast<uint32_t>(fedCode(g_stream.next));
  } else if (std::strcmp(query, "get var '$lvvalue'") == 0) {
    if (g_stream.waiting) result[1] = static_cast<uint32_t>(fedValue(g_stream.next));
  } else if (std::strncmp(query, "deck 1 get text '%tocue", 23) == 0) {
    result[1] = reinterpret_cast<uint32_t>(kFar);
  }
  return 0;
}

// Parameter id -> its variable, of the object being created.
std::map<int32_t, void*> g_registered;
int32_t __stdcall hostRegisterParameter(void* variable, int32_t kind, int32_t id, const char*, int32_t defaultValue) {
  if (kind == 1 || kind == 2) *static_cast<int32_t*>(variable) = defaultValue;
  g_registered[id] = variable;
  return 0;
}

// ---- The plug-ins, by their raw slot tables --------------------------------------------

struct Dll {
  const char* label;
  const char* tag;  // before each figure's name
  HMODULE module;
  raw::GetClassObjectFn getClassObject;
  int32_t useNetworkId, octet4Id, autoReconnectId, statusId;
  int32_t workerId;  // the switch that starts the worker; -1: it runs from the start
};

bool loadDll(const char* path, Dll* dll) {
  dll->module = LoadLibraryA(path);
  dll->getClassObject = dll->module ? reinterpret_cast<raw::GetClassObjectFn>(
                                          reinterpret_cast<void*>(GetProcAddress(dll->module, "_DllGetClassObject@12")))
                                    : nullptr;
  return dll->getClassObject != nullptr;
}

constexpr int32_t kOctet93Slider = 1494;  // 127.0.0.93
constexpr int32_t kOctet94Slider = 1510;  // 127.0.0.94
constexpr const char* kBenchAddress = "127.0.0.93";

class Plugin {
 public:
  explicit Plugin(const Dll& dll) : dll_(dll) {
    g_registered.clear();
    dll.getClassObject(&raw::kPluginClassId, &raw::kPluginClassId, &object_);
    raw::word(object_, raw::ExecuteScript) = reinterpret_cast<uint32_t>(&hostExecuteScript);
    raw::word(object_, raw::QueryValue) = reinterpret_cast<uint32_t>(&hostQueryValue);
    raw::word(object_, raw::RegisterParameter) = reinterpret_cast<uint32_t>(&hostRegisterParameter);
    raw::word(object_, raw::ModuleHandle) = reinterpret_cast<uint32_t>(dll.module);
    raw::call0(object_, 0);
    registered_ = g_registered;
  }
  ~Plugin() {
    if (object_) unload();
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void change(int32_t id, int32_t value) {
    *static_cast<int32_t*>(registered_.at(id)) = value;
    raw::call1(object_, 4, id);
  }
  int32_t value(int32_t id) const { return *static_cast<int32_t*>(registered_.at(id)); }
  // The status line as the host reads it: whenever it likes, without a lock.
  bool showsReconnecting() const {
    return std::strstr(static_cast<const char*>(registered_.at(dll_.statusId)), " (reconnecting)") != nullptr;
  }
  void unload() {
    raw::call0(object_, 2);
    object_ = nullptr;
  }

  // Address 127.0.0.93, "Auto Reconnect" as asked, "Use Network" on, the
  // worker running; false when the connection could not be made.
  bool connect(int32_t autoReconnect) {
    change(dll_.octet4Id, kOctet93Slider);
    change(dll_.autoReconnectId, autoReconnect);
    change(dll_.useNetworkId, 1);
    if (dll_.workerId >= 0) change(dll_.workerId, 1);
    return value(dll_.useNetworkId) == 1;
  }

 private:
  const Dll& dll_;
  void* object_ = nullptr;
  std::map<int32_t, void*> registered_;
};

// ---- The lighting program ---------------------------------------------------------------

sockaddr_in benchAddress() {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(3332);
  address.sin_addr.s_addr = inet_addr(kBenchAddress);
  return address;
}

// One run of the lighting program, from its start to its stop: it listens on
// 127.0.0.93:3332, takes every connection and stamps every frame that arrives.
class LightingProgram {
 public:
  struct Frame {
    double at;
    int32_t number;  // the fed command's number; -1 for bytes that are no fed command
  };

  LightingProgram() {
    // A run just stopped leaves its connections in TIME_WAIT on this port.
    const double deadline = nowSeconds() + 1.0;
    while (!ok_ && nowSeconds() < deadline) {
      listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      BOOL reuse = TRUE;
      setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
      const sockaddr_in address = benchAddress();
      ok_ = bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(listening_, 4) == 0;
      if (!ok_) {
        closesocket(listening_);
        listening_ = INVALID_SOCKET;
        Sleep(10);
      }
    }
    listenedAt_ = nowSeconds();
    if (ok_) reader_ = std::thread([this] { run(); });
  }
  ~LightingProgram() { stop(); }
  LightingProgram(const LightingProgram&) = delete;
  LightingProgram& operator=(const LightingProgram&) = delete;

  bool ok() const { return ok_; }
  double listenedAt() const { return listenedAt_; }
  double stoppedAt() const { return stoppedAt_; }
  // 0 until the first frame arrived.
  double firstFrameAt() const { return firstFrameAt_.load(); }

  // The lighting program quits: it takes no new connection and closes its end
  // of each one, which the plug-in sees before its next send. Until the
  // plug-in closes too (at most drainSeconds), whatever it sent before it saw
  // the close is still read: a command lost here is the plug-in's doing, not
  // bytes the lighting program left unread.
  void stop(double drainSeconds = 0.5) {
    if (!reader_.joinable()) return;
    drainSeconds_ = drainSeconds;
    stopAsked_ = true;
    reader_.join();
  }

  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
  }

 private:
  struct Connection {
    SOCKET socket;
    std::string pending;
  };

  void run() {
    std::vector<Connection> connections;
    for (;;) {
      if (stopAsked_ && listening_ != INVALID_SOCKET) {
        stoppedAt_ = nowSeconds();
        closesocket(listening_);
        listening_ = INVALID_SOCKET;
        for (Connection& c : connections) shutdown(c.socket, SD_SEND);
      }
      if (listening_ == INVALID_SOCKET && (connections.empty() || nowSeconds() - stoppedAt_ > drainSeconds_)) break;
      fd_set readable;
      FD_ZERO(&readable);
      if (listening_ != INVALID_SOCKET) FD_SET(listening_, &readable);
      for (Connection& c : connections) FD_SET(c.socket, &readable);
      timeval limit = {0, 5 * 1000};
      if (select(0, &readable, nullptr, nullptr, &limit) <= 0) continue;
      const double at = nowSeconds();
      if (listening_ != INVALID_SOCKET && FD_ISSET(listening_, &readable)) {
        const SOCKET accepted = accept(listening_, nullptr, nullptr);
        if (accepted != INVALID_SOCKET) connections.push_back({accepted, {}});
      }
      for (auto c = connections.begin(); c != connections.end();) {
        if (!FD_ISSET(c->socket, &readable)) {
          ++c;
          continue;
        }
        char buffer[512];
        const int n = recv(c->socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closesocket(c->socket);
          c = connections.erase(c);
          continue;
        }
        c->pending.append(buffer, n);
        for (; c->pending.size() >= 13; c->pending.erase(0, 13)) record(at, c->pending.data());
        ++c;
      }
    }
    for (Connection& c : connections) closesocket(c.socket);
  }

  void record(double at, const char* frame) {
    int32_t number = -1;
    const bool digits = std::all_of(frame + 4, frame + 10, [](char c) { return c >= '0' && c <= '9'; });
    if (std::memcmp(frame, "LVOC", 4) == 0 && digits && frame[10] == 0 && frame[11] == 0 && frame[12] == 0)
      number = fedNumber(std::atoi(std::string(frame + 4, 3).c_str()), std::atoi(std::string(frame + 7, 3).c_str()));
    std::lock_guard<std::mutex> guard(mutex_);
    frames_.push_back({at, number});
    if (firstFrameAt_.load() == 0) firstFrameAt_ = at;
  }

  SOCKET listening_ = INVALID_SOCKET;
  bool ok_ = false;
  double listenedAt_ = 0;
  double stoppedAt_ = 0;
  double drainSeconds_ = 0.5;
  std::atomic<bool> stopAsked_{false};
  std::atomic<double> firstFrameAt_{0};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Frame> frames_;
};

// A port whose connects get no answer: a listener that never accepts, its
// backlog of 0 filled by our own connections.
class SilentListener {
 public:
  SilentListener() {
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL reuse = TRUE;
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    const sockaddr_in address = benchAddress();
    const bool listening = bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           listen(listening_, 0) == 0;
    for (int i = 0; listening && i < 8 && !full_; ++i) {
      SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long nonBlocking = 1;
      ioctlsocket(filler, FIONBIO, &nonBlocking);
      connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(filler, &writable);
      timeval limit = {0, 200 * 1000};
      full_ = select(0, nullptr, &writable, nullptr, &limit) == 0;
    }
  }
  ~SilentListener() {
    for (SOCKET filler : fillers_) closesocket(filler);
    closesocket(listening_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool full() const { return full_; }

 private:
  SOCKET listening_ = INVALID_SOCKET;
  std::vector<SOCKET> fillers_;
  bool full_ = false;
};

// ---- Printing -------------------------------------------------------------------

void figure(const char* name, double value, const char* unit, const char* targetText, bool pass) {
  std::printf("%-58s %10.3f %-3s  target %-18s %s\n", name, value, unit, targetText, pass ? "PASS" : "MISS");
}
void plain(const char* name, double value, const char* unit) { std::printf("%-58s %10.3f %s\n", name, value, unit); }
void count(const char* name, int value, const char* targetText, bool pass) {
  std::printf("%-58s %10d      target %-18s %s\n", name, value, targetText, pass ? "PASS" : "MISS");
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// ---- The lighting program restarted -------------------------------------------------------

constexpr double kRestartPeriodSeconds = 2.0;
constexpr double kNoResumeSeconds = 4.0;  // a restart without TCP back by then counts as never resumed
constexpr double kSendGapSeconds = 0.02;  // longer than a worker takes from taking a command to sending it

// Restarts of the lighting program 2 s apart, the plug-in connected at first
// and taking a command on every pass. Each time it is down for a different
// length, 0.25 s to 1.2 s, so that its listener comes back at every phase of
// the plug-in's one-second attempts; it stays up at least 0.3 s after TCP
// resumed. With no window, a command taken while TCP is down has nowhere to
// go; with one, it goes by window.
void measureRestarts(const Dll& dll, bool withWindow, int restarts) {
  const std::string labelText = std::string(dll.tag) + (withWindow ? "window" : "LAN");
  const char* label = labelText.c_str();
  std::printf("-- Lumivane restarted %d times, %.0f s apart, %s: %s plug-in, a script command every pass\n", restarts,
              kRestartPeriodSeconds, withWindow ? "with a window (the same PC)" : "no window (the LAN)", dll.label);
  std::unique_ptr<wine_test::LightingWindow> window;
  if (withWindow) window = std::make_unique<wine_test::LightingWindow>();
  resetStream();
  std::vector<std::unique_ptr<LightingProgram>> runs;
  runs.push_back(std::make_unique<LightingProgram>());
  if (!runs.back()->ok()) {
    std::printf("%s restarts: 127.0.0.93:3332 is busy, skipped\n", label);
    return;
  }
  auto plugin = std::make_unique<Plugin>(dll);
  if (!plugin->connect(1)) {
    std::printf("%s restarts: the first connection could not be made, skipped\n", label);
    return;
  }
  startFeeding();
  waitFor([&] { return runs.back()->firstFrameAt() != 0; }, 2.0);
  Sleep(500);
  double restartAt = nowSeconds();
  for (int i = 0; i < restarts; ++i) {
    const double down = 0.25 + 0.95 * i / restarts;
    LightingProgram& up = *runs.back();
    const double nextRestart = restartAt + kRestartPeriodSeconds;
    waitFor(
        [&] {
          const double now = nowSeconds();
          if (now - up.listenedAt() > kNoResumeSeconds) return true;
          return now >= nextRestart - down && up.firstFrameAt() != 0 && now >= up.firstFrameAt() + 0.3;
        },
        kRestartPeriodSeconds + kNoResumeSeconds);
    up.stop();
    Sleep(static_cast<DWORD>(std::max(0.0, up.stoppedAt() + down - nowSeconds()) * 1000));
    runs.push_back(std::make_unique<LightingProgram>());
    restartAt = runs.back()->listenedAt();
    if (!runs.back()->ok()) {
      std::printf("%s restarts: 127.0.0.93:3332 could not be listened on again, stopped after %d\n", label, i);
      break;
    }
  }
  waitFor([&] { return runs.back()->firstFrameAt() != 0; }, kNoResumeSeconds);
  Sleep(300);
  stopFeeding();
  waitFor(nothingWaiting, 2.0);
  Sleep(100);  // the last command delivered
  plugin.reset();
  runs.back()->stop();

  // Every arrival, by the fed command's number.
  const std::vector<double> taken = takenTimes();
  std::map<int32_t, int> arrivals;
  int unknown = 0;
  size_t overTcp = 0;
  std::vector<double> resumed;
  for (size_t r = 0; r < runs.size(); ++r) {
    const std::vector<LightingProgram::Frame> frames = runs[r]->frames();
    overTcp += frames.size();
    for (const LightingProgram::Frame& f : frames) {
      if (f.number < 0 || f.number >= static_cast<int32_t>(taken.size())) ++unknown;
      else ++arrivals[f.number];
    }
    if (r > 0 && runs[r]->ok())
      resumed.push_back(frames.empty() ? kNoResumeSeconds + 1 : frames.front().at - runs[r]->listenedAt());
  }
  // Each run of the lighting program is linked from the moment the command
  // that reached it first was taken until it stopped: every command taken
  // meanwhile must have arrived over TCP. A command taken in the last moments
  // before the stop may rightly go by window instead, when the plug-in sees
  // the close between taking it and sending it; two passes are left out.
  std::set<int32_t> tcpArrivals;
  for (const auto& [number, count] : arrivals) tcpArrivals.insert(number);
  int lostWhileLinked = 0;
  for (const std::unique_ptr<LightingProgram>& run : runs) {
    const std::vector<LightingProgram::Frame> frames = run->frames();
    if (frames.empty() || frames.front().number < 0 || frames.front().number >= static_cast<int32_t>(taken.size()))
      continue;
    const double linkedFrom = taken[frames.front().number];
    for (size_t n = 0; n < taken.size(); ++n)
      if (taken[n] >= linkedFrom && taken[n] <= run->stoppedAt() - kSendGapSeconds &&
          !tcpArrivals.count(static_cast<int32_t>(n)))
        ++lostWhileLinked;
  }
  size_t byWindow = 0;
  if (window) {
    for (const wine_test::LightingWindow::Message& m : window->messages()) {
      const int32_t number = fedNumber(m.code, m.value);
      ++byWindow;
      if (number < 0 || number >= static_cast<int32_t>(taken.size())) ++unknown;
      else ++arrivals[number];
    }
  }
  int twice = 0;
  for (const auto& [number, count] : arrivals) twice += count > 1;
  const int lost = static_cast<int>(taken.size() - arrivals.size());

  char name[96];
  const int within = static_cast<int>(std::count_if(resumed.begin(), resumed.end(), [](double s) { return s <= 1.5; }));
  const int restartCount = static_cast<int>(resumed.size());
  char target[32];
  std::snprintf(target, sizeof target, ">= %d of %d", restartCount - 1, restartCount);
  std::snprintf(name, sizeof name, "%s: restarts with TCP back within 1.5 s of the listener", label);
  count(name, within, target, restartCount > 0 && within >= restartCount - 1);
  std::snprintf(name, sizeof name, "%s: TCP back after the listener, median", label);
  plain(name, percentile(resumed, 0.5), "s");
  std::snprintf(name, sizeof name, "%s: TCP back after the listener, slowest", label);
  figure(name, percentile(resumed, 1), "s", "<= 2.5 s", restartCount > 0 && percentile(resumed, 1) <= 2.5);
  const int never =
      static_cast<int>(std::count_if(resumed.begin(), resumed.end(), [](double s) { return s > kNoResumeSeconds; }));
  if (never > 0)
    std::printf("   (%d restarts without TCP back within %.0f s, counted as %.0f s)\n", never, kNoResumeSeconds,
                kNoResumeSeconds + 1);
  if (withWindow) {
    std::snprintf(name, sizeof name, "%s: commands taken and never received", label);
    count(name, lost, "0", lost == 0);
  } else {
    std::snprintf(name, sizeof name, "%s: commands taken while linked and never received", label);
    count(name, lostWhileLinked, "0", lostWhileLinked == 0);
  }
  std::snprintf(name, sizeof name, "%s: commands received twice, or never taken", label);
  count(name, twice + unknown, "0", twice + unknown == 0);
  std::printf("   (%zu commands taken; %zu received over TCP, %zu by window)\n", taken.size(), overTcp, byWindow);
}

// ---- The host's thread during attempts that get no answer ------------------------------------

enum class HostCall { UseNetworkOff, AddressSlider, Unload };

// The plug-in connected and taking commands; the lighting program quits and a
// listener that never answers takes its port, so every attempt waits in vain
// until it is given up. The loss is seen at the next send; then, phase
// seconds later, the call is timed. With "Auto Reconnect" off, "Use Network"
// has gone off and nothing is connected: the figure a call had before the
// link came back by itself. A negative result: the set-up failed.
double timeHostCall(const Dll& dll, int32_t autoReconnect, HostCall call, double phase) {
  resetStream();
  auto lumivane = std::make_unique<LightingProgram>();
  if (!lumivane->ok()) return -1;
  Plugin plugin(dll);
  if (!plugin.connect(autoReconnect)) return -1;
  startFeeding();
  if (!waitFor([&] { return lumivane->firstFrameAt() != 0; }, 2.0)) return -1;
  stopFeeding();
  waitFor(nothingWaiting, 1.0);
  lumivane->stop(0.05);
  lumivane.reset();
  SilentListener silent;
  if (!silent.full()) return -2;
  startFeeding();
  const bool lost =
      waitFor([&] { return autoReconnect ? plugin.showsReconnecting() : plugin.value(dll.useNetworkId) == 0; }, 2.0);
  if (!lost) return -1;
  Sleep(static_cast<DWORD>(phase * 1000));
  double taken = 0;
  switch (call) {
    case HostCall::UseNetworkOff:
      taken = millisecondsTaken([&] { plugin.change(dll.useNetworkId, 0); });
      break;
    case HostCall::AddressSlider:
      taken = millisecondsTaken([&] { plugin.change(dll.octet4Id, kOctet94Slider); });
      break;
    case HostCall::Unload:
      taken = millisecondsTaken([&] { plugin.unload(); });
      break;
  }
  stopFeeding();
  return taken;
}

void measureHostCalls(const Dll& dll) {
  std::printf("-- how long a slot call holds the host's thread while the link tries an address that never answers\n");
  std::printf("   (%s plug-in; max of 3: before the first attempt, during one, as one is given up;\n", dll.label);
  std::printf("   today's figure: the same call once \"Use Network\" went off at the loss, \"Auto Reconnect\" off)\n");
  struct Case {
    HostCall call;
    const char* name;
  };
  const Case cases[] = {{HostCall::UseNetworkOff, "\"Use Network\" off"},
                        {HostCall::AddressSlider, "address slider moved"},
                        {HostCall::Unload, "Unload"}};
  const double phases[] = {0.05, 0.6, 1.25};  // the first attempt starts 0.2 s after the loss, is given up at 1.2 s
  for (const Case& c : cases) {
    std::vector<double> today, reconnecting;
    bool failed = false, noSilentPort = false;
    for (double phase : phases) {
      const double before = timeHostCall(dll, 0, c.call, 0.05);
      const double during = timeHostCall(dll, 1, c.call, phase);
      failed = failed || before == -1 || during == -1;
      noSilentPort = noSilentPort || before == -2 || during == -2;
      if (before >= 0) today.push_back(before);
      if (during >= 0) reconnecting.push_back(during);
    }
    char name[96];
    if (noSilentPort || failed || reconnecting.empty() || today.empty()) {
      std::printf("%s while reconnecting: %s, skipped\n", c.name,
                  noSilentPort ? "the silent listener's backlog could not be filled" : "the set-up failed");
      continue;
    }
    const double todayMax = percentile(today, 1), duringMax = percentile(reconnecting, 1);
    std::snprintf(name, sizeof name, "%s, today (nothing connected), max", c.name);
    plain(name, todayMax, "ms");
    std::snprintf(name, sizeof name, "%s, while reconnecting, max", c.name);
    char target[32];
    std::snprintf(target, sizeof target, "<= %.0f ms (+100)", todayMax + 100);
    figure(name, duringMax, "ms", target, duringMax <= todayMax + 100);
  }
}

// ---- The worker's pass while connected ---------------------------------------------------------

// The periods between the deck poll worker's passes over seconds, connected
// and taking a command on every pass.
std::vector<double> passPeriodsMs(const Dll& dll, int32_t autoReconnect, double seconds) {
  resetStream();
  LightingProgram lumivane;
  if (!lumivane.ok()) return {};
  Plugin plugin(dll);
  if (!plugin.connect(autoReconnect)) return {};
  startFeeding();
  Sleep(200);
  {
    std::lock_guard<std::mutex> guard(g_stream.mutex);
    g_stream.recordPasses = true;
  }
  Sleep(static_cast<DWORD>(seconds * 1000));
  std::vector<double> at;
  {
    std::lock_guard<std::mutex> guard(g_stream.mutex);
    g_stream.recordPasses = false;
    at = g_stream.passAt;
  }
  stopFeeding();
  std::vector<double> periods;
  for (size_t i = 1; i < at.size(); ++i) periods.push_back((at[i] - at[i - 1]) * 1000.0);
  return periods;
}

void measurePassPeriod(const Dll& dll) {
  std::printf("-- the deck poll worker's pass, connected, a command over TCP on every pass (%s plug-in)\n", dll.label);
  std::printf("   (while connected the reconnect step is one check either way; 10 ms of each pass is its sleep)\n");
  std::vector<double> on, off;
  for (int round = 0; round < 2; ++round) {  // alternated, so a drift of the machine falls on both
    const std::vector<double> a = passPeriodsMs(dll, 1, 1.5), b = passPeriodsMs(dll, 0, 1.5);
    on.insert(on.end(), a.begin(), a.end());
    off.insert(off.end(), b.begin(), b.end());
  }
  if (on.empty() || off.empty()) {
    std::printf("pass period: the connection could not be made, skipped\n");
    return;
  }
  const double onMedian = percentile(on, 0.5), offMedian = percentile(off, 0.5);
  plain("pass period, \"Auto Reconnect\" on, median", onMedian, "ms");
  plain("pass period, \"Auto Reconnect\" off, median", offMedian, "ms");
  figure("pass period, on minus off, median", onMedian - offMedian, "ms", "<= 0.2 ms (2 %)",
         onMedian - offMedian <= 0.2);
  std::printf("   (%zu and %zu passes)\n", on.size(), off.size());
}

}  // namespace

int main(int argc, char** argv) {
  int restarts = 20;
  const char* paths[2] = {nullptr, nullptr};
  int pathCount = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--restarts") == 0 && i + 1 < argc) restarts = std::max(1, std::atoi(argv[++i]));
    else if (pathCount < 2) paths[pathCount++] = argv[i];
  }
  if (pathCount == 0) {
    std::fprintf(stderr, "usage: reconnect_bench [--restarts N] LUMIVANE_DLL [LUMIVANES2L_DLL]\n");
    return 1;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  Dll integration = {"integration", "", nullptr, nullptr, 3, 15, 21, 20, 0};
  Dll soundToLight = {"sound-to-light", "S2L ", nullptr, nullptr, 3, 9, 11, 5, -1};
  if (!loadDll(paths[0], &integration) || (paths[1] && !loadDll(paths[1], &soundToLight))) {
    std::fprintf(stderr, "reconnect_bench: cannot load %s\n", integration.getClassObject ? paths[1] : paths[0]);
    return 1;
  }
  measureRestarts(integration, false, restarts);
  measureRestarts(integration, true, restarts);
  if (paths[1]) measureRestarts(soundToLight, false, std::min(restarts, 5));
  measureHostCalls(integration);
  measurePassPeriod(integration);
  FreeLibrary(integration.module);
  if (soundToLight.module) FreeLibrary(soundToLight.module);
  return 0;
}
