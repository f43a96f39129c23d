// The lighting stand-in's frame reader, fed a stream in pieces of any size.
//
// The first input byte picks the piece sizes; the rest is the stream.
// Properties: one frame per 13 bytes whatever the pieces, the rest counted as
// unfinished; each frame read as a command exactly when it is "LVOC" ... 0 0
// 0; a command's field texts turn back into its bytes (printable as they are,
// everything else as \xHH); a malformed frame's hex is its 13 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tools/standin/frame.h"

namespace {

// The bytes behind a field text, or an empty string when it is not one.
std::string unescape(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c <= 0x20 || c >= 0x7f) return {};
      bytes += text[i++];
      continue;
    }
    if (i + 4 > text.size() || text[i + 1] != 'x') return {};
    const std::string hex = text.substr(i + 2, 2);
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
    bytes += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
    i += 4;
  }
  return bytes;
}

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned pieces = data[0];
  const size_t length = size - 1;
  std::unique_ptr<unsigned char[]> stream(new unsigned char[length ? length : 1]);
  std::memcpy(stream.get(), data + 1, length);

  // Cut as a receiver does: each piece straight into the free space, its
  // size varying with the first byte (1..13 bytes, never more than free).
  standin::FrameCutter cutter;
  std::vector<std::string> frames;
  size_t at = 0;
  for (unsigned turn = 0; at < length; ++turn) {
    size_t piece = 1 + (pieces + turn * 7) % standin::kFrameSize;
    if (piece > cutter.freeSize()) piece = cutter.freeSize();
    if (piece > length - at) piece = length - at;
    std::memcpy(cutter.freeSpace(), stream.get() + at, piece);
    at += piece;
    if (cutter.received(piece)) frames.emplace_back(reinterpret_cast<const char*>(cutter.frame()), standin::kFrameSize);
  }
  FUZZ_CHECK(frames.size() == length / standin::kFrameSize);
  FUZZ_CHECK(cutter.unfinished() == length % standin::kFrameSize);

  // The same stream at once gives the same frames.
  standin::FrameCutter whole;
  std::vector<std::string> again;
  whole.feed(stream.get(), length, [&](const unsigned char* frame) {
    again.emplace_back(reinterpret_cast<const char*>(frame), standin::kFrameSize);
  });
  FUZZ_CHECK(again == frames);

  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string& original = frames[i];
    FUZZ_CHECK(std::memcmp(original.data(), stream.get() + i * standin::kFrameSize, standin::kFrameSize) == 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(original.data());
    const standin::FrameReading reading = standin::readFrame(bytes);
    const bool command = original.compare(0, 4, "LVOC") == 0 && original.compare(10, 3, std::string(3, '\0')) == 0;
    FUZZ_CHECK(reading.isCommand == command);
    if (command) {
      FUZZ_CHECK(reading.code.find(' ') == std::string::npos && reading.value.find(' ') == std::string::npos);
      FUZZ_CHECK(unescape(reading.code) == original.substr(4, 3));
      FUZZ_CHECK(unescape(reading.value) == original.substr(7, 3));
      FUZZ_CHECK(reading.hex.empty());
    } else {
      FUZZ_CHECK(reading.hex.size() == 26);
      FUZZ_CHECK(reading.hex.find_first_not_of("0123456789abcdef") == std::string::npos);
      FUZZ_CHECK(unhex(reading.hex) == original);
    }
  }
  return 0;
}
