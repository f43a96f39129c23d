// The host's side every Wine benchmark shares: one clock for every time
// stamp, a plug-in object driven through its raw slot table by a host whose
// answers each benchmark writes itself, the figure lines and the CPU time
// (the lighting program's side is bench_listener.h).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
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

// Whether the condition came true within the seconds, checked every 2 ms.
template <typename Condition>
bool waitFor(Condition condition, double seconds) {
  const double deadline = nowSeconds() + seconds;
  while (!condition()) {
    if (nowSeconds() > deadline) return false;
    Sleep(2);
  }
  return true;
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
  // A text parameter's buffer, read as the host reads it: whenever it likes, without a lock.
  const char* text(int32_t id) const { return reinterpret_cast<const char*>(variables_.at(id)); }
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

// ---- Figures ----------------------------------------------------------------------

inline void figure(const char* name, double value, const char* unit, const char* targetText, bool pass) {
  std::printf("%-58s %10.3f %-3s  target %-18s %s\n", name, value, unit, targetText, pass ? "PASS" : "MISS");
}
inline void figure(const char* name, double value, const char* unit, double target, const char* targetText) {
  figure(name, value, unit, targetText, value <= target);
}
inline void count(const char* name, int value, const char* targetText, bool pass) {
  std::printf("%-58s %10d      target %-18s %s\n", name, value, targetText, pass ? "PASS" : "MISS");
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

inline double fileTimeSeconds(const FILETIME& t) {
  return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
}
// Kernel plus user time of every thread of this process so far.
inline double processCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  return fileTimeSeconds(kernel) + fileTimeSeconds(user);
}
// Kernel plus user time of the calling thread so far.
inline double threadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  return fileTimeSeconds(kernel) + fileTimeSeconds(user);
}

}  // namespace bench
