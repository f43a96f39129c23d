#include <winsock2.h>

#include "socket_watch.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "host_session.h"

namespace host {

namespace {

using ConnectFn = int(WSAAPI*)(SOCKET, const sockaddr*, int);
using CloseFn = int(WSAAPI*)(SOCKET);
using SendFn = int(WSAAPI*)(SOCKET, const char*, int, int);
using GetSockOptFn = int(WSAAPI*)(SOCKET, int, int, char*, int*);
using GetPeerNameFn = int(WSAAPI*)(SOCKET, sockaddr*, int*);

// Windows Sockets' own functions, found once; the wrappers forward to them.
std::atomic<ConnectFn> realConnect{nullptr};
std::atomic<CloseFn> realClose{nullptr};
std::atomic<SendFn> realSend{nullptr};
std::atomic<GetSockOptFn> realGetSockOpt{nullptr};
std::atomic<GetPeerNameFn> realGetPeerName{nullptr};

// A socket connect was called on, until it is closed.
struct WatchedSocket {
  DWORD connectError = 0;  // what connect itself returned; 0 for none or "would block"
  bool connected = false;  // connect succeeded at once, or a send went through
};

// The watched DLLs, and their sockets.
std::mutex watchMutex;
std::map<HMODULE, std::string>& WatchedModules() {
  static std::map<HMODULE, std::string> modules;
  return modules;
}
std::map<SOCKET, WatchedSocket>& WatchedSockets() {
  static std::map<SOCKET, WatchedSocket> sockets;
  return sockets;
}

// The DLL whose code made the call, by the address the call returns to.
std::string CallerDll(const void* returnAddress) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const char*>(returnAddress), &module))
    return "?";
  std::lock_guard<std::mutex> lock(watchMutex);
  const auto found = WatchedModules().find(module);
  return found == WatchedModules().end() ? "?" : found->second;
}

std::string AddressText(const sockaddr* name, int length) {
  if (!name || length < static_cast<int>(sizeof(sockaddr_in)) || name->sa_family != AF_INET) return "?";
  sockaddr_in address;
  std::memcpy(&address, name, sizeof address);
  const auto* octets = reinterpret_cast<const unsigned char*>(&address.sin_addr);
  const auto* port = reinterpret_cast<const unsigned char*>(&address.sin_port);  // network order
  return Format("%u.%u.%u.%u:%u", octets[0], octets[1], octets[2], octets[3], port[0] * 256u + port[1]);
}

// Nothing may leave a wrapper: the plug-in's code called it. The last error
// the plug-in reads (WSAEWOULDBLOCK after a non-blocking connect) is the
// real call's, whatever logging did meanwhile.
int WSAAPI WatchedConnect(SOCKET socket, const sockaddr* name, int length) noexcept {
  try {
    const std::string dll = CallerDll(__builtin_return_address(0));
    Log().Emit(Format("socket-connect %s %u %s", Quote(dll).c_str(), static_cast<unsigned>(socket),
                      AddressText(name, length).c_str()),
               std::string(), true);
    std::lock_guard<std::mutex> lock(watchMutex);
    WatchedSockets()[socket] = WatchedSocket{};
  } catch (...) {
  }
  const int result = realConnect.load()(socket, name, length);
  const DWORD error = GetLastError();
  if (result == 0 || error != WSAEWOULDBLOCK) {
    try {
      std::lock_guard<std::mutex> lock(watchMutex);
      WatchedSocket& watched = WatchedSockets()[socket];
      watched.connected = result == 0;
      watched.connectError = result == 0 ? 0 : error;
    } catch (...) {
    }
  }
  SetLastError(error);
  return result;
}

// A connection reset by the peer has no peer left when it is closed: that it
// carried bytes is what tells it from an attempt that never connected.
int WSAAPI WatchedSend(SOCKET socket, const char* bytes, int length, int flags) noexcept {
  const int result = realSend.load()(socket, bytes, length, flags);
  if (result > 0) {
    const DWORD error = GetLastError();
    try {
      std::lock_guard<std::mutex> lock(watchMutex);
      const auto found = WatchedSockets().find(socket);
      if (found != WatchedSockets().end()) found->second.connected = true;
    } catch (...) {
    }
    SetLastError(error);
  }
  return result;
}

int WSAAPI WatchedClose(SOCKET socket) noexcept {
  try {
    bool watched = false;
    WatchedSocket state;
    {
      std::lock_guard<std::mutex> lock(watchMutex);
      const auto found = WatchedSockets().find(socket);
      if (found != WatchedSockets().end()) {
        watched = true;
        state = found->second;
        WatchedSockets().erase(found);
      }
    }
    if (watched) {
      const DWORD savedError = GetLastError();
      sockaddr_in peer{};
      int peerSize = sizeof peer;
      const bool connected =
          state.connected || realGetPeerName.load()(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
      int pending = 0;
      int pendingSize = sizeof pending;
      if (realGetSockOpt.load()(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &pendingSize) != 0)
        pending = 0;
      const std::string dll = CallerDll(__builtin_return_address(0));
      Log().Emit(Format("socket-close %s %u %s %lu", Quote(dll).c_str(), static_cast<unsigned>(socket),
                        connected ? "connected" : "unconnected",
                        pending != 0 ? static_cast<unsigned long>(pending) : state.connectError),
                 std::string(), true);
      SetLastError(savedError);
    }
  } catch (...) {
  }
  return realClose.load()(socket);
}

template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Points one import address table entry elsewhere; the page is made
// writable for the moment of the store.
void Replace(IMAGE_THUNK_DATA32& slot, void* replacement) {
  DWORD protection = 0;
  if (!VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &protection)) return;
  slot.u1.Function = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(replacement));
  VirtualProtect(&slot, sizeof slot, protection, &protection);
  FlushInstructionCache(GetCurrentProcess(), &slot, sizeof slot);
}

}  // namespace

bool WatchSocketCalls(HMODULE module, const std::string& dllKey) {
  const HMODULE winsock = GetModuleHandleA("ws2_32.dll");
  if (!module || !winsock) return false;
  const auto connectAddress = Lookup<ConnectFn>(winsock, "connect");
  const auto closeAddress = Lookup<CloseFn>(winsock, "closesocket");
  const auto sendAddress = Lookup<SendFn>(winsock, "send");
  if (!connectAddress || !closeAddress || !sendAddress) return false;
  realConnect = connectAddress;
  realClose = closeAddress;
  realSend = sendAddress;
  realGetSockOpt = Lookup<GetSockOptFn>(winsock, "getsockopt");
  realGetPeerName = Lookup<GetPeerNameFn>(winsock, "getpeername");
  if (!realGetSockOpt.load() || !realGetPeerName.load()) return false;
  {
    std::lock_guard<std::mutex> lock(watchMutex);
    WatchedModules()[module] = dllKey;
  }

  // The import descriptors of the loaded image; an entry is recognised by
  // the address the loader put into it, which covers imports by name and by
  // ordinal alike.
  auto* const base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return false;
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  const auto connectSlot = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(connectAddress));
  const auto closeSlot = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(closeAddress));
  const auto sendSlot = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(sendAddress));
  const auto watchedConnect = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(&WatchedConnect));
  const auto watchedClose = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(&WatchedClose));
  const auto watchedSend = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(&WatchedSend));
  bool found = false;
  for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), "ws2_32.dll") != 0) continue;
    for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + descriptor->FirstThunk); slot->u1.Function != 0;
         ++slot) {
      const DWORD target = slot->u1.Function;
      if (target == watchedConnect || target == watchedClose || target == watchedSend) {
        found = true;
      } else if (target == connectSlot) {
        Replace(*slot, reinterpret_cast<void*>(&WatchedConnect));
        found = true;
      } else if (target == closeSlot) {
        Replace(*slot, reinterpret_cast<void*>(&WatchedClose));
        found = true;
      } else if (target == sendSlot) {
        Replace(*slot, reinterpret_cast<void*>(&WatchedSend));
        found = true;
      }
    }
  }
  return found;
}

}  // namespace host
