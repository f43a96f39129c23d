#include "timeline.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "cue_name_check.h"
#include "timeline_text.h"

namespace rehearsal {

namespace {

constexpr double kFiredWithinSeconds = 0.6;  // a cue's command reaches the lights within this

// A timed beat's columns on the screen, under PrintRowHeader's last ones.
std::string BeatColumns(const BeatTiming& timing) {
  if (!timing.matched)
    return Padded("-", 5, true) + "  " + Padded("-", 8, true) + "  " + Padded(Signed(timing.offsetMs, 1), 9, true) +
           "  " + Padded("-", 8, true) + "  unmatched";
  return Padded(std::to_string(timing.beat), 5, true) + "  " + Padded(Fixed(timing.crossed, 3), 8, true) + "  " +
         Padded(Signed(timing.offsetMs, 1), 9, true) + "  " + Padded(Fixed(timing.due, 3), 8, true) + "  " +
         Padded(Signed(timing.errorMs, 1), 8, true);
}

}  // namespace

bool IsBeatCommand(const TimelineRow& row) { return row.source == "lighting" && FieldIs(row.code, kBeatCode); }

std::string CommandText(const TimelineRow& row) {
  std::string numbers = FieldNumber(row.code) + " " + FieldNumber(row.value);
  if (row.channel != "tcp") return numbers;
  return numbers + "  (wire " + row.code + " " + row.value + ")";
}

void MarkFiredCues(Timeline& timeline) {
  for (Crossing& cue : timeline.cues) {
    const CueNameReport report = ExplainCueName(cue.name);
    std::vector<lumivane::Command> sent = report.integration;
    if (report.cueSetsVariables && report.cue.code > 0) sent.push_back(report.cue);
    for (const TimelineRow& row : timeline.rows) {
      if (row.source != "lighting" || row.seconds < cue.seconds - 0.05 ||
          row.seconds > cue.seconds + kFiredWithinSeconds)
        continue;
      for (const lumivane::Command& command : sent)
        if (FieldIs(row.code, command.code) && FieldIs(row.value, command.value)) cue.fired = true;
    }
  }
}

void PrintRowHeader(std::ostream& out) {
  out << "    time  deck      beat  event                                             command                 "
         "channel  whole   crossed  offset ms       due  error ms\n";
}

void PrintRow(std::ostream& out, const TimelineRow& row) {
  std::string line = Padded(Fixed(row.seconds, 3), 8, true) + "  ";
  line += Padded(row.deck ? std::to_string(row.deck) : "-", 4, true) + "  ";
  line += Padded(row.deck ? Fixed(row.beat, 2) : "-", 8, true) + "  ";
  if (row.source == "lighting") {
    line += Padded("lighting received", 48) + "  " + Padded(CommandText(row), 22) + "  " +
            (row.timed ? Padded(row.channel, 7) + "  " + BeatColumns(row.timing) : row.channel);
  } else {
    line += row.text.empty() ? row.event : row.text;
  }
  out << line << "\n";
}

void WriteJsonLines(std::ostream& out, const Timeline& timeline) {
  auto rounded = [](double number) { return std::round(number * 1000.0) / 1000.0; };
  for (const TimelineRow& row : timeline.rows) {
    nlohmann::ordered_json line;
    line["t"] = rounded(row.seconds);
    line["source"] = row.source;
    if (row.deck) {
      line["deck"] = row.deck;
      line["beat"] = rounded(row.beat);
    }
    if (row.source == "lighting") {
      line["event"] = "received";
      line["code"] = row.code;  // as received: the TCP fields keep their 3 characters
      line["value"] = row.value;
      line["channel"] = row.channel;
      line["command"] = CommandText(row);
      if (row.timed) {
        const BeatTiming& timing = row.timing;
        line["matched"] = timing.matched;
        if (timing.matched) {
          line["crossed_beat"] = timing.beat;
          line["crossed"] = rounded(timing.crossed);
        }
        line["offset_ms"] = std::round(timing.offsetMs * 100.0) / 100.0;
        if (timing.matched) {
          line["due"] = rounded(timing.due);
          line["error_ms"] = std::round(timing.errorMs * 100.0) / 100.0;
        }
        line["arrived"] = rounded(timing.arrived);
      }
    } else {
      line["event"] = row.event;
      if (!row.text.empty()) line["text"] = row.text;
    }
    if (row.source == "link") {
      line["plugin"] = row.plugin;
      if (!row.connection.empty()) line["connection"] = row.connection;
      if (!row.address.empty()) line["address"] = row.address;
      if (row.attempt > 0) line["attempt"] = row.attempt;
      if (row.error >= 0) line["error"] = row.error;
    }
    // Replace, not throw, on a byte that is not UTF-8 (a cue name in a
    // local code page).
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  const BeatSummary& beats = timeline.beatSummary;
  if (beats.beats == 0 && beats.crossingsWithoutBeat == 0) return;
  double end = timeline.runSeconds;
  for (const TimelineRow& row : timeline.rows) end = std::max(end, row.seconds);
  nlohmann::ordered_json line;
  line["t"] = rounded(end);
  line["source"] = "summary";
  line["event"] = "beat-timing";
  line["beats"] = beats.beats;
  if (beats.beats > beats.unmatched) {
    line["median_ms"] = std::round(beats.medianMs * 100.0) / 100.0;
    line["p99_ms"] = std::round(beats.p99Ms * 100.0) / 100.0;
    line["worst_ms"] = std::round(beats.worstMs * 100.0) / 100.0;
  }
  line["unmatched"] = beats.unmatched;
  line["crossings_without_beat"] = beats.crossingsWithoutBeat;
  out << line.dump() << "\n";
}

}  // namespace rehearsal
