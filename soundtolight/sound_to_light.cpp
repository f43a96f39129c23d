#include "soundtolight/sound_to_light.h"

#include <cstdio>

#include "core/deck_steps.h"
#include "core/host_access.h"
#include "core/plugin_export.h"
#include "core/owned.h"

namespace lumivane::soundtolight {

namespace {
constexpr uint32_t kPassSleepMs = 10;
}  // namespace

ProcessWideState& processWide() {
  static ProcessWideState state;
  return state;
}

// The window handle is cached for the process and looked up again only while
// none is known, when the cached window has closed, or when the user presses
// "Refind Lumivane". The shared socket is sent on and closed only under the
// process-wide SocketLock; window messages take no lock.
CLumivaneRXB::CLumivaneRXB() noexcept
    : link_(processWide().Link, AddressText, LinkPolicy{processWide().SocketLock.handle(), nullptr, true}) {}

vdj::Result VDJ_STDCALL CLumivaneRXB::Initialize() noexcept {
  try {
    ProcessWideState& shared = processWide();
    if (!counted_) ++shared.LoadedInstances;
    counted_ = true;
    RegisterParameter(&shared.PassBeats, vdj::Switch, PassBeatsId, "Pass Beats", 0);
    RegisterParameter(&RefindButton, vdj::Button, RefindId, "Refind Lumivane", 0);
    RegisterParameter(&RememberBeats, vdj::Switch, RememberBeatsId, "Remember Beats Enabled", 0);
    RegisterParameter(&shared.Link.UseNetwork, vdj::Switch, UseNetworkId, "Use Network", 0);
    RegisterParameter(&shared.PassScript, vdj::Switch, PassScriptId, "VDJScript", 1);
    RegisterParameter(&shared.PassCues, vdj::Switch, PassCuesId, "Pass Cues", 1);
    RegisterParameter(StatusText, vdj::Text, StatusId, "Status", sizeof StatusText);
    RegisterParameter(&IpOctet1, vdj::Slider, IpOctet1Id, "IP Address Octet 1", 2040);
    RegisterParameter(&IpOctet2, vdj::Slider, IpOctet1Id + 1, "IP Address Octet 2", 0);
    RegisterParameter(&IpOctet3, vdj::Slider, IpOctet1Id + 2, "IP Address Octet 3", 0);
    RegisterParameter(&IpOctet4, vdj::Slider, IpOctet4Id, "IP Address Octet 4", 17);

    if (RememberBeats == 0) shared.PassBeats.store(0);
    // A remembered "Use Network" reconnects: the address step switches it off,
    // so keep what the host restored for the network step below.
    const int32_t rememberedUseNetwork = shared.Link.UseNetwork.load();
    ParameterChanged(IpOctet1Id);
    Running.store(0);
    shared.Link.LightingWindow.store(nullptr);
    shared.Link.LinkSocket.store(os::kNoSocket);
    os::startSockets();
    shared.Link.UseNetwork.store(rememberedUseNetwork != 0 ? 1 : 0);
    ParameterChanged(UseNetworkId);
    StartWorker(Running, WorkerThread, WorkerEntry, this);
  } catch (...) {
  }
  return vdj::kOk;
}

vdj::Result VDJ_STDCALL CLumivaneRXB::ParameterChanged(int32_t id) noexcept {
  try {
    switch (id) {
      case RefindId:
        link_.RefindWindow();
        break;
      case UseNetworkId:
        link_.ApplyNetworkSwitch();
        break;
      case IpOctet1Id:
      case IpOctet1Id + 1:
      case IpOctet1Id + 2:
      case IpOctet4Id:
        ApplyAddressOctets();
        break;
      default:
        break;  // the relay switches are read by the worker on every pass
    }
  } catch (...) {
  }
  return vdj::kOk;
}

void CLumivaneRXB::ApplyAddressOctets() {
  formatAddressText(AddressText, sizeof AddressText, IpOctet1, IpOctet2, IpOctet3, IpOctet4);
  std::snprintf(StatusText, sizeof StatusText, "Lumivane IP: %s", AddressText);
  processWide().Link.UseNetwork.store(0);
  ParameterChanged(UseNetworkId);  // with the switch off: closes the shared connection
}

vdj::Result VDJ_STDCALL CLumivaneRXB::Describe(vdj::PluginInfo* info) noexcept {
  return describePlugin(info, "Korvel Lumivane S2L", "Lumivane DMX Sound To Light RXB Integration\nVERSION: v1.3",
                        ModuleHandle, kBitmapResource);
}

vdj::Result VDJ_STDCALL CLumivaneRXB::Unload() noexcept {
  try {
    // The switches, the network switch and the window handle stay as they
    // are for the other instances of the process, and so does the shared
    // connection while any of them is still loaded.
    if (Running.load()) StopWorker(Running, WorkerThread);
    ProcessWideState& shared = processWide();
    if (counted_) --shared.LoadedInstances;
    counted_ = false;
    if (shared.LoadedInstances == 0) link_.CloseConnection();
    os::cleanupSockets();
  } catch (...) {
  }
  DestroySelf();
  return vdj::kOk;
}

namespace {
// [worker] Every instance's worker polls the same host variables: the read of
// the command, of its value and both resets form one process-wide hold, so
// that one worker takes each command and no other worker sees it before the
// resets. The delivery comes after the hold.
bool takeCommand(HostAccess& host, const CommandVariables& variables, Command* command) {
  LockHold hold(processWide().VariableLock.handle());
  return runCommandVariableStep(host, variables, command);
}
}  // namespace

const os::ThreadEntry CLumivaneRXB::WorkerEntry = &workerEntry<CLumivaneRXB, &CLumivaneRXB::runWorker>;
// [worker] A pass: each step whose switch is on, in order, then a 10 ms
// sleep. A step whose switch is off makes no host call at all.
void CLumivaneRXB::runWorker() {
  ProcessWideState& shared = processWide();
  HostAccess host(*this, nullptr);
  BeatStep beats;
  while (Running.load(std::memory_order_relaxed)) {
    Command command;
    if (shared.PassBeats.load(std::memory_order_relaxed) && beats.run(host, shared.Link.UseNetwork, &command))
      link_.DeliverCommand(command.code, command.value);
    if (shared.PassScript.load(std::memory_order_relaxed) && takeCommand(host, kScriptVariables, &command))
      link_.DeliverCommand(command.code, command.value);
    if (shared.PassCues.load(std::memory_order_relaxed) && takeCommand(host, kCueVariables, &command))
      link_.DeliverCommand(command.code, command.value);
    os::sleepMs(kPassSleepMs);
  }
}

}  // namespace lumivane::soundtolight
