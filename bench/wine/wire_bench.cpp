// Figures of the real DLLs under Wine, measured in one process that is the
// host, the lighting program's listener and its window at once (one clock,
// QueryPerformanceCounter, for every time stamp):
//   - beat-to-wire latency: the host's deck crosses a whole beat at a known
//     moment; the listener or the window stamps the command's arrival;
//   - CPU share of a loaded integration plug-in (both workers, cues 1..99,
//     a host that answers at once), from GetProcessTimes;
//   - how long slot calls hold the host's thread.
//
//   wire_bench [--beats N] [--cpu-seconds S] LUMIVANE_DLL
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
#include <memory>
#include <vector>

#include "bench/wine/bench_host.h"
#include "bench/wine/bench_listener.h"

namespace {

using bench::figure;
using bench::Listener;
using bench::millisecondsTaken;
using bench::nowSeconds;
using bench::percentile;
using bench::plain;

// A beat command as it arrived, over TCP or by window.
struct Arrival {
  double at;
  int32_t value;
};

// ---- The host: answers at once -------------------------------------------------

// The deck's position follows the clock: beat b is crossed at beatZero + b * beatPeriod.
std::atomic<double> g_beatZero{1e30};
double g_beatPeriod = 0.5;
std::atomic<int32_t> g_scriptCommand{0};  // $lvcommand; $lvvalue reads 1

int32_t __stdcall hostExecuteScript(const char* script, int32_t) {
  if (std::strcmp(script, "set '$lvcommand' 0") == 0) g_scriptCommand = 0;
  return 0;
}

int32_t __stdcall hostQueryValue(const char* query, uint32_t result[2]) {
  static const char* const kFar = "00:10.0";
  if (std::strcmp(query, "get activedeck") == 0) {
    result[1] = 1;
  } else if (std::strcmp(query, "deck 1 get beatpos") == 0) {
    const float position = static_cast<float>((nowSeconds() - g_beatZero.load()) / g_beatPeriod);
    std::memcpy(&result[1], &position, 4);
  } else if (std::strcmp(query, "get var '$lvcommand'") == 0) {
    result[1] = static_cast<uint32_t>(g_scriptCommand.load());
  } else if (std::strcmp(query, "get var '$lvvalue'") == 0) {
    result[1] = 1;
  } else if (std::strncmp(query, "deck 1 get text '%tocue", 23) == 0) {
    result[1] = reinterpret_cast<uint32_t>(kFar);
  }
  return 0;
}

bench::PluginDll g_dll;

// The plug-in with this benchmark's host.
class Plugin : public bench::Plugin {
 public:
  Plugin() : bench::Plugin(g_dll, &hostExecuteScript, &hostQueryValue) {}
};

enum Id : int32_t { MonitorGrid = 0, MonitorCuePoints = 1, UseNetwork = 3, Octet4 = 15 };
constexpr int32_t kOctet93Slider = bench::kOctet93Slider;
constexpr double kPollPeriodMs = 10.0;

// ---- Beat-to-wire latency ----------------------------------------------------------

// Beats every beatPeriod (not a multiple of the poll period, so the crossings
// fall on every phase of it); the deck starts half a beat before beat 0, so
// the first command is for beat 1. Each arrival belongs to the last beat
// crossed before it; a beat without an arrival is lost.
void measureLatency(const char* channel, bool overTcp, int beats) {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<wine_test::LightingWindow> window;
  if (overTcp) {
    listener = std::make_unique<Listener>();
    if (!listener->ok()) {
      std::printf("%s latency: 127.0.0.93:3332 is busy, skipped\n", channel);
      return;
    }
  } else {
    window = std::make_unique<wine_test::LightingWindow>();
  }
  g_beatPeriod = 0.0273;
  g_beatZero = 1e30;  // the deck stands until the worker runs
  Plugin plugin;
  plugin.change(Octet4, kOctet93Slider);
  if (overTcp) plugin.change(UseNetwork, 1);
  plugin.change(MonitorGrid, 1);
  Sleep(100);
  const double zero = nowSeconds() + 0.5 * g_beatPeriod;
  g_beatZero = zero;
  Sleep(static_cast<DWORD>((beats + 0.5) * g_beatPeriod * 1000.0) + 200);
  plugin.change(MonitorGrid, 0);
  std::vector<Arrival> arrivals;
  if (overTcp) {
    for (const Listener::Frame& f : listener->frames())
      if (f.code() == 232) arrivals.push_back({f.at, f.value()});
  } else {
    for (const wine_test::LightingWindow::Message& m : window->messages())
      if (m.code == 232) arrivals.push_back({m.at, m.value});
  }
  plugin.unload();

  std::vector<double> latencies;
  std::vector<int> seen(beats + 2, 0);
  int wrongValue = 0;
  for (const Arrival& arrival : arrivals) {
    const long beat = static_cast<long>((arrival.at - zero) / g_beatPeriod);
    if (beat < 1 || beat > beats) continue;
    ++seen[beat];
    latencies.push_back((arrival.at - (zero + beat * g_beatPeriod)) * 1000.0);
    const bool downbeat = beat % 4 == 0;
    if (arrival.value != (overTcp ? (downbeat ? 254 : 255) : (downbeat ? 2 : 1))) ++wrongValue;
  }
  int lost = 0, doubled = 0;
  for (int b = 1; b <= beats; ++b) lost += seen[b] == 0, doubled += seen[b] > 1;
  const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99),
               worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  std::printf("-- beat-to-wire latency over %s: %d beats %.1f ms apart, poll period %.0f ms\n", channel, beats,
              g_beatPeriod * 1000, kPollPeriodMs);
  char name[96];
  std::snprintf(name, sizeof name, "latency %s median", channel);
  figure(name, median, "ms", 0.55 * kPollPeriodMs, "<= 5.5 ms");
  std::snprintf(name, sizeof name, "latency %s p99", channel);
  figure(name, p99, "ms", 1.05 * kPollPeriodMs, "<= 10.5 ms");
  std::snprintf(name, sizeof name, "latency %s max", channel);
  plain(name, worst, "ms");
  std::snprintf(name, sizeof name, "latency %s median / poll period", channel);
  figure(name, median / kPollPeriodMs, "", 0.55, "<= 0.55");
  std::snprintf(name, sizeof name, "latency %s p99 / poll period", channel);
  figure(name, p99 / kPollPeriodMs, "", 1.05, "<= 1.05");
  std::snprintf(name, sizeof name, "latency %s max / poll period", channel);
  plain(name, worst / kPollPeriodMs, "");
  std::snprintf(name, sizeof name, "latency %s beats lost", channel);
  figure(name, lost, "", 0, "0");
  std::snprintf(name, sizeof name, "latency %s beats sent twice or wrong value", channel);
  figure(name, doubled + wrongValue, "", 0, "0");
}

// ---- CPU share -------------------------------------------------------------------------

void measureCpuShare(double seconds) {
  Listener listener;
  if (!listener.ok()) {
    std::printf("CPU share: 127.0.0.93:3332 is busy, skipped\n");
    return;
  }
  g_beatPeriod = 0.5;  // 120 BPM
  g_beatZero = nowSeconds();
  Plugin plugin;
  plugin.change(Octet4, kOctet93Slider);
  plugin.change(UseNetwork, 1);
  plugin.change(MonitorGrid, 1);
  plugin.change(MonitorCuePoints, 1);  // cues 1..99: the default range
  Sleep(500);
  const double cpuBefore = bench::processCpuSeconds(), wallBefore = nowSeconds();
  Sleep(static_cast<DWORD>(seconds * 1000));
  const double share = (bench::processCpuSeconds() - cpuBefore) / (nowSeconds() - wallBefore) * 100.0;
  plugin.unload();
  std::printf("-- CPU share: integration plug-in, both workers, cues 1..99, beats at 120 BPM over TCP, %.0f s\n",
              seconds);
  figure("CPU share of one core (whole process)", share, "%", 2.0, "<= 2 %");
  std::printf("   (%zu beats received meanwhile)\n", listener.frames().size());
}

// ---- The host's thread ---------------------------------------------------------------

void measureBlocking() {
  std::printf("-- how long a slot call holds the host's thread (median and max of the repetitions)\n");
  wine_test::LightingWindow window;  // commands that go by window find one at once
  g_beatPeriod = 0.5;
  g_beatZero = nowSeconds();
  std::vector<double> off, unload, refused;
  for (int i = 0; i < 30; ++i) {
    Plugin plugin;
    plugin.change(Octet4, kOctet93Slider);
    plugin.change(MonitorGrid, 1);
    Sleep(37 + i % 10);  // the switch comes at every phase of the pass
    off.push_back(millisecondsTaken([&] { plugin.change(MonitorGrid, 0); }));
    refused.push_back(millisecondsTaken([&] { plugin.change(UseNetwork, 1); }));  // nothing listens
    plugin.change(MonitorGrid, 1);
    plugin.change(MonitorCuePoints, 1);
    Sleep(37 + i % 10);
    unload.push_back(millisecondsTaken([&] { plugin.unload(); }));
  }
  char text[96];
  figure("worker switch off, median", percentile(off, 0.5), "ms", 12, "<= 12 ms");
  figure("worker switch off, max", percentile(off, 1), "ms", 12, "<= 12 ms (1 pass + 2)");
  figure("Unload with both workers, median", percentile(unload, 0.5), "ms", 20, "<= 20 ms");
  figure("Unload with both workers, max", percentile(unload, 1), "ms", 20, "<= 20 ms (2 passes)");
  figure("network step, refused port, median", percentile(refused, 0.5), "ms", 50, "<= 50 ms");
  figure("network step, refused port, max", percentile(refused, 1), "ms", 50, "<= 50 ms");

  // A port whose connects get no answer.
  {
    bench::SilentListener silent;
    if (silent.full()) {
      std::vector<double> unanswered;
      for (int i = 0; i < 3; ++i) {
        Plugin plugin;
        plugin.change(Octet4, kOctet93Slider);
        unanswered.push_back(millisecondsTaken([&] { plugin.change(UseNetwork, 1); }));
      }
      figure("network step, unanswered connect, max of 3", percentile(unanswered, 1), "ms", 3100, "<= 3100 ms");
    } else {
      std::printf("network step, unanswered connect: the backlog could not be filled, skipped\n");
    }
  }

  // A window that takes 4 s over every message: the worker waits about a
  // second for it, and switching the worker off waits for that.
  {
    wine_test::LightingWindow slow(4000);
    std::vector<double> slowOff;
    for (int i = 0; i < 2; ++i) {
      Plugin plugin;
      plugin.change(MonitorGrid, 1);
      g_scriptCommand = 77;
      while (g_scriptCommand.load() != 0) Sleep(1);
      Sleep(300 + i * 300);  // the worker is inside the message wait
      slowOff.push_back(millisecondsTaken([&] { plugin.change(MonitorGrid, 0); }));
    }
    std::snprintf(text, sizeof text, "worker switch off, window 4 s per message, max of %zu", slowOff.size());
    figure(text, percentile(slowOff, 1), "ms", 1100, "<= 1100 ms");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int beats = 1000;
  double cpuSeconds = 10;
  const char* dll = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--beats") == 0 && i + 1 < argc) beats = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--cpu-seconds") == 0 && i + 1 < argc) cpuSeconds = std::atof(argv[++i]);
    else dll = argv[i];
  }
  if (!dll) {
    std::fprintf(stderr, "usage: wire_bench [--beats N] [--cpu-seconds S] LUMIVANE_DLL\n");
    return 1;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  if (!g_dll.load(dll)) {
    std::fprintf(stderr, "wire_bench: cannot load %s\n", dll);
    return 1;
  }
  measureLatency("TCP", true, beats);
  measureLatency("window", false, beats);
  measureCpuShare(cpuSeconds);
  measureBlocking();
  FreeLibrary(g_dll.module);
  return 0;
}
