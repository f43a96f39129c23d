// The lighting link's part of the operating-system seam: Windows Sockets and
// the lighting program's window.
#include <winsock2.h>
#include <windows.h>

#include "core/os.h"

namespace os {

void startSockets() {
  WSADATA data;
  WSAStartup(MAKEWORD(1, 1), &data);
}
void cleanupSockets() { WSACleanup(); }

uint32_t parseDottedAddress(const char* text) { return inet_addr(text); }

bool lookUpHostName(const char* name, uint32_t* address) {
  // Windows Sockets keeps one hostent per thread, so the host's thread alone
  // reads this answer.
  const hostent* entry = gethostbyname(name);  // NOLINT(concurrency-mt-unsafe): one hostent per thread
  if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list || !entry->h_addr_list[0])
    return false;
  memcpy(address, entry->h_addr_list[0], 4);
  return true;
}

Socket openTcpSocket() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

namespace {
// The outcome of a non-blocking connect, waiting at most `limit` for it.
ConnectProgress connectOutcome(SOCKET s, timeval limit) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  const int ready = select(0, nullptr, &writable, &failed, &limit);
  if (ready == 0) return ConnectProgress::InProgress;
  if (ready == SOCKET_ERROR || FD_ISSET(s, &failed)) return ConnectProgress::Failed;
  int error = 0;
  int length = sizeof error;
  const bool connected =
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
  return connected ? ConnectProgress::Connected : ConnectProgress::Failed;
}
}  // namespace

bool connectSocket(Socket socket, uint32_t address, uint16_t port, uint32_t timeoutMs) {
  // Connect without blocking, wait at most timeoutMs for the outcome, then
  // make the socket blocking again.
  ConnectProgress progress = beginConnect(socket, address, port);
  if (progress == ConnectProgress::InProgress) {
    const timeval limit = {static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    progress = connectOutcome(static_cast<SOCKET>(socket), limit);
  }
  return finishConnect(socket) && progress == ConnectProgress::Connected;
}

ConnectProgress beginConnect(Socket socket, uint32_t address, uint16_t port) {
  const SOCKET s = static_cast<SOCKET>(socket);
  sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return ConnectProgress::Failed;
  if (connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return ConnectProgress::Connected;
  return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectProgress::InProgress : ConnectProgress::Failed;
}

ConnectProgress checkConnect(Socket socket) { return connectOutcome(static_cast<SOCKET>(socket), timeval{0, 0}); }

bool finishConnect(Socket socket) {
  u_long blocking = 0;
  return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &blocking) == 0;
}

bool limitSendTime(Socket socket, uint32_t timeoutMs) {
  // A blocking socket honours SO_SNDTIMEO; the value is a DWORD of milliseconds.
  const DWORD limit = timeoutMs;
  return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
                    sizeof limit) == 0;
}

bool sendBytes(Socket socket, const void* bytes, int length) {
  return send(static_cast<SOCKET>(socket), static_cast<const char*>(bytes), length, 0) == length;
}

// Not in every SDK's headers: the retransmission bound in milliseconds
// (Windows 10 1703 on), and the older one in whole seconds.
#ifndef TCP_MAXRTMS
#define TCP_MAXRTMS 40
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

bool limitUnacknowledgedTime(Socket socket, uint32_t timeoutMs) {
  const SOCKET s = static_cast<SOCKET>(socket);
  const DWORD milliseconds = timeoutMs;
  if (setsockopt(s, IPPROTO_TCP, TCP_MAXRTMS, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds) == 0)
    return true;
  const DWORD seconds = timeoutMs < 1000 ? 1 : (timeoutMs + 999) / 1000;
  return setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds) == 0;
}

int receiveWaiting(Socket socket, char* buffer, int size) {
  const SOCKET s = static_cast<SOCKET>(socket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval noWait = {0, 0};
  const int ready = select(0, &readable, nullptr, nullptr, &noWait);
  if (ready == SOCKET_ERROR) return kReceiveFailed;
  if (ready == 0) return kNothingWaiting;
  // Readable: data, the peer's close or an error is there, so this returns
  // at once.
  const int received = recv(s, buffer, size, 0);
  return received == SOCKET_ERROR ? kReceiveFailed : received;
}

void closeSocket(Socket socket) { closesocket(static_cast<SOCKET>(socket)); }

void closeSocketAbortively(Socket socket) {
  const linger reset = {1, 0};
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  closesocket(static_cast<SOCKET>(socket));
}

WindowHandle findWindowByTitle(const char* title) { return FindWindowA(nullptr, title); }
bool isWindow(WindowHandle window) { return IsWindow(static_cast<HWND>(window)) != FALSE; }

void sendWindowMessage(WindowHandle window, uint32_t message, intptr_t wParam, intptr_t lParam, uint32_t timeoutMs) {
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(static_cast<HWND>(window), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam),
                      SMTO_ABORTIFHUNG, timeoutMs, &ignored);
}

}  // namespace os
