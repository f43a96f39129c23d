// What a fuzz target does when a property fails: say which, with the input's
// size, and abort, so that libFuzzer keeps the input as a crash file.
#pragma once

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace fuzzref {

// The decimal conversion read independently, through the C library: strtoll
// on a NUL-terminated copy skips the same white space and takes the same
// sign; a 64-bit overflow and anything beyond 32 bits go to the nearest
// 32-bit limit.
inline int32_t decimal(const std::string& text) {
  const long long n = std::strtoll(text.c_str(), nullptr, 10);
  if (n > 2147483647LL) return 2147483647;
  if (n < -2147483648LL) return -2147483647 - 1;
  return static_cast<int32_t>(n);
}

}  // namespace fuzzref
