// Copies of a plug-in in one process, as a DJ adds them mid-set and removes
// them again: a second sound-to-light copy loaded beside one that relays over
// TCP, the copy that sends the beats unloaded while the deck plays, objects
// the host created but never initialized, and two cue copies sharing one
// watch. The copies share the process's switches, link and watch; what a copy
// adds or takes away must not show on the lights.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "tests/wine/wine_test_support.h"

using namespace wine_test;

namespace {

using Pairs = std::vector<CommandPair>;

// Sound-to-light parameters.
constexpr int32_t kPassBeats = 0;
constexpr int32_t kRememberBeats = 2;
constexpr int32_t kUseNetwork = 3;
constexpr int32_t kVdjScript = 4;
constexpr int32_t kOctet4 = 9;
constexpr int32_t kPassCues = 10;
// Cue parameters.
constexpr int32_t kMonitorCues = 0;
constexpr int32_t kRememberEnabled = 1;

constexpr int32_t kBeatCode = 232;

// The 13 bytes a listener receives for a command whose fields have at most
// three digits.
std::string wireMessage(int32_t code, int32_t value) {
  char fields[16];
  std::snprintf(fields, sizeof fields, "%03d%03d", static_cast<int>(code), static_cast<int>(value));
  return std::string("LVOC") + fields + std::string(3, '\0');
}

// (code, value) of each whole 13-byte message; (-1, -1) for one that is not
// "LVOC", two fields and three bytes of 0.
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

// The beat commands for whole beats 1 to count, in order: every fourth beat
// marked, with the values of the channel.
Pairs beatCommands(int count, bool overTcp) {
  Pairs beats;
  for (int beat = 1; beat <= count; ++beat) {
    const bool marked = beat % 4 == 0;
    beats.emplace_back(kBeatCode, overTcp ? (marked ? 254 : 255) : (marked ? 2 : 1));
  }
  return beats;
}

// The beat commands among the commands received, and the others.
void splitBeats(const Pairs& received, Pairs* beats, Pairs* others) {
  for (const CommandPair& command : received) (command.first == kBeatCode ? beats : others)->push_back(command);
}

// Distinct commands that were taken, against those that arrived in any order.
struct Tally {
  Pairs lost, twice, strays;
};
Tally tally(const Pairs& taken, const Pairs& arrived) {
  const std::multiset<CommandPair> arrivals(arrived.begin(), arrived.end());
  const std::set<CommandPair> takenOnce(taken.begin(), taken.end());
  Tally result;
  for (const CommandPair& command : taken) {
    const size_t count = arrivals.count(command);
    if (count == 0) result.lost.push_back(command);
    if (count > 1) result.twice.push_back(command);
  }
  for (const CommandPair& command : arrived)
    if (!takenOnce.count(command)) result.strays.push_back(command);
  return result;
}

// ---- A playing deck -----------------------------------------------------------

// Reads of the beat position since the deck last moved on; under host->mutex.
int beatPositionReads = 0;

int32_t __stdcall beatCountingQueryValue(const char* query, uint32_t result[2]) {
  if (std::strcmp(query, "deck 1 get beatpos") == 0) {
    std::lock_guard<std::mutex> guard(host->mutex);
    std::memcpy(&result[1], &host->beatPosition, 4);
    ++beatPositionReads;
    return 0;
  }
  return hostQueryValue(query, result);
}

// Deck 1 playing: every periodMs it moves on to the middle of the next whole
// beat, but never before the beat step has read the position it is at. A
// worker the scheduler holds up therefore never sees two beats go by at once,
// and every beat crossed must be sent exactly once. A deck that nobody reads
// moves on after a second, so that beats nobody sends show as missing.
class PlayingDeck {
 public:
  PlayingDeck(HostState& state, int periodMs) : state_(state) {
    {
      std::lock_guard<std::mutex> guard(state_.mutex);
      state_.beatPosition = 0.5f;
      beatPositionReads = 0;
    }
    thread_ = std::thread([this, periodMs] { play(periodMs); });
  }
  ~PlayingDeck() { stop(); }
  PlayingDeck(const PlayingDeck&) = delete;
  PlayingDeck& operator=(const PlayingDeck&) = delete;

  void stop() {
    playing_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Whole beats crossed so far.
  int beats() const { return beats_; }
  bool reached(int beats) {
    return eventually([&] { return beats_ >= beats; }, 20000);
  }

 private:
  void play(int periodMs) {
    while (playing_) {
      Sleep(periodMs);
      for (int waited = 0; playing_ && waited < 1000 && !readSinceMove(); waited += 2) Sleep(2);
      if (!playing_) break;
      std::lock_guard<std::mutex> guard(state_.mutex);
      state_.beatPosition += 1.0f;
      beatPositionReads = 0;
      ++beats_;
    }
  }
  bool readSinceMove() {
    std::lock_guard<std::mutex> guard(state_.mutex);
    return beatPositionReads > 0;
  }

  HostState& state_;
  std::atomic<bool> playing_{true};
  std::atomic<int> beats_{0};
  std::thread thread_;
};

// ---- Copies as the host makes them ----------------------------------------------

class Copies : public PluginDll {
 protected:
  // An object with the host members written and nothing called yet: what the
  // host holds when it has only created, or described, the plug-in.
  void* newObject(raw::QueryValueFn queryValue = &hostQueryValue,
                  raw::ExecuteScriptFn executeScript = &hostExecuteScript) {
    void* created = nullptr;
    EXPECT_EQ(getClassObject(&raw::kPluginClassId, &raw::kPluginClassId, &created), 0);
    if (!created) {
      ADD_FAILURE() << "no object";
      return nullptr;
    }
    raw::word(created, raw::ExecuteScript) = reinterpret_cast<uint32_t>(executeScript);
    raw::word(created, raw::QueryValue) = reinterpret_cast<uint32_t>(queryValue);
    raw::word(created, raw::RegisterParameter) = reinterpret_cast<uint32_t>(&hostRegisterParameter);
    raw::word(created, raw::ModuleHandle) = reinterpret_cast<uint32_t>(module);
    raw::word(created, raw::Reserved1) = 0x5EED0001;
    raw::word(created, raw::Reserved2) = 0x5EED0002;
    return created;
  }

  // A copy loaded as the DJ adds one: the host restores the values this copy
  // remembers (any other parameter gets its default), then Initialize. It
  // joins the fixture's objects; variable() and status() are its own.
  void* load(const std::map<int32_t, int32_t>& remembered = {}, raw::QueryValueFn queryValue = &hostQueryValue,
             raw::ExecuteScriptFn executeScript = &hostExecuteScript) {
    void* copy = newObject(queryValue, executeScript);
    if (!copy) return nullptr;
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.remembered = remembered;
      registrationsBefore = state.registrations.size();
    }
    if (object) others.push_back(copy);
    else object = copy;
    EXPECT_EQ(raw::call0(copy, 0), 0);
    return copy;
  }

  // The DJ removes a copy.
  void unload(void* copy) {
    EXPECT_EQ(raw::call0(copy, 2), 0);
    if (copy == object) object = nullptr;
    others.erase(std::remove(others.begin(), others.end(), copy), others.end());
  }

  // A switch shared by every copy, flipped through the given copy.
  void flip(void* copy, int32_t id, int32_t value) {
    variable(id) = value;
    press(copy, id);
  }
};

class SoundToLightCopies : public Copies {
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

}  // namespace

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

// ---- Two cue copies, one watch ---------------------------------------------------------

namespace {

constexpr int kCues = 100;

// The cue points of deck 1 and the pair of cue variables as the cue copies
// meet them. The test plays the sound-to-light plug-in's part: a thread that
// takes each pair left in $lvcuecommand/$lvcuevalue and resets it.
struct CueDeck {
  std::array<std::atomic<bool>, kCues> atCue{};
  std::array<std::atomic<int>, kCues> reads{};  // time-to-cue queries, by cue
  std::array<const char*, kCues> names{};       // set before the cue first arrives
  // Under host->mutex:
  Pairs written;       // (command, value) of every write, in order
  int overwrites = 0;  // writes that found a command not yet taken
  Pairs taken;
};
CueDeck* cueDeck = nullptr;

int32_t __stdcall cueQueryValue(const char* query, uint32_t result[2]) {
  int cue = 0, end = 0;
  if (std::sscanf(query, "deck 1 get text '%%tocue%d'%n", &cue, &end) == 1 && query[end] == 0 && cue >= 0 &&
      cue < kCues) {
    ++cueDeck->reads[cue];
    result[1] = reinterpret_cast<uint32_t>(cueDeck->atCue[cue] ? "00:00.0" : "00:05.0");
    return 0;
  }
  if (std::sscanf(query, "deck 1 get text '%%namecue%d'%n", &cue, &end) == 1 && query[end] == 0 && cue >= 0 &&
      cue < kCues) {
    result[1] = reinterpret_cast<uint32_t>(cueDeck->names[cue] ? cueDeck->names[cue] : "");
    return 0;
  }
  return hostQueryValue(query, result);
}

int32_t __stdcall cueExecuteScript(const char* script, int32_t flags) {
  long value = 0, command = 0;
  int end = 0;
  if (std::sscanf(script, "set '$lvcuevalue' %ld & set '$lvcuecommand' %ld%n", &value, &command, &end) == 2 &&
      script[end] == 0) {
    std::lock_guard<std::mutex> guard(host->mutex);
    if (host->variables["$lvcuecommand"] > 0) ++cueDeck->overwrites;
    host->variables["$lvcuevalue"] = static_cast<int32_t>(value);
    host->variables["$lvcuecommand"] = static_cast<int32_t>(command);
    cueDeck->written.emplace_back(static_cast<int32_t>(command), static_cast<int32_t>(value));
    return 0;
  }
  return hostExecuteScript(script, flags);
}

class CueCopies : public Copies {
 protected:
  const char* dllPath() const override { return CUE_DLL; }

  void SetUp() override {
    Copies::SetUp();
    cueDeck = &deck_;
    taker_ = std::thread([this] {
      while (taking_) {
        Sleep(15);
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.variables["$lvcuecommand"] <= 0) continue;
        deck_.taken.emplace_back(state.variables["$lvcuecommand"], state.variables["$lvcuevalue"]);
        state.variables["$lvcuecommand"] = 0;
        state.variables["$lvcuevalue"] = 0;
      }
    });
  }
  void TearDown() override {
    taking_ = false;
    if (taker_.joinable()) taker_.join();
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      EXPECT_EQ(deck_.overwrites, 0) << "a command was written over one not yet taken";
      EXPECT_EQ(deck_.taken, deck_.written) << "every command written is taken, in order";
    }
    Copies::TearDown();
    cueDeck = nullptr;
  }

  void* loadCue(const std::map<int32_t, int32_t>& remembered = {}) {
    return load(remembered, &cueQueryValue, &cueExecuteScript);
  }

  Pairs written() {
    std::lock_guard<std::mutex> guard(state.mutex);
    return deck_.written;
  }
  // Waits until the written commands reach the expected number, then long
  // enough for a second watch to write its copy of an arrival, and returns
  // them.
  Pairs writtenOnceSettled(size_t expected) {
    eventually([&] { return written().size() >= expected; });
    Sleep(300);
    return written();
  }

  void arrive(int cue) { deck_.atCue[cue] = true; }
  // The cue point moves away; true once a running watch has seen it.
  bool leave(int cue) {
    deck_.atCue[cue] = false;
    const int seen = deck_.reads[cue];
    return eventually([&] { return deck_.reads[cue] >= seen + 2; }, 2000);
  }
  // Whether any watch sweeps the cues.
  bool watching() {
    const int before = deck_.reads[1];
    Sleep(200);
    return deck_.reads[1] != before;
  }

  CueDeck deck_;

 private:
  std::atomic<bool> taking_{true};
  std::thread taker_;
};

struct CueSecondCopy {
  const char* name;
  int32_t monitorCues;  // the second copy's remembered "Monitor Cues"
  int32_t rememberEnabled;
};
void PrintTo(const CueSecondCopy& copy, std::ostream* out) { *out << copy.name; }

class SecondCueCopy : public CueCopies, public ::testing::WithParamInterface<CueSecondCopy> {};

}  // namespace

// Cue 3 stands at its point when the second copy is loaded: a watch started
// afresh would fire it again. Cues 3 and 7 later arrive in one sweep, so the
// second waits for the first to be taken.
TEST_P(SecondCueCopy, LeavesTheWatchOnAndEachArrivalIsWrittenOnce) {
  deck_.names[3] = "LV:12,5";
  deck_.names[7] = "LV:40";
  deck_.names[9] = "Drop";
  loadCue({{kMonitorCues, 1}, {kRememberEnabled, 1}});
  int32_t& monitorCues = variable(kMonitorCues);
  ASSERT_EQ(monitorCues, 1);
  arrive(3);
  ASSERT_EQ(writtenOnceSettled(1), (Pairs{{12, 5}}));

  loadCue({{kMonitorCues, GetParam().monitorCues}, {kRememberEnabled, GetParam().rememberEnabled}});
  EXPECT_EQ(monitorCues, 1);
  arrive(7);
  arrive(9);
  EXPECT_EQ(writtenOnceSettled(2), (Pairs{{12, 5}, {40, 1}}));

  ASSERT_TRUE(leave(3));
  ASSERT_TRUE(leave(7));
  arrive(7);
  arrive(3);
  EXPECT_EQ(writtenOnceSettled(4), (Pairs{{12, 5}, {40, 1}, {12, 5}, {40, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Copies, SecondCueCopy,
                         ::testing::Values(CueSecondCopy{"MonitorCuesOff", 0, 1},
                                           CueSecondCopy{"RememberEnabledOff", 1, 0}),
                         [](const ::testing::TestParamInfo<CueSecondCopy>& info) { return info.param.name; });

TEST_F(CueCopies, TheSwitchThroughEitherCopyStartsAndStopsTheOneWatch) {
  deck_.names[3] = "LV:12,5";
  deck_.names[7] = "LV:40";
  void* first = loadCue();
  void* second = loadCue();
  ASSERT_FALSE(watching());

  flip(first, kMonitorCues, 1);
  arrive(3);
  ASSERT_EQ(writtenOnceSettled(1), (Pairs{{12, 5}}));

  flip(second, kMonitorCues, 0);
  EXPECT_FALSE(watching()) << "the first copy's watch still runs";
  deck_.atCue[3] = false;
  arrive(7);
  EXPECT_EQ(writtenOnceSettled(1), (Pairs{{12, 5}})) << "an arrival written with the switch off";
  deck_.atCue[7] = false;

  flip(second, kMonitorCues, 1);
  arrive(3);
  EXPECT_EQ(writtenOnceSettled(2), (Pairs{{12, 5}, {12, 5}}));

  flip(first, kMonitorCues, 0);
  EXPECT_FALSE(watching()) << "the second copy's watch still runs";
}

// The watcher goes while cue 3 stands at its point: the copy that takes over
// keeps the watch's guards, so cue 3 does not fire again until it has left.
TEST_F(CueCopies, AnotherCopyTakesOverTheWatchWhenTheWatcherUnloads) {
  deck_.names[3] = "LV:12,5";
  deck_.names[7] = "LV:40";
  void* first = loadCue({{kMonitorCues, 1}, {kRememberEnabled, 1}});
  loadCue();
  arrive(3);
  ASSERT_EQ(writtenOnceSettled(1), (Pairs{{12, 5}}));

  unload(first);
  EXPECT_TRUE(watching()) << "no copy took over the watch";
  arrive(7);
  EXPECT_EQ(writtenOnceSettled(2), (Pairs{{12, 5}, {40, 1}}));
  ASSERT_TRUE(leave(3));
  arrive(3);
  EXPECT_EQ(writtenOnceSettled(3), (Pairs{{12, 5}, {40, 1}, {12, 5}}));
}
