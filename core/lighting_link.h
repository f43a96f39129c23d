// The only path from a plug-in to the lighting program: a command (code,
// value) goes as a 13-byte CommandMessage over TCP to port 3332 while "Use
// Network" is on and a connection is open, otherwise as the window message
// WM_USER to the top-level window titled "LV".
//
// LinkState is the state of one connection. The integration plug-in keeps one
// in each plug-in object and guards sends, closes and window messages with
// its LinkLock; the sound-to-light plug-in keeps one for the whole process and
// guards sends and closes of the shared socket with one process-wide lock.
// LightingLink is one object's view of it: the state, the object's own
// address text, and the policy of its variant.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/os.h"

namespace lumivane {

struct Command {
  int32_t code;
  int32_t value;
  bool operator==(const Command& other) const { return code == other.code && value == other.value; }
};

constexpr uint16_t LightingPort = 3332;
constexpr const char* kLightingWindowTitle = "LV";
constexpr uint32_t kWindowMessageUser = 0x0400;  // WM_USER
// A connect that takes longer than this would freeze the DJ's host thread.
constexpr uint32_t kConnectTimeoutMs = 3000;
// A lighting window that does not answer within this no longer holds up the
// worker (and through StopWorker the host).
constexpr uint32_t kWindowMessageTimeoutMs = 1000;
// The same bound for a lighting program that keeps its connection open but
// stops reading: once the buffers are full, a send gives up after this and
// counts as failed.
constexpr uint32_t kSendTimeoutMs = 1000;
// A sent command left unacknowledged this long (a pulled cable, a switch
// that reboots, Wi-Fi gone) counts the connection as lost, where the system
// offers the bound: nothing stale is delivered when the cable is back.
constexpr uint32_t kUnacknowledgedTimeoutMs = 1000;
// A connection that was up and is lost comes back by itself ("Auto
// Reconnect"): the first attempt this soon after the loss, then one attempt
// a second, each given up after a second without an answer. A Lumivane that
// restarted answers the first attempt after it listens again.
constexpr uint32_t kFirstReconnectDelayMs = 200;
constexpr uint32_t kReconnectIntervalMs = 1000;

// The three characters of a number on the wire: the decimal text, padded in
// front with '0' to three characters, then cut to its first three.
// 7 -> "007", -1 -> "0-1", 1000 -> "100", -2147483648 -> "-21".
using FieldText = std::array<char, 3>;
FieldText FormatField(int32_t number);

// [under the socket lock] Whether the peer has closed or reset the
// connection, without waiting and without allocating. The lighting program
// may write on the connection (a greeting, an acknowledgement): what it sent
// is read and dropped first, so its close behind it is seen.
bool peerHasGone(os::Socket socket);

// "LVOC", the code field, the value field, three bytes of 0.
using CommandMessageBytes = std::array<uint8_t, 13>;
CommandMessageBytes CommandMessage(Command command);

// Room for the dotted address text of any four slider values: from the
// 0..4096 scale at most "255.255.255.255", but a slider variable is a 32-bit
// word, and each octet of one then has up to 10 characters ("-133716291"),
// which must never be cut into another valid address.
constexpr size_t kAddressTextSize = 4 * 10 + 3 + 1;

// An address slider (0..4096) as an octet: value / 16.06, truncated.
int32_t octetFromSlider(int32_t sliderValue);
// The four octets as "%i.%i.%i.%i", bounded by the buffer.
void formatAddressText(char* buffer, size_t size, int32_t slider1, int32_t slider2, int32_t slider3, int32_t slider4);

// A process-wide switch is registered again by every copy of a plug-in, and
// the host writes that copy's remembered value into it before the copy can
// put the live value back. Around those registrations the registering thread
// keeps a sequence number odd (seqlock style) and the live value in `held`;
// a worker that reads the switch meanwhile takes the held value instead.
struct RegistrationGuard {
  std::atomic<uint32_t> Sequence{0};
  // [host thread] Before and after the registrations of a copy added.
  void begin() { Sequence.fetch_add(1, std::memory_order_seq_cst); }
  void end() { Sequence.fetch_add(1, std::memory_order_seq_cst); }
  // [worker] The switch's value as the running copies must see it.
  int32_t read(const std::atomic<int32_t>& variable, const std::atomic<int32_t>& held) const {
    const uint32_t before = Sequence.load(std::memory_order_seq_cst);
    const int32_t value = variable.load(std::memory_order_seq_cst);
    if (before % 2 == 0 && Sequence.load(std::memory_order_seq_cst) == before) return value;
    return held.load(std::memory_order_seq_cst);
  }
};

// The connection. UseNetwork is the variable behind the "Use Network" switch:
// the host writes it, the link writes 0 into it when a connection cannot be
// made, or is lost with "Auto Reconnect" off. The first three are written on
// the host's thread (and by a worker whose send fails) and read by the
// workers without a lock; LinkSocket is taken out and closed only under the
// socket lock, so no send ever uses a closed socket (or a new one that was
// given the same number).
//
// While a lost connection is being made again, Reconnecting is 1 and
// "Use Network" stays on; commands go by window meanwhile. The attempt
// itself (the fields after Reconnecting) belongs to whoever holds the socket
// lock: a worker's reconnect step, or the host's thread cancelling it.
struct LinkState {
  std::atomic<int32_t> UseNetwork{0};
  std::atomic<os::Socket> LinkSocket{os::kNoSocket};
  std::atomic<os::WindowHandle> LightingWindow{nullptr};
  std::atomic<int32_t> AutoReconnect{1};  // the "Auto Reconnect" switch's variable
  std::atomic<int32_t> Reconnecting{0};
  uint32_t ConnectedAddress = 0;  // of the connection the DJ made, to make it again
  os::Socket AttemptSocket = os::kNoSocket;
  uint32_t AttemptStartedMs = 0;
  uint32_t NextAttemptMs = 0;
  // Only the sound-to-light plug-in's process-wide link has copies that
  // register its switches again; elsewhere the guard is never begun.
  RegistrationGuard Registration;
  std::atomic<int32_t> HeldUseNetwork{0};
  std::atomic<int32_t> HeldAutoReconnect{1};

  // [worker] The switches as the workers see them.
  bool useNetwork() const { return Registration.read(UseNetwork, HeldUseNetwork) != 0; }
  bool autoReconnect() const { return Registration.read(AutoReconnect, HeldAutoReconnect) != 0; }
  // Counts the link's own switch-offs, so that a copy's registration that
  // holds the switches and puts them back afterwards never undoes one.
  std::atomic<uint32_t> SwitchOffs{0};
  // [any thread] The link switches "Use Network" off (held value included).
  void switchUseNetworkOff() {
    SwitchOffs.fetch_add(1, std::memory_order_seq_cst);
    HeldUseNetwork.store(0, std::memory_order_seq_cst);
    UseNetwork.store(0, std::memory_order_seq_cst);
  }
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the host writes UseNetwork as a plain 32-bit word");

struct LinkPolicy {
  // Held around each send and every close of the socket, the close after a
  // failed send included; null holds nothing.
  os::LockHandle socketLock = nullptr;
  // Held around each window message; null holds nothing.
  os::LockHandle windowLock = nullptr;
  // Keep the window handle between commands and look the window up only
  // while none is cached, the cached one has closed, or on RefindWindow;
  // otherwise it is looked up before every window command.
  bool cacheWindow = false;
};

class LightingLink {
 public:
  LightingLink(LinkState& state, const char* addressText, LinkPolicy policy)
      : state_(state), addressText_(addressText), policy_(policy) {}

  // The integration plug-in's locks: one for the socket, one for the window,
  // so that closing the connection never waits behind a window message.
  void setLocks(os::LockHandle socketLock, os::LockHandle windowLock) {
    policy_.socketLock = socketLock;
    policy_.windowLock = windowLock;
  }
  // [host thread, before the workers start] A flag the object sets when it
  // is closing: a window command that had to wait for the window lock behind
  // another worker's message is then dropped, so closing waits for the one
  // message under way, not for one per worker. One that finds the window
  // free still goes (a failed send's command, for one).
  void setStopping(const std::atomic<uint8_t>* stopping) { stopping_ = stopping; }

  // [worker] Hands the command to the socket or the window; returns once the
  // bytes are handed over, the window has handled the message (or timed
  // out), or at once when there is no window. A failed send (the lighting
  // program closed, reset or stopped reading the connection for longer than
  // kSendTimeoutMs), or a peer seen gone before the send, resets the
  // connection and turns "Use Network" off; that command and every later one
  // go by window.
  void DeliverCommand(int32_t code, int32_t value);

  // [host thread] The network step: with "Use Network" off, close; with it
  // on, connect afresh to the address text. The new socket is published only
  // once connected and its sends bounded; any failure leaves no socket and
  // "Use Network" off.
  void ApplyNetworkSwitch();

  // [host thread] Looks the window up again and caches the result, null
  // included, so a null makes the next window command look again.
  void RefindWindow();

  // [host thread] Closes the socket if one is open; LinkSocket is -1 after.
  // A reconnect under way is given up.
  void CloseConnection();

  // [worker] One step of a lost connection coming back, once per pass; it
  // never waits. Nothing to do (one load) while connected or off.
  void ReconnectStep();

  // [host thread] "Auto Reconnect" switched: off while reconnecting gives up
  // as a lost connection without it does ("Use Network" off).
  void ApplyAutoReconnectSwitch();

  bool reconnecting() const { return state_.Reconnecting.load(std::memory_order_relaxed) != 0; }

 private:
  // True when the bytes were handed over; false when there was no socket
  // any more or the send failed (and the connection was closed).
  bool sendOverNetwork(const CommandMessageBytes& message);
  void sendToWindow(int32_t code, int32_t value);
  // [under the socket lock]
  void startReconnecting();
  void stopReconnecting();
  void giveUpAttempt(uint32_t now);

  LinkState& state_;
  const char* addressText_;
  LinkPolicy policy_;
  const std::atomic<uint8_t>* stopping_ = nullptr;
};

}  // namespace lumivane
