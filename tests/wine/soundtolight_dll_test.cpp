// The sound-to-light DLL's process-wide link under Wine: one cached window
// handle, looked up again when none is known; one connection shared by every
// instance and kept open until the last of them unloads; and each script
// command taken by exactly one of several instances' workers.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "tests/wine/wine_test_support.h"

using namespace wine_test;

namespace {

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

class SoundToLightDll : public PluginDll {
 protected:
  const char* dllPath() const override { return SOUND_TO_LIGHT_DLL; }

  // Unloads an instance other than the first, as the host does when the DJ
  // removes it, and leaves the fixture only the others to unload at the end.
  void unload(void* instance) {
    EXPECT_EQ(raw::call0(instance, 2), 0);
    others.erase(std::remove(others.begin(), others.end(), instance), others.end());
  }
};

}  // namespace

TEST_F(SoundToLightDll, RefindLumivaneWithNoWindowLeavesNoneCached) {
  auto first = std::make_unique<LightingWindow>();
  create();
  relayScriptCommand(5, 1);
  first.reset();
  press(object, 1);  // nothing titled "LV" now
  LightingWindow later;
  relayScriptCommand(8, 2);
  // The delivery follows the resets that relayScriptCommand waits for.
  EXPECT_TRUE(eventually([&] {
    return later.received() == Pairs{{8, 2}};
  })) << "the next command did not look the window up again";
  Sleep(50);
  EXPECT_EQ(later.received(), (Pairs{{8, 2}}));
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
  // The beat goes over the one connection, once for the process.
  const std::string beat("LVOC232255\0\0\0", 13);
  EXPECT_EQ(listener.receive(13, 1000), beat);
  EXPECT_EQ(listener.receive(1, 300), "") << "the beat was sent once per instance";

  change(9, 33);  // the second instance's slider
  EXPECT_EQ(variable(3), 0);
  EXPECT_EQ(listener.receive(1, 500), "") << "the connection is closed for both";
  EXPECT_STREQ(status(), "Lumivane IP: 127.0.0.2");
}

// The DJ removes one of two instances: the connection belongs to the process,
// so the instance that stays keeps sending over it. A window is there to show
// any command that fell back to it instead.
TEST_F(SoundToLightDll, UnloadingOneOfTwoInstancesLeavesTheConnectionToTheOther) {
  Listener listener;
  ASSERT_TRUE(listener.ok()) << "port 3332 busy";
  LightingWindow window;
  void* first = create();
  int32_t& useNetwork = variable(3);  // the first instance's "Use Network"
  void* second = create();
  useNetwork = 1;
  press(first, 3);
  ASSERT_TRUE(listener.accept(3000));
  relayScriptCommand(7, 64);  // taken by either worker
  ASSERT_EQ(listener.receive(13, 2000), wireMessage(7, 64));

  unload(second);
  EXPECT_EQ(useNetwork, 1);
  relayScriptCommand(8, 1);
  relayScriptCommand(9, 2);
  relayScriptCommand(10, 3);
  // Bytes that arrive after the unload on the connection accepted before it:
  // the DLL has not closed its end.
  EXPECT_EQ(listener.receive(39, 2000), wireMessage(8, 1) + wireMessage(9, 2) + wireMessage(10, 3))
      << "the remaining instance lost the shared connection";
  EXPECT_EQ(window.received(), Pairs{}) << "commands fell back to the window";
  EXPECT_EQ(useNetwork, 1);
}

// ---- One script command, two instances' workers ------------------------------

namespace {

// How long the host takes to answer the query for $lvvalue. A busy host may
// take longer than a whole pass: the other instance's worker then polls
// $lvcommand while the first is still between its read of the command and
// its resets, which shows at once whether the two steps are kept apart.
struct HostPace {
  const char* name;
  int valueAnswerMs;
};

std::atomic<int> valueAnswerMs{0};

int32_t __stdcall pacedQueryValue(const char* query, uint32_t result[2]) {
  if (std::strcmp(query, "get var '$lvvalue'") == 0 && valueAnswerMs.load() > 0) Sleep(valueAnswerMs.load());
  return hostQueryValue(query, result);  // the variable as it stands after the delay
}

class SoundToLightScriptCommands : public SoundToLightDll, public ::testing::WithParamInterface<HostPace> {
 protected:
  void SetUp() override {
    SoundToLightDll::SetUp();
    valueAnswerMs = GetParam().valueAnswerMs;
  }
  void TearDown() override {
    SoundToLightDll::TearDown();
    valueAnswerMs = 0;
  }
};

std::string paceName(const ::testing::TestParamInfo<HostPace>& info) { return info.param.name; }
void PrintTo(const HostPace& pace, std::ostream* out) { *out << pace.name; }

}  // namespace

// The host refills the script variables the moment a worker has reset them
// (startFeeding), so one of the two workers is always about to find a fresh
// command while the other may be just past the one before.
TEST_P(SoundToLightScriptCommands, TwoInstancesRelayEachCommandExactlyOnce) {
  constexpr int kCommands = 400;
  LightingWindow window;
  create(8, &pacedQueryValue);
  create(8, &pacedQueryValue);

  startFeeding();
  ASSERT_TRUE(eventually([&] { return state.fedTakenCount >= kCommands; }, 60000))
      << "only " << state.fedTakenCount << " commands were taken";
  stopFeeding();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(state.mutex);
    return !state.fedWaiting;
  })) << "the last command placed was never taken";
  const std::vector<CommandPair> placed = fedTaken();  // every command placed, each one distinct
  // Every delivery follows its resets; give the last ones, and any second
  // delivery of one command, time to arrive.
  eventually([&] { return window.received().size() >= placed.size(); });
  Sleep(200);

  // Two workers deliver side by side, so the order of arrival may differ from
  // the order of placing; what counts is each command once.
  const Pairs received = window.received();
  const std::multiset<CommandPair> arrived(received.begin(), received.end());
  const std::set<CommandPair> placedOnce(placed.begin(), placed.end());
  Pairs twice, lost, strays;
  for (const CommandPair& command : placed) {
    const size_t count = arrived.count(command);
    if (count == 0) lost.push_back(command);
    if (count > 1) twice.push_back(command);
  }
  for (const CommandPair& command : received)
    if (!placedOnce.count(command)) strays.push_back(command);
  EXPECT_EQ(twice, Pairs{}) << "commands sent more than once";
  EXPECT_EQ(lost, Pairs{}) << "commands lost";
  EXPECT_EQ(strays, Pairs{}) << "a command arrived with a value it was never placed with";
}

INSTANTIATE_TEST_SUITE_P(HostPaces, SoundToLightScriptCommands,
                         ::testing::Values(HostPace{"HostAnswersAtOnce", 0}, HostPace{"HostSlowerThanAPass", 15}),
                         paceName);
