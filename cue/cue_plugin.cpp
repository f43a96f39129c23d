#include "cue/cue_plugin.h"

#include <cstdio>

#include "core/cue_watch.h"
#include "core/host_access.h"
#include "core/plugin_export.h"
#include "core/owned.h"
#include "cue/cue_name.h"

namespace lumivane::cue {

namespace {
constexpr uint32_t kPassSleepMs = 10;
}  // namespace

std::atomic<int32_t>& MonitorCues() {
  static std::atomic<int32_t> monitorCues{0};
  return monitorCues;
}

vdj::Result VDJ_STDCALL CLumivaneRXB::Initialize() noexcept {
  try {
    WorkerThread = nullptr;
    LowerCue.store(kLowestCue);
    UpperCue.store(kHighestCue);
    RegisterParameter(&MonitorCues(), vdj::Switch, MonitorCuesId, "Monitor Cues", 0);
    RegisterParameter(&RememberEnabled, vdj::Switch, RememberEnabledId, "Remember Enabled", 0);
    RegisterParameter(&LowerCueSlider, vdj::Slider, LowerCueId, "Lower Cue Point", 0);
    RegisterParameter(&UpperCueSlider, vdj::Slider, UpperCueId, "Upper Cue Point", 4096);
    RegisterParameter(StatusText, vdj::Text, StatusId, "Status", sizeof StatusText);
    // Without "Remember Enabled" the watch never comes back on by itself (for
    // every instance: the switch is shared).
    if (RememberEnabled == 0) MonitorCues().store(0);
    ParameterChanged(LowerCueId);
    ParameterChanged(MonitorCuesId);
  } catch (...) {
  }
  return vdj::kOk;
}

vdj::Result VDJ_STDCALL CLumivaneRXB::ParameterChanged(int32_t id) noexcept {
  try {
    switch (id) {
      case MonitorCuesId:
        if (MonitorCues().load() != 0)
          StartWorker(Running, WorkerThread, WorkerEntry, this);  // a second start while running does nothing
        else StopWorker(Running, WorkerThread);
        break;
      case LowerCueId:
        ApplyCueRange(CueSide::Lower);
        break;
      case UpperCueId:
        ApplyCueRange(CueSide::Upper);
        break;
      default:
        break;
    }
  } catch (...) {
  }
  return vdj::kOk;
}

void CLumivaneRXB::ApplyCueRange(CueSide moved) {
  const CueRange range = computeCueRange(moved, LowerCueSlider, UpperCueSlider);
  LowerCue.store(range.lower, std::memory_order_relaxed);
  UpperCue.store(range.upper, std::memory_order_relaxed);
  std::snprintf(StatusText, sizeof StatusText, "Lowest Cue: %i  Highest Cue: %i", static_cast<int>(range.lower),
                static_cast<int>(range.upper));
}

vdj::Result VDJ_STDCALL CLumivaneRXB::Describe(vdj::PluginInfo* info) noexcept {
  return describePlugin(info, "Korvel Lumivane Cue", "Lumivane DMX Sound To Light Cue Integration\nVERSION: v1.0.0",
                        ModuleHandle, kBitmapResource);
}

vdj::Result VDJ_STDCALL CLumivaneRXB::Unload() noexcept {
  try {
    if (Running.load()) StopWorker(Running, WorkerThread);
  } catch (...) {
  }
  DestroySelf();
  return vdj::kOk;
}

const os::ThreadEntry CLumivaneRXB::WorkerEntry = &workerEntry<CLumivaneRXB, &CLumivaneRXB::runWorker>;
// [worker] The cue watch over this object's range; a cue that fires with a
// command in its name writes the value, then the command, in one script.
void CLumivaneRXB::runWorker() {
  HostAccess host(*this, nullptr);
  CueWatch watch;
  char script[80];
  while (Running.load(std::memory_order_relaxed)) {
    watch.runPass(host, Running, LowerCue, UpperCue, [&](const char* name) {
      Command command;
      if (!readCueCommand(name, &command)) return;  // fired for the guard, nothing to hand on
      std::snprintf(script, sizeof script, "set '$lvcuevalue' %i & set '$lvcuecommand' %i",
                    static_cast<int>(command.value), static_cast<int>(command.code));
      HostAccess::Hold(host).execute(script);
    });
    os::sleepMs(kPassSleepMs);
  }
}

}  // namespace lumivane::cue
