// The wire format: FormatField and CommandMessage for any code and value.
//
// Properties: a field is three characters; it is the decimal text (written
// here by std::to_string) padded in front with '0' to three characters, then
// cut to its first three; the message is "LVOC", the code field, the value
// field and three bytes of 0.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/lighting_link.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string expectedField(int32_t number) {
  std::string text = std::to_string(number);
  if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
  return text.substr(0, 3);
}

int32_t word(const uint8_t* bytes) {
  uint32_t bits = 0;
  std::memcpy(&bits, bytes, 4);
  return static_cast<int32_t>(bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const lumivane::Command command{word(data), word(data + 4)};

  for (int32_t number : {command.code, command.value}) {
    const lumivane::FieldText field = lumivane::FormatField(number);
    FUZZ_CHECK(std::string(field.data(), field.size()) == expectedField(number));
    for (char c : field) FUZZ_CHECK((c >= '0' && c <= '9') || c == '-');
  }

  const lumivane::CommandMessageBytes message = lumivane::CommandMessage(command);
  const std::string expected =
      "LVOC" + expectedField(command.code) + expectedField(command.value) + std::string(3, '\0');
  FUZZ_CHECK(message.size() == 13);
  FUZZ_CHECK(std::memcmp(message.data(), expected.data(), 13) == 0);
  return 0;
}
