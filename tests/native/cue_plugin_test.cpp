// The cue plug-in: its name syntax, its cue range and its worker.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/plugin_export.h"
#include "cue/cue_name.h"
#include "cue/cue_plugin.h"
#include "cue/pending_cues.h"
#include "tests/native/test_support.h"

using lumivane::Command;
using lumivane::cue::CLumivaneRXB;

TEST(CuePluginNames, OneCommandFromANameThatBeginsWithLv) {
  const struct {
    const char* name;
    bool hasCommand;
    int32_t command, value;
  } cases[] = {
      {"LV:12,5", true, 12, 5},
      {"LV:12", true, 12, 1},
      {"LV:12,", true, 12, 1},
      {"LV:,5", true, 5, 1},
      {"LV:12,,5", true, 12, 5},
      {"LV:12,5,9", true, 12, 5},
      {"LV:12, 5", true, 12, 5},
      {"LV:12 5", true, 12, 1},
      {"LV:12,5 LV:40,255", true, 12, 5},
      {"LV:-3,+7", true, -3, 7},
      {"LV:abc", true, 0, 1},
      {"LV:2147483648,1", true, 2147483647, 1},
      {"LV:00000000000000000012,5", true, 12, 5},  // longer than 15 characters: read whole
      {"LV:99999999999999999999", true, 2147483647, 1},
      {"Drop LV:12,5", false, 0, 0},
      {"lv:12,5", false, 0, 0},
      {"LV:", false, 0, 0},
      {",,,", false, 0, 0},
      {"LV:,,,", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    Command command{-99, -99};
    EXPECT_EQ(lumivane::cue::readCueCommand(c.name, &command), c.hasCommand) << c.name;
    if (c.hasCommand) {
      EXPECT_EQ(command, (Command{c.command, c.value})) << c.name;
    }
  }
  Command unused;
  EXPECT_FALSE(lumivane::cue::readCueCommand(nullptr, &unused));
}

namespace {

class CuePluginTest : public FakeOsTest {
 protected:
  CLumivaneRXB* plugin = nullptr;

  void SetUp() override {
    FakeOsTest::SetUp();
    lumivane::cue::MonitorCues() = 0;
  }
  void TearDown() override {
    if (plugin) plugin->Unload();
  }
  CLumivaneRXB& load() {
    void* object = nullptr;
    EXPECT_EQ(lumivane::createPlugin<CLumivaneRXB>(&vdj::PluginClassId, &object), vdj::kOk);
    plugin = static_cast<CLumivaneRXB*>(static_cast<vdj::IVdjPlugin*>(object));
    fake::attachHost(*plugin);
    plugin->Initialize();
    return *plugin;
  }
  void change(int32_t id, int32_t value) {
    for (const fake::Registration& r : fake::host().registrations)
      if (r.id == id) *static_cast<int32_t*>(r.variable) = value;
    EXPECT_EQ(plugin->ParameterChanged(id), vdj::kOk);
  }
};

}  // namespace

TEST_F(CuePluginTest, DefaultsRegisterFiveParametersAndTheFullRange) {
  CLumivaneRXB& p = load();
  const std::vector<std::string> labels = {"Monitor Cues", "Remember Enabled", "Lower Cue Point", "Upper Cue Point",
                                           "Status"};
  const std::vector<int32_t> ids = {0, 1, 2, 3, 4},
                             kinds = {vdj::Switch, vdj::Switch, vdj::Slider, vdj::Slider, vdj::Text},
                             defaults = {0, 0, 0, 4096, 128};
  ASSERT_EQ(fake::host().registrations.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(fake::host().registrations[i].label, labels[i]);
    EXPECT_EQ(fake::host().registrations[i].id, ids[i]);
    EXPECT_EQ(fake::host().registrations[i].kind, kinds[i]);
    EXPECT_EQ(fake::host().registrations[i].defaultValue, defaults[i]);
  }
  EXPECT_EQ(fake::host().registrations[0].variable, static_cast<void*>(&lumivane::cue::MonitorCues()));
  EXPECT_EQ(p.LowerCue.load(), 1);
  EXPECT_EQ(p.UpperCue.load(), 99);
  EXPECT_STREQ(p.StatusText, "Lowest Cue: 1  Highest Cue: 99");
  EXPECT_EQ(p.WorkerThread, nullptr);
  EXPECT_TRUE(fake::calls().empty()) << "no sockets, no window, no thread";
}

TEST_F(CuePluginTest, TheSliderThatDidNotMoveFollowsAndTheNumbersStayAsComputed) {
  CLumivaneRXB& p = load();
  change(2, 41);
  EXPECT_EQ(p.LowerCue.load(), 1);
  change(2, 42);
  EXPECT_EQ(p.LowerCue.load(), 1);

  change(2, 0);
  change(3, 2069);  // cue 50
  change(2, 4096);  // the lower slider crosses it
  EXPECT_EQ(p.UpperCueSlider, 4096);
  EXPECT_EQ(p.LowerCue.load(), 99);
  EXPECT_EQ(p.UpperCue.load(), 50);
  EXPECT_STREQ(p.StatusText, "Lowest Cue: 99  Highest Cue: 50");

  change(2, 2069);
  change(3, 1000);  // cue 24, below the lower one
  EXPECT_EQ(p.LowerCueSlider, 1000);
  EXPECT_EQ(p.LowerCue.load(), 50);
  EXPECT_EQ(p.UpperCue.load(), 24);
  EXPECT_STREQ(p.StatusText, "Lowest Cue: 50  Highest Cue: 24");
}

TEST_F(CuePluginTest, TheRememberRuleActsOnTheProcessWideSwitch) {
  fake::host().remembered = {{0, 1}, {1, 0}};
  CLumivaneRXB& p = load();
  EXPECT_EQ(lumivane::cue::MonitorCues().load(), 0);
  EXPECT_EQ(p.WorkerThread, nullptr);
  p.Unload();
  plugin = nullptr;

  fake::resetHost();
  fake::host().remembered = {{0, 1}, {1, 1}};
  EXPECT_NE(load().WorkerThread, nullptr);
  change(0, 1);  // on again while it runs: still one worker
  EXPECT_EQ(fake::callsStartingWith("startThread").size(), 1u);
}

TEST_F(CuePluginTest, AFiringCueWritesValueThenCommandInOneScriptWithoutALock) {
  {
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    fake::host().activeDeck = 1;
    fake::host().texts["deck 1 get text '%tocue3'"] = "00:00.0";
    fake::host().texts["deck 1 get text '%namecue3'"] = "LV:12,5";
    fake::host().texts["deck 1 get text '%tocue4'"] = "00:00.0";
    fake::host().texts["deck 1 get text '%namecue4'"] = "Drop LV:40,1";
  }
  load();
  change(0, 1);
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    return fake::host().variables.count("$lvcuecommand") == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  change(0, 0);
  std::vector<std::string> scripts;
  std::lock_guard<std::mutex> guard(fake::host().mutex);
  for (const fake::HostCall& call : fake::host().calls) {
    EXPECT_TRUE(call.locksHeld.empty()) << call.text;
    if (call.isScript) scripts.push_back(call.text);
  }
  // Cues 3 and 4 stand at the cue together over several passes: each fires
  // once, and only cue 3's name carries a command for this plug-in.
  EXPECT_GE(fake::host().calls.size(), 3u * 100) << "fewer passes than the test needs";
  EXPECT_EQ(scripts, std::vector<std::string>{"set '$lvcuevalue' 5 & set '$lvcuecommand' 12"});
  EXPECT_EQ(fake::host().variables["$lvcuevalue"], 5);
  EXPECT_TRUE(fake::host().unknown.empty());
}

TEST(PendingCueCommands, WaitInOrderOnePerCueAndAtMostOneSecond) {
  using lumivane::cue::PendingCueCommands;
  PendingCueCommands pending;
  pending.push(3, {12, 5}, 1000);
  pending.push(7, {40, 1}, 1100);
  pending.push(3, {13, 6}, 1200);  // cue 3 again: its older command no longer waits
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending.front().cue, 7);
  pending.popFront();
  EXPECT_EQ(pending.front().command, (Command{13, 6}));
  pending.popFront();
  EXPECT_TRUE(pending.empty());

  const struct {
    uint32_t firedAt, now;
    bool kept;
  } ages[] = {
      {1000, 1000, true},
      {1000, 2000, true},
      {1000, 2001, false},
      {0xFFFFFF00u, 0x000002E8u, true},  // across the wrap
      {0xFFFFFF00u, 0x000002E9u, false},
  };
  for (const auto& a : ages) {
    pending.clear();
    pending.push(1, {1, 1}, a.firedAt);
    pending.dropStale(a.now);
    EXPECT_EQ(pending.empty(), !a.kept) << a.firedAt << " at " << a.now;
  }
}

namespace {

// Several copies of the cue plug-in in one process, and the sound-to-light
// plug-in's part played by the test: it takes a command from the pair and
// resets $lvcuecommand to 0.
class CueCopiesTest : public FakeOsTest {
 protected:
  std::vector<CLumivaneRXB*> loaded;

  void SetUp() override {
    FakeOsTest::SetUp();
    lumivane::cue::MonitorCues() = 0;
    ASSERT_TRUE(lumivane::cue::processWide().Loaded.empty()) << "a test left a copy loaded";
  }
  void TearDown() override {
    for (CLumivaneRXB* p : loaded) p->Unload();
  }
  CLumivaneRXB& load(std::map<int32_t, int32_t> remembered) {
    fake::host().remembered = std::move(remembered);
    void* object = nullptr;
    EXPECT_EQ(lumivane::createPlugin<CLumivaneRXB>(&vdj::PluginClassId, &object), vdj::kOk);
    auto* p = static_cast<CLumivaneRXB*>(static_cast<vdj::IVdjPlugin*>(object));
    fake::attachHost(*p);
    p->Initialize();
    loaded.push_back(p);
    return *p;
  }
  void unload(CLumivaneRXB& p) {
    loaded.erase(std::find(loaded.begin(), loaded.end(), &p));
    p.Unload();
  }
  void setHost(const std::function<void(fake::Host&)>& edit) {
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    edit(fake::host());
  }
  std::vector<std::string> scripts() {
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    std::vector<std::string> texts;
    for (const fake::HostCall& call : fake::host().calls)
      if (call.isScript) texts.push_back(call.text);
    return texts;
  }
  // Takes the command waiting in the pair, if any, as "command,value".
  std::string take() {
    std::lock_guard<std::mutex> guard(fake::host().mutex);
    int32_t& command = fake::host().variables["$lvcuecommand"];
    if (command <= 0) return "";
    const std::string taken = std::to_string(command) + "," + std::to_string(fake::host().variables["$lvcuevalue"]);
    command = 0;
    return taken;
  }
  std::string takeWithin() {
    std::string taken;
    eventually([&] { return !(taken = take()).empty(); });
    return taken;
  }
};

}  // namespace

// Two cues reached in one sweep: the second waits until the first has been
// taken, then both arrive, in order, once.
TEST_F(CueCopiesTest, TwoCuesInOneSweepArriveInOrderOnceEach) {
  setHost([](fake::Host& h) {
    h.activeDeck = 1;
    h.texts["deck 1 get text '%tocue3'"] = "00:00.0";
    h.texts["deck 1 get text '%namecue3'"] = "LV:12,5";
    h.texts["deck 1 get text '%tocue4'"] = "00:00.0";
    h.texts["deck 1 get text '%namecue4'"] = "LV:40,255";
  });
  load({{0, 1}, {1, 1}});
  EXPECT_EQ(takeWithin(), "12,5");
  EXPECT_EQ(takeWithin(), "40,255");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(take(), "") << "each arrival once";
  EXPECT_EQ(scripts(), (std::vector<std::string>{"set '$lvcuevalue' 5 & set '$lvcuecommand' 12",
                                                 "set '$lvcuevalue' 255 & set '$lvcuecommand' 40"}));
}

// Nobody takes the first command (no sound-to-light plug-in, or "Pass Cues"
// off): it stays in the pair, and a later one waits at most a second.
TEST_F(CueCopiesTest, ACommandThatWaitsLongerThanASecondIsDropped) {
  setHost([](fake::Host& h) {
    h.activeDeck = 1;
    h.texts["deck 1 get text '%tocue3'"] = "00:00.0";
    h.texts["deck 1 get text '%namecue3'"] = "LV:12,5";
    h.texts["deck 1 get text '%tocue4'"] = "00:00.0";
    h.texts["deck 1 get text '%namecue4'"] = "LV:40,255";
  });
  fake::setClockMs(5000);
  load({{0, 1}, {1, 1}});
  // Cue 3 writes, cue 4 finds the pair taken and waits; the next pass looks
  // at the pair again.
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> texts = fake::hostCallTexts();
    return std::count(texts.begin(), texts.end(), "get var '$lvcuecommand'") >= 3;
  }));
  fake::setClockMs(6001);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(take(), "12,5") << "the pair already written stays";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(take(), "") << "cue 4's command was older than a second";
  EXPECT_EQ(scripts().size(), 1u);
}

// A second copy loaded with its own remembered switch off: the watch of the
// first copy goes on and the switch reads on; each arrival is written once
// whatever the number of copies; the watch moves to the other copy when its
// copy unloads, and either copy's switch stops it.
TEST_F(CueCopiesTest, OneWatchPerProcessWhateverTheNumberOfCopies) {
  setHost([](fake::Host& h) {
    h.activeDeck = 1;
    h.texts["deck 1 get text '%tocue5'"] = "00:00.0";
    h.texts["deck 1 get text '%namecue5'"] = "LV:7,1";
  });
  CLumivaneRXB& first = load({{0, 1}, {1, 1}});
  CLumivaneRXB& second = load({{0, 0}, {1, 0}});
  EXPECT_EQ(lumivane::cue::MonitorCues().load(), 1) << "the second copy's registration left the switch alone";
  EXPECT_EQ(fake::callsStartingWith("startThread").size(), 1u);
  EXPECT_EQ(takeWithin(), "7,1");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(take(), "");

  // The second copy's ParameterChanged for the switch, on again: still one watch.
  EXPECT_EQ(second.ParameterChanged(0), vdj::kOk);
  EXPECT_EQ(fake::callsStartingWith("startThread").size(), 1u);

  // The watching copy goes; the other takes over with the guard: cue 5 is
  // still at the cue and does not fire again. Its next arrival does.
  unload(first);
  EXPECT_EQ(fake::callsStartingWith("startThread").size(), 2u);
  EXPECT_NE(second.WorkerThread, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(take(), "");
  setHost([](fake::Host& h) { h.texts["deck 1 get text '%tocue5'"] = "00:01.0"; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  setHost([](fake::Host& h) { h.texts["deck 1 get text '%tocue5'"] = "00:00.0"; });
  EXPECT_EQ(takeWithin(), "7,1");

  lumivane::cue::MonitorCues() = 0;
  EXPECT_EQ(second.ParameterChanged(0), vdj::kOk);
  EXPECT_EQ(second.WorkerThread, nullptr);
  EXPECT_EQ(scripts().size(), 2u);
}
