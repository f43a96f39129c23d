// The sound-to-light DLL's process-wide link under Wine: one cached window
// handle, refound on request, and one connection shared by every instance.
#include <memory>

#include "tests/wine/wine_test_support.h"

using namespace wine_test;

namespace {

class SoundToLightDll : public PluginDll {
 protected:
  const char* dllPath() const override { return SOUND_TO_LIGHT_DLL; }

  // Leaves a script command for the workers and waits until one took it.
  void relayScriptCommand(int32_t code, int32_t value) {
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.variables["$lvvalue"] = value;
      state.variables["$lvcommand"] = code;
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> guard(state.mutex);
      return state.variables["$lvcommand"] == 0;
    }));
    Sleep(50);  // past the delivery that follows the resets
  }
};

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

}  // namespace

TEST_F(SoundToLightDll, TheWindowHandleIsCachedUntilRefindLumivaneIsPressed) {
  auto first = std::make_unique<LightingWindow>();
  create();
  relayScriptCommand(5, 1);
  EXPECT_EQ(first->received(), (Pairs{{5, 1}}));

  first.reset();  // the lighting program restarts
  LightingWindow second;
  relayScriptCommand(6, 1);
  EXPECT_TRUE(second.received().empty()) << "the old handle is still cached";
  press(object, 1);  // "Refind Lumivane"
  relayScriptCommand(7, 1);
  EXPECT_EQ(second.received(), (Pairs{{7, 1}}));
}

TEST_F(SoundToLightDll, RefindLumivaneWithNoWindowLeavesNoneCached) {
  auto first = std::make_unique<LightingWindow>();
  create();
  relayScriptCommand(5, 1);
  first.reset();
  press(object, 1);  // nothing titled "LV" now
  LightingWindow later;
  relayScriptCommand(8, 2);
  EXPECT_EQ(later.received(), (Pairs{{8, 2}})) << "the next command looked the window up again";
}

TEST_F(SoundToLightDll, TwoInstancesShareOneConnectionAndASliderInEitherClosesIt) {
  Listener listener;
  ASSERT_TRUE(listener.ok()) << "port 3332 busy";
  void* first = create();
  create();
  variable(0) = 1;  // "Pass Beats", shared by both
  variable(3) = 1;  // "Use Network", shared by both
  press(first, 3);
  ASSERT_TRUE(listener.accept(3000));
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.beatPosition = 5.5f;
  }
  // Each instance's worker sends the beat over the one connection.
  const std::string beat("LVOC232255\0\0\0", 13);
  EXPECT_EQ(listener.receive(27, 1000), beat + beat);

  change(9, 33);  // the second instance's slider
  EXPECT_EQ(variable(3), 0);
  EXPECT_EQ(listener.receive(1, 500), "") << "the connection is closed for both";
  EXPECT_STREQ(status(), "Lumivane IP: 127.0.0.2");
}
