// CLumivaneRXB of the cue plug-in: while "Monitor Cues" is on, one worker
// watches the cue points of the active deck and, when one whose name begins
// with "LV:" is reached, writes its command into the host variables
// $lvcuevalue and $lvcuecommand, for the sound-to-light plug-in to relay. It
// has no link to the lighting program of its own.
//
// Process-wide state: the "Monitor Cues" switch, registered by every instance.
// Threads: the host's thread runs every slot; the worker calls the host
// without any lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/cue_range.h"
#include "core/host_contract.h"
#include "core/os.h"

namespace lumivane::cue {

// One per process, outliving every object.
std::atomic<int32_t>& MonitorCues();

class CLumivaneRXB final : public vdj::IVdjPlugin {
 public:
  enum ParameterId : int32_t {
    MonitorCuesId = 0,
    RememberEnabledId = 1,
    LowerCueId = 2,
    UpperCueId = 3,
    StatusId = 4,
  };
  static constexpr int kBitmapResource = 102;

  vdj::Result VDJ_STDCALL Initialize() noexcept override;
  vdj::Result VDJ_STDCALL Describe(vdj::PluginInfo* info) noexcept override;
  vdj::Result VDJ_STDCALL Unload() noexcept override;
  void VDJ_STDCALL DestroySelf() noexcept override { delete this; }
  vdj::Result VDJ_STDCALL ParameterChanged(int32_t id) noexcept override;

  // [host thread]
  void ApplyCueRange(CueSide moved);

  static const os::ThreadEntry WorkerEntry;  // its argument is the object

  // Written on the host's thread, read by the worker without a lock.
  std::atomic<int32_t> Running{0};
  std::atomic<int32_t> LowerCue{kLowestCue};
  std::atomic<int32_t> UpperCue{kHighestCue};
  os::ThreadHandle WorkerThread = nullptr;
  int32_t RememberEnabled = 0;
  int32_t LowerCueSlider = 0;
  int32_t UpperCueSlider = 0;
  char StatusText[128] = {};

 private:
  ~CLumivaneRXB() = default;
  void runWorker();
};

}  // namespace lumivane::cue
