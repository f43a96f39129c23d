// What the Windows tests of the real DLLs share: a host of raw callbacks, a
// listener on 127.0.0.1:3332, a window titled "LV", and a fixture that loads
// one DLL and drives its objects through the raw slot table.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wine/lighting_window.h"
#include "tests/wine/raw_plugin.h"

namespace wine_test {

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
inline HostState* host = nullptr;

inline int32_t __stdcall hostExecuteScript(const char* script, int32_t) {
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

inline int32_t __stdcall hostQueryValue(const char* query, uint32_t result[2]) {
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

inline int32_t __stdcall hostRegisterParameter(void* variable, int32_t kind, int32_t id, const char* label,
                                        int32_t defaultValue) {
  std::lock_guard<std::mutex> guard(host->mutex);
  host->registrations.push_back({variable, kind, id, label, defaultValue});
  if (kind == 1 || kind == 2) *static_cast<int32_t*>(variable) = defaultValue;
  return 0;
}

// ---- Lighting-side helpers --------------------------------------------------

// A listener on 127.0.0.1:3332 (or another loopback address) standing in for
// the lighting program; a backlog of 0 lets a test fill its queue.
class Listener {
 public:
  explicit Listener(const char* listenAddress = "127.0.0.1", int backlog = 4) {
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL reuse = TRUE;
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(3332);
    address.sin_addr.s_addr = inet_addr(listenAddress);
    ok_ = bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(listening_, backlog) == 0;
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

inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

// ---- The fixture: one loaded object -----------------------------------------

class PluginDll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }

  void SetUp() override {
    host = &state;
    module = LoadLibraryA(dllPath());
    ASSERT_NE(module, nullptr) << dllPath();
    getClassObject = reinterpret_cast<raw::GetClassObjectFn>(GetProcAddress(module, "_DllGetClassObject@12"));
    ASSERT_NE(getClassObject, nullptr);
  }
  virtual const char* dllPath() const = 0;

  void TearDown() override {
    for (void* extra : others) raw::call0(extra, 2);
    if (object) raw::call0(object, 2);
    EXPECT_TRUE(state.unknown.empty()) << "unknown text: " << (state.unknown.empty() ? "" : state.unknown[0]);
    FreeLibrary(module);
    host = nullptr;
  }

  // A new object with the host members written and Initialize called; the
  // first is `object`, any further one (a second instance) goes to `others`.
  void* create(uint32_t misalignment = 8) {
    void* created = nullptr;
    EXPECT_EQ(getClassObject(&raw::kPluginClassId, &raw::kPluginClassId, &created), 0);
    if (!created) {
      ADD_FAILURE() << "no object";
      return nullptr;
    }
    if (object)
      others.push_back(created);
    else
      object = created;
    registrationsBefore = state.registrations.size();
    raw::word(created, raw::ExecuteScript) = reinterpret_cast<uint32_t>(&hostExecuteScript);
    raw::word(created, raw::QueryValue) = reinterpret_cast<uint32_t>(&hostQueryValue);
    raw::word(created, raw::RegisterParameter) = reinterpret_cast<uint32_t>(&hostRegisterParameter);
    raw::word(created, raw::ModuleHandle) = reinterpret_cast<uint32_t>(module);
    raw::word(created, raw::Reserved1) = 0x5EED0001;
    raw::word(created, raw::Reserved2) = 0x5EED0002;
    EXPECT_EQ(raw::call1Misaligned(created, 0, 0, misalignment), 0);
    return created;
  }
  // The variable of parameter id of the object created last.
  int32_t& variable(int32_t id) {
    for (size_t i = registrationsBefore; i < state.registrations.size(); ++i)
      if (state.registrations[i].id == id) return *static_cast<int32_t*>(state.registrations[i].variable);
    static int32_t none = 0;
    ADD_FAILURE() << "no parameter " << id;
    return none;
  }
  void change(int32_t id, int32_t value) {
    variable(id) = value;
    EXPECT_EQ(raw::call1(others.empty() ? object : others.back(), 4, id), 0);
  }
  void press(void* target, int32_t id) { EXPECT_EQ(raw::call1(target, 4, id), 0); }
  // The status text of the object created last.
  const char* status() {
    for (size_t i = registrationsBefore; i < state.registrations.size(); ++i)
      if (state.registrations[i].kind == 3) return static_cast<const char*>(state.registrations[i].variable);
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
  std::vector<void*> others;
  size_t registrationsBefore = 0;
};

}  // namespace wine_test
