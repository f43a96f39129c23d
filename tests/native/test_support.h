// Shared fixture of the native tests: a fresh fake OS and fake host per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/native/fake_host.h"
#include "tests/native/fake_os.h"

class FakeOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::resetHost();
  }
};

// Polls until the condition holds, at most a generous few seconds.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The smallest plug-in object: host members pointed at the fake host.
struct BarePlugin final : vdj::IVdjPlugin {
  BarePlugin() { fake::attachHost(*this); }
  void VDJ_STDCALL DestroySelf() noexcept override {}
};
