// The ledger of a test that streams script commands through a plug-in while
// its link changes channel: every command the host handed over (the fed
// stream of wine_test_support.h, with the moment each was taken), every
// arrival at the lighting side, over one of the TCP connections or by the
// window "LV", and the reckoning of the two: which command never arrived,
// which arrived twice, which arrival was never handed over.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/wine/wine_test_support.h"

namespace wine_test {

struct Arrival {
  double at;  // performanceSeconds() when the lighting side had it
  CommandPair command;
  int channel;  // 0: the window "LV"; n: the n-th TCP connection
};

inline std::string channelName(int channel) {
  return channel == 0 ? std::string("the window") : "TCP connection " + std::to_string(channel);
}

// The whole 13-byte messages of each connection, with the moment the read
// that completed each one returned. A message split over two reads is joined.
class WireRecorder {
 public:
  void add(int connection, const std::string& bytes, double at) {
    std::string& pending = pending_[connection];
    pending += bytes;
    const size_t whole = pending.size() / 13 * 13;
    for (const CommandPair& command : commandsOnTheWire(pending.substr(0, whole)))
      arrivals_.push_back({at, command, connection});
    pending.erase(0, whole);
  }
  const std::vector<Arrival>& arrivals() const { return arrivals_; }
  size_t countOn(int connection) const {
    return static_cast<size_t>(
        std::count_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.channel == connection; }));
  }
  // Bytes of a message cut short, on every connection together.
  size_t partialBytes() const {
    size_t bytes = 0;
    for (const auto& [connection, pending] : pending_) bytes += pending.size();
    return bytes;
  }

 private:
  std::map<int, std::string> pending_;
  std::vector<Arrival> arrivals_;
};

inline std::vector<Arrival> windowArrivals(LightingWindow& window) {
  std::vector<Arrival> arrivals;
  for (const LightingWindow::Message& m : window.messages()) arrivals.push_back({m.at, {m.code, m.value}, 0});
  return arrivals;
}

// What the host handed over, in order, with the moment each was taken.
struct Handed {
  std::vector<CommandPair> commands;
  std::vector<double> at;
};

struct Reckoning {
  std::vector<std::vector<Arrival>> arrivalsOf;  // by index into the commands handed over
  std::vector<Arrival> strangers;                // arrivals of a command never handed over

  std::vector<size_t> lost(size_t from = 0) const {
    std::vector<size_t> indices;
    for (size_t i = from; i < arrivalsOf.size(); ++i)
      if (arrivalsOf[i].empty()) indices.push_back(i);
    return indices;
  }
  std::vector<size_t> twice() const {
    std::vector<size_t> indices;
    for (size_t i = 0; i < arrivalsOf.size(); ++i)
      if (arrivalsOf[i].size() > 1) indices.push_back(i);
    return indices;
  }
};

// The commands of a fed stream are unique (fedCommand), so each arrival
// names the one command it carries.
inline Reckoning reckon(const Handed& handed, const std::vector<Arrival>& arrivals) {
  Reckoning r;
  r.arrivalsOf.resize(handed.commands.size());
  std::map<CommandPair, size_t> indexOf;
  for (size_t i = 0; i < handed.commands.size(); ++i) indexOf[handed.commands[i]] = i;
  for (const Arrival& a : arrivals) {
    const auto found = indexOf.find(a.command);
    if (found == indexOf.end()) r.strangers.push_back(a);
    else r.arrivalsOf[found->second].push_back(a);
  }
  for (auto& list : r.arrivalsOf)
    std::sort(list.begin(), list.end(), [](const Arrival& x, const Arrival& y) { return x.at < y.at; });
  return r;
}

// "command #17 (18, 0) taken at 1.234 s: ..." for at most `limit` of the
// indices, times counted from t0.
inline std::string describeCommands(const Handed& handed, const Reckoning& r, const std::vector<size_t>& indices,
                                    double t0, size_t limit = 12) {
  std::ostringstream out;
  char line[160];
  for (size_t k = 0; k < indices.size() && k < limit; ++k) {
    const size_t i = indices[k];
    std::snprintf(line, sizeof line, "\n  command #%u (%d, %d) taken at %.3f s", static_cast<unsigned>(i),
                  static_cast<int>(handed.commands[i].first), static_cast<int>(handed.commands[i].second),
                  handed.at[i] - t0);
    out << line;
    for (const Arrival& a : r.arrivalsOf[i]) {
      std::snprintf(line, sizeof line, "; at %.3f s by %s", a.at - t0, channelName(a.channel).c_str());
      out << line;
    }
    if (r.arrivalsOf[i].empty()) out << "; never arrived";
  }
  if (indices.size() > limit) out << "\n  ... and " << indices.size() - limit << " more";
  return out.str();
}

inline std::string describeStrangers(const std::vector<Arrival>& strangers, double t0) {
  std::ostringstream out;
  char line[120];
  for (size_t k = 0; k < strangers.size() && k < 12; ++k) {
    std::snprintf(line, sizeof line, "\n  (%d, %d) at %.3f s by %s", static_cast<int>(strangers[k].command.first),
                  static_cast<int>(strangers[k].command.second), strangers[k].at - t0,
                  channelName(strangers[k].channel).c_str());
    out << line;
  }
  return out.str();
}

}  // namespace wine_test
