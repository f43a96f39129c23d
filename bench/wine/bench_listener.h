// The lighting program's side of TCP for the Wine benchmarks: a listener on
// 127.0.0.93:3332 that takes every connection and stamps each 13-byte frame
// with the moment its bytes came in, and a listener that never answers.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

constexpr int32_t kOctet93Slider = 1494;  // address slider value for 127.0.0.93
constexpr int32_t kOctet94Slider = 1510;  // 127.0.0.94
constexpr const char* kBenchAddress = "127.0.0.93";

sockaddr_in benchAddress();

// Listens on 127.0.0.93:3332 from construction until stop(): it accepts every
// connection and reads them all on a thread of its own.
class Listener {
 public:
  struct Frame {
    double at;          // nowSeconds() when its last bytes came in
    int connection;     // 0 for the first connection accepted, 1 for the next, ...
    uint16_t peerPort;  // the sender's port: tells connections of one process apart
    std::array<char, 13> bytes;

    // "LVOC", two fields of three digits, three bytes of 0.
    bool wellFormed() const;
    // The fields as numbers (their leading digits, as atoi reads them).
    int32_t code() const;
    int32_t value() const;
  };

  // A run just before may still hold the port (its connections in TIME_WAIT):
  // binding is tried again for up to bindSeconds.
  explicit Listener(double bindSeconds = 1.0);
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  double listenedAt() const { return listenedAt_; }
  double stoppedAt() const { return stoppedAt_; }
  double firstFrameAt() const { return firstFrameAt_.load(); }  // 0 until a frame came

  // The lighting program quits: it takes no new connection and closes its end
  // of each one. Until the peers close too (at most drainSeconds), what they
  // sent before they saw the close is still read.
  void stop(double drainSeconds = 0.5);

  std::vector<Frame> frames();

 private:
  struct Connection;
  void run();

  SOCKET listening_ = INVALID_SOCKET;
  bool ok_ = false;
  double listenedAt_ = 0;
  double stoppedAt_ = 0;
  double drainSeconds_ = 0.5;
  std::atomic<bool> stopAsked_{false};
  std::atomic<double> firstFrameAt_{0};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Frame> frames_;
};

// A port whose connects get no answer: a listener on 127.0.0.93:3332 that
// never accepts, its backlog of 0 filled by connections of its own.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // Whether a further connect now goes unanswered.
  bool full() const { return full_; }

 private:
  SOCKET listening_ = INVALID_SOCKET;
  std::vector<SOCKET> fillers_;
  bool full_ = false;
};

}  // namespace bench
