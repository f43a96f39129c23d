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

#include "tests/wine/fault_support.h"

using namespace wine_test;

namespace {

class FaultTestEveryDll : public FaultTest, public ::testing::WithParamInterface<DllSwitches> {
 protected:
  const DllSwitches& dll() const override { return GetParam(); }
};

std::string dllName(const ::testing::TestParamInfo<DllSwitches>& info) { return info.param.name; }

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
  // Taken is not yet delivered: the command that found the connection gone
  // may be all the window has got so far.
  EXPECT_TRUE(eventually([&] {
    return !window.received().empty() && window.received().back() == CommandPair{79, 3};
  })) << "the command after \"Use Network\" went off did not reach the window";
  for (const auto& command : window.received()) EXPECT_NE(command.first, 77) << "sent twice";
}

namespace {
// How the lighting program ends the connection: it quits normally, and its
// orderly close leaves a send after it still succeeding locally, the bytes
// then lost; or it drops the connection hard with a reset, and the next send
// fails.
enum class Ending { OrderlyClose, Reset };
struct ConnectionEnd {
  const char* name;
  DllSwitches dll;
  Ending ending;
};
void PrintTo(const ConnectionEnd& end, std::ostream* out) { *out << end.name; }
class ConnectionEndTest : public FaultTest, public ::testing::WithParamInterface<ConnectionEnd> {
 protected:
  const DllSwitches& dll() const override { return GetParam().dll; }
};
}  // namespace

TEST_P(ConnectionEndTest, LosesNoCommandAndSendsNoneTwice) {
  LightingWindow window;
  auto listener = std::make_unique<Listener>(kTestAddress);
  ASSERT_TRUE(listener->ok()) << "127.0.0.93:3332 busy";
  createAimedAtTestAddress();
  change(dll().networkId, 1);
  ASSERT_TRUE(listener->accept(3000));

  // A command every pass over TCP. The stream pauses before the end until
  // the listener has read every command taken so far: an end with unread
  // bytes is a reset that discards them, and that loss would be the
  // listener's, not the plug-in's.
  startFeeding();
  std::string bytes = listener->receive(20 * 13, 5000);
  stopFeeding();
  ASSERT_TRUE(nothingWaiting());
  const size_t takenBeforeTheEnd = fedTaken().size();
  ASSERT_GE(takenBeforeTheEnd, 20u) << "too few commands over TCP before the connection ended";
  bytes += listener->receive(takenBeforeTheEnd * 13 - bytes.size(), 3000);
  ASSERT_EQ(bytes.size(), takenBeforeTheEnd * 13) << "not every command before the end arrived over TCP";

  if (GetParam().ending == Ending::Reset) listener->resetConnection();
  else listener.reset();  // the lighting program quits: both its sockets close in order
  startFeeding();
  ASSERT_TRUE(eventually([&] { return state.fedTakenCount >= static_cast<int>(takenBeforeTheEnd) + 5; }))
      << "the worker stopped taking commands after the connection ended";
  stopFeeding();
  ASSERT_TRUE(nothingWaiting());
  EXPECT_EQ(variable(dll().networkId), 0) << "\"Use Network\" still on after the connection ended";

  // Each command taken reaches the lights once: over TCP up to the end, by
  // window from the first one sent after it onwards.
  const Pairs taken = fedTaken();
  const Pairs overTcp = commandsOnTheWire(bytes);
  const Pairs expectedByWindow(taken.begin() + overTcp.size(), taken.end());
  ASSERT_EQ(overTcp, Pairs(taken.begin(), taken.begin() + overTcp.size()));
  eventually([&] { return window.received().size() >= expectedByWindow.size(); });  // then compare
  EXPECT_EQ(window.received(), expectedByWindow)
      << "by window: every command taken after the last one over TCP, starting with the first after the end";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConnectionEndTest,
    ::testing::Values(ConnectionEnd{"IntegrationOrderlyClose", kIntegration, Ending::OrderlyClose},
                      ConnectionEnd{"IntegrationReset", kIntegration, Ending::Reset},
                      ConnectionEnd{"SoundToLightOrderlyClose", kSoundToLight, Ending::OrderlyClose},
                      ConnectionEnd{"SoundToLightReset", kSoundToLight, Ending::Reset}),
    [](const ::testing::TestParamInfo<ConnectionEnd>& info) { return std::string(info.param.name); });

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

namespace {
// Windows Sockets counts start-ups per process, and the clean-up that brings
// the count to 0 closes every socket in the process. The start-ups this
// test program made for itself would hide a clean-up too many, so a test
// that must see one gives them back first and takes them again at its end.
class OwnSocketStartups {
 public:
  OwnSocketStartups() {
    while (WSACleanup() == 0) ++released_;
  }
  ~OwnSocketStartups() {
    for (int i = 0; i < released_; ++i) take();
  }
  OwnSocketStartups(const OwnSocketStartups&) = delete;
  OwnSocketStartups& operator=(const OwnSocketStartups&) = delete;
  static void take() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }

 private:
  int released_ = 0;
};
}  // namespace

// The host may make an object only to read its name and picture, and unload
// it without ever initializing it, while a copy it did initialize stays
// loaded and connected.
TEST_P(FaultTestEveryDll, UnloadingAnObjectThatWasOnlyDescribedLeavesTheConnectionOfALoadedCopy) {
  OwnSocketStartups ownStartups;
  OwnSocketStartups::take();  // for the listener, until the copy has made its own
  Listener listener(kTestAddress);
  ASSERT_TRUE(listener.ok()) << "127.0.0.93:3332 busy";
  createAimedAtTestAddress();
  change(dll().networkId, 1);
  ASSERT_TRUE(listener.accept(3000));
  WSACleanup();  // from here the copy's start-up alone keeps this process's sockets open

  void* described = nullptr;
  ASSERT_EQ(getClassObject(&raw::kPluginClassId, &raw::kPluginClassId, &described), 0);
  ASSERT_NE(described, nullptr);
  raw::word(described, raw::ModuleHandle) = reinterpret_cast<uint32_t>(module);
  raw::PluginInfo info = {};
  EXPECT_EQ(raw::call1(described, 1, reinterpret_cast<uint32_t>(&info)), 0);
  EXPECT_EQ(raw::call0(described, 2), 0);

  ASSERT_TRUE(relayScriptCommand(21, 4));
  EXPECT_EQ(listener.receive(13, 2000), std::string("LVOC021004\0\0\0", 13))
      << "the command did not arrive over the copy's connection";
  EXPECT_EQ(variable(dll().networkId), 1) << "the copy lost its connection";
}
