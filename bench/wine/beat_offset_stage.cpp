#include "bench/wine/beat_offset_stage.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/wine/bench_listener.h"

namespace beat_offset {

namespace {

using bench::nowSeconds;

// ---- The host ---------------------------------------------------------------------

// Set before the plug-in starts and kept until it is unloaded; the origin
// moves from "never" to the moment the deck starts.
std::atomic<const Host*> g_host{nullptr};
std::atomic<double> g_origin{1e30};

int32_t __stdcall hostExecuteScript(const char*, int32_t) { return 0; }

int32_t __stdcall hostQueryValue(const char* query, uint32_t result[2]) {
  result[1] = 0;
  const Host* host = g_host.load();
  if (!host) return 0;
  // A slow host answers only after this, with what holds then.
  if (host->answerSeconds() > 0) Sleep(static_cast<DWORD>(std::lround(host->answerSeconds() * 1000)));
  const double t = nowSeconds() - g_origin.load();
  int deck = 0;
  if (std::strcmp(query, "get activedeck") == 0) {
    result[1] = static_cast<uint32_t>(host->activeDeck(t));
  } else if (std::sscanf(query, "deck %d get beatpos", &deck) == 1) {
    const float position = static_cast<float>(host->position(deck, t));
    std::memcpy(&result[1], &position, 4);
  }
  return 0;
}

// ---- The plug-in ------------------------------------------------------------------

// The plug-in set up for a run: the offset, the channel, beats relayed.
class BeatPlugin {
 public:
  BeatPlugin(const Loaded& loaded, bool overTcp, int slider)
      : plugin_(loaded.dll, &hostExecuteScript, &hostQueryValue), ids_(loaded.ids) {
    hasSlider_ = plugin_.has(ids_.offset);
    if (hasSlider_) plugin_.change(ids_.offset, slider);
    if (overTcp) {
      plugin_.change(ids_.octet4, bench::kOctet93Slider);
      plugin_.change(ids_.useNetwork, 1);
      connected_ = plugin_.value(ids_.useNetwork) == 1;
    }
    plugin_.change(ids_.beats, 1);
  }
  bool hasSlider() const { return hasSlider_; }
  bool connected() const { return connected_; }
  void stopBeats() { plugin_.change(ids_.beats, 0); }

 private:
  bench::Plugin plugin_;
  PluginIds ids_;
  bool hasSlider_ = false;
  bool connected_ = true;
};

// ---- The floor ------------------------------------------------------------------------

// Sends each beat's command at origin + crossing + offset, on a connection of
// its own to 127.0.0.93:3332: sleeps until 4 to 5 ms before the moment, spins to it.
class FloorSender {
 public:
  FloorSender(const std::vector<ExpectedBeat>& beats, double offsetSeconds) : beats_(beats), offset_(offsetSeconds) {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL noDelay = TRUE;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    const sockaddr_in address = bench::benchAddress();
    sockaddr_in local = {};
    int size = sizeof local;
    connected_ = connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &size) == 0;
    port_ = ntohs(local.sin_port);
  }
  ~FloorSender() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closesocket(socket_);
  }
  FloorSender(const FloorSender&) = delete;
  FloorSender& operator=(const FloorSender&) = delete;

  bool connected() const { return connected_; }
  uint16_t port() const { return port_; }
  void start(double origin) {
    thread_ = std::thread([this, origin] { run(origin); });
    while (cpuSeconds_.load() < 0) Sleep(1);
  }
  // How late the latest send went out, at the worst, in ms: the sender's own share of the floor.
  double worstLateMs() const { return worstLateMs_; }
  // The sending thread's CPU time as of its latest send, nearly all of it: it
  // spins only before a send. The thread reads its own (under Wine another
  // thread's times read as 0).
  double cpuSeconds() const { return cpuSeconds_; }

 private:
  void run(double origin) {
    cpuSeconds_ = bench::threadCpuSeconds();
    for (const ExpectedBeat& beat : beats_) {
      const double moment = origin + beat.at + offset_;
      for (double left = moment - nowSeconds(); left > 0.005 && !stop_; left = moment - nowSeconds())
        Sleep(static_cast<DWORD>(std::min(left * 1000 - 4, 50.0)));
      if (stop_) return;
      double now = nowSeconds();
      while (now < moment) now = nowSeconds();
      worstLateMs_ = std::max(worstLateMs_.load(), (now - moment) * 1000.0);
      char frame[13] = {};
      std::snprintf(frame, sizeof frame, "LVOC%03d%03d", 232, static_cast<int>(beatValue(beat.beat, true)));
      send(socket_, frame, 13, 0);
      cpuSeconds_ = bench::threadCpuSeconds();
    }
  }

  std::vector<ExpectedBeat> beats_;
  double offset_;
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<double> worstLateMs_{0};
  std::atomic<double> cpuSeconds_{-1};
  std::thread thread_;
};

// ---- The lighting side --------------------------------------------------------------

// A listener on 127.0.0.93:3332 or a window "LV", whichever the run sends to.
class Lighting {
 public:
  explicit Lighting(bool overTcp) {
    if (overTcp) listener_ = std::make_unique<bench::Listener>();
    else window_ = std::make_unique<wine_test::LightingWindow>();
  }
  bool ok() const { return !listener_ || listener_->ok(); }
  // The beat commands, their time after the origin: those of the port given
  // (0: of every port but floorPort) and of the window.
  std::vector<Received> beats(double origin, uint16_t port, uint16_t floorPort = 0) {
    std::vector<Received> received;
    auto add = [&](double at, int32_t code, int32_t value) {
      if (code == 232) received.push_back({at - origin, value});
    };
    if (listener_)
      for (const bench::Listener::Frame& f : listener_->frames())
        if (port ? f.peerPort == port : f.peerPort != floorPort) add(f.at, f.code(), f.value());
    if (window_ && port == 0)
      for (const wine_test::LightingWindow::Message& m : window_->messages()) add(m.at, m.code, m.value);
    return received;
  }

 private:
  std::unique_ptr<bench::Listener> listener_;
  std::unique_ptr<wine_test::LightingWindow> window_;
};

void sleepUntil(double moment) {
  for (double left = moment - nowSeconds(); left > 0; left = moment - nowSeconds())
    Sleep(static_cast<DWORD>(std::min(left * 1000 + 1, 1000.0)));
}

}  // namespace

// ---- Playing -------------------------------------------------------------------------

bool play(const Case& c, const Loaded& loaded, const Stage& stage, Played* played) {
  g_origin = 1e30;
  g_host = stage.host;
  Lighting lighting(c.overTcp);
  if (!lighting.ok()) {
    printFailure(c, "127.0.0.93:3332 is busy");
    return false;
  }
  const double offsetSeconds = offsetSecondsOf(sliderFor(c.offsetMs));
  std::unique_ptr<FloorSender> floor;
  if (stage.floor) {
    floor = std::make_unique<FloorSender>(*stage.floor, offsetSeconds);
    if (!floor->connected()) {
      printFailure(c, "the floor could not connect to 127.0.0.93:3332");
      return false;
    }
  }
  double origin;
  {
    BeatPlugin plugin(loaded, c.overTcp, sliderFor(c.offsetMs));
    played->hasSlider = plugin.hasSlider();
    if (!plugin.connected()) {
      printFailure(c, "the plug-in could not connect to 127.0.0.93:3332");
      return false;
    }
    Sleep(300);  // the worker polls the standing deck
    origin = nowSeconds() + 0.01;
    g_origin = origin;
    if (floor) floor->start(origin);
    sleepUntil(origin);
    const double cpuBefore = bench::processCpuSeconds(), floorBefore = floor ? floor->cpuSeconds() : 0;
    sleepUntil(origin + stage.end);
    const double floorCpu = floor ? floor->cpuSeconds() - floorBefore : 0;
    const double cpu = bench::processCpuSeconds() - cpuBefore - floorCpu, wall = nowSeconds() - origin;
    played->cpuShare = std::max(0.0, cpu) / wall * 100.0;
    played->floorCpuShare = floorCpu / wall * 100.0;
    plugin.stopBeats();
  }
  Sleep(50);  // the last bytes in flight
  const uint16_t floorPort = floor ? floor->port() : 0;
  played->beats = lighting.beats(origin, 0, floorPort);
  if (floor) played->floorBeats = lighting.beats(origin, floorPort);
  if (floor) played->floorWorstLateMs = floor->worstLateMs();
  floor.reset();
  g_host = nullptr;
  return true;
}

double cpuShare(const Loaded& loaded, const Host& host, int offsetMs, double seconds, bool* hasSlider) {
  g_host = &host;
  g_origin = nowSeconds();
  double share = -1;
  {
    Lighting lighting(true);
    if (!lighting.ok()) return -1;
    BeatPlugin plugin(loaded, true, sliderFor(offsetMs));
    *hasSlider = plugin.hasSlider();
    if (plugin.connected()) {
      Sleep(1500);
      const double cpuBefore = bench::processCpuSeconds(), wallBefore = nowSeconds();
      Sleep(static_cast<DWORD>(seconds * 1000));
      share = std::max(0.0, bench::processCpuSeconds() - cpuBefore) / (nowSeconds() - wallBefore) * 100.0;
      plugin.stopBeats();
    }
  }
  g_host = nullptr;
  return share;
}

// ---- Result lines ----------------------------------------------------------------------

ResultLine& ResultLine::add(const std::string& key, double value) {
  char field[64];
  std::snprintf(field, sizeof field, " %s=%.4f", key.c_str(), value);
  text_ += field;
  return *this;
}

void ResultLine::print() const { std::printf("%s\n", text_.c_str()); }

void printFailure(const Case& c, const char* why) { std::printf("failed %s %s\n", caseName(c).c_str(), why); }

}  // namespace beat_offset
