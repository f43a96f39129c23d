// The real DLLs against a lighting program that accepts the connection and
// then never reads again (hung, or stopped in a debugger). Commands pile up
// in the socket buffers until a send can no longer hand over its 13 bytes.
// The plug-in must then give up on the connection ("Use Network" off, the
// window takes over), and the host's thread must never wait on that send
// for longer than about a second plus a pass.
//
// Runs only through tests/wine/private_network.sh: in a network namespace of
// its own the send buffers are small enough to fill in seconds, and port
// 3332 on 127.0.0.1 and the window titled "LV" belong to this run alone.
#include <algorithm>
#include <functional>

#include "tests/wine/wine_test_support.h"

using namespace wine_test;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Dll {
  const char* name;
  const char* path;
  std::vector<int32_t> relaySwitchIds;  // switched on: a beat and a script command every pass
  int32_t networkId;                    // "Use Network"
  int32_t octet4Id;                     // "IP Address Octet 4"
  int32_t octet4Default;                // 17: the address stays 127.0.0.1
  int32_t autoReconnectId;              // "Auto Reconnect"
};
void PrintTo(const Dll& dll, std::ostream* out) { *out << dll.name; }
// Integration: "Monitor Grid" runs the deck poll worker (beats, then script
// commands). Sound-to-light: "Pass Beats"; "VDJScript" is on by default.
const Dll kIntegration = {"Integration", LUMIVANE_DLL, {0}, 3, 15, 17, 21};
const Dll kSoundToLight = {"SoundToLight", SOUND_TO_LIGHT_DLL, {0, 4}, 3, 9, 17, 11};

constexpr int32_t kBeatCode = 232;
// Longer than any pause of a worker that is merely slow (a pass is 10 ms),
// well short of the second a stuck send may take.
constexpr auto kStall = std::chrono::milliseconds(300);
// Fewer sends than this fit easily in the buffers (about 1,170 of 13 bytes
// fill them): a stall before it is no full buffer.
constexpr int kFewCommands = 100;
// "About a second plus a pass", generously.
constexpr double kSlotCallLimitSeconds = 3.0;

class HungPeerTest : public PluginDll {
 protected:
  const char* dllPath() const override { return dll().path; }
  virtual const Dll& dll() const = 0;

  void TearDown() override {
    // A send still stuck on the peer fails at once, so the fixture's own
    // Unload cannot hang on it.
    peer.resetConnection();
    PluginDll::TearDown();
  }

  // Connects to the peer, then starts the stream: a beat command and a
  // script command on every pass of the worker, all of them over TCP. "Auto
  // Reconnect" is off: a peer that accepts and never reads would take every
  // new connection too, and these tests show how the link gives up on it.
  void connectAndFlood() {
    ASSERT_TRUE(peer.ok()) << "127.0.0.1:3332 busy: not in a network namespace of its own?";
    create();
    change(dll().autoReconnectId, 0);
    for (int32_t id : dll().relaySwitchIds) change(id, 1);
    change(dll().networkId, 1);
    ASSERT_EQ(variable(dll().networkId), 1) << "no connection to 127.0.0.1:3332";
    ASSERT_TRUE(peer.accept(3000));
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.beatStep = 1.0f;
    }
    startFeeding();
  }

  enum class Flow { BlockedInSend, NetworkOff, StillFlowing };
  // Waits for the worker to be stuck in a send: it has taken no command for
  // kStall after taking many, while "Use Network" still reads on and the peer
  // sits on many commands it never read (its buffer is full; about 5 KB of
  // them with these buffers). takenAtStall gets the count of commands taken
  // by then.
  Flow waitUntilBlockedInSend(int* takenAtStall = nullptr, int timeoutMs = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int taken = state.fedTakenCount;
    auto changed = Clock::now();
    while (Clock::now() < deadline) {
      Sleep(10);
      if (variable(dll().networkId) == 0) return Flow::NetworkOff;
      if (state.fedTakenCount != taken) {
        taken = state.fedTakenCount;
        changed = Clock::now();
      } else if (Clock::now() - changed >= kStall && taken >= kFewCommands && peer.unreadBytes() >= kFewCommands * 13) {
        if (takenAtStall) *takenAtStall = taken;
        return Flow::BlockedInSend;
      }
    }
    return Flow::StillFlowing;
  }

  // The command whose send got stuck was built while "Use Network" was on: a
  // beat with its network value (254 or 255), or the script command taken
  // last before the stall. It must be the first to reach the window: beats
  // built later carry the window values 1 and 2, and every later script
  // command comes after it in the stream. A worker that was merely slow,
  // not stuck, fails this as well.
  ::testing::AssertionResult stuckCommandWentFirstByWindow(int takenAtStall) {
    if (!eventually([&] { return !window.received().empty(); }))
      return ::testing::AssertionFailure() << "nothing reached the window";
    const CommandPair first = window.received().front();
    if (first.first == kBeatCode && (first.second == 254 || first.second == 255)) return ::testing::AssertionSuccess();
    if (first == fedCommand(takenAtStall - 1)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the command of the stuck send was lost: the window got (" << first.first
                                         << ", " << first.second << ") first";
  }

  struct Timed {
    bool returned;  // within the limit
    double seconds;
  };
  // Makes a slot call on a thread of its own, standing in for the host's
  // thread, and waits at most the limit for it. A call still running then is
  // freed by resetting the peer (the stuck send fails at once), so a plug-in
  // that would hang the host fails this test instead of hanging it.
  Timed timedSlotCall(const std::function<void()>& call) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread host([&] {
      call();
      done = true;
    });
    while (!done && secondsSince(start) < kSlotCallLimitSeconds) Sleep(5);
    const Timed timed = {done.load(), secondsSince(start)};
    if (!timed.returned) peer.resetConnection();
    host.join();  // a call that survives even the reset is left to the CTest time-out
    return timed;
  }

  // Never reads; its small receive buffer is inherited by the connection.
  Listener peer{"127.0.0.1", 4, 4096};
  LightingWindow window;
};

class HungPeerEveryDll : public HungPeerTest, public ::testing::WithParamInterface<Dll> {
 protected:
  const Dll& dll() const override { return GetParam(); }
};

}  // namespace

TEST_P(HungPeerEveryDll, UseNetworkGoesOffAndTheStuckCommandAndLaterOnesGoByWindow) {
  ASSERT_NO_FATAL_FAILURE(connectAndFlood());
  int takenAtStall = 0;
  ASSERT_EQ(waitUntilBlockedInSend(&takenAtStall), Flow::BlockedInSend)
      << "the worker never got stuck in a send: the fixture does not show the fault";
  ASSERT_TRUE(eventually([&] { return variable(dll().networkId) == 0; }, 30000))
      << "\"Use Network\" still on 30 s after a send got stuck";

  EXPECT_TRUE(stuckCommandWentFirstByWindow(takenAtStall));

  // Every command taken after the switch went off goes by window, in order.
  const int takenWhenOff = state.fedTakenCount;
  ASSERT_TRUE(eventually([&] { return state.fedTakenCount >= takenWhenOff + 5; }))
      << "the worker stopped taking commands";
  stopFeeding();
  ASSERT_TRUE(nothingWaiting());
  const std::vector<CommandPair> taken = fedTaken();
  const std::vector<CommandPair> later(taken.begin() + takenWhenOff, taken.end());
  auto scriptCommandsByWindow = [&] {
    std::vector<CommandPair> commands;
    for (const auto& command : window.received())
      if (command.first != kBeatCode) commands.push_back(command);
    return std::vector<CommandPair>(commands.end() - std::min(commands.size(), later.size()), commands.end());
  };
  ASSERT_TRUE(eventually([&] { return scriptCommandsByWindow() == later; }))
      << "the commands taken after \"Use Network\" went off did not all reach the window";
}

// The lighting program comes back to life and reads again after its link has
// failed and newer commands have gone by window. Whatever its own receive
// buffer held by then was handed over before the failure and may still be
// read. The frames still queued in the plug-in's send buffer (some ten
// kilobytes with these buffers) must never follow: they are older than the
// commands the window already got. An orderly close would deliver them all as
// soon as the peer opens its window again, so the peer reads more than it
// held; a reset discards them, and the peer reads at most what it held, then
// meets the end of the connection.
TEST_P(HungPeerEveryDll, FramesQueuedBehindTheStuckSendNeverArriveWhenTheListenerReadsAgain) {
  ASSERT_NO_FATAL_FAILURE(connectAndFlood());
  int takenAtStall = 0;
  ASSERT_EQ(waitUntilBlockedInSend(&takenAtStall), Flow::BlockedInSend)
      << "the worker never got stuck in a send: the fixture does not show the fault";
  ASSERT_TRUE(eventually([&] { return variable(dll().networkId) == 0; }, 30000))
      << "\"Use Network\" still on 30 s after a send got stuck";
  ASSERT_TRUE(stuckCommandWentFirstByWindow(takenAtStall));
  const int takenWhenOff = state.fedTakenCount;
  ASSERT_TRUE(eventually([&] { return state.fedTakenCount >= takenWhenOff + 5; }))
      << "the worker stopped taking commands";

  const int held = peer.unreadBytes();
  // Far more than both buffers hold, and time enough for an orderly close to
  // deliver its backlog over loopback.
  const std::string readAgain = peer.receive(1 << 20, 3000);
  EXPECT_LE(readAgain.size(), static_cast<size_t>(held))
      << readAgain.size() - held << " bytes (about " << (readAgain.size() - held) / 13
      << " frames) queued before the failure arrived after newer commands went by window";
}

INSTANTIATE_TEST_SUITE_P(HungPeer, HungPeerEveryDll, ::testing::Values(kIntegration, kSoundToLight),
                         [](const ::testing::TestParamInfo<Dll>& info) { return std::string(info.param.name); });

namespace {
enum class SlotCall { UseNetworkOff, AddressSlider, MonitorGridOff, Unload };
struct BlockedCall {
  const char* name;
  Dll dll;
  SlotCall call;
};
void PrintTo(const BlockedCall& call, std::ostream* out) { *out << call.name; }
class SlotCallWhileASendIsStuck : public HungPeerTest, public ::testing::WithParamInterface<BlockedCall> {
 protected:
  const Dll& dll() const override { return GetParam().dll; }
};
}  // namespace

TEST_P(SlotCallWhileASendIsStuck, ReturnsWithinAboutASecond) {
  ASSERT_NO_FATAL_FAILURE(connectAndFlood());
  // The call's variable is found here: the slot call thread only writes it
  // and calls, as the host does.
  const SlotCall call = GetParam().call;
  const int32_t id = call == SlotCall::UseNetworkOff   ? dll().networkId
                     : call == SlotCall::AddressSlider ? dll().octet4Id
                                                       : 0;  // "Monitor Grid"
  const int32_t value = call == SlotCall::AddressSlider ? dll().octet4Default : 0;
  int32_t* const target = call == SlotCall::Unload ? nullptr : &variable(id);
  int takenAtStall = 0;
  ASSERT_EQ(waitUntilBlockedInSend(&takenAtStall), Flow::BlockedInSend)
      << "the worker never got stuck in a send: the fixture does not show the fault";

  raw::Result result = -1;
  const Timed timed = timedSlotCall([&] {
    if (call == SlotCall::Unload) {
      result = raw::call0(object, 2);
    } else {
      *target = value;
      result = raw::call1(object, 4, id);
    }
  });
  if (call == SlotCall::Unload) object = nullptr;  // deleted, in time or after the reset
  EXPECT_TRUE(timed.returned) << GetParam().name << " still had not returned after " << kSlotCallLimitSeconds
                              << " s while a worker was stuck in a send";
  EXPECT_LT(timed.seconds, kSlotCallLimitSeconds);
  EXPECT_EQ(result, 0);
  if (call == SlotCall::UseNetworkOff || call == SlotCall::AddressSlider) {
    EXPECT_EQ(variable(dll().networkId), 0);
  }
  // The call did meet a stuck send: the send gave up and its command went by window.
  EXPECT_TRUE(stuckCommandWentFirstByWindow(takenAtStall));
}

INSTANTIATE_TEST_SUITE_P(
    HungPeer, SlotCallWhileASendIsStuck,
    ::testing::Values(BlockedCall{"IntegrationUseNetworkOff", kIntegration, SlotCall::UseNetworkOff},
                      BlockedCall{"IntegrationAddressSlider", kIntegration, SlotCall::AddressSlider},
                      BlockedCall{"IntegrationMonitorGridOff", kIntegration, SlotCall::MonitorGridOff},
                      BlockedCall{"IntegrationUnload", kIntegration, SlotCall::Unload},
                      BlockedCall{"SoundToLightUseNetworkOff", kSoundToLight, SlotCall::UseNetworkOff},
                      BlockedCall{"SoundToLightAddressSlider", kSoundToLight, SlotCall::AddressSlider},
                      BlockedCall{"SoundToLightUnload", kSoundToLight, SlotCall::Unload}),
    [](const ::testing::TestParamInfo<BlockedCall>& info) { return std::string(info.param.name); });
