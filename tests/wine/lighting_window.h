// A top-level window titled "LV" on a thread of its own, standing in for the
// lighting program's window: it records every WM_USER (code, value) with the
// moment it arrived. Shared by the Windows tests and the benchmark, so it
// needs nothing but Win32 and the standard library.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace wine_test {

// Seconds on the performance counter: one clock for every time stamp taken in
// this process.
inline double performanceSeconds() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

class LightingWindow {
 public:
  struct Message {
    double at;  // performanceSeconds() when the message arrived
    int32_t code;
    int32_t value;
  };

  // handlingDelayMs: how long the window takes over each message, to stand
  // in for a slow or hung lighting program.
  explicit LightingWindow(int handlingDelayMs = 0) : handlingDelayMs_(handlingDelayMs) {
    thread_ = std::thread([this] { run(); });
    while (!ready_) Sleep(5);
  }
  ~LightingWindow() {
    PostMessageA(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  LightingWindow(const LightingWindow&) = delete;
  LightingWindow& operator=(const LightingWindow&) = delete;

  // The window's handle: a window created after another was destroyed has a
  // handle of its own, which a test compares to show a cached one is stale.
  HWND handle() const { return window_; }

  std::vector<Message> messages() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }
  // (code, value) of every message, in order.
  std::vector<std::pair<int32_t, int32_t>> received() {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (const Message& m : messages()) pairs.emplace_back(m.code, m.value);
    return pairs;
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<LightingWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_USER && self) {
      const double at = performanceSeconds();
      if (self->handlingDelayMs_ > 0) Sleep(self->handlingDelayMs_);
      std::lock_guard<std::mutex> guard(self->mutex_);
      self->messages_.push_back({at, static_cast<int32_t>(wParam), static_cast<int32_t>(lParam)});
      return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(window, message, wParam, lParam);
  }
  void run() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TestLightingWindow";
    RegisterClassA(&windowClass);  // fails harmlessly for every window after the first
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "LV", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                              windowClass.hInstance, nullptr);
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready_ = true;
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  }

  const int handlingDelayMs_;
  std::thread thread_;  // owns the window and its message loop
  HWND window_ = nullptr;
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::vector<Message> messages_;
};

}  // namespace wine_test
