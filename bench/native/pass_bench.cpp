// The plug-ins' own cost of one worker pass, the host's answer time left out:
// the host here answers every query from a few characters of its text, at
// once. Timed with Google Benchmark; heap allocations are counted through
// the global allocation functions and shown per pass.
//
//   pass_bench [Google Benchmark flags]         the timings and allocations
//   pass_bench --instructions CASE PASSES       runs CASE (beat-script or
//       cue-sweep) PASSES times inside measuredPasses(), for callgrind's
//       --toggle-collect=measuredPasses
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/cue_names.h"
#include "core/cue_watch.h"
#include "core/deck_steps.h"
#include "core/os.h"

// ---- Heap allocations: every operator new of the process, counted ----------

static std::atomic<long> g_allocations{0};
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// ---- The system calls the steps make: a real mutex, a made-up clock ---------

// The clock moves 10 ms a pass, as the worker's does, so that a playing deck
// reads as one and the beat timing does all its work; a wait for a moment
// moves it there at once.
int64_t g_nowUs = 0;

namespace os {
void enterLock(LockHandle lock) { static_cast<std::mutex*>(lock)->lock(); }
void leaveLock(LockHandle lock) { static_cast<std::mutex*>(lock)->unlock(); }
int64_t clockMicroseconds() { return g_nowUs; }
void sleepMs(uint32_t) {}
void sleepUntilMicroseconds(int64_t deadline) { g_nowUs = std::max(g_nowUs, deadline); }
}  // namespace os

namespace {

// ---- The instant host ---------------------------------------------------------

struct InstantHost {
  float beatPosition = 4.25f;
  int atCue = 0;  // the cue whose time-to-cue reads "00:00.0", 0 for none
  const char* cueName = "LV:12,5";
};
InstantHost g_host;

vdj::Result VDJ_STDCALL answer(const char* query, vdj::QueryResult* result) {
  static const char* const kFar = "00:10.0";
  // "get activedeck", "get var '$...'", "deck 1 get beatpos", "deck 1 get text '%tocueN'" / "'%namecueN'"
  if (query[0] == 'g') {
    if (query[4] == 'a') result->value = 1;
    return 0;  // the variables read 0: no script command waits
  }
  if (query[11] == 'b') {
    uint32_t bits;
    std::memcpy(&bits, &g_host.beatPosition, 4);
    result->value = bits;
    return 0;
  }
  if (query[18] == 't') {
    const int cue = std::atoi(query + 23);
    result->value = reinterpret_cast<vdj::HostWord>(cue == g_host.atCue ? lumivane::kAtCueText : kFar);
  } else {
    result->value = reinterpret_cast<vdj::HostWord>(g_host.cueName);
  }
  return 0;
}
vdj::Result VDJ_STDCALL runScript(const char*, int32_t) { return 0; }

struct HostSide : vdj::IVdjPlugin {
  HostSide() {
    QueryValue = &answer;
    ExecuteScript = &runScript;
  }
  void VDJ_STDCALL DestroySelf() noexcept override {}
};

// One worker's view, as the integration plug-in sets it up: its host access
// under the shared host lock, its steps, the flags it reads.
struct Worker {
  HostSide plugin;
  std::mutex hostLock;
  lumivane::HostAccess host{plugin, &hostLock};
  lumivane::BeatStep beats;
  lumivane::CueWatch watch;
  std::atomic<int32_t> useNetwork{1};
  std::atomic<int32_t> running{1};
  std::atomic<int32_t> lowerCue{1}, upperCue{99};
  long delivered = 0;
  lumivane::LinkState link;
  int32_t offsetUs = 0;

  // The deck poll worker's pass with a deck that plays at 128 BPM: the
  // steps, then the pause's delivery of the beats due in it (without the
  // sleep itself).
  void playingDeckPass() {
    g_nowUs += 10000;
    g_host.beatPosition = static_cast<float>(128.0 / 60.0 * static_cast<double>(g_nowUs) / 1e6);
    lumivane::Command command;
    if (beats.run(host, link, offsetUs, &command)) ++delivered;
    if (lumivane::runCommandVariableStep(host, lumivane::kScriptVariables, &command)) ++delivered;
    beats.pause(10, link, [this](lumivane::Command) { ++delivered; });
  }
  // The deck poll worker's pass without its sleep.
  void beatAndScriptPass() {
    lumivane::Command command;
    if (beats.run(host, useNetwork, &command)) ++delivered;
    if (lumivane::runCommandVariableStep(host, lumivane::kScriptVariables, &command)) ++delivered;
  }
  // The cue-point worker's pass without its sleep.
  void cueSweepPass() {
    watch.runPass(host, running, lowerCue, upperCue, [this](const char* name) {
      lumivane::forEachCueNameCommand(name, [this](lumivane::Command) { ++delivered; });
    });
  }
};

void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/pass"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_BeatAndScriptStep_NothingFires(benchmark::State& state) {
  Worker worker;
  g_host = InstantHost{};
  worker.beatAndScriptPass();  // the first pass takes the position
  const long before = g_allocations.load();
  for (auto _ : state) worker.beatAndScriptPass();
  reportAllocations(state, before);
}
BENCHMARK(BM_BeatAndScriptStep_NothingFires);

void BM_BeatAndScriptStep_BeatFiresEveryPass(benchmark::State& state) {
  Worker worker;
  g_host = InstantHost{};
  const long before = g_allocations.load();
  for (auto _ : state) {
    g_host.beatPosition += 1.0f;
    worker.beatAndScriptPass();
  }
  reportAllocations(state, before);
  state.counters["fired/pass"] = benchmark::Counter(static_cast<double>(worker.delivered) / state.iterations());
}
BENCHMARK(BM_BeatAndScriptStep_BeatFiresEveryPass);

// A playing deck at 0 ms (the beat step of old) and with -20 ms (the beats
// timed by the deck's line): the cost of the timing itself.
void BM_PlayingDeck(benchmark::State& state) {
  Worker worker;
  g_host = InstantHost{};
  g_nowUs = 0;
  worker.offsetUs = static_cast<int32_t>(state.range(0));
  for (int i = 0; i < 200; ++i) worker.playingDeckPass();  // the line is drawn
  const long before = g_allocations.load();
  const long beatsBefore = worker.delivered;
  for (auto _ : state) worker.playingDeckPass();
  reportAllocations(state, before);
  state.counters["beats/s of play"] = benchmark::Counter(static_cast<double>(worker.delivered - beatsBefore) /
                                                         (static_cast<double>(state.iterations()) * 0.01));
}
BENCHMARK(BM_PlayingDeck)->Arg(0)->Arg(-20000);

void BM_CueSweep99_NothingFires(benchmark::State& state) {
  Worker worker;
  g_host = InstantHost{};
  const long before = g_allocations.load();
  for (auto _ : state) worker.cueSweepPass();
  reportAllocations(state, before);
}
BENCHMARK(BM_CueSweep99_NothingFires);

// Cue 50 arrives on every other pass (the guard needs a pass away from it),
// its name holding one command.
void BM_CueSweep99_OneCueFiresEveryOtherPass(benchmark::State& state) {
  Worker worker;
  g_host = InstantHost{};
  const long before = g_allocations.load();
  long passes = 0;
  for (auto _ : state) {
    g_host.atCue = (++passes % 2) ? 50 : 0;
    worker.cueSweepPass();
  }
  reportAllocations(state, before);
  state.counters["fired/pass"] = benchmark::Counter(static_cast<double>(worker.delivered) / state.iterations());
}
BENCHMARK(BM_CueSweep99_OneCueFiresEveryOtherPass);

}  // namespace

// What callgrind counts: only the passes, nothing of the set-up.
enum class PassKind { BeatScript, CueSweep, PlayingDeck };
extern "C" __attribute__((noinline)) long measuredPasses(Worker* worker, PassKind kind, long passes) {
  for (long i = 0; i < passes; ++i) {
    if (kind == PassKind::CueSweep) worker->cueSweepPass();
    else if (kind == PassKind::PlayingDeck) worker->playingDeckPass();
    else worker->beatAndScriptPass();
  }
  return worker->delivered;
}

int main(int argc, char** argv) {
  // --instructions beat-script|cue-sweep|playing-deck|playing-deck-offset PASSES
  if (argc == 4 && std::strcmp(argv[1], "--instructions") == 0) {
    const std::string which = argv[2];
    const long passes = std::atol(argv[3]);
    Worker worker;
    g_host = InstantHost{};
    if (which == "playing-deck" || which == "playing-deck-offset") {
      worker.offsetUs = which == "playing-deck" ? 0 : -20000;
      for (int i = 0; i < 200; ++i) worker.playingDeckPass();  // the line is drawn
      const long before = worker.delivered;
      // 128 BPM over passes of 10 ms: one beat in every 4.7 passes.
      const long beats = measuredPasses(&worker, PassKind::PlayingDeck, passes) - before;
      return beats > passes / 5 && beats < passes / 4 ? 0 : 1;
    }
    const bool cueSweep = which == "cue-sweep";
    worker.beatAndScriptPass();
    worker.cueSweepPass();  // warm: the first passes take the position and size the buffers
    return measuredPasses(&worker, cueSweep ? PassKind::CueSweep : PassKind::BeatScript, passes) == 1 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
