// The pieces every Wine benchmark shares: one clock for every time stamp, a
// plug-in object driven through its raw slot table by a host whose answers
// each benchmark writes itself, a listener on 127.0.0.93:3332 that stamps
// each frame as it arrives, the figure lines and the process's CPU time.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wine/lighting_window.h"
#include "tests/wine/raw_plugin.h"

namespace bench {

// ---- One clock ----------------------------------------------------------------

inline double nowSeconds() { return wine_test::performanceSeconds(); }

template <typename Action>
double millisecondsTaken(Action action) {
  const double start = nowSeconds();
  action();
  return (nowSeconds() - start) * 1000.0;
}

// ---- The plug-in, by its raw slot table -------------------------------------------

struct PluginDll {
  HMODULE module = nullptr;
  raw::GetClassObjectFn getClassObject = nullptr;

  bool load(const char* path) {
    module = LoadLibraryA(path);
    getClassObject = module ? reinterpret_cast<raw::GetClassObjectFn>(
                                  reinterpret_cast<void*>(GetProcAddress(module, "_DllGetClassObject@12")))
                            : nullptr;
    return getClassObject != nullptr;
  }
};

// Parameter id -> its variable, of the object being created. Sliders and
// switches start at their default, as the host sets them.
inline std::map<int32_t, int32_t*>& registeringVariables() {
  static std::map<int32_t, int32_t*> variables;
  return variables;
}
inline int32_t __stdcall registerParameter(void* variable, int32_t kind, int32_t id, const char*,
                                           int32_t defaultValue) {
  if (kind == 1 || kind == 2) *static_cast<int32_t*>(variable) = defaultValue;
  registeringVariables()[id] = static_cast<int32_t*>(variable);
  return 0;
}

// One plug-in object with the host's two query callbacks of the benchmark;
// created and initialized on construction, unloaded on destruction.
class Plugin {
 public:
  Plugin(const PluginDll& dll, raw::ExecuteScriptFn executeScript, raw::QueryValueFn queryValue) {
    registeringVariables().clear();
    dll.getClassObject(&raw::kPluginClassId, &raw::kPluginClassId, &object_);
    raw::word(object_, raw::ExecuteScript) = reinterpret_cast<uint32_t>(executeScript);
    raw::word(object_, raw::QueryValue) = reinterpret_cast<uint32_t>(queryValue);
    raw::word(object_, raw::RegisterParameter) = reinterpret_cast<uint32_t>(&registerParameter);
    raw::word(object_, raw::ModuleHandle) = reinterpret_cast<uint32_t>(dll.module);
    raw::call0(object_, 0);
    variables_ = registeringVariables();
  }
  ~Plugin() {
    if (object_) unload();
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  bool has(int32_t id) const { return variables_.count(id) != 0; }
  int32_t value(int32_t id) const { return *variables_.at(id); }
  // Sets the variable and tells the plug-in, as the host does when the user
  // moves a control.
  void change(int32_t id, int32_t value) {
    *variables_.at(id) = value;
    raw::call1(object_, 4, id);
  }
  void unload() {
    raw::call0(object_, 2);
    object_ = nullptr;
  }

 private:
  void* object_ = nullptr;
  std::map<int32_t, int32_t*> variables_;
};

// ---- The lighting side's listener -------------------------------------------------

constexpr int32_t kOctet93Slider = 1494;  // address slider value for 127.0.0.93
constexpr const char* kBenchAddress = "127.0.0.93";

struct Arrival {
  double at;
  int32_t code;   // TCP: the code field as a number; window: wParam
  int32_t value;  // TCP: the value field as a number; window: lParam
};

// Listens on 127.0.0.93:3332, takes one connection and stamps every 13-byte
// frame with the moment its bytes came in.
class StampingListener {
 public:
  explicit StampingListener(int backlog = 4) {
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL reuse = TRUE;  // the connection of a run just before may linger in TIME_WAIT
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(3332);
    address.sin_addr.s_addr = inet_addr(kBenchAddress);
    ok_ = bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(listening_, backlog) == 0;
  }
  ~StampingListener() {
    closesocket(listening_);
    if (accepted_ != INVALID_SOCKET) closesocket(accepted_);
    if (reader_.joinable()) reader_.join();
  }
  StampingListener(const StampingListener&) = delete;
  StampingListener& operator=(const StampingListener&) = delete;

  bool ok() const { return ok_; }
  void startReading() {
    reader_ = std::thread([this] {
      accepted_ = accept(listening_, nullptr, nullptr);
      if (accepted_ == INVALID_SOCKET) return;
      std::string pending;
      char buffer[512];
      for (;;) {
        const int n = recv(accepted_, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        const double at = nowSeconds();
        pending.append(buffer, n);
        for (; pending.size() >= 13; pending.erase(0, 13)) {
          std::lock_guard<std::mutex> guard(mutex_);
          arrivals_.push_back({at, std::atoi(pending.substr(4, 3).c_str()), std::atoi(pending.substr(7, 3).c_str())});
        }
      }
    });
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> guard(mutex_);
    return arrivals_;
  }

 private:
  SOCKET listening_ = INVALID_SOCKET, accepted_ = INVALID_SOCKET;
  bool ok_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

// ---- Figures ----------------------------------------------------------------------

inline void figure(const char* name, double value, const char* unit, double target, const char* targetText) {
  std::printf("%-58s %10.3f %-3s  target %-18s %s\n", name, value, unit, targetText, value <= target ? "PASS" : "MISS");
}
inline void plain(const char* name, double value, const char* unit) {
  std::printf("%-58s %10.3f %s\n", name, value, unit);
}

// The value at fraction p (0..1) of the sorted values, nearest rank.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// Kernel plus user time of every thread of this process so far.
inline double processCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
  };
  return seconds(kernel) + seconds(user);
}

}  // namespace bench
