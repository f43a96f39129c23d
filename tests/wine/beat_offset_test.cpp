// "Beat Offset" in the real DLLs under Wine: each beat reaches the lights at
// the deck's crossing plus the offset the DJ set, over TCP and by window.
//
// One process is the host, the lighting program's listener and its window,
// so every time stamp comes from one clock (performanceSeconds): the host's
// deck moves with that clock, so beat n is crossed at a known moment, and the
// listener and the window stamp each command as it arrives. The bounds are
// those of a wiring check (a few milliseconds either way); the benchmark
// measures the figures themselves.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>

#include "tests/wine/wine_test_support.h"

// After windows.h: it uses its types.
#include <tlhelp32.h>

using namespace wine_test;

namespace {

constexpr int32_t kBeatCode = 232;
constexpr int32_t kUseNetworkId = 3;  // the same id in both DLLs
// A tempo (191 BPM) whose beats fall on every phase of the 10 ms poll.
constexpr double kPeriod = 0.3137;
// 512 samples at 44.1 kHz: a host that moves its deck once per audio buffer.
constexpr double kAudioBuffer = 512.0 / 44100.0;
constexpr double kSettleSeconds = 1.0;  // after a start or a slider move
constexpr double kSteadySeconds = 2.5;
constexpr double kToleranceMs = 8.0;

struct BeatDll {
  const char* name;
  const char* path;
  int32_t beatSwitchId;  // "Monitor Grid" (runs the deck poll worker) / "Pass Beats"
  int32_t offsetId;      // "Beat Offset"
  std::vector<int32_t> registrationOrder;
};
const BeatDll kIntegration = {"Integration", LUMIVANE_DLL, 0, 22, {0, 1, 2, 3, 11, 12, 13, 14, 15, 20, 21, 22}};
const BeatDll kSoundToLight = {"SoundToLight", SOUND_TO_LIGHT_DLL, 0, 12, {0, 1, 2, 3, 4, 10, 5, 6, 7, 8, 9, 11, 12}};

// The slider's scale: 0..4096 is -250 ms .. +250 ms, whole microseconds.
double offsetSeconds(int32_t slider) {
  return std::round((std::clamp(slider, 0, 4096) - 2048) * 250000.0 / 2048) * 1e-6;
}

int32_t beatValue(long beat, bool overTcp) {
  if (beat % 4 == 0) return overTcp ? 254 : 2;
  return overTcp ? 255 : 1;
}

// ---- The deck: its position follows the clock ---------------------------------

// A deck playing at a steady tempo: beat n is crossed at zero + n * period.
// A host that moves the position once per audio buffer answers, during each
// buffer, the position where that buffer began: its readings lag the deck by
// up to a buffer and are never ahead of it. The beats are timed against the
// deck's own crossings.
struct ClockDeck {
  double zero = 0;
  double period = 0;  // 0: stopped at position 0
  double buffer = 0;  // 0: moves continuously
  double crossing(long beat) const { return zero + beat * period; }
  float positionAt(double t) const {
    if (period == 0) return 0.0f;
    double played = t - zero;
    if (buffer > 0) played = std::floor(played / buffer) * buffer;
    return static_cast<float>(played / period);
  }
};
std::mutex g_deckMutex;
ClockDeck g_deck;
ClockDeck deck() {
  std::lock_guard<std::mutex> guard(g_deckMutex);
  return g_deck;
}

int32_t __stdcall deckQueryValue(const char* query, uint32_t result[2]) {
  if (std::strcmp(query, "deck 1 get beatpos") != 0) return hostQueryValue(query, result);
  ++host->queries;
  const float position = deck().positionAt(performanceSeconds());
  std::memcpy(&result[1], &position, 4);
  return 0;
}

void waitUntil(double moment) {
  for (double left; (left = moment - performanceSeconds()) > 0;)
    Sleep(left > 0.02 ? static_cast<DWORD>((left - 0.01) * 1000) : 0);
}

// ---- The lighting side ------------------------------------------------------------

using Arrival = LightingWindow::Message;

bool readable(SOCKET s, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval limit = {0, timeoutMs * 1000};
  return select(0, &set, nullptr, nullptr, &limit) == 1;
}

// A listener on 127.0.0.1:3332 that accepts one connection and reads it on a
// thread of its own, stamping each whole message with the moment its bytes
// arrived.
class StampingListener {
 public:
  StampingListener() {
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL reuse = TRUE;
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(3332);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    ok_ = bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listening_, 4) == 0;
    if (ok_) reader_ = std::thread([this] { read(); });
  }
  ~StampingListener() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (accepted_ != INVALID_SOCKET) closesocket(accepted_);
    closesocket(listening_);
  }
  bool ok() const { return ok_; }
  bool connected() const { return connected_; }
  std::vector<Arrival> messages() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }

 private:
  void read() {
    while (!stop_ && !readable(listening_, 20)) continue;
    if (stop_ || (accepted_ = accept(listening_, nullptr, nullptr)) == INVALID_SOCKET) return;
    connected_ = true;
    std::string pending;
    while (!stop_) {
      if (!readable(accepted_, 20)) continue;
      char buffer[512];
      const int n = recv(accepted_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      const double at = performanceSeconds();
      pending.append(buffer, n);
      const size_t whole = pending.size() / 13 * 13;
      std::lock_guard<std::mutex> guard(mutex_);
      for (const CommandPair& command : commandsOnTheWire(pending.substr(0, whole)))
        messages_.push_back({at, command.first, command.second});
      pending.erase(0, whole);
    }
  }
  SOCKET listening_ = INVALID_SOCKET, accepted_ = INVALID_SOCKET;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, connected_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Arrival> messages_;
};

// The lighting program on one channel: the listener ("Use Network" on) or
// the window titled "LV", never both, so nothing falls back unseen.
class Lights {
 public:
  explicit Lights(bool overTcp) {
    if (overTcp) listener_ = std::make_unique<StampingListener>();
    else window_ = std::make_unique<LightingWindow>();
  }
  bool overTcp() const { return listener_ != nullptr; }
  bool ready() const { return !listener_ || listener_->ok(); }
  bool connected() const { return listener_ && listener_->connected(); }
  std::vector<Arrival> messages() { return listener_ ? listener_->messages() : window_->messages(); }

 private:
  std::unique_ptr<StampingListener> listener_;
  std::unique_ptr<LightingWindow> window_;
};

// ---- Judging the beats -----------------------------------------------------------

// The beats whose moment (crossing + offset) falls within a stretch of play,
// and what arrived for them. Each arrival belongs to the beat whose moment is
// nearest; one more than half a beat away shows as a beat missing and its
// neighbour's twice.
struct BeatTiming {
  long first = 0, last = 0;
  std::map<long, double> errorMs;  // beat -> arrival - (crossing + offset)
  std::vector<long> missing, twice, wrongValue;
  int otherCommands = 0;

  size_t beats() const { return static_cast<size_t>(last - first + 1); }
  // Beats that arrived outside [lowMs, highMs] of their moment.
  size_t outside(double lowMs, double highMs) const {
    return std::count_if(errorMs.begin(), errorMs.end(),
                         [&](const auto& e) { return e.second < lowMs || e.second > highMs; });
  }
  std::string describe() const {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << "beats " << first << ".." << last << ", arrival - (crossing + offset):";
    for (const auto& [beat, ms] : errorMs) text << " " << beat << ":" << std::showpos << ms << std::noshowpos;
    return text.str();
  }
};

BeatTiming timeBeats(const std::vector<Arrival>& arrivals, const ClockDeck& deck, double offset, double from, double to,
                     bool overTcp) {
  BeatTiming timing;
  timing.first = static_cast<long>(std::ceil((from - offset - deck.zero) / deck.period));
  timing.last = static_cast<long>(std::floor((to - offset - deck.zero) / deck.period));
  std::map<long, int> count;
  for (const Arrival& arrival : arrivals) {
    if (arrival.code != kBeatCode) {
      ++timing.otherCommands;
      continue;
    }
    const long beat = std::lround((arrival.at - offset - deck.zero) / deck.period);
    if (beat < timing.first || beat > timing.last) continue;
    if (++count[beat] > 1) {
      timing.twice.push_back(beat);
      continue;
    }
    timing.errorMs[beat] = (arrival.at - deck.crossing(beat) - offset) * 1000.0;
    if (arrival.value != beatValue(beat, overTcp)) timing.wrongValue.push_back(beat);
  }
  for (long beat = timing.first; beat <= timing.last; ++beat)
    if (!count.count(beat)) timing.missing.push_back(beat);
  return timing;
}

// Nearly all: every beat but a quarter (at least one). A busy computer wakes
// the plug-in's thread, or the listener's, late now and then: seen, 2 beats
// of 8 arriving 8 to 15 ms late with the load average at 18. It never wakes
// one early, so an early beat is the plug-in's own doing.
size_t allowedOutside(const BeatTiming& timing) { return std::max<size_t>(1, timing.beats() / 4); }

void expectEachBeatOnce(const BeatTiming& timing) {
  EXPECT_GE(timing.beats(), 5u) << timing.describe();
  EXPECT_EQ(timing.missing, std::vector<long>{}) << "beats missing; " << timing.describe();
  EXPECT_EQ(timing.twice, std::vector<long>{}) << "beats sent twice; " << timing.describe();
  EXPECT_EQ(timing.wrongValue, std::vector<long>{}) << "beats with the wrong value; " << timing.describe();
  EXPECT_EQ(timing.otherCommands, 0) << "commands other than beats";
}

int threadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  CloseHandle(snapshot);
  return count;
}

// ---- The fixture -------------------------------------------------------------------

class BeatOffsetTest : public PluginDll {
 protected:
  const char* dllPath() const override { return dll().path; }
  virtual const BeatDll& dll() const = 0;

  // A new object with the offset slider at `slider`, beats going to
  // `lights`; the deck starts playing half a beat before beat 0 as the beats
  // are switched on, so the first beat command is for beat 1.
  void startPlaying(Lights& lights, int32_t slider, double buffer = 0, double period = kPeriod) {
    create(8, &deckQueryValue);
    change(dll().offsetId, slider);
    if (lights.overTcp()) {
      change(kUseNetworkId, 1);
      ASSERT_TRUE(eventually([&] { return lights.connected(); }, 3000)) << "no connection";
    }
    started = performanceSeconds();
    {
      std::lock_guard<std::mutex> guard(g_deckMutex);
      g_deck = {started + 0.5 * period, period, buffer};
    }
    change(dll().beatSwitchId, 1);
  }
  // What arrived for the beats due in [from, to], once the last of them had
  // half a beat to arrive late.
  BeatTiming beatsDue(Lights& lights, double offset, double from, double to) {
    waitUntil(to + 0.5 * deck().period + 0.05);
    return timeBeats(lights.messages(), deck(), offset, from, to, lights.overTcp());
  }
  void TearDown() override {
    PluginDll::TearDown();
    std::lock_guard<std::mutex> guard(g_deckMutex);
    g_deck = {};
  }

  double started = 0;
};

template <typename Case>
class BeatOffsetCase : public BeatOffsetTest, public ::testing::WithParamInterface<Case> {
 protected:
  const BeatDll& dll() const override { return *this->GetParam().dll; }
};
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace

// ---- The slider and the status line --------------------------------------------------

namespace {
struct SliderCase {
  const char* name;
  const BeatDll* dll;
};
void PrintTo(const SliderCase& c, std::ostream* out) { *out << c.name; }
using BeatOffsetSlider = BeatOffsetCase<SliderCase>;
}  // namespace

TEST_P(BeatOffsetSlider, ComesAfterTheOtherParametersAndEachMoveShowsTheOffsetInTheStatus) {
  create();
  std::vector<int32_t> order;
  for (size_t i = registrationsBefore; i < state.registrations.size(); ++i) order.push_back(state.registrations[i].id);
  EXPECT_EQ(order, dll().registrationOrder);
  const auto slider = std::find_if(state.registrations.begin() + registrationsBefore, state.registrations.end(),
                                   [&](const Registration& r) { return r.id == dll().offsetId; });
  ASSERT_NE(slider, state.registrations.end()) << "no parameter " << dll().offsetId;
  EXPECT_EQ(slider->label, "Beat Offset");
  EXPECT_EQ(slider->kind, 1) << "a slider";
  EXPECT_EQ(slider->defaultValue, 2048);

  const std::pair<int32_t, const char*> moves[] = {
      {1720, "Beat offset -40 ms"},  {2212, "Beat offset +20 ms"},  {2048, "Beat offset 0 ms"},
      {0, "Beat offset -250 ms"},    {4096, "Beat offset +250 ms"}, {2867, "Beat offset +100 ms"},
      {1229, "Beat offset -100 ms"}, {5000, "Beat offset +250 ms"}, {-7, "Beat offset -250 ms"}};
  for (const auto& [value, text] : moves) {
    change(dll().offsetId, value);
    EXPECT_STREQ(status(), text) << "slider at " << value;
  }
}

INSTANTIATE_TEST_SUITE_P(Dlls, BeatOffsetSlider,
                         ::testing::Values(SliderCase{"Integration", &kIntegration},
                                           SliderCase{"SoundToLight", &kSoundToLight}),
                         caseName<SliderCase>);

// ---- Each beat at its crossing plus the offset -------------------------------------------

namespace {
struct TimedCase {
  const char* name;
  const BeatDll* dll;
  bool overTcp;
  int32_t slider;
  double buffer;  // 0: a deck that moves continuously
};
void PrintTo(const TimedCase& c, std::ostream* out) { *out << c.name; }
using BeatsWithAnOffset = BeatOffsetCase<TimedCase>;
}  // namespace

TEST_P(BeatsWithAnOffset, ArriveOnceEachAtTheCrossingPlusTheOffset) {
  Lights lights(GetParam().overTcp);
  ASSERT_TRUE(lights.ready()) << "port 3332 busy";
  ASSERT_NO_FATAL_FAILURE(startPlaying(lights, GetParam().slider, GetParam().buffer));
  const double offset = offsetSeconds(GetParam().slider);
  const BeatTiming timing =
      beatsDue(lights, offset, started + kSettleSeconds, started + kSettleSeconds + kSteadySeconds);
  expectEachBeatOnce(timing);
  EXPECT_EQ(timing.outside(-kToleranceMs, 1e9), 0u)
      << "beats more than " << kToleranceMs << " ms early; " << timing.describe();
  EXPECT_LE(timing.outside(-kToleranceMs, kToleranceMs), allowedOutside(timing))
      << "beats more than " << kToleranceMs << " ms from their moment; " << timing.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, BeatsWithAnOffset,
    ::testing::Values(TimedCase{"IntegrationTcpEarlier", &kIntegration, true, 1884, 0},
                      TimedCase{"IntegrationTcpLaterDeckPerBuffer", &kIntegration, true, 2212, kAudioBuffer},
                      TimedCase{"IntegrationWindowLater", &kIntegration, false, 2212, 0},
                      TimedCase{"SoundToLightTcpLater", &kSoundToLight, true, 2212, 0},
                      TimedCase{"SoundToLightTcpEarlierDeckPerBuffer", &kSoundToLight, true, 1884, kAudioBuffer},
                      TimedCase{"SoundToLightWindowEarlier", &kSoundToLight, false, 1884, 0}),
    caseName<TimedCase>);

// ---- No offset: the beat step of old -----------------------------------------------------

namespace {
using BeatsWithoutAnOffset = BeatOffsetCase<SliderCase>;
}  // namespace

// At 0 ms each beat leaves on the first pass that sees its crossing, so it can
// never arrive before it; a prediction at work would put about half of them
// before. Moved to -20 ms on the same deck, the beats come before it.
TEST_P(BeatsWithoutAnOffset, ArriveJustAfterTheCrossingAndBeforeItOnceMovedEarlier) {
  Lights lights(true);
  ASSERT_TRUE(lights.ready()) << "port 3332 busy";
  ASSERT_NO_FATAL_FAILURE(startPlaying(lights, 2048));
  const BeatTiming atZero = beatsDue(lights, 0, started + 0.3, started + 2.3);
  expectEachBeatOnce(atZero);
  // Half a millisecond for the float position, which may round up to the
  // whole beat a moment early.
  EXPECT_EQ(atZero.outside(-0.5, 1e9), 0u) << "beats before their crossing; " << atZero.describe();
  // A 10 ms poll, and up to 10 ms more for Wine's scheduling on a busy
  // computer (seen: 16 ms).
  EXPECT_LE(atZero.outside(0, 20), allowedOutside(atZero)) << atZero.describe();

  change(dll().offsetId, 1884);
  const double moved = performanceSeconds();
  const BeatTiming earlier =
      beatsDue(lights, offsetSeconds(1884), moved + kSettleSeconds, moved + kSettleSeconds + 2.0);
  expectEachBeatOnce(earlier);
  EXPECT_LE(earlier.outside(-1e9, -offsetSeconds(1884) * 1000), allowedOutside(earlier))
      << "beats not before their crossing; " << earlier.describe();
}

INSTANTIATE_TEST_SUITE_P(Dlls, BeatsWithoutAnOffset,
                         ::testing::Values(SliderCase{"Integration", &kIntegration},
                                           SliderCase{"SoundToLight", &kSoundToLight}),
                         caseName<SliderCase>);

// ---- Unload with a beat due -------------------------------------------------------------

namespace {
struct UnloadCase {
  const char* name;
  const BeatDll* dll;
  int32_t slider;
  double fromCrossing;  // when Unload comes, relative to a crossing
};
void PrintTo(const UnloadCase& c, std::ostream* out) { *out << c.name; }
using UnloadWithABeatDue = BeatOffsetCase<UnloadCase>;
constexpr double kUnloadPeriod = 0.5;  // 120 BPM
}  // namespace

// At +250 ms, just after a crossing, that beat is due about 0.2 s later; at
// -250 ms, just before one, the beat after it is. Unload returns at once and
// ends the wait: nothing reaches the window afterwards, no thread is left, and
// the DLL can be freed and loaded again.
TEST_P(UnloadWithABeatDue, ReturnsAtOnceAndNoBeatFollows) {
  Lights lights(false);
  const int threadsBefore = threadCount();
  // Not ASSERT_NO_FATAL_FAILURE: GoogleTest starts a thread of its own to
  // watch the first thread that uses it, which would count as left behind.
  startPlaying(lights, GetParam().slider, 0, kUnloadPeriod);
  if (HasFatalFailure()) return;
  const ClockDeck played = deck();
  const double offset = offsetSeconds(GetParam().slider);
  // The first crossing 1.5 s into play, the prediction long settled.
  const long beat = static_cast<long>(std::ceil((started + 1.5 - played.zero) / played.period));
  const long lastSent = offset > 0 ? beat - 1 : beat;
  waitUntil(played.crossing(beat) + GetParam().fromCrossing);
  const double unloading = performanceSeconds();
  EXPECT_EQ(raw::call0(object, 2), 0);
  const double unloaded = performanceSeconds();
  object = nullptr;  // deleted: the fixture must not unload it again
  EXPECT_LT(unloaded - unloading, 1.0) << "Unload waited for the beat";
  Sleep(400);

  const std::vector<Arrival> arrivals = lights.messages();
  const double lastSentDue = played.crossing(lastSent) + offset;
  EXPECT_TRUE(std::any_of(arrivals.begin(), arrivals.end(),
                          [&](const Arrival& a) { return std::fabs(a.at - lastSentDue) < 0.05; }))
      << "beat " << lastSent << " did not arrive near its crossing plus the offset: no beat was due at Unload";
  for (const Arrival& a : arrivals)
    EXPECT_LT(a.at, unloaded) << "(" << a.code << ", " << a.value << ") arrived " << (a.at - unloaded) * 1000
                              << " ms after Unload returned";
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }, 1000))
      << threadCount() - threadsBefore << " threads left behind";

  FreeLibrary(module);
  module = LoadLibraryA(dllPath());
  ASSERT_NE(module, nullptr);
  getClassObject =
      reinterpret_cast<raw::GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "_DllGetClassObject@12")));
  ASSERT_NE(getClassObject, nullptr);
  create(8, &deckQueryValue);
  change(dll().beatSwitchId, 1);
  EXPECT_TRUE(eventually(
      [&] {
        const std::vector<Arrival> now = lights.messages();
        return std::any_of(now.begin(), now.end(), [&](const Arrival& a) { return a.at > unloaded + 0.4; });
      },
      1500))
      << "no beat from the DLL loaded again";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, UnloadWithABeatDue,
    ::testing::Values(UnloadCase{"IntegrationLaterJustAfterACrossing", &kIntegration, 4096, 0.03},
                      UnloadCase{"IntegrationEarlierJustBeforeACrossing", &kIntegration, 0, -0.03},
                      UnloadCase{"SoundToLightLaterJustAfterACrossing", &kSoundToLight, 4096, 0.03},
                      UnloadCase{"SoundToLightEarlierJustBeforeACrossing", &kSoundToLight, 0, -0.03}),
    caseName<UnloadCase>);
