// The stand-in's reading of a TCP byte stream: cut into 13-byte frames, each
// either a command ("LVOC", code field, value field, three bytes of 0) or
// malformed. Plain C++ without any system header, so the frame reader is the
// same code in lighting_standin.exe and in the native fuzz target.
#pragma once

#include <cstddef>
#include <string>

namespace standin {

constexpr std::size_t kFrameSize = 13;

// "LVOC" first and three bytes of 0 last.
bool isFrame(const unsigned char* frame);

// A 3-character frame field as one token: a printable character other than a
// space or a backslash as it is, every other byte as \xHH (lowercase).
std::string fieldText(const unsigned char* field);

// count bytes as 2*count lowercase hex digits.
std::string hexText(const unsigned char* bytes, std::size_t count);

// How the output file records one frame: "tcp CODE VALUE" for a command,
// "malformed HEX" for anything else (the connection name follows or is
// added by the caller).
struct FrameReading {
  bool isCommand;
  std::string code;  // field texts, commands only
  std::string value;
  std::string hex;  // 26 hex digits, malformed frames only
};
FrameReading readFrame(const unsigned char* frame);

// Cuts one connection's stream into frames. The receiver writes straight
// into freeSpace() (at most freeSize() bytes) and reports how many arrived;
// a frame is complete once 13 have gathered. Owned by one reader thread.
class FrameCutter {
 public:
  unsigned char* freeSpace() { return frame_ + filled_; }
  std::size_t freeSize() const { return kFrameSize - filled_; }
  // count (1..freeSize()) bytes have arrived in freeSpace(). True when they
  // complete a frame: frame() holds it until the next call.
  bool received(std::size_t count);
  const unsigned char* frame() const { return frame_; }
  // Bytes of an unfinished frame (0..12).
  std::size_t unfinished() const { return filled_; }

  // For callers that hold the bytes already: cuts them, calling
  // onFrame(const unsigned char* frame) for each complete frame in order.
  template <class OnFrame>
  void feed(const unsigned char* bytes, std::size_t count, OnFrame&& onFrame);

 private:
  unsigned char frame_[kFrameSize] = {};
  std::size_t filled_ = 0;
};

template <class OnFrame>
void FrameCutter::feed(const unsigned char* bytes, std::size_t count, OnFrame&& onFrame) {
  while (count > 0) {
    const std::size_t chunk = count < freeSize() ? count : freeSize();
    for (std::size_t i = 0; i < chunk; ++i) freeSpace()[i] = bytes[i];
    bytes += chunk;
    count -= chunk;
    if (received(chunk)) onFrame(frame());
  }
}

}  // namespace standin
