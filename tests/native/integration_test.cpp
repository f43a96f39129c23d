// The integration plug-in object: start-up, parameters, workers and
// shut-down, against the fake host and the recording fake OS.
#include <string>
#include <vector>

#include "core/plugin_export.h"
#include "integration/lumivane.h"
#include "tests/native/test_support.h"

using lumivane::Clumivane;

extern "C" vdj::Result VDJ_STDCALL DllGetClassObject(const vdj::Guid*, const vdj::Guid*, void**) noexcept;

namespace {

class IntegrationTest : public FakeOsTest {
 protected:
  // Owned until Unload deletes it.
  Clumivane* plugin = nullptr;

  void TearDown() override {
    if (plugin) plugin->Unload();
  }

  Clumivane& load() {
    void* object = nullptr;
    EXPECT_EQ(DllGetClassObject(&vdj::PluginClassId, nullptr, &object), vdj::kOk);
    plugin = static_cast<Clumivane*>(static_cast<vdj::IVdjPlugin*>(object));
    fake::attachHost(*plugin);
    plugin->Initialize();
    return *plugin;
  }
  void unload() {
    plugin->Unload();
    plugin = nullptr;
  }
  void change(int32_t id, int32_t value) {
    for (const fake::Registration& r : fake::host().registrations)
      if (r.id == id) *static_cast<int32_t*>(r.variable) = value;
    EXPECT_EQ(plugin->ParameterChanged(id), vdj::kOk);
  }
  std::string entry(os::ThreadEntry e) { return "startThread " + fake::pointerText(reinterpret_cast<void*>(e)); }
};

}  // namespace

TEST_F(IntegrationTest, TheExportRefusesOtherClassesAndLeavesTheOutArgumentAlone) {
  vdj::Guid other = vdj::PluginClassId;
  other.data4[7] ^= 1;
  void* object = reinterpret_cast<void*>(0x5A5A);
  EXPECT_EQ(DllGetClassObject(&other, nullptr, &object), vdj::kClassNotAvailable);
  EXPECT_EQ(object, reinterpret_cast<void*>(0x5A5A));
}

TEST_F(IntegrationTest, InitializeWithDefaults) {
  Clumivane& p = load();
  const struct {
    int32_t kind, id;
    const char* label;
    int32_t defaultValue;
  } expected[] = {
      {vdj::Switch, 0, "Monitor Grid", 0},         {vdj::Switch, 1, "Monitor Cue Points", 0},
      {vdj::Switch, 2, "Remember Enabled", 0},     {vdj::Switch, 3, "Use Network", 0},
      {vdj::Slider, 11, "Upper Cue Point", 4096},  {vdj::Slider, 12, "IP Address Octet 1", 2040},
      {vdj::Slider, 13, "IP Address Octet 2", 0},  {vdj::Slider, 14, "IP Address Octet 3", 0},
      {vdj::Slider, 15, "IP Address Octet 4", 17}, {vdj::Text, 20, "Status", 128},
      {vdj::Switch, 21, "Auto Reconnect", 1},      {vdj::Slider, 22, "Beat Offset", 2048},
  };
  const std::vector<fake::Registration>& registered = fake::host().registrations;
  ASSERT_EQ(registered.size(), std::size(expected));
  for (size_t i = 0; i < registered.size(); ++i) {
    EXPECT_EQ(registered[i].kind, expected[i].kind) << i;
    EXPECT_EQ(registered[i].id, expected[i].id) << i;
    EXPECT_EQ(registered[i].label, expected[i].label) << i;
    EXPECT_EQ(registered[i].defaultValue, expected[i].defaultValue) << i;
  }
  EXPECT_EQ(registered[3].variable, static_cast<void*>(&p.Link.UseNetwork));
  EXPECT_EQ(registered[9].variable, static_cast<void*>(p.StatusText));

  EXPECT_EQ(p.LowerCue.load(), 1);
  EXPECT_EQ(p.UpperCue.load(), 99);
  EXPECT_STREQ(p.AddressText, "127.0.0.1");
  EXPECT_STREQ(p.StatusText, "Monitoring cues 1 to 99. IP: 127.0.0.1");
  EXPECT_EQ(p.DeckPollThread, nullptr);
  EXPECT_EQ(p.CuePointThread, nullptr);
  EXPECT_EQ(p.Link.LinkSocket.load(), os::kNoSocket);
  EXPECT_TRUE(fake::callsStartingWith("startThread").empty());
  EXPECT_TRUE(fake::callsStartingWith("openTcpSocket").empty());
  EXPECT_EQ(fake::callsStartingWith("startSockets").size(), 1u);
  EXPECT_EQ(fake::callsStartingWith("createLock").size(), 4u) << "HostLock, LinkLock, SocketLock, StatusLock";
}

TEST_F(IntegrationTest, TheRememberRuleDecidesWhichWorkersStartAtLoad) {
  const struct {
    int32_t remember, grid, cues;
    bool gridAfter, cuesAfter;
  } cases[] = {
      {0, 1, 1, false, false},
      {1, 1, 1, true, true},
      {1, 0, 1, false, true},
      {1, 1, 0, true, false},
  };
  for (const auto& c : cases) {
    fake::reset();
    fake::resetHost();
    fake::host().remembered = {{0, c.grid}, {1, c.cues}, {2, c.remember}};
    Clumivane& p = load();
    EXPECT_EQ(p.MonitorGrid != 0, c.gridAfter);
    EXPECT_EQ(p.MonitorCuePoints != 0, c.cuesAfter);
    EXPECT_EQ(p.DeckPollThread != nullptr, c.gridAfter);
    EXPECT_EQ(p.CuePointThread != nullptr, c.cuesAfter);
    if (c.gridAfter && c.cuesAfter) {
      EXPECT_LT(fake::indexOf(entry(Clumivane::DeckPollEntry)), fake::indexOf(entry(Clumivane::CuePointEntry)))
          << "the deck poll worker starts first";
    }
    unload();
  }
}

TEST_F(IntegrationTest, ARememberedUseNetworkReconnectsToTheRememberedAddress) {
  fake::host().remembered = {{3, 1}, {15, 33}};
  Clumivane& p = load();
  EXPECT_STREQ(p.AddressText, "127.0.0.2");
  EXPECT_EQ(p.Link.UseNetwork.load(), 1);
  EXPECT_EQ(p.Link.LinkSocket.load(), 7);
  EXPECT_EQ(fake::callsStartingWith("connect"), std::vector<std::string>{"connect 7 127.0.0.2:3332 within 3000"});
  EXPECT_STREQ(p.StatusText, "Monitoring cues 1 to 99. IP: 127.0.0.2");
}

TEST_F(IntegrationTest, TheUpperSliderSetsTheUpperCue) {
  const struct { int32_t slider, upper; } cases[] = {{0, 1}, {82, 1}, {83, 2}, {2069, 50}, {4095, 98}, {4096, 99}};
  Clumivane& p = load();
  for (const auto& c : cases) {
    change(11, c.slider);
    EXPECT_EQ(p.UpperCue.load(), c.upper) << c.slider;
    EXPECT_EQ(p.LowerCue.load(), 1) << c.slider;
    EXPECT_EQ(p.StatusText, "Monitoring cues 1 to " + std::to_string(c.upper) + ". IP: 127.0.0.1");
  }
  // The lower number is 0 (limited to 1), never above the upper: no slider moves.
  EXPECT_EQ(p.LowerCueSlider, 0);
}

TEST_F(IntegrationTest, IdsWithoutAnActionChangeNothing) {
  Clumivane& p = load();
  const std::vector<std::string> callsBefore = fake::calls();
  const std::string status = p.StatusText;
  const int32_t variables[] = {p.MonitorGrid,    p.MonitorCuePoints, p.RememberEnabled, p.Link.UseNetwork.load(),
                               p.UpperCueSlider, p.LowerCueSlider,   p.IpOctet1,        p.IpOctet4};
  for (int32_t id : {2, 4, 5, 6, 7, 8, 9, 16, 20, 1000, -1}) EXPECT_EQ(p.ParameterChanged(id), vdj::kOk) << id;
  EXPECT_EQ(fake::calls(), callsBefore);
  EXPECT_EQ(p.StatusText, status);
  const int32_t after[] = {p.MonitorGrid,    p.MonitorCuePoints, p.RememberEnabled, p.Link.UseNetwork.load(),
                           p.UpperCueSlider, p.LowerCueSlider,   p.IpOctet1,        p.IpOctet4};
  EXPECT_TRUE(std::equal(std::begin(variables), std::end(variables), std::begin(after)));
}

TEST_F(IntegrationTest, SwitchesLeaveTheStatusAndAnAddressSliderDisconnects) {
  Clumivane& p = load();
  const std::string status = p.StatusText;
  change(3, 1);
  change(0, 1);
  change(1, 1);
  change(0, 0);
  change(1, 0);
  EXPECT_EQ(p.StatusText, status);
  ASSERT_EQ(p.Link.LinkSocket.load(), 7);

  fake::reset();
  change(15, 33);
  EXPECT_EQ(fake::calls(), std::vector<std::string>{"closeSocket 7 locks=1"});
  EXPECT_EQ(p.Link.UseNetwork.load(), 0);
  EXPECT_EQ(p.Link.LinkSocket.load(), os::kNoSocket);
  EXPECT_STREQ(p.StatusText, "Monitoring cues 1 to 99. IP: 127.0.0.2");
}

TEST_F(IntegrationTest, SwitchingMonitorGridOffReturnsOnlyAfterTheWorkerEnded) {
  Clumivane& p = load();
  fake::host().activeDeck = 1;
  change(0, 1);
  ASSERT_NE(p.DeckPollThread, nullptr);
  change(0, 1);  // reported on twice: still one thread
  EXPECT_EQ(fake::callsStartingWith("startThread").size(), 1u);
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    return fake::host().calls.size() > 4;
  }));
  change(0, 0);
  EXPECT_EQ(p.DeckPollThread, nullptr);
  const std::vector<std::string> log = fake::calls();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "waitThread");
  EXPECT_EQ(log.back(), "closeThread");
}

TEST_F(IntegrationTest, AWorkerThatCannotStartLeavesItsFlagSetAndNothingToWaitFor) {
  Clumivane& p = load();
  fake::behaviour().threadStartFails = true;
  change(0, 1);
  EXPECT_EQ(p.DeckPollThread, nullptr);
  EXPECT_EQ(p.DeckPollRunning.load(), 1);
  change(0, 0);
  EXPECT_EQ(p.DeckPollRunning.load(), 0);
  EXPECT_TRUE(fake::callsStartingWith("waitThread").empty());
}

TEST_F(IntegrationTest, UnloadTellsBothWorkersToStopThenJoinsThemThenClosesThenCleansUpThenDeletesTheLocks) {
  fake::host().remembered = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
  Clumivane& p = load();
  ASSERT_EQ(p.Link.LinkSocket.load(), 7);
  const std::string hostLock = "deleteLock " + fake::pointerText(p.HostLock.handle());
  const std::string linkLock = "deleteLock " + fake::pointerText(p.LinkLock.handle());
  const std::string socketLock = "deleteLock " + fake::pointerText(p.SocketLock.handle());
  const std::string statusLock = "deleteLock " + fake::pointerText(p.StatusLock.handle());
  int cueFlagAtFirstJoin = -1;
  fake::reset();
  fake::onThreadJoined([&](os::ThreadHandle) {
    if (cueFlagAtFirstJoin < 0) cueFlagAtFirstJoin = p.CuePointRunning.load();
  });
  unload();
  // Both told to stop before either is waited for: beside a hung window each
  // finishes the message under way at the same time, not one after the other.
  EXPECT_EQ(cueFlagAtFirstJoin, 0)
      << "the cue-point worker was still told to run while the deck poll worker was joined";
  EXPECT_EQ(fake::calls(),
            (std::vector<std::string>{"waitThread", "closeThread", "waitThread", "closeThread", "closeSocket 7 locks=1",
                                      "cleanupSockets", hostLock, linkLock, socketLock, statusLock}));
}

// Windows Sockets counts start-ups per process: the clean-up of an object
// the host only created (or described) would end a loaded copy's sockets.
TEST_F(IntegrationTest, AnObjectThatWasNeverInitializedCleansUpNoSockets) {
  void* object = nullptr;
  ASSERT_EQ(DllGetClassObject(&vdj::PluginClassId, nullptr, &object), vdj::kOk);
  auto* describedOnly = static_cast<vdj::IVdjPlugin*>(object);
  fake::attachHost(*describedOnly);
  vdj::PluginInfo info{};
  describedOnly->Describe(&info);
  describedOnly->Unload();
  EXPECT_TRUE(fake::callsStartingWith("cleanupSockets").empty());
  EXPECT_TRUE(fake::callsStartingWith("startSockets").empty());
}

// With a hung lighting window each command of a name can take its full
// second; "Monitor Cue Points" off must not wait for the rest of the name.
TEST_F(IntegrationTest, TheCuePointWorkerStopsBetweenTheCommandsOfOneName) {
  fake::behaviour().window = reinterpret_cast<os::WindowHandle>(0x1234);
  {
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    fake::host().activeDeck = 1;
    fake::host().texts["deck 1 get text '%tocue1'"] = "00:00.0";
    fake::host().texts["deck 1 get text '%namecue1'"] = "LV:1,1 LV:2,2 LV:3,3 LV:4,4 LV:5,5 LV:6,6 LV:7,7";
  }
  fake::host().remembered = {{1, 1}, {2, 1}};
  // The host's switch-off arrives while the first command is at the window
  // (plugin is set before Initialize starts the worker).
  fake::behaviour().duringWindowMessage = [this] { plugin->CuePointRunning.store(0); };
  Clumivane& p = load();
  ASSERT_TRUE(eventually([&p] { return p.CuePointRunning.load() == 0; }));
  change(1, 0);
  ASSERT_EQ(fake::windowMessages().size(), 1u);
  EXPECT_EQ(fake::windowMessages()[0].code, 1);
}

TEST_F(IntegrationTest, DescribeLoadsBitmap101EveryCall) {
  Clumivane& p = load();
  vdj::PluginInfo info{};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(p.Describe(&info), vdj::kOk);
  EXPECT_STREQ(info.PluginName, "lumivane");
  EXPECT_STREQ(info.Author, "Korvel");
  EXPECT_STREQ(info.Description, "Lumivane DMX Integration\nVERSION: v2.0");
  EXPECT_EQ(info.Bitmap, reinterpret_cast<void*>(0xB000 + 101));
  EXPECT_EQ(info.Flags, 0u);
  EXPECT_EQ(fake::callsStartingWith("loadBitmap 101").size(), 2u);
}

TEST_F(IntegrationTest, BothWorkersCallTheHostUnderHostLockAndDeliverUnderLinkLockOnly) {
  fake::behaviour().window = reinterpret_cast<os::WindowHandle>(0x1234);
  {
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    fake::host().activeDeck = 1;
    fake::host().beatPositions[1] = 17.3f;
    fake::host().variables["$lvcommand"] = 7;
    fake::host().variables["$lvvalue"] = 3;
    fake::host().texts["deck 1 get text '%tocue2'"] = "00:00.0";
    fake::host().texts["deck 1 get text '%namecue2'"] = "Drop LV:12,5 LV:40,255";
  }
  fake::host().remembered = {{0, 1}, {1, 1}, {2, 1}};
  Clumivane& p = load();
  ASSERT_TRUE(eventually([] { return fake::windowMessages().size() >= 4; }));
  // Let both workers make a few more passes, then stop them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const os::LockHandle hostLock = p.HostLock.handle();
  change(0, 0);
  change(1, 0);

  // The two workers run side by side: each one's commands arrive in its own
  // order, each exactly once.
  using Pairs = std::vector<std::pair<intptr_t, intptr_t>>;
  Pairs deckPoll, cuePoint;
  for (const fake::WindowMessage& m : fake::windowMessages())
    (m.code == 12 || m.code == 40 ? cuePoint : deckPoll).emplace_back(m.code, m.value);
  EXPECT_EQ(deckPoll, (Pairs{{232, 1}, {7, 3}}));
  EXPECT_EQ(cuePoint, (Pairs{{12, 5}, {40, 255}}));
  for (const std::string& send : fake::callsStartingWith("sendMessage"))
    EXPECT_EQ(send, "sendMessage 1024 within 1000 locks=1") << "LinkLock alone around each message";
  std::lock_guard<std::mutex> guard(fake::host().mutex);
  for (const fake::HostCall& call : fake::host().calls)
    EXPECT_EQ(call.locksHeld, std::vector<os::LockHandle>{hostLock}) << call.text;
  EXPECT_TRUE(fake::host().unknown.empty());
}
