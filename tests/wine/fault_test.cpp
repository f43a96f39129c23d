// The real DLLs when the lighting side misbehaves: the listener goes away in
// the middle of a session or resets the connection, the port refuses, a
// connect gets no answer at all, the window's thread is stuck in a message,
// the window is closed and opened again. Nothing may crash or hang; the
// host's thread gets its slot calls back within generous bounds (the figures
// themselves are in bench/).
//
// TCP goes to 127.0.0.93:3332 (set through the address sliders), away from
// the listeners on 127.0.0.1 that other runs on this computer may hold.
#include <cstdlib>
#include <memory>

#include "tests/wine/wine_test_support.h"

using namespace wine_test;

namespace {

using Pairs = std::vector<std::pair<int32_t, int32_t>>;
using Clock = std::chrono::steady_clock;

constexpr const char* kTestAddress = "127.0.0.93";
constexpr int32_t kOctet93Slider = 1494;  // 1494 / 16.06 = 93.03

template <typename Action>
double secondsTaken(Action action) {
  const auto start = Clock::now();
  action();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where each DLL keeps the switches these faults need.
struct DllSwitches {
  const char* name;
  const char* path;
  int32_t scriptSwitchId;  // the switch under which script commands are relayed
  int32_t networkId;       // "Use Network"
  int32_t octet4Id;        // "IP Address Octet 4"
};
const DllSwitches kIntegration = {"Integration", LUMIVANE_DLL, 0, 3, 15};
const DllSwitches kSoundToLight = {"SoundToLight", SOUND_TO_LIGHT_DLL, 4, 3, 9};

class FaultTest : public PluginDll {
 protected:
  const char* dllPath() const override { return dll().path; }
  virtual const DllSwitches& dll() const { return kIntegration; }

  // A new object aimed at the test address with script commands relayed.
  void createAimedAtTestAddress() {
    create();
    change(dll().octet4Id, kOctet93Slider);
    change(dll().scriptSwitchId, 1);
  }
  // Leaves a script command for the worker; true once the worker took it.
  bool relayScriptCommand(int32_t code, int32_t value, int timeoutMs = 5000) {
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.variables["$lvvalue"] = value;
      state.variables["$lvcommand"] = code;
    }
    return eventually(
        [&] {
          std::lock_guard<std::mutex> guard(state.mutex);
          return state.variables["$lvcommand"] == 0;
        },
        timeoutMs);
  }
  // Script commands one after the other until "Use Network" reads off.
  bool relayUntilUseNetworkIsOff(int32_t code) {
    for (int i = 0; i < 100 && variable(dll().networkId) != 0; ++i) {
      if (!relayScriptCommand(code, i)) return false;
      Sleep(20);
    }
    return variable(dll().networkId) == 0;
  }
};

class FaultTestEveryDll : public FaultTest, public ::testing::WithParamInterface<DllSwitches> {
 protected:
  const DllSwitches& dll() const override { return GetParam(); }
};

std::string dllName(const ::testing::TestParamInfo<DllSwitches>& info) { return info.param.name; }
void PrintTo(const DllSwitches& dll, std::ostream* out) { *out << dll.name; }

// (code, value) of each whole 13-byte message, its two fields read back as
// numbers (exact for the codes and values of a fed stream); (-1, -1) for a
// message that is not "LVOC", two fields and three bytes of 0.
Pairs commandsOnTheWire(const std::string& bytes) {
  Pairs commands;
  for (size_t at = 0; at + 13 <= bytes.size(); at += 13) {
    const std::string message = bytes.substr(at, 13);
    if (message.compare(0, 4, "LVOC") != 0 || message.compare(10, 3, std::string(3, '\0')) != 0)
      commands.emplace_back(-1, -1);
    else commands.emplace_back(std::atoi(message.substr(4, 3).c_str()), std::atoi(message.substr(7, 3).c_str()));
  }
  return commands;
}

// A port on the test address whose connects get no answer: a listener that
// never accepts, its backlog of 0 filled by connections of our own, so that
// the kernel drops every further SYN.
class UnansweredPort {
 public:
  UnansweredPort() : listener_(kTestAddress, 0) {
    if (!listener_.ok()) return;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(3332);
    address.sin_addr.s_addr = inet_addr(kTestAddress);
    for (int i = 0; i < 8 && !full_; ++i) {
      SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long nonBlocking = 1;
      ioctlsocket(filler, FIONBIO, &nonBlocking);
      connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(filler, &writable);
      timeval limit = {0, 300 * 1000};
      full_ = select(0, nullptr, &writable, nullptr, &limit) == 0;  // this one got no answer
    }
  }
  ~UnansweredPort() {
    for (SOCKET filler : fillers_) closesocket(filler);
  }
  bool ready() const { return full_; }

 private:
  Listener listener_;
  std::vector<SOCKET> fillers_;
  bool full_ = false;
};

}  // namespace

TEST_P(FaultTestEveryDll, AListenerThatGoesAwayTurnsUseNetworkOffAndTheWindowTakesOver) {
  LightingWindow window;
  auto listener = std::make_unique<Listener>(kTestAddress);
  ASSERT_TRUE(listener->ok()) << "127.0.0.93:3332 busy";
  createAimedAtTestAddress();
  change(dll().networkId, 1);
  ASSERT_TRUE(listener->accept(3000));
  ASSERT_TRUE(relayScriptCommand(77, 1));
  EXPECT_EQ(listener->receive(13, 2000), std::string("LVOC077001\0\0\0", 13));

  listener.reset();  // the lighting program quits: both its sockets close
  ASSERT_TRUE(relayUntilUseNetworkIsOff(78)) << "a send failed without the link noticing";
  ASSERT_TRUE(relayScriptCommand(79, 3));
  ASSERT_TRUE(eventually([&] { return !window.received().empty(); }));
  EXPECT_EQ(window.received().back(), (std::pair<int32_t, int32_t>{79, 3}));
  for (const auto& command : window.received()) EXPECT_NE(command.first, 77) << "sent twice";
}

TEST_P(FaultTestEveryDll, AResetConnectionLosesNoCommandAndSendsNoneTwice) {
  LightingWindow window;
  Listener listener(kTestAddress);
  ASSERT_TRUE(listener.ok()) << "127.0.0.93:3332 busy";
  createAimedAtTestAddress();
  change(dll().networkId, 1);
  ASSERT_TRUE(listener.accept(3000));

  // A command every pass over TCP. The stream pauses before the reset until
  // the listener has read every command taken so far: a reset discards what
  // the listener has not read, and that loss would be the listener's, not
  // the plug-in's.
  startFeeding();
  std::string bytes = listener.receive(20 * 13, 5000);
  stopFeeding();
  ASSERT_TRUE(nothingWaiting());
  const size_t takenBeforeReset = fedTaken().size();
  ASSERT_GE(takenBeforeReset, 20u) << "too few commands over TCP before the reset";
  bytes += listener.receive(takenBeforeReset * 13 - bytes.size(), 3000);
  ASSERT_EQ(bytes.size(), takenBeforeReset * 13) << "not every command before the reset arrived over TCP";

  listener.resetConnection();  // the lighting program drops the connection hard
  startFeeding();
  ASSERT_TRUE(eventually([&] { return state.fedTakenCount >= static_cast<int>(takenBeforeReset) + 5; }))
      << "the worker stopped taking commands after the reset";
  stopFeeding();
  ASSERT_TRUE(nothingWaiting());
  EXPECT_EQ(variable(dll().networkId), 0) << "\"Use Network\" still on after the connection was reset";

  // Each command taken reaches the lights once: over TCP up to the reset,
  // by window from the one whose send met the reset onwards.
  const Pairs taken = fedTaken();
  const Pairs overTcp = commandsOnTheWire(bytes);
  const Pairs expectedByWindow(taken.begin() + overTcp.size(), taken.end());
  ASSERT_EQ(overTcp, Pairs(taken.begin(), taken.begin() + overTcp.size()));
  eventually([&] { return window.received().size() >= expectedByWindow.size(); });  // then compare
  EXPECT_EQ(window.received(), expectedByWindow)
      << "by window: every command taken after the last one over TCP, starting with the one whose send failed";
}

namespace {
enum class Refusal { Refused, Unanswered };
struct ConnectFault {
  const char* name;
  DllSwitches dll;
  Refusal refusal;
};
void PrintTo(const ConnectFault& fault, std::ostream* out) { *out << fault.name; }
class ConnectFaultTest : public FaultTest, public ::testing::WithParamInterface<ConnectFault> {
 protected:
  const DllSwitches& dll() const override { return GetParam().dll; }
};
}  // namespace

TEST_P(ConnectFaultTest, TheNetworkStepGivesUpInBoundedTimeAndCommandsGoByWindow) {
  std::unique_ptr<UnansweredPort> unanswered;
  if (GetParam().refusal == Refusal::Unanswered) {
    unanswered = std::make_unique<UnansweredPort>();
    ASSERT_TRUE(unanswered->ready()) << "could not fill the listener's backlog";
  }
  LightingWindow window;
  createAimedAtTestAddress();
  const double seconds = secondsTaken([&] { change(dll().networkId, 1); });
  EXPECT_EQ(variable(dll().networkId), 0);
  EXPECT_LT(seconds, 10.0) << "the host's thread was held too long";
  if (GetParam().refusal == Refusal::Unanswered) {
    EXPECT_GT(seconds, 2.0) << "the connect was answered after all: the fixture does not show the fault";
  }
  ASSERT_TRUE(relayScriptCommand(12, 5));
  ASSERT_TRUE(eventually([&] { return !window.received().empty(); }));
  EXPECT_EQ(window.received(), (Pairs{{12, 5}}));
}

INSTANTIATE_TEST_SUITE_P(Faults, ConnectFaultTest,
                         ::testing::Values(ConnectFault{"IntegrationRefused", kIntegration, Refusal::Refused},
                                           ConnectFault{"IntegrationUnanswered", kIntegration, Refusal::Unanswered},
                                           ConnectFault{"SoundToLightRefused", kSoundToLight, Refusal::Refused},
                                           ConnectFault{"SoundToLightUnanswered", kSoundToLight, Refusal::Unanswered}),
                         [](const ::testing::TestParamInfo<ConnectFault>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Faults, FaultTestEveryDll, ::testing::Values(kIntegration, kSoundToLight), dllName);

TEST_F(FaultTest, AWindowStuckInAMessageHoldsUpNeitherTheWorkerNorTheHost) {
  LightingWindow window(2500);  // 2.5 s over every WM_USER
  create();
  change(kIntegration.scriptSwitchId, 1);
  ASSERT_TRUE(relayScriptCommand(40, 1));
  // The worker waits about a second for the stuck window, then takes the next.
  const double nextTaken = secondsTaken([&] { EXPECT_TRUE(relayScriptCommand(41, 1, 10000)); });
  EXPECT_LT(nextTaken, 2.5) << "the worker did not move on";
  ASSERT_TRUE(relayScriptCommand(42, 1, 10000));  // the worker is in its wait again
  EXPECT_LT(secondsTaken([&] { change(kIntegration.scriptSwitchId, 0); }), 3.0) << "switching the worker off";
  change(kIntegration.scriptSwitchId, 1);
  ASSERT_TRUE(relayScriptCommand(43, 1, 10000));
  EXPECT_LT(secondsTaken([&] { EXPECT_EQ(raw::call0(object, 2), 0); }), 3.0) << "Unload";
  object = nullptr;
}

// No button is pressed: "Refind Lumivane" of the sound-to-light plug-in is
// left alone, so its cached handle of the first window has to be noticed as
// stale by the plug-in itself.
TEST_P(FaultTestEveryDll, AReopenedWindowIsFoundByItself) {
  auto first = std::make_unique<LightingWindow>();
  const HWND firstHandle = first->handle();
  create();
  change(dll().scriptSwitchId, 1);
  ASSERT_TRUE(relayScriptCommand(5, 1));
  ASSERT_TRUE(eventually([&] { return !first->received().empty(); }));
  EXPECT_EQ(first->received(), (Pairs{{5, 1}}));

  first.reset();                          // the lighting program restarts
  ASSERT_TRUE(relayScriptCommand(6, 1));  // no window now: dropped, nothing stuck
  LightingWindow second;
  ASSERT_NE(second.handle(), firstHandle)
      << "the new window reuses the old handle: the fixture does not show the fault";
  ASSERT_TRUE(relayScriptCommand(7, 2));
  ASSERT_TRUE(eventually([&] { return !second.received().empty(); })) << "the command after the restart was lost";
  EXPECT_EQ(second.received(), (Pairs{{7, 2}}));
}
