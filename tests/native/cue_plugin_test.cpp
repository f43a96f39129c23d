// The cue plug-in: its name syntax, its cue range and its worker.
#include <string>
#include <vector>

#include "core/plugin_export.h"
#include "cue/cue_name.h"
#include "cue/cue_plugin.h"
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
