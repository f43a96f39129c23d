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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/wine/bench_host.h"
#include "bench/wine/bench_listener.h"

namespace {

using bench::count;
using bench::figure;
using bench::millisecondsTaken;
using bench::nowSeconds;
using bench::percentile;
using bench::plain;
using bench::waitFor;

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

// ---- The plug-ins, by their raw slot tables --------------------------------------------

struct Dll {
  const char* label;
  const char* tag;  // before each figure's name
  int32_t useNetworkId, octet4Id, autoReconnectId, statusId;
  int32_t workerId;  // the switch that starts the worker; -1: it runs from the start
  bench::PluginDll dll;
};

class Plugin : public bench::Plugin {
 public:
  explicit Plugin(const Dll& dll) : bench::Plugin(dll.dll, &hostExecuteScript, &hostQueryValue), dll_(dll) {}

  bool showsReconnecting() const { return std::strstr(text(dll_.statusId), " (reconnecting)") != nullptr; }

  // Address 127.0.0.93, "Auto Reconnect" as asked, "Use Network" on, the
  // worker running; false when the connection could not be made.
  bool connect(int32_t autoReconnect) {
    change(dll_.octet4Id, bench::kOctet93Slider);
    change(dll_.autoReconnectId, autoReconnect);
    change(dll_.useNetworkId, 1);
    if (dll_.workerId >= 0) change(dll_.workerId, 1);
    return value(dll_.useNetworkId) == 1;
  }

 private:
  const Dll& dll_;
};

// ---- The lighting program ---------------------------------------------------------------

// One run of the lighting program, from its start to its stop, is a listener
// on 127.0.0.93:3332; a frame it received is the fed command of its number
// (-1 for bytes that are no fed command).
using LightingProgram = bench::Listener;
int32_t fedNumberOf(const LightingProgram::Frame& frame) {
  return frame.wellFormed() ? fedNumber(frame.code(), frame.value()) : -1;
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
      const int32_t number = fedNumberOf(f);
      if (number < 0 || number >= static_cast<int32_t>(taken.size())) ++unknown;
      else ++arrivals[number];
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
    const int32_t first = frames.empty() ? -1 : fedNumberOf(frames.front());
    if (first < 0 || first >= static_cast<int32_t>(taken.size())) continue;
    const double linkedFrom = taken[first];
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
  bench::SilentListener silent;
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
      taken = millisecondsTaken([&] { plugin.change(dll.octet4Id, bench::kOctet94Slider); });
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
  Dll integration = {"integration", "", 3, 15, 21, 20, 0, {}};
  Dll soundToLight = {"sound-to-light", "S2L ", 3, 9, 11, 5, -1, {}};
  if (!integration.dll.load(paths[0]) || (paths[1] && !soundToLight.dll.load(paths[1]))) {
    std::fprintf(stderr, "reconnect_bench: cannot load %s\n", integration.dll.getClassObject ? paths[1] : paths[0]);
    return 1;
  }
  measureRestarts(integration, false, restarts);
  measureRestarts(integration, true, restarts);
  if (paths[1]) measureRestarts(soundToLight, false, std::min(restarts, 5));
  measureHostCalls(integration);
  measurePassPeriod(integration);
  FreeLibrary(integration.dll.module);
  if (soundToLight.dll.module) FreeLibrary(soundToLight.dll.module);
  return 0;
}
