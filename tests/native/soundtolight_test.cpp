// The sound-to-light plug-in object and its worker against the fakes.
#include <algorithm>
#include <string>
#include <vector>

#include "core/plugin_export.h"
#include "soundtolight/sound_to_light.h"
#include "tests/native/test_support.h"

using lumivane::soundtolight::CLumivaneRXB;
using lumivane::soundtolight::processWide;

namespace {

// Runs real sound-to-light objects, worker threads included, against the fake host and OS layer,
// and checks what they register, relay and share. A test loads copies as the host would, edits the
// host's variables or a registered parameter, and waits with eventually until a worker has acted
// on it. Where nothing more may happen, it sleeps a little and compares again. The switches, the
// link and the beat step are process-wide and outlive a test, so the fixture sets them back before
// each one and unloads the remaining copies after it.
const os::WindowHandle kWindow = reinterpret_cast<os::WindowHandle>(0x1234);

// The lists loaded and registrations belong together by index: change looks up the parameter in
// one and notifies the object in the other.
class SoundToLightTest : public FakeOsTest {
 protected:
  std::vector<CLumivaneRXB*> loaded;

  void SetUp() override {
    FakeOsTest::SetUp();
    // The process-wide state as a fresh process has it.
    processWide().PassBeats = 0;
    // Script and cues start on and beats off, the same values a first load registers as defaults.
    processWide().PassScript = 1;
    processWide().PassCues = 1;
    processWide().Link.UseNetwork = 0;
    processWide().Link.LinkSocket = 0;
    processWide().Link.LightingWindow = nullptr;
    // With a copy still loaded, the next load would count as a second one and keep the live
    // switches instead of its own remembered values.
    ASSERT_TRUE(processWide().Loaded.empty()) << "a test left a copy loaded";
  }
  void TearDown() override {
    // Calls the object directly, because the fixture's unload would erase from the list this loop
    // is walking.
    for (CLumivaneRXB* p : loaded) p->Unload();
  }
  CLumivaneRXB& load() {
    void* object = nullptr;
    EXPECT_EQ(lumivane::createPlugin<CLumivaneRXB>(&vdj::PluginClassId, &object), vdj::kOk);
    // The void pointer holds the interface, so it goes through IVdjPlugin before the cast down to
    // the class.
    auto* plugin = static_cast<CLumivaneRXB*>(static_cast<vdj::IVdjPlugin*>(object));
    fake::attachHost(*plugin);
    // The host keeps one growing list for all copies; what is added after this count belongs to
    // the new copy.
    const size_t firstRegistration = fake::host().registrations.size();
    plugin->Initialize();
    registrations.emplace_back(fake::host().registrations.begin() + firstRegistration,
                               fake::host().registrations.end());
    loaded.push_back(plugin);
    return *plugin;
  }
  void unload(CLumivaneRXB& plugin) {
    // Taken out before the object goes, so TearDown cannot unload it twice. The entry in
    // registrations stays: after the first of two copies is unloaded, index 0 means the second
    // copy in loaded but still the first one in registrations. Tests that load again in a loop
    // clear registrations themselves.
    loaded.erase(std::find(loaded.begin(), loaded.end(), &plugin));
    plugin.Unload();
  }
  // Writes a parameter of the instance-th loaded object, as the host does.
  void change(size_t instance, int32_t id, int32_t value) {
    // A button has no value to store, so for it only the notification below is made.
    for (const fake::Registration& r : registrations[instance])
      if (r.id == id && r.kind != vdj::Button)  // one whole 32-bit store: the workers read these meanwhile
        __atomic_store_n(static_cast<int32_t*>(r.variable), value, __ATOMIC_RELAXED);
    EXPECT_EQ(loaded[instance]->ParameterChanged(id), vdj::kOk);
  }
  void setHost(const std::function<void(fake::Host&)>& edit) {
    // Held for the whole edit, so a worker finds all of its changes or none. The edit must not
    // take this mutex again.
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    edit(fake::host());
  }
  std::vector<std::pair<intptr_t, intptr_t>> windowCommands() {
    std::vector<std::pair<intptr_t, intptr_t>> commands;
    // Drops the window handle; a test that cares which window was used reads the messages
    // themselves.
    for (const fake::WindowMessage& m : fake::windowMessages()) commands.emplace_back(m.code, m.value);
    return commands;
  }
  std::vector<std::vector<fake::Registration>> registrations;
};

using Pairs = std::vector<std::pair<intptr_t, intptr_t>>;

}  // namespace

TEST_F(SoundToLightTest, AFirstLoadWithDefaults) {
  CLumivaneRXB& p = load();
  const struct {
    int32_t kind, id;
    const char* label;
    int32_t defaultValue;
  } expected[] = {
      {vdj::Switch, 0, "Pass Beats", 0},
      {vdj::Button, 1, "Refind Lumivane", 0},
      {vdj::Switch, 2, "Remember Beats Enabled", 0},
      {vdj::Switch, 3, "Use Network", 0},
      {vdj::Switch, 4, "VDJScript", 1},
      {vdj::Switch, 10, "Pass Cues", 1},
      {vdj::Text, 5, "Status", 64},
      {vdj::Slider, 6, "IP Address Octet 1", 2040},
      {vdj::Slider, 7, "IP Address Octet 2", 0},
      {vdj::Slider, 8, "IP Address Octet 3", 0},
      {vdj::Slider, 9, "IP Address Octet 4", 17},
      {vdj::Switch, 11, "Auto Reconnect", 1},
      {vdj::Slider, 12, "Beat Offset", 2048},
  };
  // An ASSERT, because the loop indexes both lists up to this size. The order counts as well as
  // the content: id 10 is registered before id 5.
  ASSERT_EQ(registrations[0].size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(registrations[0][i].kind, expected[i].kind) << i;
    EXPECT_EQ(registrations[0][i].id, expected[i].id) << i;
    EXPECT_EQ(registrations[0][i].label, expected[i].label) << i;
    EXPECT_EQ(registrations[0][i].defaultValue, expected[i].defaultValue) << i;
  }
  // The address comes from the four slider defaults: 2040, 0, 0 and 17 read as 127.0.0.1.
  EXPECT_STREQ(p.StatusText, "Lumivane IP: 127.0.0.1");
  EXPECT_STREQ(p.AddressText, "127.0.0.1");
  EXPECT_EQ(processWide().PassBeats.load(), 0);
  EXPECT_EQ(processWide().PassScript.load(), 1);
  EXPECT_EQ(processWide().PassCues.load(), 1);
  EXPECT_EQ(processWide().Link.LinkSocket.load(), os::kNoSocket);
  EXPECT_NE(p.WorkerThread, nullptr) << "the worker runs from Initialize to Unload";
  EXPECT_EQ(fake::callsStartingWith("startSockets").size(), 1u);
}

TEST_F(SoundToLightTest, TheRememberRuleTouchesOnlyPassBeats) {
  for (int32_t remember : {0, 1}) {
    fake::resetHost();
    // Id 0 was remembered on in both rounds, but it takes effect only where id 2 is on too. Ids 4
    // and 10 come back off either way.
    fake::host().remembered = {{0, 1}, {2, remember}, {4, 0}, {10, 0}};
    CLumivaneRXB& p = load();
    EXPECT_EQ(processWide().PassBeats.load(), remember);
    EXPECT_EQ(processWide().PassScript.load(), 0);
    EXPECT_EQ(processWide().PassCues.load(), 0);
    // The next round must be a first load again, or its remembered values would not reach the
    // shared switches.
    unload(p);
    registrations.clear();
  }
}

TEST_F(SoundToLightTest, ARememberedUseNetworkReconnectsAtLoad) {
  fake::host().remembered = {{3, 1}, {9, 33}};
  CLumivaneRXB& p = load();
  // The load connects with a single call limited to 3000 ms, not in the steps used for a lost
  // link.
  EXPECT_EQ(fake::callsStartingWith("connect"), std::vector<std::string>{"connect 7 127.0.0.2:3332 within 3000"});
  EXPECT_EQ(processWide().Link.UseNetwork.load(), 1);
  EXPECT_EQ(processWide().Link.LinkSocket.load(), 7);
  EXPECT_STREQ(p.StatusText, "Lumivane IP: 127.0.0.2");
  EXPECT_LT(fake::indexOf("startSockets"), fake::indexOf("openTcpSocket 7")) << "sockets started before the socket";
}

TEST_F(SoundToLightTest, OnePassRelaysTheBeatThenTheScriptThenTheCueCommandEachAfterItsResets) {
  fake::behaviour().window = kWindow;
  // Everything is in place before the load, so that the worker's first pass already finds a beat
  // and both commands.
  setHost([](fake::Host& h) {
    h.remembered = {{0, 1}, {2, 1}};  // "Pass Beats" kept on
    h.activeDeck = 1;
    h.beatPositions[1] = 17.3f;
    h.variables = {{"$lvcommand", 7}, {"$lvvalue", 3}, {"$lvcuecommand", 12}, {"$lvcuevalue", 5}};
    // Puts the host's calls into the same log as the window messages; otherwise their order could
    // not be compared.
    h.recordIntoOsLog = true;
  });
  load();
  ASSERT_TRUE(eventually([&] { return windowCommands().size() >= 3; }));
  EXPECT_EQ(windowCommands(), (Pairs{{232, 1}, {7, 3}, {12, 5}}));
  std::vector<std::string> firstPass;
  for (const std::string& c : fake::calls())
    if (c.rfind("host ", 0) == 0 || c.rfind("sendMessage", 0) == 0) firstPass.push_back(c);
  // The worker goes on making passes, so the log is cut after the first: three calls for the beat
  // step and five for each of the two variable steps make 13.
  firstPass.resize(13);
  EXPECT_EQ(firstPass, (std::vector<std::string>{
                           "host get activedeck", "host deck 1 get beatpos", "sendMessage 1024 within 1000 locks=0",
                           "host get var '$lvcommand'", "host get var '$lvvalue'", "host set '$lvcommand' 0",
                           "host set '$lvvalue' 0", "sendMessage 1024 within 1000 locks=0",
                           "host get var '$lvcuecommand'", "host get var '$lvcuevalue'", "host set '$lvcuevalue' 0",
                           "host set '$lvcuecommand' 0", "sendMessage 1024 within 1000 locks=0"}));
  // The beat step calls the host without a lock; each variable step is one
  // hold of the process-wide variable lock, so no other instance's worker can
  // read the command before its resets.
  const os::LockHandle variableLock = processWide().VariableLock.handle();
  // The worker is still adding calls, and the list is read by reference, so the mutex is held to
  // the end of the test.
  std::lock_guard<std::mutex> guard(fake::host().mutex);
  const std::vector<fake::HostCall>& calls = fake::host().calls;
  ASSERT_GE(calls.size(), 10u);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(calls[i].locksHeld.empty()) << calls[i].text;
  // Without the messages, the host's calls 0 and 1 are the beat step, 2 to 5 the script step and 6
  // to 9 the cue step.
  for (size_t step : {2u, 6u}) {
    for (size_t i = step; i < step + 4; ++i) {
      EXPECT_EQ(calls[i].locksHeld, std::vector<os::LockHandle>{variableLock}) << calls[i].text;
      // The right lock alone is not enough: released and taken again between two calls, it would
      // look the same but for the serial.
      EXPECT_EQ(calls[i].holdSerial, calls[step].holdSerial) << calls[i].text << ": one hold for the whole step";
    }
  }
  // The lock is let go between the two steps, and the messages themselves go out with no lock
  // held.
  EXPECT_NE(calls[2].holdSerial, calls[6].holdSerial);
}

TEST_F(SoundToLightTest, PassBeatsOffAndOnComparesWithTheKeptPosition) {
  fake::behaviour().window = kWindow;
  setHost([](fake::Host& h) {
    h.remembered = {{0, 1}, {2, 1}};
    h.activeDeck = 1;
    h.beatPositions[1] = 10.2f;
  });
  load();
  // Beat 10 is out before the switch goes off, so 10 is the position kept.
  ASSERT_TRUE(eventually([&] { return windowCommands().size() == 1; }));
  change(0, 0, 0);
  // A pass under way may have read the switch before it went off: wait until
  // that pass is over (its cue-variable query, then the next pass's) before
  // the deck moves on.
  const size_t callsAtSwitchOff = fake::hostCallTexts().size();
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> texts = fake::hostCallTexts();
    return std::count(texts.begin() + static_cast<std::ptrdiff_t>(callsAtSwitchOff), texts.end(),
                      "get var '$lvcuecommand'") >= 2;
  }));
  setHost([](fake::Host& h) { h.beatPositions[1] = 25.7f; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(windowCommands().size(), 1u) << "no beat while off";
  // Calls from here on were made well after the switch went off, so none may ask for the deck.
  const size_t hostCallsWhileOff = fake::hostCallTexts().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // One snapshot: the worker keeps adding calls while the test reads them.
  const std::vector<std::string> callsWhileOff = fake::hostCallTexts();
  for (size_t i = hostCallsWhileOff; i < callsWhileOff.size(); ++i)
    EXPECT_EQ(callsWhileOff[i].find("activedeck"), std::string::npos) << "no deck query while off";
  change(0, 0, 1);
  ASSERT_TRUE(eventually([&] { return windowCommands().size() == 2; }));
  // Leaves time for more commands, which would show if each of the beats passed over were sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(windowCommands(), (Pairs{{232, 1}, {232, 1}})) << "10 then 25: one command, at once";
}

TEST_F(SoundToLightTest, IdsWithoutAnActionDoNothing) {
  CLumivaneRXB& p = load();
  // The empty prefix matches each logged call, so this is the whole log.
  const std::vector<std::string> before = fake::callsStartingWith("");
  const std::string status = p.StatusText;
  // Ids 20 and -1 belong to no parameter and are still answered with kOk. Id 11 has nothing to end
  // here, as no link is coming back.
  for (int32_t id : {0, 2, 4, 5, 10, 11, 20, -1}) EXPECT_EQ(p.ParameterChanged(id), vdj::kOk);
  EXPECT_EQ(fake::calls(), before);
  EXPECT_EQ(p.StatusText, status);
}

TEST_F(SoundToLightTest, TwoInstancesShareOneConnectionAndEitherSliderClosesIt) {
  fake::behaviour().window = kWindow;
  load();
  load();
  change(0, 3, 1);
  ASSERT_EQ(processWide().Link.LinkSocket.load(), 7);
  setHost([](fake::Host& h) { h.variables = {{"$lvcommand", 9}, {"$lvvalue", 1}}; });
  // Both workers poll the same variables: one or both relay it, always over
  // the shared socket.
  ASSERT_TRUE(eventually([] { return !fake::sentMessages().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Compares two counts, because it is not fixed whether one worker or both relay the command.
  EXPECT_EQ(fake::callsStartingWith("send 7 locks=1").size(), fake::callsStartingWith("send ").size())
      << "every send on the shared socket under the process-wide lock";
  EXPECT_TRUE(fake::callsStartingWith("findWindow").empty());

  fake::reset();
  // The reset clears the chosen behaviour along with the log, so the window is set again.
  fake::behaviour().window = kWindow;
  // A new address ends the connection to the old one and turns the shared "Use Network" off, even
  // though copy 0 had switched it on.
  change(1, 9, 33);  // the second instance's slider
  EXPECT_EQ(fake::callsStartingWith("closeSocket"), std::vector<std::string>{"closeSocket 7 locks=1"});
  EXPECT_EQ(processWide().Link.UseNetwork.load(), 0);
  EXPECT_STREQ(loaded[1]->StatusText, "Lumivane IP: 127.0.0.2");
  EXPECT_STREQ(loaded[0]->StatusText, "Lumivane IP: 127.0.0.1");
  // With the connection gone, the same command must now arrive by window.
  setHost([](fake::Host& h) { h.variables = {{"$lvcommand", 9}, {"$lvvalue", 2}}; });
  ASSERT_TRUE(eventually([&] { return !windowCommands().empty(); }));
  EXPECT_TRUE(fake::sentMessages().empty());
}

TEST_F(SoundToLightTest, RefindWithNoWindowLeavesNoneCachedAndUnloadKeepsTheSwitches) {
  CLumivaneRXB& p = load();
  processWide().Link.LightingWindow = kWindow;  // a handle from before the restart
  // A button press: the value is not stored anywhere, and only the notification counts.
  change(0, 1, 0);
  EXPECT_EQ(processWide().Link.LightingWindow.load(), nullptr);
  EXPECT_EQ(fake::callsStartingWith("findWindow").size(), 1u);

  // Moved off its default of 1, so that a switch set back by the unload would be noticed.
  change(0, 4, 0);
  fake::reset();
  // The text is taken while the copy still exists, since its lock is deleted in the unload.
  const std::string statusLock = "deleteLock " + fake::pointerText(p.StatusLock.handle());
  unload(p);
  // The order matters: the worker has ended before the sockets are cleaned up and the lock it may
  // use is deleted.
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"waitThread", "closeThread", "cleanupSockets", statusLock}));
  EXPECT_EQ(processWide().PassScript.load(), 0);
}

TEST_F(SoundToLightTest, OnlyTheLastInstanceToUnloadClosesTheSharedConnection) {
  load();
  CLumivaneRXB& second = load();
  change(1, 3, 1);
  ASSERT_EQ(processWide().Link.LinkSocket.load(), 7);
  fake::reset();
  // From here loaded[0] is the second copy.
  unload(*loaded[0]);
  EXPECT_TRUE(fake::callsStartingWith("closeSocket").empty()) << "the other instance still relays over it";
  EXPECT_EQ(processWide().Link.UseNetwork.load(), 1);
  EXPECT_EQ(processWide().Link.LinkSocket.load(), 7);
  setHost([](fake::Host& h) { h.variables = {{"$lvcommand", 9}, {"$lvvalue", 1}}; });
  ASSERT_TRUE(eventually([] { return !fake::sentMessages().empty(); }));
  // Exactly one send: the unloaded copy's worker no longer polls the variables.
  EXPECT_EQ(fake::callsStartingWith("send "), std::vector<std::string>{"send 7 locks=1"});

  fake::reset();
  const std::string statusLock = "deleteLock " + fake::pointerText(second.StatusLock.handle());
  unload(second);
  // The shared socket is closed after the last worker has ended, so no send can still be using it.
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"waitThread", "closeThread", "closeSocket 7 locks=1",
                                                     "cleanupSockets", statusLock}));
  EXPECT_EQ(processWide().Link.LinkSocket.load(), os::kNoSocket);
}

TEST_F(SoundToLightTest, AFailedSendClosesUnderTheProcessWideLockAndItsCommandGoesByWindow) {
  fake::behaviour().window = kWindow;
  load();
  // With it on, the failed send would leave "Use Network" on and start the reconnect steps.
  change(0, 11, 0);  // without "Auto Reconnect"
  change(0, 3, 1);
  ASSERT_EQ(processWide().Link.LinkSocket.load(), 7);
  fake::reset();
  fake::behaviour().window = kWindow;
  // Fails only after the connection is up, so that it is the send that brings the loss to light.
  fake::behaviour().sendSucceeds = false;
  setHost([](fake::Host& h) { h.variables = {{"$lvcommand", 12}, {"$lvvalue", 5}}; });
  ASSERT_TRUE(eventually([&] { return !windowCommands().empty(); }));
  // One entry: the command is neither lost with the socket nor delivered twice.
  EXPECT_EQ(windowCommands(), (Pairs{{12, 5}}));
  EXPECT_EQ(fake::callsStartingWith("send "), std::vector<std::string>{"send 7 locks=1"});
  EXPECT_EQ(fake::callsStartingWith("closeSocket"), std::vector<std::string>{"closeSocket 7 abortive locks=1"});
  EXPECT_EQ(processWide().Link.UseNetwork.load(), 0);
}

TEST_F(SoundToLightTest, AWindowThatClosedIsFoundAgainWithoutTheButton) {
  const os::WindowHandle restarted = reinterpret_cast<os::WindowHandle>(0x5678);
  fake::behaviour().window = kWindow;
  load();
  setHost([](fake::Host& h) { h.variables = {{"$lvcommand", 5}, {"$lvvalue", 1}}; });
  ASSERT_TRUE(eventually([&] { return windowCommands().size() == 1; }));
  fake::behaviour().window = restarted;  // the lighting program restarted: its old handle is gone
  setHost([](fake::Host& h) { h.variables = {{"$lvcommand", 6}, {"$lvvalue", 1}}; });
  ASSERT_TRUE(eventually([&] { return windowCommands().size() == 2; }));
  // The cached handle was still the old one, so the command itself had to lead to the new search.
  EXPECT_EQ(fake::windowMessages()[1].window, restarted);
  EXPECT_EQ(processWide().Link.LightingWindow.load(), restarted);
  EXPECT_EQ(windowCommands(), (Pairs{{5, 1}, {6, 1}}));
}

// A copy added while one relays: whatever its own registration restores (its
// remembered "Use Network" on or off, its own address or the same one), the
// shared switches, the connection and the cached window stay as they are.
// Its own sliders and status text are its own.
TEST_F(SoundToLightTest, ASecondCopyLeavesEverythingTheLoadedCopiesShareAsItIs) {
  const struct {
    const char* name;
    int32_t useNetwork, octet4;
    const char* status;
  } cases[] = {
      {"Use Network remembered off, same address", 0, 17, "Lumivane IP: 127.0.0.1"},
      {"Use Network remembered off, other address", 0, 33, "Lumivane IP: 127.0.0.2"},
      {"Use Network remembered on, same address", 1, 17, "Lumivane IP: 127.0.0.1"},
      {"Use Network remembered on, other address", 1, 33, "Lumivane IP: 127.0.0.2"},
  };
  for (const auto& c : cases) {
    // The cases share one test body, so the log, the host and the recorded registrations start
    // anew in each.
    fake::reset();
    fake::resetHost();
    registrations.clear();
    fake::host().remembered = {{0, 1}, {2, 1}, {3, 1}, {4, 1}, {10, 1}};
    CLumivaneRXB& first = load();
    ASSERT_EQ(processWide().Link.LinkSocket.load(), 7) << c.name;
    // Planted by hand, so that a second load that searched again or cleared the cache would change
    // it.
    processWide().Link.LightingWindow = kWindow;
    // The second copy's own remembered values: every shared switch off.
    fake::host().remembered = {{0, 0}, {2, 0}, {3, c.useNetwork}, {4, 0}, {10, 0}, {9, c.octet4}};
    // Only calls after this count belong to the second load; the first copy's own connect lies
    // before it.
    const size_t callsBefore = fake::calls().size();
    CLumivaneRXB& second = load();
    const std::vector<std::string> all = fake::calls();
    for (size_t i = callsBefore; i < all.size(); ++i) {
      // With a start of 0, rfind matches at the beginning only, so this tests for a prefix.
      EXPECT_EQ(all[i].rfind("closeSocket", 0), std::string::npos) << c.name << ": " << all[i];
      EXPECT_EQ(all[i].rfind("connect", 0), std::string::npos) << c.name << ": " << all[i];
    }
    EXPECT_EQ(processWide().PassBeats.load(), 1) << c.name;
    EXPECT_EQ(processWide().Link.UseNetwork.load(), 1) << c.name;
    EXPECT_EQ(processWide().PassScript.load(), 1) << c.name;
    EXPECT_EQ(processWide().PassCues.load(), 1) << c.name;
    EXPECT_EQ(processWide().Link.LinkSocket.load(), 7) << c.name;
    EXPECT_EQ(processWide().Link.LightingWindow.load(), kWindow) << c.name;
    EXPECT_STREQ(second.StatusText, c.status) << c.name;
    EXPECT_STREQ(first.StatusText, "Lumivane IP: 127.0.0.1") << c.name;
    // Both go, so that the next case begins with a true first load.
    unload(second);
    unload(first);
  }
}

// Beats of the active deck: one beat step for the process, so each beat goes
// out once with two copies loaded; the copy that sends them unloads mid-play
// and the other goes on from the same beat, none missed or repeated.
TEST_F(SoundToLightTest, EachBeatGoesOutOnceAndTheNextCopyTakesOverWhenTheSenderUnloads) {
  fake::behaviour().window = kWindow;
  setHost([](fake::Host& h) {
    h.remembered = {{0, 1}, {2, 1}};
    h.activeDeck = 1;
    // Inside beat 0, which sends nothing here, so the first command expected is that of beat 1.
    h.beatPositions[1] = 0.5f;
  });
  CLumivaneRXB& sender = load();
  load();
  // The copy loaded first holds the beat step while both are loaded.
  EXPECT_EQ(processWide().BeatSender.load(), &sender);
  Pairs expected;
  for (int beat = 1; beat <= 8; ++beat) {
    setHost([beat](fake::Host& h) { h.beatPositions[1] = static_cast<float>(beat) + 0.2f; });
    // Beats divisible by four carry the value 2 and the others 1, so of these eight the fourth and
    // the eighth carry 2.
    expected.emplace_back(232, beat % 4 == 0 ? 2 : 1);
    if (beat == 4) unload(sender);  // beat 4 is crossed just before: one of the two copies sends it
    ASSERT_TRUE(eventually([&] { return windowCommands().size() >= expected.size(); })) << "beat " << beat;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a second copy's pass would double it
    // The whole list is compared each time, so a beat repeated or skipped at the change of sender
    // fails at that beat.
    EXPECT_EQ(windowCommands(), expected) << "beat " << beat;
  }
  // The unload took the sender out of the list, which leaves the second copy at index 0.
  EXPECT_EQ(processWide().BeatSender.load(), loaded[0]);
}

TEST_F(SoundToLightTest, AnObjectThatWasNeverInitializedLeavesTheLoadedCopysSocketsAlone) {
  load();
  change(0, 3, 1);
  ASSERT_EQ(processWide().Link.LinkSocket.load(), 7);
  fake::reset();
  // Each object is only described and unloaded. It never ran Initialize, so it started no sockets
  // and must not clean up any.
  for (int i = 0; i < 2; ++i) {
    void* object = nullptr;
    ASSERT_EQ(lumivane::createPlugin<CLumivaneRXB>(&vdj::PluginClassId, &object), vdj::kOk);
    auto* describedOnly = static_cast<vdj::IVdjPlugin*>(object);
    fake::attachHost(*describedOnly);
    vdj::PluginInfo info{};
    describedOnly->Describe(&info);
    describedOnly->Unload();
  }
  EXPECT_TRUE(fake::callsStartingWith("cleanupSockets").empty());
  EXPECT_TRUE(fake::callsStartingWith("closeSocket").empty());
  EXPECT_EQ(processWide().Link.LinkSocket.load(), 7);
  EXPECT_EQ(processWide().Link.UseNetwork.load(), 1);
}

// The host writes a copy's remembered values into the shared switches at its
// registration, before the copy can put the live values back: a host that
// takes its time there must not turn the loaded copy's link off meanwhile.
TEST_F(SoundToLightTest, WhileASecondCopyRegistersTheFirstRelaysWithTheLiveSwitches) {
  fake::behaviour().window = kWindow;
  fake::host().remembered = {{3, 1}, {4, 1}};
  load();
  ASSERT_EQ(processWide().Link.LinkSocket.load(), 7);
  // Changed after the first load, so only the second copy's registration hands out these zeros.
  fake::host().remembered = {{3, 0}, {4, 0}};  // the copy added remembers both off
  bool relayedDuringRegistration = false;
  // Runs in the middle of the second load and holds it up there until the first copy has relayed
  // or the wait ends. It refers to locals of this test, so it must not be called after the test
  // returns.
  fake::host().afterRegistration = [&](int32_t id) {
    // Id 3 is registered before id 4, so at this point both values have been written.
    if (id != 4) return;  // "Use Network" and "VDJScript" both hold the added copy's 0 now
    // This takes the host's mutex, so the hook has to be called with that mutex free.
    setHost([](fake::Host& h) { h.variables = {{"$lvcommand", 9}, {"$lvvalue", 1}}; });
    relayedDuringRegistration =
        eventually([] { return !fake::sentMessages().empty() || !fake::windowMessages().empty(); });
  };
  load();
  EXPECT_TRUE(relayedDuringRegistration) << "the loaded copy stopped relaying script commands";
  // Exactly one message, over the socket: had the link looked switched off, the command would have
  // gone to the window instead.
  EXPECT_EQ(fake::sentMessages().size(), 1u) << "the command went over the live connection";
  EXPECT_TRUE(fake::windowMessages().empty());
  // After the load the live values stand again in place of the added copy's zeros.
  EXPECT_EQ(processWide().Link.UseNetwork.load(), 1);
  EXPECT_EQ(processWide().PassScript.load(), 1);
}
