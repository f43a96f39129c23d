// Copies of the sound-to-light plug-in in one process, as a DJ adds them
// mid-set and removes them again: a second copy loaded beside one that relays
// over TCP, the copy that sends the beats unloaded while the deck plays,
// objects the host created but never initialized. The copies share the
// process's switches and link; what a copy adds or takes away must not show
// on the lights.
#include "tests/wine/copies_support.h"

using namespace wine_test;

// ---- A second sound-to-light copy beside one that relays ---------------------------

namespace {

struct SecondCopy {
  const char* name;
  int32_t useNetwork;    // the second copy's remembered "Use Network"
  int32_t octet4Slider;  // its "IP Address Octet 4": 17 is the first copy's 127.0.0.1, 33 gives 127.0.0.2
  const char* address;
  bool window;  // a lighting window open beside the listener
};
void PrintTo(const SecondCopy& copy, std::ostream* out) { *out << copy.name; }

class SecondSoundToLightCopy : public SoundToLightCopies, public ::testing::WithParamInterface<SecondCopy> {};

}  // namespace

// The first copy relays beats and a stream of script commands over TCP; the
// second copy remembers the opposite of every shared switch, and "Remember
// Beats Enabled" off, so any load-time rule it applied to the shared state,
// or any value of its own it left there, would show.
TEST_P(SecondSoundToLightCopy, LeavesTheConnectionAndTheSharedSwitchesAsTheyAre) {
  const SecondCopy& copy = GetParam();
  Listener listener;
  ASSERT_TRUE(listener.ok()) << "port 3332 busy";
  std::unique_ptr<LightingWindow> window;
  if (copy.window) window = std::make_unique<LightingWindow>();
  load({}, &beatCountingQueryValue);
  const char* firstStatus = status();
  const int32_t& firstOctet4 = variable(kOctet4);
  int32_t& passBeats = variable(kPassBeats);
  int32_t& useNetwork = variable(kUseNetwork);
  int32_t& vdjScript = variable(kVdjScript);
  int32_t& passCues = variable(kPassCues);
  change(kPassBeats, 1);
  change(kUseNetwork, 1);
  ASSERT_TRUE(listener.accept(3000));
  PlayingDeck deck(state, 30);
  startFeeding();
  ASSERT_TRUE(eventually([&] { return state.fedTakenCount >= 20 && deck.beats() >= 3; }));

  load({{kPassBeats, 0},
        {kRememberBeats, 0},
        {kUseNetwork, copy.useNetwork},
        {kVdjScript, 0},
        {kPassCues, 0},
        {kOctet4, copy.octet4Slider}},
       &beatCountingQueryValue);
  EXPECT_EQ(passBeats, 1);
  EXPECT_EQ(useNetwork, 1);
  EXPECT_EQ(vdjScript, 1);
  EXPECT_EQ(passCues, 1);
  EXPECT_EQ(status(), "Lumivane IP: " + std::string(copy.address));
  EXPECT_STREQ(firstStatus, "Lumivane IP: 127.0.0.1");
  EXPECT_EQ(firstOctet4, 17);

  // Both copies relay now: more commands and beats after the load.
  const int takenAtLoad = state.fedTakenCount;
  const int beatsAtLoad = deck.beats();
  ASSERT_TRUE(eventually([&] { return state.fedTakenCount >= takenAtLoad + 20 && deck.beats() >= beatsAtLoad + 5; }))
      << "the relay stalled once the second copy was loaded";
  deck.stop();
  stopFeeding();
  ASSERT_TRUE(nothingWaiting());
  const Pairs taken = fedTaken();
  const int beats = deck.beats();

  // Everything on the one connection accepted before the load; nothing more.
  const std::string bytes = listener.receive((taken.size() + beats) * 13, 5000);
  Sleep(200);
  EXPECT_EQ(listener.unreadBytes(), 0) << "more arrived than was taken and played";
  Pairs beatsReceived, scriptReceived;
  splitBeats(commandsOnTheWire(bytes), &beatsReceived, &scriptReceived);
  EXPECT_EQ(beatsReceived, beatCommands(beats, true)) << "each beat once, in order, over TCP";
  // Two workers deliver side by side: the order of arrival may differ.
  const Tally script = tally(taken, scriptReceived);
  EXPECT_EQ(script.lost, Pairs{}) << "script commands lost";
  EXPECT_EQ(script.twice, Pairs{}) << "script commands sent twice";
  EXPECT_EQ(script.strays, Pairs{}) << "commands that were never taken";
  EXPECT_FALSE(listener.accept(200)) << "the second copy connected again";
  if (window) {
    EXPECT_EQ(window->received(), Pairs{}) << "commands fell back to the window";
  }
  EXPECT_EQ(useNetwork, 1);
}

INSTANTIATE_TEST_SUITE_P(Copies, SecondSoundToLightCopy,
                         ::testing::Values(SecondCopy{"NetworkOnSameAddressWindow", 1, 17, "127.0.0.1", true},
                                           SecondCopy{"NetworkOnSameAddressNoWindow", 1, 17, "127.0.0.1", false},
                                           SecondCopy{"NetworkOnOtherAddressWindow", 1, 33, "127.0.0.2", true},
                                           SecondCopy{"NetworkOnOtherAddressNoWindow", 1, 33, "127.0.0.2", false},
                                           SecondCopy{"NetworkOffSameAddressWindow", 0, 17, "127.0.0.1", true},
                                           SecondCopy{"NetworkOffSameAddressNoWindow", 0, 17, "127.0.0.1", false},
                                           SecondCopy{"NetworkOffOtherAddressWindow", 0, 33, "127.0.0.2", true},
                                           SecondCopy{"NetworkOffOtherAddressNoWindow", 0, 33, "127.0.0.2", false}),
                         [](const ::testing::TestParamInfo<SecondCopy>& info) { return info.param.name; });

// A second window titled "LV" opens: a fresh look-up would find it, so a
// second copy that dropped the cached window would send there.
TEST_F(SoundToLightCopies, ASecondCopyKeepsTheCachedWindow) {
  LightingWindow first;
  load();
  relayScriptCommand(5, 1);
  ASSERT_TRUE(eventually([&] { return first.received().size() == 1; }));
  LightingWindow second;
  ASSERT_EQ(FindWindowA(nullptr, "LV"), second.handle())
      << "a look-up finds the first window: the fixture does not show the fault";

  load();
  relayScriptCommand(6, 2);
  eventually([&] { return first.received().size() >= 2; });
  EXPECT_EQ(first.received(), (Pairs{{5, 1}, {6, 2}}));
  EXPECT_EQ(second.received(), Pairs{});
}

// ---- The copy that sends the beats unloaded mid-play ---------------------------------

namespace {

struct Channel {
  const char* name;
  bool overTcp;
};
void PrintTo(const Channel& channel, std::ostream* out) { *out << channel.name; }

class BeatSenderUnloaded : public SoundToLightCopies, public ::testing::WithParamInterface<Channel> {};

}  // namespace

// Three copies; the first loaded sends the beats. It is removed while the deck
// plays, then the copy that took over, and the last one sends on.
TEST_P(BeatSenderUnloaded, TheNextCopySendsOnWithNoBeatMissedOrRepeated) {
  const bool overTcp = GetParam().overTcp;
  std::unique_ptr<Listener> listener;
  if (overTcp) {
    listener = std::make_unique<Listener>();
    ASSERT_TRUE(listener->ok()) << "port 3332 busy";
  }
  LightingWindow window;
  void* first = load({}, &beatCountingQueryValue);
  void* second = load({}, &beatCountingQueryValue);
  load({}, &beatCountingQueryValue);
  change(kPassBeats, 1);
  if (overTcp) {
    change(kUseNetwork, 1);
    ASSERT_TRUE(listener->accept(3000));
  }

  PlayingDeck deck(state, 30);
  ASSERT_TRUE(deck.reached(5));
  unload(first);
  ASSERT_TRUE(deck.reached(10));
  unload(second);
  ASSERT_TRUE(deck.reached(15));
  deck.stop();

  const Pairs expected = beatCommands(deck.beats(), overTcp);
  if (overTcp) {
    const Pairs received = commandsOnTheWire(listener->receive(expected.size() * 13, 5000));
    Sleep(200);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(listener->unreadBytes(), 0) << "beats sent twice";
    EXPECT_EQ(window.received(), Pairs{}) << "beats fell back to the window";
  } else {
    eventually([&] { return window.received().size() >= expected.size(); });
    Sleep(200);
    EXPECT_EQ(window.received(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, BeatSenderUnloaded,
                         ::testing::Values(Channel{"OverTcp", true}, Channel{"ByWindow", false}),
                         [](const ::testing::TestParamInfo<Channel>& info) { return info.param.name; });

// ---- Objects the host never initialized ------------------------------------------------

namespace {

class NeverInitialized : public SoundToLightCopies, public ::testing::WithParamInterface<bool> {};

}  // namespace

// Windows Sockets closes every socket of the process when its last start-up
// is cleaned up. The test holds exactly one start-up of its own, the loaded
// copy one more: two clean-ups without a start-up would end the copy's
// connection (and the listener).
TEST_P(NeverInitialized, UnloadLeavesTheConnectionOfACopyThatIsLoaded) {
  const bool described = GetParam();
  // No socket is open yet: drop every start-up the process holds, then take one.
  while (WSACleanup() == 0) continue;
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  Listener listener;
  ASSERT_TRUE(listener.ok()) << "port 3332 busy";
  load();
  change(kUseNetwork, 1);
  ASSERT_TRUE(listener.accept(3000));
  relayScriptCommand(7, 1);
  ASSERT_EQ(listener.receive(13, 2000), wireMessage(7, 1));

  for (int i = 0; i < 2; ++i) {
    void* bare = newObject();
    ASSERT_NE(bare, nullptr);
    if (described) {
      raw::PluginInfo info = {};
      EXPECT_EQ(raw::call1(bare, 1, reinterpret_cast<uint32_t>(&info)), 0);
      if (info.bitmap) DeleteObject(info.bitmap);
    }
    EXPECT_EQ(raw::call0(bare, 2), 0);
  }

  relayScriptCommand(8, 2);
  EXPECT_EQ(listener.receive(13, 2000), wireMessage(8, 2)) << "the connection accepted before did not carry it";
  EXPECT_EQ(variable(kUseNetwork), 1);
}

INSTANTIATE_TEST_SUITE_P(Copies, NeverInitialized, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Described" : "CreatedOnly");
                         });
