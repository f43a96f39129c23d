// "Auto Reconnect": a connection that was up and is lost is made again in
// the background, in steps of the workers' passes that never wait, on the
// fake clock. The status line's mark while it is coming back.
#include <string>
#include <vector>

#include "core/lighting_link.h"
#include "core/plugin_export.h"
#include "core/status_line.h"
#include "integration/lumivane.h"
#include "soundtolight/sound_to_light.h"
#include "tests/native/test_support.h"

using lumivane::LightingLink;
using lumivane::LinkPolicy;
using lumivane::LinkState;
using os::ConnectProgress;

namespace {

// Takes a link through loss and return against the fake OS layer and compares the logged calls
// with exact lists. The ReconnectTest cases run the reconnect step by hand, each time after
// setting the fake clock, so that due times can be checked closely. The ReconnectingPluginTest
// cases leave the steps to real worker threads and so wait with eventually for a result. The
// status line's mark is tested on plain buffers alone. Sockets are numbered from 7 upwards as they
// open, which is how the expected calls tell one attempt from the next.
const os::WindowHandle kWindow = reinterpret_cast<os::WindowHandle>(0x1234);

class ReconnectTest : public FakeOsTest {
 protected:
  LinkState state;
  char address[32] = "127.0.0.1";
  // Declared after state and address: members are built in the order of declaration, and the link
  // is handed both.
  LightingLink link{state, address, LinkPolicy{}};

  // Connected by the DJ, then the lighting program goes away: the next
  // command finds its end closed.
  void loseTheConnectionAt(uint32_t now) {
    state.UseNetwork = 1;
    link.ApplyNetworkSwitch();
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_EQ(state.LinkSocket.load(), 7);
    // Set before the command, so that the loss happens at now: the first attempt is due 200 ms
    // after it.
    fake::setClockMs(now);
    fake::behaviour().window = kWindow;
    fake::behaviour().peerGone = true;
    link.DeliverCommand(12, 5);
    // Cleared again, or the connection made later would be found closed too.
    fake::behaviour().peerGone = false;
  }
  // What the action called, from the log.
  template <class Action>
  std::vector<std::string> callsOf(Action action) {
    // What lies past this count afterwards is the action's own part of the log, so the action must
    // not reset the log.
    const size_t before = fake::calls().size();
    action();
    const std::vector<std::string> all = fake::calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // An empty answer means that the step made no logged call at this time.
  std::vector<std::string> stepAt(uint32_t now) {
    fake::setClockMs(now);
    return callsOf([this] { link.ReconnectStep(); });
  }
};

}  // namespace

TEST_F(ReconnectTest, ALostConnectionKeepsUseNetworkOnAndIsMadeAgainToTheSameAddress) {
  loseTheConnectionAt(5000);
  EXPECT_EQ(state.UseNetwork.load(), 1) << "the switch stays on while the link comes back";
  EXPECT_EQ(state.Reconnecting.load(), 1);
  EXPECT_EQ(state.LinkSocket.load(), os::kNoSocket);
  // Meanwhile by window, nothing queued for later.
  EXPECT_EQ(callsOf([this] { link.DeliverCommand(40, 1); }),
            (std::vector<std::string>{"findWindow LV", "sendMessage 1024 within 1000 locks=0"}));

  // Neither call settles the attempt, so it hangs until its second is over.
  fake::behaviour().beginConnectAnswers = ConnectProgress::InProgress;
  fake::behaviour().checkConnectAnswers = ConnectProgress::InProgress;
  // The rows run in order on one link, each going on from where the row before left it. Lost at
  // 5000, the link is due at 5200; that attempt is still checked at 6200, a full second later, and
  // only then closed. The step at 6210 opens socket 9.
  const struct {
    uint32_t at;
    std::vector<std::string> calls;
  } steps[] = {
      {5100, {}},  // before the first attempt is due
      {5200, {"openTcpSocket 8", "beginConnect 8 127.0.0.1:3332 in progress"}},
      {5700, {"checkConnect 8 in progress"}},
      // No answer for a second: given up, and the next one starts at once.
      {6200, {"checkConnect 8 in progress", "closeSocket 8 locks=0"}},
      {6210, {"openTcpSocket 9", "beginConnect 9 127.0.0.1:3332 in progress"}},
  };
  for (const auto& s : steps) EXPECT_EQ(stepAt(s.at), s.calls) << "at " << s.at;

  // One step now does the rest: it finishes the connect and sets both limits, so they are in place
  // when the test reads 9 from LinkSocket.
  fake::behaviour().checkConnectAnswers = ConnectProgress::Connected;
  EXPECT_EQ(stepAt(6300), (std::vector<std::string>{"checkConnect 9 connected", "finishConnect 9",
                                                    "limitSendTime 9 1000", "limitUnacknowledged 9 1000"}));
  EXPECT_EQ(state.LinkSocket.load(), 9);
  EXPECT_EQ(state.Reconnecting.load(), 0);
  EXPECT_TRUE(stepAt(6400).empty()) << "connected: nothing to do";
  // The exact list also shows that the command no longer looks for a window.
  EXPECT_EQ(callsOf([this] { link.DeliverCommand(41, 2); }),
            (std::vector<std::string>{"receive 9 nothing", "send 9 locks=0"}));
}

TEST_F(ReconnectTest, ARefusedAttemptIsTriedAgainASecondAfterItStarted) {
  loseTheConnectionAt(0);
  // The failure is known at once, so the same step closes the socket and no checkConnect follows.
  fake::behaviour().beginConnectAnswers = ConnectProgress::Failed;
  EXPECT_EQ(stepAt(200), (std::vector<std::string>{"openTcpSocket 8", "beginConnect 8 127.0.0.1:3332 failed",
                                                   "closeSocket 8 locks=0"}));
  // The second counts from the start of the attempt at 200: 1190 is 990 ms later and still too
  // early, 1200 is due.
  EXPECT_TRUE(stepAt(1190).empty());
  // An immediate connection is finished in the step that began it, again without a checkConnect.
  fake::behaviour().beginConnectAnswers = ConnectProgress::Connected;
  EXPECT_EQ(stepAt(1200),
            (std::vector<std::string>{"openTcpSocket 9", "beginConnect 9 127.0.0.1:3332 connected", "finishConnect 9",
                                      "limitSendTime 9 1000", "limitUnacknowledged 9 1000"}));
  EXPECT_EQ(state.LinkSocket.load(), 9);
}

// The DJ's actions during an attempt end it at once, without waiting for it.
TEST_F(ReconnectTest, SwitchingOffOrAutoReconnectOffDuringAnAttemptEndsIt) {
  const struct {
    const char* name;
    bool autoReconnectOff;  // else "Use Network" off
  } cases[] = {{"Use Network off", false}, {"Auto Reconnect off", true}};
  for (const auto& c : cases) {
    fake::reset();
    // The rounds share one link and one state, which fake::reset does not touch, so the switches
    // and the socket are put back by hand.
    state.UseNetwork = 0;
    state.AutoReconnect = 1;
    state.LinkSocket = os::kNoSocket;
    loseTheConnectionAt(0);
    fake::behaviour().checkConnectAnswers = ConnectProgress::InProgress;
    stepAt(200);
    // Shows that an attempt is really under way; without one the switch would have nothing to end.
    ASSERT_EQ(fake::callsStartingWith("beginConnect").size(), 1u) << c.name;
    // The switch is stored first and applied after, since the Apply call takes no value. The one
    // call expected is the close: no last checkConnect comes before it.
    const std::vector<std::string> calls = callsOf([&] {
      if (c.autoReconnectOff) {
        state.AutoReconnect = 0;
        link.ApplyAutoReconnectSwitch();
      } else {
        state.UseNetwork = 0;
        link.ApplyNetworkSwitch();
      }
    });
    EXPECT_EQ(calls, std::vector<std::string>{"closeSocket 8 locks=0"}) << c.name;
    EXPECT_EQ(state.Reconnecting.load(), 0) << c.name;
    // Holds in both rounds: "Auto Reconnect" going off while the link is down takes "Use Network"
    // off with it.
    EXPECT_EQ(state.UseNetwork.load(), 0) << c.name;
    EXPECT_TRUE(stepAt(5000).empty()) << c.name << ": no attempt after it";
  }
}

TEST(StatusLine, TheMarkComesAndGoesWholeAndSurvivesARewrite) {
  // The text has 25 characters and the mark 15, which with the closing zero makes 41 bytes.
  char text[41] = {};
  lumivane::StatusLine status(text, sizeof text);
  status.write("Lumivane IP: %s", "192.168.1.20");
  status.markReconnecting(true);
  EXPECT_STREQ(text, "Lumivane IP: 192.168.1.20 (reconnecting)") << "40 characters: fits exactly";
  // A new text is written without the mark, and the status line adds it again behind the shorter
  // address.
  status.write("Lumivane IP: %s", "10.0.0.2");
  EXPECT_STREQ(text, "Lumivane IP: 10.0.0.2 (reconnecting)");
  status.markReconnecting(false);
  EXPECT_STREQ(text, "Lumivane IP: 10.0.0.2");
  // With no mark there, taking it off must not cut the text.
  status.markReconnecting(false);
  EXPECT_STREQ(text, "Lumivane IP: 10.0.0.2");

  // The text takes 22 of the 24 bytes with its closing zero, and the mark needs 15 more.
  char small[24] = {};
  lumivane::StatusLine tight(small, sizeof small);
  tight.write("Lumivane IP: %s", "10.0.0.2");
  tight.markReconnecting(true);  // no room: the line stays whole
  EXPECT_STREQ(small, "Lumivane IP: 10.0.0.2");
  // The mark was never placed, so removing it must leave the address whole.
  tight.markReconnecting(false);
  EXPECT_STREQ(small, "Lumivane IP: 10.0.0.2");
}

namespace {

// The plug-ins' workers run the reconnect step on each pass and show it on
// the status line.
class ReconnectingPluginTest : public FakeOsTest {
 protected:
  // The status line as the host reads it while a worker writes it: byte by
  // byte, each byte whole.
  static std::string statusOf(const char* text) {
    std::string line;
    // A read during a rewrite can mix old and new bytes, so callers repeat it until the whole line
    // matches.
    for (const char* c = text; char byte = __atomic_load_n(c, __ATOMIC_ACQUIRE); ++c) line += byte;
    return line;
  }
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::changeBehaviour([](fake::Behaviour& b) { b.window = kWindow; });
  }
  void setScriptCommand(int32_t code) {
    // One hold for both variables: a worker that sees the command also finds its value.
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    fake::host().variables["$lvvalue"] = 1;
    fake::host().variables["$lvcommand"] = code;
  }
  template <class Plugin>
  Plugin* create() {
    void* object = nullptr;
    EXPECT_EQ(lumivane::createPlugin<Plugin>(&vdj::PluginClassId, &object), vdj::kOk);
    // The void pointer is read as the interface first and only then cast down to the plug-in's own
    // type.
    auto* plugin = static_cast<Plugin*>(static_cast<vdj::IVdjPlugin*>(object));
    fake::attachHost(*plugin);
    plugin->Initialize();
    return plugin;
  }
};

}  // namespace

TEST_F(ReconnectingPluginTest, TheIntegrationStatusSaysReconnectingUntilTheLinkIsBack) {
  fake::host().remembered = {{0, 1}, {2, 1}, {3, 1}};  // "Monitor Grid", remembered; "Use Network" on
  auto* p = create<lumivane::Clumivane>();
  ASSERT_EQ(p->Link.LinkSocket.load(), 7);
  const std::string connected = "Monitoring cues 1 to 99. IP: 127.0.0.1";
  EXPECT_EQ(p->StatusText, connected);
  // Set before the loss, so that no attempt can succeed before the test allows it.
  fake::changeBehaviour([](fake::Behaviour& b) { b.checkConnectAnswers = ConnectProgress::InProgress; });
  fake::changeBehaviour([](fake::Behaviour& b) { b.peerGone = true; });
  // The loss shows only when something is sent, so a command is needed to bring it out.
  setScriptCommand(12);
  ASSERT_TRUE(eventually([&] { return statusOf(p->StatusText) == connected + " (reconnecting)"; }));
  EXPECT_EQ(p->Link.UseNetwork.load(), 1);
  EXPECT_EQ(fake::windowMessages().size(), 1u) << "the command of the loss went by window";
  fake::changeBehaviour([](fake::Behaviour& b) { b.peerGone = false; });
  // The attempt falls due only as the test moves the clock.
  fake::setClockMs(200);
  ASSERT_TRUE(eventually([] { return fake::callsStartingWith("beginConnect").size() == 1; }));
  fake::changeBehaviour([](fake::Behaviour& b) { b.checkConnectAnswers = ConnectProgress::Connected; });
  ASSERT_TRUE(eventually([&] { return statusOf(p->StatusText) == connected; }));
  EXPECT_EQ(p->Link.LinkSocket.load(), 8);
  setScriptCommand(13);
  ASSERT_TRUE(eventually([] { return !fake::callsStartingWith("send 8").empty(); }));
  p->Unload();
}

// One reconnecting link for the process: the copies' workers take turns at
// the same attempt, never one each, and every copy's status line shows it.
TEST_F(ReconnectingPluginTest, SoundToLightCopiesShareOneReconnectingLink) {
  using lumivane::soundtolight::CLumivaneRXB;
  using lumivane::soundtolight::processWide;
  // The link belongs to the process and would keep what an earlier test left in it.
  processWide().Link.UseNetwork = 0;
  processWide().Link.LinkSocket = 0;
  fake::host().remembered = {{3, 1}};
  CLumivaneRXB* first = create<CLumivaneRXB>();
  fake::host().remembered = {{3, 1}, {9, 33}};
  CLumivaneRXB* second = create<CLumivaneRXB>();
  ASSERT_EQ(processWide().Link.LinkSocket.load(), 7);
  fake::changeBehaviour([](fake::Behaviour& b) { b.beginConnectAnswers = ConnectProgress::InProgress; });
  fake::changeBehaviour([](fake::Behaviour& b) { b.checkConnectAnswers = ConnectProgress::InProgress; });
  fake::changeBehaviour([](fake::Behaviour& b) { b.peerGone = true; });
  setScriptCommand(12);
  ASSERT_TRUE(eventually([&] {
    return statusOf(first->StatusText) == "Lumivane IP: 127.0.0.1 (reconnecting)" &&
           statusOf(second->StatusText) == "Lumivane IP: 127.0.0.2 (reconnecting)";
  }));
  fake::changeBehaviour([](fake::Behaviour& b) { b.peerGone = false; });
  fake::setClockMs(200);
  // Several checks give both workers time to begin an attempt of their own, if they could.
  ASSERT_TRUE(eventually([] { return fake::callsStartingWith("checkConnect").size() >= 6; }));
  fake::setClockMs(1200);  // the first attempt given up, the second begun
  ASSERT_TRUE(eventually([] { return fake::callsStartingWith("beginConnect").size() == 2; }));
  // A real wait, as a surplus attempt would need time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(fake::callsStartingWith("beginConnect").size(), 2u) << "one attempt at a time for the process";
  EXPECT_EQ(fake::callsStartingWith("beginConnect")[0], "beginConnect 8 127.0.0.1:3332 in progress")
      << "to the address the connection was made to";
  fake::changeBehaviour([](fake::Behaviour& b) { b.checkConnectAnswers = ConnectProgress::Connected; });
  ASSERT_TRUE(eventually([&] {
    return statusOf(first->StatusText) == "Lumivane IP: 127.0.0.1" &&
           statusOf(second->StatusText) == "Lumivane IP: 127.0.0.2";
  }));
  // Socket 8 went with the attempt given up, so the second one holds 9.
  EXPECT_EQ(processWide().Link.LinkSocket.load(), 9);
  // Empties the log, so that a close found below comes from the unloads.
  fake::reset();
  first->Unload();
  EXPECT_TRUE(fake::callsStartingWith("closeSocket").empty()) << "the other copy still relays over it";
  second->Unload();
  EXPECT_EQ(fake::callsStartingWith("closeSocket"), std::vector<std::string>{"closeSocket 9 locks=1"});
}
