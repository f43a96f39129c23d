// Watching a plug-in DLL's connects: the host loads the DLL into its own
// process, so it can point the DLL's import table entries for Windows
// Sockets' connect, send and closesocket at wrappers of its own. Each wrapper
// notes or logs the call and forwards it unchanged (the same arguments, result and last
// error), so the plug-in behaves as it would without the watch. This is
// what shows a link's reconnect attempts: a connect to a port nobody
// listens on leaves no trace on the lighting side.
//
// Event lines (the host's event log, from whichever thread made the call):
//   socket-connect "<dll>" <socket> <a.b.c.d>:<port>
//       just before the connect call, so it comes before anything the
//       lighting side sees of that connect;
//   socket-close "<dll>" <socket> connected|unconnected <error>
//       just before closesocket of a socket that connect was called on:
//       "connected" when it was connected (connect succeeded at once, a send
//       on it went through, or it still has a peer: an established
//       connection ends, reset ones included), "unconnected" when it never
//       was (an attempt given up), <error> its pending Winsock error (10061:
//       refused), or the one connect itself returned, else 0.
// <dll> is the file name, lower case, of the DLL that made the call (found
// from the call's return address), as in the "load" line.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace host {

// Patches the module's imports of connect, send and closesocket from
// ws2_32.dll (by name or by ordinal); the module keeps them until it is
// unloaded. False when it imports none of them. Call before the module runs any of its code
// (before Initialize); a module already patched is left as it is.
bool WatchSocketCalls(HMODULE module, const std::string& dllKey);

}  // namespace host
