// The shipped DLLs under Wine, driven as the host drives them: the exact
// export, the object as raw words, slots by index through the table (with the
// stack misaligned as a 4-byte-aligned host leaves it), and what a real
// listener on port 3332 and a real window titled "LV" receive.
#include "tests/wine/wine_test_support.h"

using namespace wine_test;

namespace {

class IntegrationDll : public PluginDll {
  const char* dllPath() const override { return LUMIVANE_DLL; }
};

}  // namespace

namespace {

// What each DLL must show the host, and one slider move that shows in its
// status text at once.
struct DllFacts {
  const char* path;
  const char* name;
  const char* description;
  int bitmapResource;
  std::vector<std::pair<int32_t, std::string>> parameters;  // id, label, in registration order
  const char* statusAtLoad;
  int32_t sliderId, sliderValue;
  const char* statusAfterSlider;
  std::vector<int32_t> switchesToTurnOn;  // start workers / steps
};

const DllFacts kDlls[] = {
    {LUMIVANE_DLL,
     "lumivane",
     "Lumivane DMX Integration\nVERSION: v2.0",
     101,
     {{0, "Monitor Grid"},
      {1, "Monitor Cue Points"},
      {2, "Remember Enabled"},
      {3, "Use Network"},
      {11, "Upper Cue Point"},
      {12, "IP Address Octet 1"},
      {13, "IP Address Octet 2"},
      {14, "IP Address Octet 3"},
      {15, "IP Address Octet 4"},
      {20, "Status"},
      {21, "Auto Reconnect"},
      {22, "Beat Offset"}},
     "Monitoring cues 1 to 99. IP: 127.0.0.1",
     11,
     83,
     "Monitoring cues 1 to 2. IP: 127.0.0.1",
     {0, 1}},
    {SOUND_TO_LIGHT_DLL,
     "Korvel Lumivane S2L",
     "Lumivane DMX Sound To Light RXB Integration\nVERSION: v1.3",
     102,
     {{0, "Pass Beats"},
      {1, "Refind Lumivane"},
      {2, "Remember Beats Enabled"},
      {3, "Use Network"},
      {4, "VDJScript"},
      {10, "Pass Cues"},
      {5, "Status"},
      {6, "IP Address Octet 1"},
      {7, "IP Address Octet 2"},
      {8, "IP Address Octet 3"},
      {9, "IP Address Octet 4"},
      {11, "Auto Reconnect"},
      {12, "Beat Offset"}},
     "Lumivane IP: 127.0.0.1",
     9,
     33,
     "Lumivane IP: 127.0.0.2",
     {0}},
    {CUE_DLL,
     "Korvel Lumivane Cue",
     "Lumivane DMX Sound To Light Cue Integration\nVERSION: v1.0.0",
     102,
     {{0, "Monitor Cues"}, {1, "Remember Enabled"}, {2, "Lower Cue Point"}, {3, "Upper Cue Point"}, {4, "Status"}},
     "Lowest Cue: 1  Highest Cue: 99",
     3,
     83,
     "Lowest Cue: 1  Highest Cue: 2",
     {0}},
};

// The short name of each DLL, for test names and failure messages.
std::string shortName(const DllFacts& dll) {
  const std::string path = dll.path;
  return path.find("S2L") != std::string::npos   ? "SoundToLight"
         : path.find("Cue") != std::string::npos ? "Cue"
                                                 : "Integration";
}
void PrintTo(const DllFacts& dll, std::ostream* out) { *out << shortName(dll); }

class EveryDll : public PluginDll, public ::testing::WithParamInterface<DllFacts> {
  const char* dllPath() const override { return GetParam().path; }
};

}  // namespace

TEST_P(EveryDll, TheExportRefusesAnotherClassAndLeavesTheOutArgumentAlone) {
  EXPECT_EQ(GetProcAddress(module, "DllGetClassObject"), nullptr) << "only the decorated name is exported";
  GUID other = raw::kPluginClassId;
  other.Data4[7] ^= 1;
  void* out = reinterpret_cast<void*>(0x5A5A5A5A);
  EXPECT_EQ(static_cast<uint32_t>(getClassObject(&other, &raw::kPluginClassId, &out)), 0x80040111u);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x5A5A5A5A));
}

TEST_P(EveryDll, EverySlotByIndexWithTheStackAtEveryAlignment) {
  const DllFacts& dll = GetParam();
  for (uint32_t misalignment : {0u, 4u, 8u, 12u}) {
    state.registrations.clear();
    create(misalignment);
    ASSERT_EQ(state.registrations.size(), dll.parameters.size());
    for (size_t i = 0; i < dll.parameters.size(); ++i) {
      EXPECT_EQ(state.registrations[i].id, dll.parameters[i].first);
      EXPECT_EQ(state.registrations[i].label, dll.parameters[i].second);
    }
    EXPECT_STREQ(status(), dll.statusAtLoad);
    EXPECT_EQ(raw::word(object, raw::Reserved1), 0x5EED0001u);
    EXPECT_EQ(raw::word(object, raw::Reserved2), 0x5EED0002u);

    raw::PluginInfo info = {};
    ASSERT_EQ(raw::call1Misaligned(object, 1, reinterpret_cast<uint32_t>(&info), misalignment), 0);
    EXPECT_STREQ(info.name, dll.name);
    EXPECT_STREQ(info.author, "Korvel");
    EXPECT_STREQ(info.description, dll.description);
    EXPECT_EQ(info.flags, 0u);
    BITMAP bitmap = {};
    ASSERT_NE(info.bitmap, nullptr);
    ASSERT_EQ(GetObjectA(info.bitmap, sizeof bitmap, &bitmap), static_cast<int>(sizeof bitmap));
    EXPECT_EQ(bitmap.bmWidth, 64);
    EXPECT_EQ(bitmap.bmHeight, 64);
    DeleteObject(info.bitmap);
    // LoadBitmapA converts to the screen's depth; the resource itself is 24-bit.
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(dll.bitmapResource), MAKEINTRESOURCEA(2) /* RT_BITMAP */);
    ASSERT_NE(resource, nullptr);
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(module, resource)));
    EXPECT_EQ(header->biWidth, 64);
    EXPECT_EQ(header->biHeight, 64);
    EXPECT_EQ(header->biBitCount, 24);

    // Slot 4 is ParameterChanged: a slider move shows in the status at once.
    variable(dll.sliderId) = dll.sliderValue;
    EXPECT_EQ(raw::call1Misaligned(object, 4, dll.sliderId, misalignment), 0);
    EXPECT_STREQ(status(), dll.statusAfterSlider);
    EXPECT_EQ(raw::call1Misaligned(object, 4, 1000, misalignment), 0);
    EXPECT_EQ(static_cast<uint32_t>(raw::call1Misaligned(object, 5, 0, misalignment)), 0x80004001u);
    // Workers started and stopped with the stack misaligned as well.
    const int queriesBefore = state.queries.load();
    for (int32_t id : dll.switchesToTurnOn) {
      variable(id) = 1;
      EXPECT_EQ(raw::call1Misaligned(object, 4, id, misalignment), 0);
    }
    EXPECT_TRUE(eventually([&] { return state.queries.load() > queriesBefore + 20; }));
    EXPECT_EQ(raw::call1Misaligned(object, 2, 0, misalignment), 0);
    object = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, EveryDll, ::testing::ValuesIn(kDlls),
                         [](const ::testing::TestParamInfo<DllFacts>& info) { return shortName(info.param); });

TEST_F(IntegrationDll, ARealListenerReceivesTheThirteenByteMessages) {
  Listener listener;
  ASSERT_TRUE(listener.ok()) << "port 3332 busy";
  create();
  change(3, 1);
  ASSERT_TRUE(listener.accept(3000));
  EXPECT_EQ(variable(3), 1);
  setCue(1, "LV:232,2 LV:5,1000 LV:-5,42");
  change(1, 1);
  const std::string expected =
      std::string("LVOC232002\0\0\0", 13) + std::string("LVOC005100\0\0\0", 13) + std::string("LVOC0-5042\0\0\0", 13);
  EXPECT_EQ(listener.receive(expected.size() + 1, 1500), expected) << "three messages, nothing more";
}

TEST_F(IntegrationDll, ARefusedConnectionTurnsUseNetworkOff) {
  create();
  change(3, 1);  // nothing listens on 3332
  EXPECT_EQ(variable(3), 0);
}

TEST_F(IntegrationDll, TheWindowMessageArrivesWhole) {
  LightingWindow window;
  create();
  setCue(1, "LV:4096,-1");
  change(1, 1);
  ASSERT_TRUE(eventually([&] { return !window.received().empty(); }));
  change(1, 0);
  EXPECT_EQ(window.received(), (std::vector<std::pair<int32_t, int32_t>>{{4096, -1}}));
}

TEST_F(IntegrationDll, SwitchingMonitorGridOffReturnsOnlyAfterTheWorkerEnded) {
  create();
  state.slowBeatQueryMs = 300;
  change(0, 1);
  ASSERT_TRUE(eventually([&] { return state.inSlowQuery.load(); }));
  change(0, 0);
  EXPECT_FALSE(state.inSlowQuery.load()) << "returned while the worker was still inside a host call";
  const int queries = state.queries.load();
  Sleep(100);
  EXPECT_EQ(state.queries.load(), queries) << "no worker left polling";
}
