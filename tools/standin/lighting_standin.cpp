// lighting_standin: plays the lighting program's part for the plug-ins' tests
// and demos. It offers both channels through which a plug-in delivers a
// command (code, value), records every command it receives, and never answers.
//
//  - TCP: listens on --address:--port and serves any number of connections at
//    once. Each connection is a byte stream of 13-byte frames: "LVOC", the
//    code as 3 characters, the value as 3 characters, 3 bytes of 0. There is
//    no length field; nothing is ever written back.
//  - Window: a top-level window titled "LV" (class "LightingStandIn") whose
//    window procedure takes WM_USER with wParam = code and lParam = value,
//    each a full signed 32-bit number, and returns 0.
//
// Command line (all optional; --help describes each option): --address A,
// --port N, --out FILE, --ready FILE, --duration S, --stop-file FILE,
// --offline-file FILE, --no-window, --no-tcp, --no-accept, --hang-window S.
// With none of them it listens on 127.0.0.1:3332, owns the window "LV" and
// prints each command as it arrives until Ctrl+C: a monitor in place of the
// lighting program.
//
// --offline-file FILE makes it quit and start again the way the lighting
// program does when the operator restarts it, without ending the process:
// while FILE exists it is stopped (every connection closed normally, the port
// not listened on, so connects are refused, and no window); once FILE is gone
// it listens and opens its window again. FILE.stopped exists exactly while it
// is stopped: it is made once everything is closed and removed once it
// listens and has its window again, so whoever made FILE knows when the
// change has happened.
// Exit codes: 0 stopped by --duration, --stop-file or Ctrl+C; 1 a start-up
// failure; 2 the address and port cannot be listened on (port in use,
// address not on this computer); 64 a bad command line.
//
// Output file (--out): one event a line, fields separated by one space, the
// first field the time in seconds since start with 3 decimals. Each line is
// flushed as soon as it is written, so the file can be read while the
// stand-in runs. N numbers the TCP connections in accept order, from 1.
//   12.345 connect cN                 connection N accepted
//   12.345 tcp CODE VALUE cN          a frame; CODE and VALUE are the raw 3-character
//                                     fields as received ("0-5" stays "0-5"); a byte
//                                     that is not printable ASCII, a space or a
//                                     backslash is written as \xHH
//   12.345 malformed cN HEX           13 bytes that are not a frame (first four are
//                                     not "LVOC" or last three not 0), as 26 lowercase
//                                     hex digits; reading goes on with the next 13 bytes
//   12.345 partial cN COUNT           the connection ended COUNT (1..12) bytes into an
//                                     unfinished frame; comes just before the end line
//   12.345 closed cN                  end: the peer closed the connection
//   12.345 reset cN ERROR             end: receiving failed with Winsock error ERROR
//                                     (10054 when the peer reset the connection)
//   12.345 shutdown cN                end: the stand-in closed it because it is stopping
//   12.345 window CODE VALUE          WM_USER; wParam and lParam as signed decimals
//   12.345 stopped                    --offline-file: every connection closed, the port
//                                     and the window gone (after their shutdown lines)
//   12.345 started                    listening and with its window again
// Every connection has exactly one end line. Standard output shows the same
// events in the same order with the same times, worded for a person, plus
// notes on starting and stopping that the file leaves out.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "command_line.h"
#include "utf8_paths.h"
#include "tools/standin/frame.h"

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitCannotListen = 2;

constexpr char kWindowTitle[] = "LV";
constexpr char kWindowClass[] = "LightingStandIn";
constexpr DWORD kPollMs = 50;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Command line

struct Options {
  std::string address = "127.0.0.1";
  unsigned short port = 3332;
  std::string outPath;
  std::string readyPath;
  std::string stopPath;
  std::string offlinePath;
  double durationSeconds = 0;  // 0: no time limit
  bool offerWindow = true;
  bool offerTcp = true;
  bool acceptConnections = true;
  DWORD windowHangMs = 0;
};

// Returns -1 to go on, else the exit code to end with at once (0 after
// --help, 64 for a bad command line: command_line.h's convention).
int parseOptions(int argc, char** argv, Options& options) {
  CLI::App app{
      "Plays the lighting program's part: listens for the plug-ins' TCP commands and offers a window "
      "titled \"LV\" for their window commands, and prints each command as it arrives. Without "
      "--duration or --stop-file it runs until Ctrl+C, so it can watch what the DJ host sends on the "
      "DJ's own computer in place of the lighting program.",
      "lighting_standin"};
  app.add_option("--address", options.address,
                 "address to listen on (0.0.0.0: every network card, for a plug-in on another computer)")
      ->default_str(options.address)
      ->check(command_line::NotEmpty(
          "an address cannot be empty: give one such as 127.0.0.1, or 0.0.0.0 for every network card"));
  app.add_option("--port", options.port, "TCP port to listen on")
      ->check(command_line::WholeNumberFrom(1, 65535))
      ->default_str(std::to_string(options.port));
  app.add_option("--out", options.outPath, "append one machine-readable line per event to FILE")
      ->type_name("FILE")
      ->check(command_line::FileName(nullptr));
  app.add_option("--ready", options.readyPath, "write \"ready\" to FILE once listening and the window exists")
      ->type_name("FILE")
      ->check(command_line::FileName(nullptr));
  app.add_option("--duration", options.durationSeconds, "stop after this many seconds (fractions allowed)")
      ->check(command_line::kSeconds);
  app.add_option("--stop-file", options.stopPath, "stop once FILE exists (looked for every 50 ms)")
      ->type_name("FILE")
      ->check(command_line::FileName(nullptr));
  app.add_option("--offline-file", options.offlinePath,
                 "be stopped, as the lighting program quit, while FILE exists (looked for every 50 ms): the "
                 "connections closed, the port not listened on, no window; FILE.stopped exists while stopped")
      ->type_name("FILE")
      ->check(command_line::FileName(nullptr));
  app.add_flag(
      "--no-window", [&](std::int64_t) { options.offerWindow = false; },
      "offer no window (commands sent by window find nothing)");
  app.add_flag(
      "--no-tcp", [&](std::int64_t) { options.offerTcp = false; }, "do not listen (connections are refused)");
  app.add_flag(
      "--no-accept", [&](std::int64_t) { options.acceptConnections = false; },
      "listen but never accept (connections stay in the backlog)");
  double hangSeconds = 0;
  app.add_option("--hang-window", hangSeconds,
                 "the window sleeps this many seconds over each window command (a hung lighting program)")
      ->check(command_line::kSeconds);
  app.footer(command_line::ExitCodesFooter(
      "  0   stopped by --duration, --stop-file or Ctrl+C\n"
      "  1   a start-up failure (the output file, Windows Sockets, the window)\n"
      "  2   cannot listen on the address and port (port in use, address not on this computer)\n"
      "  64  bad command line (unknown option, bad value)\n"));
  if (int code = command_line::Parse(app, argc, argv); code >= 0) return code;
  options.windowHangMs = static_cast<DWORD>(std::lround(hangSeconds * 1000));
  return -1;
}

// ---------------------------------------------------------------------------
// Event log: the output file and standard output, written by the connection
// readers and the window thread alike, one whole line at a time under one lock.

std::string connectionName(int number) { return "c" + std::to_string(number); }

enum class ConnectionEnd { PeerClosed, Failed, StandInStopped };

class EventLog {
 public:
  explicit EventLog(std::FILE* file) : file_(file) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void connected(int connection, const std::string& peer) {
    write("connect " + connectionName(connection), connectionName(connection) + "  connected from " + peer);
  }

  void received(int connection, const unsigned char* frame) {
    const std::string name = connectionName(connection);
    const standin::FrameReading reading = standin::readFrame(frame);
    if (reading.isCommand) {
      write("tcp " + reading.code + " " + reading.value + " " + name,
            name + "  tcp command: code \"" + reading.code + "\", value \"" + reading.value + "\"");
    } else {
      write("malformed " + name + " " + reading.hex,
            name + "  malformed frame (not \"LVOC\" ... three zero bytes): " + reading.hex);
    }
  }

  void unfinishedFrame(int connection, std::size_t byteCount) {
    const std::string name = connectionName(connection), count = std::to_string(byteCount);
    write("partial " + name + " " + count, name + "  dropped an unfinished frame of " + count + " bytes");
  }

  void ended(int connection, ConnectionEnd how, int winsockError) {
    const std::string name = connectionName(connection);
    switch (how) {
      case ConnectionEnd::PeerClosed:
        write("closed " + name, name + "  closed by the peer");
        break;
      case ConnectionEnd::Failed:
        write("reset " + name + " " + std::to_string(winsockError),
              name + "  reset or failed (Winsock error " + std::to_string(winsockError) + ")");
        break;
      case ConnectionEnd::StandInStopped:
        write("shutdown " + name, name + "  closed by the stand-in, which is stopping");
        break;
    }
  }

  // --offline-file: stopped as the lighting program quits, or started again.
  void running(bool on) {
    if (on) write("started", "    started again: listening and the window open");
    else write("stopped", "    stopped, as the lighting program quits: connections closed, no port, no window");
  }

  void windowCommand(std::int32_t code, std::int32_t value) {
    const std::string codeText = std::to_string(code), valueText = std::to_string(value);
    write("window " + codeText + " " + valueText, "    window command: code " + codeText + ", value " + valueText);
  }

  // Standard output only: starting and stopping.
  void note(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::printf("%9.3f  %s\n", secondsSinceStart(), text.c_str());
    std::fflush(stdout);
  }

 private:
  void write(const std::string& fileFields, const std::string& humanText) {
    std::lock_guard<std::mutex> hold(mutex_);
    const double seconds = secondsSinceStart();
    if (file_) {
      std::fprintf(file_, "%.3f %s\n", seconds, fileFields.c_str());
      std::fflush(file_);
    }
    std::printf("%9.3f  %s\n", seconds, humanText.c_str());
    std::fflush(stdout);
  }

  double secondsSinceStart() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  std::mutex mutex_;
  std::FILE* const file_;  // owned by main; null without --out
  const Clock::time_point start_ = Clock::now();
};

// ---------------------------------------------------------------------------
// TCP channel

// Owns one Winsock socket and closes it exactly once.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(SOCKET socket) : socket_(socket) {}
  ~OwnedSocket() { reset(); }
  OwnedSocket(OwnedSocket&& other) noexcept : socket_(other.release()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) {
      reset();
      socket_ = other.release();
    }
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  SOCKET get() const { return socket_; }
  explicit operator bool() const { return socket_ != INVALID_SOCKET; }
  SOCKET release() {
    const SOCKET socket = socket_;
    socket_ = INVALID_SOCKET;
    return socket;
  }
  void reset() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// Owns one manual-reset event.
class OwnedEvent {
 public:
  OwnedEvent() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~OwnedEvent() {
    if (event_) CloseHandle(event_);
  }
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;

  HANDLE get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  HANDLE event_;
};

// Starts Windows Sockets for the life of the program.
class WinsockSession {
 public:
  WinsockSession() { started_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~WinsockSession() {
    if (started_) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool started() const { return started_; }

 private:
  WSADATA data_{};
  bool started_ = false;
};

std::string winsockErrorText(int error) {
  switch (error) {
    case WSAEADDRINUSE:
      return "the port is already in use (Winsock error 10048)";
    case WSAEADDRNOTAVAIL:
      return "the address is not one of this computer's (Winsock error 10049)";
    case WSAEACCES:
      return "access denied (Winsock error 10013)";
    default:
      return "Winsock error " + std::to_string(error);
  }
}

// One accepted connection. The main thread creates it; its reader thread
// alone receives on it; the socket is closed only after the reader has been
// joined.
struct Connection {
  int number = 0;
  OwnedSocket socket;
  std::thread reader;
  std::atomic<bool> finished{false};
};

// The listener and its connections, driven by the main thread.
class CommandListener {
 public:
  CommandListener(EventLog& log, bool acceptConnections) : log_(log), accepting_(acceptConnections) {}
  ~CommandListener() { stop(); }
  CommandListener(const CommandListener&) = delete;
  CommandListener& operator=(const CommandListener&) = delete;

  // Binds and listens; on failure says why in `error`.
  bool listen(const std::string& address, unsigned short port, std::string& error) {
    const std::string where = address + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
      error = "cannot listen on " + where + ": the address does not resolve";
      return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> foundOwner(found, freeaddrinfo);

    // No SO_REUSEADDR: on Windows it would let a second listener take the port.
    OwnedSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener || bind(listener.get(), found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
      error = "cannot listen on " + where + ": " + winsockErrorText(WSAGetLastError());
      return false;
    }
    listener_ = std::move(listener);
    return true;
  }

  // Waits up to `ms` for a new connection and accepts it (unless accepting is
  // switched off); also releases connections whose reader has ended.
  void serveFor(DWORD ms) {
    releaseEndedConnections();
    if (!listener_ || !accepting_) {
      Sleep(ms);
      return;
    }
    const int ready = selectReadable(listener_.get(), ms);
    if (ready < 0) Sleep(ms);  // keep the stop checks paced
    if (ready <= 0) return;

    sockaddr_in peer{};
    int peerSize = sizeof peer;
    OwnedSocket accepted(accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize));
    if (!accepted) return;

    auto connection = std::make_unique<Connection>();
    connection->number = ++connectionCount_;
    connection->socket = std::move(accepted);
    // Windows Sockets keeps inet_ntoa's buffer per thread; this thread alone reads it.
    const std::string peerAddress = inet_ntoa(peer.sin_addr);  // NOLINT(concurrency-mt-unsafe): per-thread buffer
    log_.connected(connection->number, peerAddress + ":" + std::to_string(ntohs(peer.sin_port)));
    Connection& started = *connection;
    connections_.push_back(std::move(connection));
    started.reader = std::thread([this, &started] { readFrames(started); });
  }

  // Closes the listener, ends every connection and waits for every reader.
  // At the end of the program each connection is reset: an abortive close
  // leaves no TIME_WAIT behind, so the port can be listened on again at once
  // by the next stand-in. For --offline-file they are closed normally, as
  // the system closes a program's connections when it quits; listen() may be
  // called again afterwards.
  void stop(bool abortive = true) {
    SetEvent(stopRequested_.get());
    listener_.reset();
    for (auto& connection : connections_) {
      if (connection->finished || !abortive) continue;
      linger reset{1, 0};
      setsockopt(connection->socket.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    }
    for (auto& connection : connections_) {
      if (connection->reader.joinable()) connection->reader.join();
    }
    connections_.clear();  // closes the sockets, now that no reader uses them
    ResetEvent(stopRequested_.get());
  }

 private:
  // Reader thread: cuts the stream into 13-byte frames until the connection
  // ends or stop() is called. Each receive is overlapped, so that it can wait
  // for the stop event too; a receive already pending when a reset arrives
  // also learns of it under Wine, where a reset found by select or by
  // WSAEventSelect reads as an orderly end.
  void readFrames(Connection& connection) noexcept {
    try {
      const SOCKET socket = connection.socket.get();
      standin::FrameCutter frames;
      ConnectionEnd how = ConnectionEnd::Failed;
      int error = 0;
      OwnedEvent receiveDone;
      if (!receiveDone) error = static_cast<int>(GetLastError());
      while (receiveDone) {
        WSAOVERLAPPED overlapped{};
        overlapped.hEvent = receiveDone.get();
        ResetEvent(receiveDone.get());
        WSABUF buffer{static_cast<ULONG>(frames.freeSize()), reinterpret_cast<char*>(frames.freeSpace())};
        DWORD got = 0, flags = 0;
        if (WSARecv(socket, &buffer, 1, &got, &flags, &overlapped, nullptr) != 0) {
          const int failure = WSAGetLastError();
          if (failure != WSA_IO_PENDING) {
            error = failure;
            break;
          }
          const HANDLE waits[] = {stopRequested_.get(), receiveDone.get()};
          const DWORD signalled = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          if (signalled != WAIT_OBJECT_0 + 1) {
            if (signalled == WAIT_OBJECT_0) how = ConnectionEnd::StandInStopped;
            else error = static_cast<int>(GetLastError());
            // The buffer stays in use until the cancelled receive is done.
            CancelIo(reinterpret_cast<HANDLE>(socket));
            WSAGetOverlappedResult(socket, &overlapped, &got, TRUE, &flags);
            break;
          }
          if (!WSAGetOverlappedResult(socket, &overlapped, &got, FALSE, &flags)) {
            error = WSAGetLastError();
            break;
          }
        }
        if (got == 0) {
          how = ConnectionEnd::PeerClosed;
          break;
        }
        if (frames.received(got)) log_.received(connection.number, frames.frame());
      }
      if (frames.unfinished() > 0) log_.unfinishedFrame(connection.number, frames.unfinished());
      log_.ended(connection.number, how, error);
    } catch (...) {
      // Nothing may leave a thread procedure; the end of the connection is
      // then simply not reported.
    }
    connection.finished = true;
  }

  // Waits up to `ms` for the listener to have a connection to accept: 1 then,
  // 0 after `ms` without one, -1 on an error.
  static int selectReadable(SOCKET socket, DWORD ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval wait{0, static_cast<long>(ms) * 1000};
    return select(0, &readable, nullptr, nullptr, &wait);
  }

  void releaseEndedConnections() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        (*it)->reader.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  EventLog& log_;
  const bool accepting_;
  OwnedSocket listener_;
  std::list<std::unique_ptr<Connection>> connections_;  // main thread only
  OwnedEvent stopRequested_;                            // set by stop(), waited on by the readers
  int connectionCount_ = 0;
};

// ---------------------------------------------------------------------------
// Window channel

// The window titled "LV", owned by a thread of its own that runs its message
// loop; the window procedure records WM_USER on that thread.
class CommandWindow {
 public:
  CommandWindow(EventLog& log, DWORD hangMs) : log_(log), hangMs_(hangMs) {}
  ~CommandWindow() { close(); }
  CommandWindow(const CommandWindow&) = delete;
  CommandWindow& operator=(const CommandWindow&) = delete;

  // Starts the window thread; returns once the window exists, or failed to.
  bool open() {
    std::promise<bool> created;
    std::future<bool> result = created.get_future();
    thread_ = std::thread([this, &created] { run(created); });
    return result.get();
  }

  // Asks the window to close and waits for its thread (which may first have
  // to finish a hung WM_USER).
  void close() {
    if (HWND window = window_.load()) PostMessageA(window, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Window thread: `created` is fulfilled exactly once, before the loop runs.
  void run(std::promise<bool>& created) noexcept {
    try {
      const HINSTANCE instance = GetModuleHandleA(nullptr);
      WNDCLASSEXA windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = &CommandWindow::procedure;
      windowClass.hInstance = instance;
      windowClass.lpszClassName = kWindowClass;
      if (!RegisterClassExA(&windowClass)) {
        created.set_value(false);
        return;
      }
      // Never shown: it is found by its title, and the console shows the events.
      const HWND window = CreateWindowExA(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                          CW_USEDEFAULT, 320, 120, nullptr, nullptr, instance, this);
      if (!window) {
        UnregisterClassA(kWindowClass, instance);
        created.set_value(false);
        return;
      }
      window_ = window;
      created.set_value(true);

      MSG message;
      while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
      window_ = nullptr;
      UnregisterClassA(kWindowClass, instance);
    } catch (...) {
      // Only the promise can throw here, and only if already satisfied.
    }
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* self = reinterpret_cast<CommandWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    try {
      switch (message) {
        case WM_USER:
          if (self) {
            self->log_.windowCommand(static_cast<std::int32_t>(wParam), static_cast<std::int32_t>(lParam));
            if (self->hangMs_) Sleep(self->hangMs_);
          }
          return 0;
        case WM_DESTROY:
          PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    } catch (...) {
      return 0;  // nothing may leave a window procedure
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  EventLog& log_;
  const DWORD hangMs_;
  std::thread thread_;
  std::atomic<HWND> window_{nullptr};  // written by the window thread, read by close()
};

// ---------------------------------------------------------------------------
// Start and stop

std::atomic<bool> interrupted{false};

BOOL WINAPI onConsoleSignal(DWORD) noexcept {
  interrupted = true;
  return TRUE;
}

bool fileExists(const std::string& path) { return utf8::Attributes(path) != INVALID_FILE_ATTRIBUTES; }

// Written under another name and renamed, so a reader never sees it half done.
bool writeReadyFile(const std::string& path) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = utf8::OpenFile(temporary, "wb");
  if (!file) return false;
  const bool written = std::fputs("ready\n", file) >= 0;
  if (std::fclose(file) != 0 || !written) return false;
  return MoveFileExW(utf8::Widen(temporary).c_str(), utf8::Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The two channels, opened and closed together: at the start, at the end,
// and for --offline-file in between.
class Channels {
 public:
  Channels(EventLog& log, const Options& options)
      : log_(log), options_(options), listener_(log, options.acceptConnections), window_(log, options.windowHangMs) {}

  // Listens first, so that once the window can be found the port answers too.
  // The exit code on failure, with the reason on standard error unless
  // quiet; -1 when open.
  int open(bool quiet = false) {
    std::string error;
    if (options_.offerTcp) {
      if (!listener_.listen(options_.address, options_.port, error)) {
        if (!quiet) std::fprintf(stderr, "lighting_standin: %s\n", error.c_str());
        return kExitCannotListen;
      }
      log_.note("listening on " + options_.address + ":" + std::to_string(options_.port) +
                (options_.acceptConnections ? "" : " (never accepting)"));
    }
    if (options_.offerWindow) {
      if (!window_.open()) {
        if (!quiet) std::fprintf(stderr, "lighting_standin: cannot create the window \"%s\"\n", kWindowTitle);
        listener_.stop();
        return kExitStartFailed;
      }
      log_.note(
          std::string("window \"") + kWindowTitle + "\" ready" +
          (options_.windowHangMs ? ", hanging " + std::to_string(options_.windowHangMs) + " ms per command" : ""));
    }
    return -1;
  }

  // The port first, so that a connect made while the window closes is refused.
  void close(bool abortive) {
    listener_.stop(abortive);
    window_.close();
  }

  CommandListener& listener() { return listener_; }

 private:
  EventLog& log_;
  const Options& options_;
  CommandListener listener_;
  CommandWindow window_;
};

// --offline-file: FILE.stopped, made once stopped and removed once running.
std::string stoppedMarkPath(const Options& options) { return options.offlinePath + ".stopped"; }

// Serves until a stop condition holds; returns which one. With
// --offline-file, stops and starts again whenever the file comes and goes;
// a port that cannot be listened on again at once (still held by another
// program) is tried again on every round.
const char* serveUntilStopped(Channels& channels, EventLog& log, const Options& options) {
  const Clock::time_point start = Clock::now();
  bool running = true;
  bool restartFailed = false;  // said once, not on every round
  for (;;) {
    channels.listener().serveFor(kPollMs);
    if (interrupted) return "interrupted";
    if (options.durationSeconds > 0 &&
        std::chrono::duration<double>(Clock::now() - start).count() >= options.durationSeconds) {
      return "the duration has passed";
    }
    if (!options.stopPath.empty() && fileExists(options.stopPath)) return "the stop file exists";
    if (options.offlinePath.empty() || fileExists(options.offlinePath) != running) continue;
    if (running) {
      channels.close(false);
      running = false;
      log.running(false);
      std::FILE* mark = utf8::OpenFile(stoppedMarkPath(options), "wb");
      if (mark) std::fclose(mark);
    } else if (channels.open(restartFailed) < 0) {
      running = true;
      restartFailed = false;
      log.running(true);
      utf8::RemoveFile(stoppedMarkPath(options));
    } else {
      restartFailed = true;
    }
  }
}

int run(int argc, char** argv) {
  Options options;
  if (int code = parseOptions(argc, argv, options); code >= 0) return code;

  // Declared in the order of their lifetimes: the channels go first, the log
  // and Winsock after them, the output file last.
  std::unique_ptr<std::FILE, FileCloser> outFile;
  if (!options.outPath.empty()) {
    outFile.reset(utf8::OpenFile(options.outPath, "ab"));
    if (!outFile) {
      std::fprintf(stderr, "lighting_standin: cannot open %s for appending\n", options.outPath.c_str());
      return kExitStartFailed;
    }
  }
  WinsockSession winsock;
  if (!winsock.started()) {
    std::fprintf(stderr, "lighting_standin: cannot start Windows Sockets\n");
    return kExitStartFailed;
  }
  EventLog log(outFile.get());

  Channels channels(log, options);
  if (const int code = channels.open(); code >= 0) return code;

  if (!options.readyPath.empty() && !writeReadyFile(options.readyPath)) {
    std::fprintf(stderr, "lighting_standin: cannot write %s\n", options.readyPath.c_str());
    return kExitStartFailed;
  }
  SetConsoleCtrlHandler(onConsoleSignal, TRUE);

  const char* reason = serveUntilStopped(channels, log, options);
  log.note(std::string("stopping: ") + reason);
  channels.close(true);
  if (!options.offlinePath.empty()) utf8::RemoveFile(stoppedMarkPath(options));
  return kExitStopped;
}

}  // namespace

int main() {
  utf8::UseUtf8Console();
  utf8::Arguments typed;  // its file paths as given, in any script
  try {
    return run(typed.argc(), typed.argv());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "lighting_standin: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "lighting_standin: unexpected failure\n");
  }
  return kExitStartFailed;
}
