// The link between each plug-in and the lights, as the rehearsal's timeline
// shows it: connections made, a connection lost, each reconnect attempt that
// fails, the one that is accepted, and the moment TCP resumes.
//
// What it reads, in the order the reporter sees it:
//  - the host's event lines: "load" (which DLL an instance is), "register",
//    "param" and "changed" ("Use Network" on or off), "status" (the mark
//    " (reconnecting)"), and the socket watch's "socket-connect" and
//    "socket-close" (socket_watch.h): every connect call of a DLL, and each
//    socket it closes;
//  - the stand-in's record: "connect cN" (accepted), "tcp ... cN",
//    "shutdown cN" (the stand-in closed it: the lighting program quit).
//
// A connection is lost when the stand-in closes it as the lighting program
// quits, or when the plug-in's status gains " (reconnecting)" (whichever
// comes first). The two race: the stand-in's line is read from its record
// every 20 ms, and the plug-in may notice at once. So a loss noticed while
// its connection is still open on the stand-in's side is held back for
// kHoldSeconds, and when the stand-in's line comes meanwhile, the loss is
// told as the lighting program closing it, at the earlier time. From then until TCP resumes or "Use Network" goes off,
// every connect call of that DLL is a reconnect attempt. An attempt fails when the plug-in closes its socket without it
// ever having had a peer (refused, or given up unanswered); it succeeds when the stand-in accepts the next connection
// (without a stand-in: when the status loses its mark while "Use Network" stays on). TCP resumes with the first command
// received over that connection. A connection the stand-in accepts is the oldest connect call still waiting for one.
//
// Links are told apart by DLL (the socket watch knows which DLL called), and
// named by the instance when only one instance has that DLL loaded.
//
// Threads: the reporter's thread alone.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "timeline.h"

namespace rehearsal {

class LinkTracker {
 public:
  explicit LinkTracker(bool standIn) : standIn_(standIn) {}

  // A host event line at `seconds`; link rows it makes are added to rows
  // (source "link", without deck and beat). True when the line is the
  // socket watch's, which is no row of its own.
  bool OnHostLine(double seconds, const std::string& machine, std::vector<TimelineRow>& rows);
  // A stand-in record line without its time, read at `seconds`; the rows it
  // makes come before the line's own.
  void OnLightingLine(double seconds, const std::vector<std::string>& words, std::vector<TimelineRow>& rows);
  // The losses held back long enough (all of them when `all`, at the end).
  void Release(double now, bool all, std::vector<TimelineRow>& rows);

  static constexpr double kHoldSeconds = 0.1;  // well below the first attempt, 0.2 s after the loss

 private:
  struct PendingConnect {
    std::string dll, socket, address;
    double seconds = 0.0;
    int attempt = 0;  // 0: not while the link was down
  };
  struct Link {
    bool down = false;
    double lostAt = 0.0;
    int attempts = 0;
    std::string address;           // where the lost connection went
    std::string resumeConnection;  // accepted after an attempt, no command over it yet
  };

  std::string Who(const std::string& dll) const;
  TimelineRow Row(double seconds, const std::string& dll, const std::string& event, const std::string& text) const;
  // The link of the DLL is down from `seconds`: its attempts count from now.
  void GoDown(double seconds, const std::string& dll, const std::string& connection);
  void LostRow(double seconds, const std::string& dll, const std::string& connection, std::vector<TimelineRow>& rows);
  bool HasOpenConnection(const std::string& dll) const;
  void UseNetworkSet(const std::string& instance, const std::string& id, const std::string& value);

  const bool standIn_;
  std::vector<PendingConnect> pending_;                   // oldest first
  std::map<std::string, Link> links_;                     // by DLL
  std::map<std::string, std::string> connectionDll_;      // "c1" -> DLL
  std::map<std::string, bool> connectionOpen_;            // "c1" -> no end line yet
  std::map<std::string, double> heldLosses_;              // DLL -> when its plug-in noticed
  std::map<std::string, std::string> connectionAddress_;  // "c1" -> address the plug-in connected to
  std::map<std::string, std::string> instanceDll_;        // loaded instances
  std::map<std::string, std::string> useNetworkId_;       // instance -> the id of its "Use Network"
  std::map<std::string, bool> useNetworkOn_;              // instance -> its value
  std::map<std::string, bool> reconnectingShown_;         // instance -> its status has the mark
};

}  // namespace rehearsal
