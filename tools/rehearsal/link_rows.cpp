#include "link_rows.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "host_session.h"

namespace rehearsal {

namespace {

constexpr char kReconnectingMark[] = " (reconnecting)";

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A line `verb "<quoted>" rest...`: the unquoted text and the words after it.
bool QuotedThenWords(const std::string& line, std::string& quoted, std::vector<std::string>& rest) {
  const size_t open = line.find('"');
  if (open == std::string::npos) return false;
  quoted.clear();
  size_t i = open + 1;
  for (; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    quoted += line[i];
  }
  if (i >= line.size()) return false;
  rest = Split(line.substr(i + 1));
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A Winsock error in words, for a person.
std::string ErrorText(long error) {
  switch (error) {
    case 0:
      return "no answer, given up";
    case 10060:
      return "timed out (Winsock error 10060)";
    case 10061:
      return "refused (Winsock error 10061)";
    case 10065:
      return "no route to the host (Winsock error 10065)";
    case 10051:
      return "the network is unreachable (Winsock error 10051)";
    default:
      return "Winsock error " + std::to_string(error);
  }
}

}  // namespace

std::string LinkTracker::Who(const std::string& dll) const {
  std::string only;
  int count = 0;
  for (const auto& [instance, instanceDll] : instanceDll_)
    if (instanceDll == dll) {
      only = instance;
      ++count;
    }
  return count == 1 ? only : dll;
}

TimelineRow LinkTracker::Row(double seconds, const std::string& dll, const std::string& event,
                             const std::string& text) const {
  TimelineRow row;
  row.seconds = seconds;
  row.source = "link";
  row.plugin = Who(dll);
  row.event = event;
  row.text = text;
  return row;
}

void LinkTracker::GoDown(double seconds, const std::string& dll, const std::string& connection) {
  Link& link = links_[dll];
  link = Link{};
  link.down = true;
  link.lostAt = seconds;
  if (!connection.empty()) link.address = connectionAddress_[connection];
}

void LinkTracker::LostRow(double seconds, const std::string& dll, const std::string& connection,
                          std::vector<TimelineRow>& rows) {
  const std::string who = Who(dll);
  TimelineRow row = Row(
      seconds, dll, "link-lost " + who + " " + (connection.empty() ? "- noticed" : connection + " closed-by-lighting"),
      connection.empty() ? who + " lost its connection to the lights (its status shows \"reconnecting\")"
                         : who + " lost its connection " + connection + ": the lighting program closed it");
  row.connection = connection;
  row.address = connection.empty() ? std::string() : connectionAddress_[connection];
  rows.push_back(row);
}

bool LinkTracker::HasOpenConnection(const std::string& dll) const {
  for (const auto& [connection, open] : connectionOpen_)
    if (open && connectionDll_.at(connection) == dll) return true;
  return false;
}

void LinkTracker::Release(double now, bool all, std::vector<TimelineRow>& rows) {
  for (auto it = heldLosses_.begin(); it != heldLosses_.end();) {
    if (!all && now - it->second < kHoldSeconds) {
      ++it;
      continue;
    }
    LostRow(it->second, it->first, std::string(), rows);
    it = heldLosses_.erase(it);
  }
}

void LinkTracker::UseNetworkSet(const std::string& instance, const std::string& id, const std::string& value) {
  const auto found = useNetworkId_.find(instance);
  if (found == useNetworkId_.end() || found->second != id) return;
  const bool on = std::atoi(value.c_str()) != 0;
  useNetworkOn_[instance] = on;
  // The DJ or the plug-in switched it off: no more attempts this time.
  if (!on) links_[instanceDll_[instance]].down = false;
}

bool LinkTracker::OnHostLine(double seconds, const std::string& machine, std::vector<TimelineRow>& rows) {
  const std::vector<std::string> words = Split(machine);
  if (words.empty()) return false;
  const std::string& verb = words[0];
  std::string quoted;
  std::vector<std::string> rest;

  if (verb == "socket-connect" && QuotedThenWords(machine, quoted, rest) && rest.size() >= 2) {
    Link& link = links_[quoted];
    pending_.push_back({quoted, rest[0], rest[1], seconds, link.down ? ++link.attempts : 0});
    return true;
  }
  if (verb == "socket-close" && QuotedThenWords(machine, quoted, rest) && rest.size() >= 3) {
    if (rest[1] != "unconnected") return true;  // an established connection; the stand-in tells its end
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (it->dll != quoted || it->socket != rest[0]) continue;
      const long error = std::atol(rest[2].c_str());
      const std::string who = Who(quoted);
      TimelineRow row =
          it->attempt > 0
              ? Row(seconds, quoted,
                    host::Format("reconnect-failed %s %d %s %ld", who.c_str(), it->attempt, it->address.c_str(), error),
                    host::Format("%s reconnect attempt %d to %s failed: %s", who.c_str(), it->attempt,
                                 it->address.c_str(), ErrorText(error).c_str()))
              : Row(seconds, quoted, host::Format("connect-failed %s %s %ld", who.c_str(), it->address.c_str(), error),
                    who + " could not connect to " + it->address + ": " + ErrorText(error));
      row.attempt = it->attempt;
      row.address = it->address;
      row.error = error;
      rows.push_back(row);
      pending_.erase(std::next(it).base());
      break;
    }
    return true;
  }

  if (verb == "load" && words.size() >= 3 && QuotedThenWords(machine, quoted, rest)) {
    instanceDll_[words[1]] = quoted;
  } else if (verb == "unloaded" && words.size() >= 2) {
    instanceDll_.erase(words[1]);
    useNetworkId_.erase(words[1]);
    reconnectingShown_.erase(words[1]);
  } else if (verb == "register" && words.size() >= 6 && QuotedThenWords(machine, quoted, rest)) {
    // register <instance> <order> <Kind> <id> "<label>" <default> <value>
    if (quoted == "Use Network" && rest.size() >= 2) {
      useNetworkId_[words[1]] = words[4];
      useNetworkOn_[words[1]] = rest[1] != "-" && std::atoi(rest[1].c_str()) != 0;
    }
  } else if ((verb == "param" || verb == "changed") && words.size() >= 4) {
    UseNetworkSet(words[1], words[2], words[3]);
  } else if (verb == "status" && words.size() >= 3 && QuotedThenWords(machine, quoted, rest)) {
    const std::string& instance = words[1];
    const std::string dll = instanceDll_[instance];
    const bool marked = EndsWith(quoted, kReconnectingMark);
    const bool wasMarked = reconnectingShown_[instance];
    reconnectingShown_[instance] = marked;
    Link& link = links_[dll];
    if (marked && !wasMarked && !link.down) {
      GoDown(seconds, dll, std::string());
      // The stand-in's end of the connection may be on its way.
      if (standIn_ && HasOpenConnection(dll)) heldLosses_[dll] = seconds;
      else LostRow(seconds, dll, std::string(), rows);
    } else if (!marked && wasMarked && link.down && !standIn_ && useNetworkOn_[instance]) {
      // Without the stand-in only the plug-in can tell that it is back.
      const std::string who = Who(dll);
      TimelineRow row = Row(seconds, dll, host::Format("reconnected %s %d -", who.c_str(), link.attempts),
                            host::Format("%s reconnected on attempt %d (its status no longer shows \"reconnecting\")",
                                         who.c_str(), link.attempts));
      row.attempt = link.attempts;
      rows.push_back(row);
      link.down = false;
    }
  }
  return false;
}

void LinkTracker::OnLightingLine(double seconds, const std::vector<std::string>& words,
                                 std::vector<TimelineRow>& rows) {
  if (words.size() < 2) return;
  const std::string& what = words[0];
  const std::string& connection = words.back();
  if (what == "connect") {
    if (pending_.empty()) return;  // not a plug-in's (or not watched)
    const PendingConnect made = pending_.front();
    pending_.erase(pending_.begin());
    connectionDll_[connection] = made.dll;
    connectionAddress_[connection] = made.address;
    connectionOpen_[connection] = true;
    const std::string who = Who(made.dll);
    Link& link = links_[made.dll];
    TimelineRow row =
        made.attempt > 0 && link.down
            ? Row(seconds, made.dll,
                  host::Format("reconnected %s %d %s", who.c_str(), made.attempt, connection.c_str()),
                  host::Format("%s reconnected on attempt %d: the lighting program accepted connection %s", who.c_str(),
                               made.attempt, connection.c_str()))
            : Row(seconds, made.dll, "connected " + who + " " + connection + " " + made.address,
                  who + " connected to " + made.address + " (connection " + connection + ")");
    if (made.attempt > 0 && link.down) link.resumeConnection = connection;
    row.attempt = made.attempt;
    row.connection = connection;
    row.address = made.address;
    rows.push_back(row);
  } else if (what == "tcp") {
    const auto found = connectionDll_.find(connection);
    if (found == connectionDll_.end()) return;
    Link& link = links_[found->second];
    if (!link.down || link.resumeConnection != connection) return;
    const std::string who = Who(found->second);
    TimelineRow row =
        Row(seconds, found->second, "tcp-resumed " + who + " " + connection,
            host::Format("TCP resumed: %s's commands reach the lights over %s again, %.1f s after the loss",
                         who.c_str(), connection.c_str(), seconds - link.lostAt));
    row.connection = connection;
    row.attempt = link.attempts;
    rows.push_back(row);
    link.down = false;
  } else if (what == "shutdown" || what == "closed" || what == "reset") {
    // "reset cN ERROR": the connection is the second word.
    const std::string& ended = what == "reset" && words.size() >= 3 ? words[1] : connection;
    const auto found = connectionDll_.find(ended);
    if (found == connectionDll_.end()) return;
    connectionOpen_[ended] = false;
    const std::string dll = found->second;
    const auto held = heldLosses_.find(dll);
    if (what != "shutdown") {
      // The plug-in's side ended it: a loss it noticed is told as such.
      if (held != heldLosses_.end()) {
        LostRow(held->second, dll, std::string(), rows);
        heldLosses_.erase(held);
      }
      return;
    }
    if (held != heldLosses_.end()) {
      LostRow(std::min(held->second, seconds), dll, ended, rows);
      links_[dll].address = connectionAddress_[ended];
      heldLosses_.erase(held);
    } else if (!links_[dll].down) {
      GoDown(seconds, dll, ended);
      LostRow(seconds, dll, ended, rows);
    }
  }
}

}  // namespace rehearsal
