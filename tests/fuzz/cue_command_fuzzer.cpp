// The cue plug-in's name syntax, and the decimal conversion under it.
//
// Properties: a command exactly when the name begins with "LV:" and some
// character other than a comma follows; the command is the first
// comma-separated segment and the value the second (1 without one), each
// equal to strtoll's reading to the nearest 32-bit limit; the name is read
// within its NUL; the conversion reads only its range.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cue_names.h"
#include "cue/cue_name.h"
#include "tests/fuzz/fuzz_check.h"

using lumivane::Command;

namespace {

std::vector<std::string> segments(const std::string& rest) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < rest.size()) {
    const size_t comma = rest.find(',', at);
    const size_t end = comma == std::string::npos ? rest.size() : comma;
    if (end > at) found.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes as a range without any terminator: the conversion must stop at
  // its end, and AddressSanitizer sees a read beyond it.
  {
    std::unique_ptr<char[]> range(new char[size ? size : 1]);
    std::memcpy(range.get(), data, size);
    const int32_t n = lumivane::parseDecimal(range.get(), range.get() + size);
    const std::string text(range.get(), size);
    FUZZ_CHECK(n == fuzzref::decimal(text.substr(0, text.find('\0'))));
  }

  std::unique_ptr<char[]> buffer(new char[size + 1]);
  std::memcpy(buffer.get(), data, size);
  buffer[size] = 0;
  const std::string name(buffer.get());

  Command command{-99, -99};
  const bool found = lumivane::cue::readCueCommand(buffer.get(), &command);
  const bool begins = name.compare(0, 3, "LV:") == 0;
  const bool somethingFollows = begins && name.find_first_not_of(',', 3) != std::string::npos;
  FUZZ_CHECK(found == somethingFollows);
  if (!found) {
    FUZZ_CHECK(command.code == -99 && command.value == -99);  // left alone
    return 0;
  }
  const std::vector<std::string> parts = segments(name.substr(3));
  FUZZ_CHECK(!parts.empty());
  FUZZ_CHECK(command.code == fuzzref::decimal(parts[0]));
  FUZZ_CHECK(command.value == (parts.size() > 1 ? fuzzref::decimal(parts[1]) : 1));
  return 0;
}
