/*
 * Plays the receiving end of a TCP link on the bench address, once as a listener that reads and
 * once as one that stays silent. The Listener constructor binds and starts a thread in run(),
 * which accepts, reads and cuts the byte stream into 13-byte frames; callers get copies through
 * frames(), under the mutex. stop() raises a flag, wakes that thread and joins it, after which
 * stoppedAt_ is settled. SilentListener has no thread and uses up its own backlog by connecting to
 * itself.
 */
#include "bench/wine/bench_listener.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/wine/bench_host.h"

namespace bench {

sockaddr_in benchAddress() {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(3332);
  address.sin_addr.s_addr = inet_addr(kBenchAddress);
  return address;
}

bool Listener::Frame::wellFormed() const {
  const bool digits = std::all_of(bytes.begin() + 4, bytes.begin() + 10, [](char c) { return c >= '0' && c <= '9'; });
  return std::memcmp(bytes.data(), "LVOC", 4) == 0 && digits && bytes[10] == 0 && bytes[11] == 0 && bytes[12] == 0;
}
// The two fields adjoin with no separator, so each is cut out before atoi sees it: "LVOC012345"
// gives code 12 and value 345.
int32_t Listener::Frame::code() const { return std::atoi(std::string(bytes.data() + 4, 3).c_str()); }
int32_t Listener::Frame::value() const { return std::atoi(std::string(bytes.data() + 7, 3).c_str()); }

struct Listener::Connection {
  SOCKET socket;
  int number;
  uint16_t peerPort;
  std::string pending;
};

// The deadline is checked after an attempt, so one is made even with bindSeconds 0.
Listener::Listener(double bindSeconds) {
  const double deadline = nowSeconds() + bindSeconds;
  for (;;) {
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL reuse = TRUE;
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    const sockaddr_in address = benchAddress();
    ok_ = bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          listen(listening_, 4) == 0;
    if (ok_ || nowSeconds() >= deadline) break;
    closesocket(listening_);
    listening_ = INVALID_SOCKET;
    Sleep(10);
  }
  listenedAt_ = nowSeconds();
  if (ok_) reader_ = std::thread([this] { run(); });
}

void Listener::stop(double drainSeconds) {
  // Not joinable means never started or already joined, so the destructor may call this again
  // after an explicit stop().
  if (!reader_.joinable()) return;
  // Set before the atomic flag, so a reader that sees the flag also sees this plain double.
  drainSeconds_ = drainSeconds;
  stopAsked_ = true;
  // A connection of our own wakes the reader from its wait at once.
  SOCKET wake = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in address = benchAddress();
  connect(wake, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  closesocket(wake);
  reader_.join();
}

std::vector<Listener::Frame> Listener::frames() {
  std::lock_guard<std::mutex> guard(mutex_);
  return frames_;
}

void Listener::run() {
  std::vector<Connection> connections;
  int accepted = 0;
  for (;;) {
    if (stopAsked_ && listening_ != INVALID_SOCKET) {
      stoppedAt_ = nowSeconds();
      closesocket(listening_);
      listening_ = INVALID_SOCKET;
      // Only the sending side is shut: the peer sees the stream end, while its last bytes can
      // still be read below.
      for (Connection& c : connections) shutdown(c.socket, SD_SEND);
    }
    // Past this line at least one socket is open, so select() is not given an empty set, which
    // Winsock rejects.
    if (listening_ == INVALID_SOCKET && (connections.empty() || nowSeconds() - stoppedAt_ > drainSeconds_)) break;
    fd_set readable;
    FD_ZERO(&readable);
    if (listening_ != INVALID_SOCKET) FD_SET(listening_, &readable);
    for (Connection& c : connections) FD_SET(c.socket, &readable);
    // Listening, the wait ends with the traffic (stop() connects to end it);
    // draining, it checks the time every 5 ms.
    timeval limit = {0, (listening_ != INVALID_SOCKET ? 100 : 5) * 1000};
    if (select(0, &readable, nullptr, nullptr, &limit) <= 0) continue;
    const double at = nowSeconds();
    if (listening_ != INVALID_SOCKET && FD_ISSET(listening_, &readable)) {
      sockaddr_in peer = {};
      int size = sizeof peer;
      const SOCKET peerSocket = accept(listening_, reinterpret_cast<sockaddr*>(&peer), &size);
      if (peerSocket != INVALID_SOCKET) connections.push_back({peerSocket, accepted++, ntohs(peer.sin_port), {}});
    }
    for (auto c = connections.begin(); c != connections.end();) {
      if (!FD_ISSET(c->socket, &readable)) {
        ++c;
        continue;
      }
      char buffer[512];
      const int n = recv(c->socket, buffer, sizeof buffer, 0);
      // 0 is the peer's close, a negative result an error; either way an incomplete frame in
      // pending is dropped.
      if (n <= 0) {
        closesocket(c->socket);
        c = connections.erase(c);
        continue;
      }
      c->pending.append(buffer, n);
      // TCP keeps no frame borders: 20 pending bytes give one frame and leave 7 for a later read
      // to complete, whose time that next frame then gets.
      for (; c->pending.size() >= 13; c->pending.erase(0, 13)) {
        Frame frame{at, c->number, c->peerPort, {}};
        std::memcpy(frame.bytes.data(), c->pending.data(), 13);
        std::lock_guard<std::mutex> guard(mutex_);
        frames_.push_back(frame);
        // Stored after the push, so a caller that sees a time other than 0 finds the frame in
        // frames().
        if (firstFrameAt_.load() == 0) firstFrameAt_ = at;
      }
      ++c;
    }
  }
  for (Connection& c : connections) closesocket(c.socket);
}

SilentListener::SilentListener() {
  listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL reuse = TRUE;
  setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  const sockaddr_in address = benchAddress();
  const bool listening =
      bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(listening_, 0) == 0;
  for (int i = 0; listening && i < 8 && !full_; ++i) {
    SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    ioctlsocket(filler, FIONBIO, &nonBlocking);
    connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept open until the destructor, so that its place in the backlog stays taken.
    fillers_.push_back(filler);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(filler, &writable);
    timeval limit = {0, 300 * 1000};
    // Writable means the connect was completed, so the backlog still had room; 300 ms without that
    // counts as full and ends the loop.
    full_ = select(0, nullptr, &writable, nullptr, &limit) == 0;
  }
}

SilentListener::~SilentListener() {
  for (SOCKET filler : fillers_) closesocket(filler);
  closesocket(listening_);
}

}  // namespace bench
