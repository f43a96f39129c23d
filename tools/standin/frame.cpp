#include "tools/standin/frame.h"

#include <cstdio>
#include <cstring>

namespace standin {

namespace {
constexpr char kFrameMagic[] = "LVOC";
}  // namespace

bool isFrame(const unsigned char* frame) {
  return std::memcmp(frame, kFrameMagic, 4) == 0 && frame[10] == 0 && frame[11] == 0 && frame[12] == 0;
}

std::string fieldText(const unsigned char* field) {
  std::string text;
  for (int i = 0; i < 3; ++i) {
    const unsigned char c = field[i];
    if (c > 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  return text;
}

std::string hexText(const unsigned char* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xf];
  }
  return text;
}

FrameReading readFrame(const unsigned char* frame) {
  if (isFrame(frame)) return {true, fieldText(frame + 4), fieldText(frame + 7), {}};
  return {false, {}, {}, hexText(frame, kFrameSize)};
}

bool FrameCutter::received(std::size_t count) {
  filled_ += count <= freeSize() ? count : freeSize();
  if (filled_ < kFrameSize) return false;
  filled_ = 0;
  return true;
}

}  // namespace standin
