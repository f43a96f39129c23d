// The shipped integration DLL under Wine, driven as the host drives it: the
// exact export, the object as raw words, slots by index through the table
// (with the stack misaligned as a 4-byte-aligned host leaves it), and what a
// real listener on port 3332 and a real window titled "LV" receive.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wine/raw_plugin.h"

namespace {

// ---- The host side: callbacks over one global state -----------------------

struct Registration {
  void* variable;
  int32_t kind, id;
  std::string label;
  int32_t defaultValue;
};

struct HostState {
  std::mutex mutex;
  std::map<std::string, int32_t> variables;
  std::map<std::string, std::string> texts;  // full query -> text answer
  std::vector<Registration> registrations;
  std::vector<std::string> unknown;
  float beatPosition = 0.0f;
  std::atomic<int> queries{0};
  std::atomic<int> slowBeatQueryMs{0};
  std::atomic<bool> inSlowQuery{false};
};
HostState* host = nullptr;

int32_t __stdcall hostExecuteScript(const char* script, int32_t) {
  std::lock_guard<std::mutex> guard(host->mutex);
  char name[64];
  long value;
  int end = 0;
  if (std::sscanf(script, "set '%63[^']' %ld%n", name, &value, &end) == 2 && script[end] == 0)
    host->variables[name] = static_cast<int32_t>(value);
  else
    host->unknown.push_back(script);
  return 0;
}

int32_t __stdcall hostQueryValue(const char* query, uint32_t result[2]) {
  ++host->queries;
  if (std::strcmp(query, "deck 1 get beatpos") == 0 && host->slowBeatQueryMs.load()) {
    host->inSlowQuery = true;
    Sleep(host->slowBeatQueryMs.load());
    host->inSlowQuery = false;
  }
  std::lock_guard<std::mutex> guard(host->mutex);
  char name[64];
  int end = 0;
  if (auto text = host->texts.find(query); text != host->texts.end()) {
    result[1] = reinterpret_cast<uint32_t>(text->second.c_str());
  } else if (std::strcmp(query, "get activedeck") == 0) {
    result[1] = 1;
  } else if (std::strcmp(query, "deck 1 get beatpos") == 0) {
    std::memcpy(&result[1], &host->beatPosition, 4);
  } else if (std::sscanf(query, "get var '%63[^']'%n", name, &end) == 1 && query[end] == 0) {
    if (auto v = host->variables.find(name); v != host->variables.end()) result[1] = static_cast<uint32_t>(v->second);
  } else if (std::strncmp(query, "deck 1 get text '%tocue", 23) == 0) {
    static const char* farAway = "00:10.0";
    result[1] = reinterpret_cast<uint32_t>(farAway);
  } else {
    host->unknown.push_back(query);
  }
  return 0;
}

int32_t __stdcall hostRegisterParameter(void* variable, int32_t kind, int32_t id, const char* label,
                                        int32_t defaultValue) {
  std::lock_guard<std::mutex> guard(host->mutex);
  host->registrations.push_back({variable, kind, id, label, defaultValue});
  if (kind == 1 || kind == 2) *static_cast<int32_t*>(variable) = defaultValue;
  return 0;
}

// ---- Lighting-side helpers --------------------------------------------------

// A listener on 127.0.0.1:3332 standing in for the lighting program.
class Listener {
 public:
  Listener() {
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL reuse = TRUE;
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(3332);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    ok_ = bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listening_, 4) == 0;
  }
  ~Listener() {
    if (accepted_ != INVALID_SOCKET) closesocket(accepted_);
    closesocket(listening_);
  }
  bool ok() const { return ok_; }
  bool accept(int timeoutMs) {
    if (!waitReadable(listening_, timeoutMs)) return false;
    accepted_ = ::accept(listening_, nullptr, nullptr);
    return accepted_ != INVALID_SOCKET;
  }
  // Reads until count bytes arrived or the time is up.
  std::string receive(size_t count, int timeoutMs) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!waitReadable(accepted_, 50)) continue;
      char buffer[256];
      const int n = recv(accepted_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bytes.append(buffer, n);
    }
    return bytes;
  }

 private:
  static bool waitReadable(SOCKET s, int timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(0, &readable, nullptr, nullptr, &limit) == 1;
  }
  SOCKET listening_ = INVALID_SOCKET;
  SOCKET accepted_ = INVALID_SOCKET;
  bool ok_ = false;
};

// A top-level window titled "LV" on a thread of its own, recording WM_USER.
class LightingWindow {
 public:
  LightingWindow() {
    thread_ = std::thread([this] { run(); });
    while (!ready_) Sleep(5);
  }
  ~LightingWindow() {
    PostMessageA(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  std::vector<std::pair<int32_t, int32_t>> received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<LightingWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_USER && self) {
      std::lock_guard<std::mutex> guard(self->mutex_);
      self->received_.emplace_back(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
      return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(window, message, wParam, lParam);
  }
  void run() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "ContractTestLightingWindow";
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "LV", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                              windowClass.hInstance, nullptr);
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready_ = true;
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  }
  std::thread thread_;
  HWND window_ = nullptr;
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::vector<std::pair<int32_t, int32_t>> received_;
};

bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

// ---- The fixture: one loaded object -----------------------------------------

class IntegrationDll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }

  void SetUp() override {
    host = &state;
    module = LoadLibraryA(LUMIVANE_DLL);
    ASSERT_NE(module, nullptr) << LUMIVANE_DLL;
    getClassObject = reinterpret_cast<raw::GetClassObjectFn>(GetProcAddress(module, "_DllGetClassObject@12"));
    ASSERT_NE(getClassObject, nullptr);
  }
  void TearDown() override {
    if (object) raw::call0(object, 2);
    EXPECT_TRUE(state.unknown.empty()) << "unknown text: " << (state.unknown.empty() ? "" : state.unknown[0]);
    FreeLibrary(module);
    host = nullptr;
  }

  void create(uint32_t misalignment = 8) {
    void* created = nullptr;
    ASSERT_EQ(getClassObject(&raw::kPluginClassId, &raw::kPluginClassId, &created), 0);
    ASSERT_NE(created, nullptr);
    object = created;
    raw::word(object, raw::ExecuteScript) = reinterpret_cast<uint32_t>(&hostExecuteScript);
    raw::word(object, raw::QueryValue) = reinterpret_cast<uint32_t>(&hostQueryValue);
    raw::word(object, raw::RegisterParameter) = reinterpret_cast<uint32_t>(&hostRegisterParameter);
    raw::word(object, raw::ModuleHandle) = reinterpret_cast<uint32_t>(module);
    raw::word(object, raw::Reserved1) = 0x5EED0001;
    raw::word(object, raw::Reserved2) = 0x5EED0002;
    ASSERT_EQ(raw::call1Misaligned(object, 0, 0, misalignment), 0);
  }
  int32_t& variable(int32_t id) {
    for (Registration& r : state.registrations)
      if (r.id == id) return *static_cast<int32_t*>(r.variable);
    static int32_t none = 0;
    ADD_FAILURE() << "no parameter " << id;
    return none;
  }
  void change(int32_t id, int32_t value) {
    variable(id) = value;
    EXPECT_EQ(raw::call1(object, 4, id), 0);
  }
  const char* status() {
    for (Registration& r : state.registrations)
      if (r.kind == 3) return static_cast<const char*>(r.variable);
    return "";
  }
  void setCue(int cue, const char* name) {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.texts["deck 1 get text '%tocue" + std::to_string(cue) + "'"] = "00:00.0";
    state.texts["deck 1 get text '%namecue" + std::to_string(cue) + "'"] = name;
  }

  HostState state;
  HMODULE module = nullptr;
  raw::GetClassObjectFn getClassObject = nullptr;
  void* object = nullptr;
};

}  // namespace

TEST_F(IntegrationDll, TheExportRefusesAnotherClassAndLeavesTheOutArgumentAlone) {
  EXPECT_EQ(GetProcAddress(module, "DllGetClassObject"), nullptr) << "only the decorated name is exported";
  GUID other = raw::kPluginClassId;
  other.Data1 ^= 1;
  void* out = reinterpret_cast<void*>(0x5A5A5A5A);
  EXPECT_EQ(static_cast<uint32_t>(getClassObject(&other, &raw::kPluginClassId, &out)), 0x80040111u);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x5A5A5A5A));
}

TEST_F(IntegrationDll, EverySlotByIndexWithTheStackAtEveryAlignment) {
  for (uint32_t misalignment : {0u, 4u, 8u, 12u}) {
    state.registrations.clear();
    create(misalignment);
    const char* labels[] = {"Monitor Grid", "Monitor Cue Points", "Remember Enabled", "Use Network",
                            "Upper Cue Point", "IP Address Octet 1", "IP Address Octet 2", "IP Address Octet 3",
                            "IP Address Octet 4", "Status"};
    const int32_t ids[] = {0, 1, 2, 3, 11, 12, 13, 14, 15, 20};
    ASSERT_EQ(state.registrations.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(state.registrations[i].label, labels[i]);
      EXPECT_EQ(state.registrations[i].id, ids[i]);
    }
    EXPECT_STREQ(status(), "Monitoring cues 1 to 99. IP: 127.0.0.1");
    EXPECT_EQ(raw::word(object, raw::Reserved1), 0x5EED0001u);
    EXPECT_EQ(raw::word(object, raw::Reserved2), 0x5EED0002u);

    raw::PluginInfo info = {};
    ASSERT_EQ(raw::call1Misaligned(object, 1, reinterpret_cast<uint32_t>(&info), misalignment), 0);
    EXPECT_STREQ(info.name, "lumivane");
    EXPECT_STREQ(info.author, "Korvel");
    EXPECT_STREQ(info.description, "Lumivane DMX Integration\nVERSION: v2.0");
    EXPECT_EQ(info.flags, 0u);
    BITMAP bitmap = {};
    ASSERT_NE(info.bitmap, nullptr);
    ASSERT_EQ(GetObjectA(info.bitmap, sizeof bitmap, &bitmap), static_cast<int>(sizeof bitmap));
    EXPECT_EQ(bitmap.bmWidth, 64);
    EXPECT_EQ(bitmap.bmHeight, 64);
    DeleteObject(info.bitmap);
    // LoadBitmapA converts to the screen's depth; the resource itself is 24-bit.
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(101), MAKEINTRESOURCEA(2) /* RT_BITMAP */);
    ASSERT_NE(resource, nullptr);
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(module, resource)));
    EXPECT_EQ(header->biWidth, 64);
    EXPECT_EQ(header->biHeight, 64);
    EXPECT_EQ(header->biBitCount, 24);

    // Slot 4 is ParameterChanged: a move of the upper cue slider shows at once.
    variable(11) = 83;
    EXPECT_EQ(raw::call1Misaligned(object, 4, 11, misalignment), 0);
    EXPECT_STREQ(status(), "Monitoring cues 1 to 2. IP: 127.0.0.1");
    EXPECT_EQ(raw::call1Misaligned(object, 4, 20, misalignment), 0);
    EXPECT_EQ(static_cast<uint32_t>(raw::call1Misaligned(object, 5, 0, misalignment)), 0x80004001u);
    // Workers started and stopped with the stack misaligned as well.
    variable(0) = 1;
    variable(1) = 1;
    EXPECT_EQ(raw::call1Misaligned(object, 4, 0, misalignment), 0);
    EXPECT_EQ(raw::call1Misaligned(object, 4, 1, misalignment), 0);
    EXPECT_TRUE(eventually([&] { return state.queries.load() > 20; }));
    EXPECT_EQ(raw::call1Misaligned(object, 2, 0, misalignment), 0);
    object = nullptr;
  }
}

TEST_F(IntegrationDll, ARealListenerReceivesTheThirteenByteMessages) {
  Listener listener;
  ASSERT_TRUE(listener.ok()) << "port 3332 busy";
  create();
  change(3, 1);
  ASSERT_TRUE(listener.accept(3000));
  EXPECT_EQ(variable(3), 1);
  setCue(1, "LV:232,2 LV:5,1000 LV:-5,42");
  change(1, 1);
  const std::string expected = std::string("LVOC232002\0\0\0", 13) + std::string("LVOC005100\0\0\0", 13) +
                               std::string("LVOC0-5042\0\0\0", 13);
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
