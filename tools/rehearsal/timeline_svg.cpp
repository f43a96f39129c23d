// The timeline's picture: a lane per deck (its beats and cue points), the
// host's events, the link to the lights, and the commands received by
// channel, each beat with its error.
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "timeline.h"
#include "timeline_text.h"

namespace rehearsal {

namespace {

std::string Xml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// The same in words, for a tooltip.
std::string BeatTimingText(const BeatTiming& timing) {
  if (!timing.matched)
    return "unmatched: no crossing within half a beat (offset " + Signed(timing.offsetMs, 1) + " ms)";
  return "beat " + std::to_string(timing.beat) + " crossed at " + Fixed(timing.crossed, 3) + " s, offset " +
         Signed(timing.offsetMs, 1) + " ms, due " + Fixed(timing.due, 3) + " s, error " + Signed(timing.errorMs, 1) +
         " ms";
}

// Labels that must not overlap: each goes into the first row whose last
// label ends before it starts.
class LabelRows {
 public:
  explicit LabelRows(size_t maxRows = SIZE_MAX) : maxRows_(maxRows) {}
  // The row for a label from x to x + width; -1 when every allowed row is taken.
  int Place(double x, double width) {
    for (size_t row = 0; row < ends_.size(); ++row)
      if (x >= ends_[row] + 4) {
        ends_[row] = x + width;
        return static_cast<int>(row);
      }
    if (ends_.size() >= maxRows_) return -1;
    ends_.push_back(x + width);
    return static_cast<int>(ends_.size() - 1);
  }
  // Only into the rows there are, adding none.
  int Fit(double x, double width) {
    const size_t keep = maxRows_;
    maxRows_ = std::max<size_t>(ends_.size(), 1);
    const int row = Place(x, width);
    maxRows_ = keep;
    return row;
  }
  int count() const { return static_cast<int>(ends_.size()); }

 private:
  size_t maxRows_;
  std::vector<double> ends_;
};

// About how wide a text is at the given font size (sans-serif).
double TextWidth(const std::string& text, double fontSize) { return static_cast<double>(text.size()) * fontSize * 0.6; }

const char* kTcpColour = "#1f6fd1";
const char* kWindowColour = "#e07b00";
const char* kCueColour = "#c8102e";
const char* kLinkColour = "#2e8b3e";

// A received command's label in the picture: "code value", and a beat's
// error in whole milliseconds beside it.
std::string CommandLabel(const TimelineRow& row) {
  std::string label = FieldNumber(row.code) + " " + FieldNumber(row.value);
  if (row.timed && row.timing.matched) label += " " + Signed(row.timing.errorMs, 0);
  return label;
}

// A link row's short label in the picture (its tooltip has the whole text).
std::string LinkLabel(const TimelineRow& row) {
  const std::string verb = EventVerb(row.event);
  if (verb == "link-lost") return row.plugin + " lost " + (row.connection.empty() ? "its link" : row.connection);
  if (verb == "reconnect-failed") return "attempt " + std::to_string(row.attempt) + " failed";
  if (verb == "connect-failed") return "connect failed";
  if (verb == "reconnected") return "attempt " + std::to_string(row.attempt) + " accepted";
  if (verb == "tcp-resumed") return "TCP resumed";
  return row.plugin + " connected " + row.connection;
}

}  // namespace

void WriteSvg(std::ostream& out, const Timeline& timeline, const std::string& title) {
  double end = timeline.runSeconds;
  for (const TimelineRow& row : timeline.rows) end = std::max(end, row.seconds);
  end = std::max(end, 1.0);
  const double pxPerSecond = std::clamp(1400.0 / end, 25.0, 250.0);
  const double left = 120.0, right = 200.0;
  const double width = left + end * pxPerSecond + right;
  auto x = [&](double seconds) { return left + seconds * pxPerSecond; };
  const double rowHeight = 12.0, minLane = 70.0;

  // Where every label goes, before anything is drawn: a lane is as tall as
  // its rows of labels need.
  struct Placed {
    size_t index;
    int row;  // -1: tooltip only
  };
  // Cue labels, per deck: every one kept, in as many rows as they need.
  std::map<int, std::vector<Placed>> cueLabels;
  std::map<int, int> cueRows;
  for (const int deck : timeline.decks) {
    LabelRows rows;
    for (size_t i = 0; i < timeline.cues.size(); ++i) {
      const Crossing& cue = timeline.cues[i];
      if (cue.deck != deck) continue;
      cueLabels[deck].push_back({i, rows.Place(x(cue.seconds) + 8, TextWidth(cue.label, 11))});
    }
    cueRows[deck] = rows.count();
  }
  // The host's events: up to four rows, the rest in their tooltips.
  std::vector<Placed> hostLabels;
  LabelRows hostRows(4);
  for (size_t i = 0; i < timeline.rows.size(); ++i) {
    const TimelineRow& row = timeline.rows[i];
    if (row.source != "host" || row.noisy) continue;
    const std::string verb = EventVerb(row.event);
    if (verb == "script" || verb == "status" || verb == "initialized" || verb == "unloaded" || verb == "end" ||
        verb == "cue" || verb == "rename" || verb == "resources" || verb == "register")
      continue;
    const std::string& label = row.text.empty() ? row.event : row.text;
    hostLabels.push_back({i, hostRows.Place(x(row.seconds) + 3, TextWidth(label, 11))});
  }
  // Received commands, per channel: every command that is not a beat keeps
  // its label (rows are added for it); beats are labelled only where they
  // fit among those rows.
  std::vector<Placed> commandLabels[2];
  int commandRows[2] = {0, 0};
  int counts[2] = {0, 0};
  for (int lane = 0; lane < 2; ++lane) {
    LabelRows rows;
    for (const bool beats : {false, true})
      for (size_t i = 0; i < timeline.rows.size(); ++i) {
        const TimelineRow& row = timeline.rows[i];
        if (row.source != "lighting" || (row.channel == "tcp" ? 0 : 1) != lane || IsBeatCommand(row) != beats) continue;
        const std::string label = CommandLabel(row);
        const double labelWidth = TextWidth(label, 10);
        const double start = x(row.seconds) - labelWidth / 2;
        commandLabels[lane].push_back({i, beats ? rows.Fit(start, labelWidth) : rows.Place(start, labelWidth)});
      }
    commandRows[lane] = std::max(rows.count(), 1);
    counts[lane] = static_cast<int>(commandLabels[lane].size());
  }

  // The link's rows: their own lane, when there are any; labels in up to two
  // rows, the rest in their tooltips.
  std::vector<Placed> linkLabels;
  LabelRows linkRows(2);
  for (size_t i = 0; i < timeline.rows.size(); ++i) {
    if (timeline.rows[i].source != "link") continue;
    const std::string label = LinkLabel(timeline.rows[i]);
    linkLabels.push_back({i, linkRows.Place(x(timeline.rows[i].seconds) + 6, TextWidth(label, 10))});
  }

  // Lanes: the time axis, one per deck, the host's events, the link, TCP, window.
  const double axisY = 60.0;
  double y = axisY + 20.0;
  std::map<int, double> deckTop, deckHeight;
  for (const int deck : timeline.decks) {
    deckTop[deck] = y;
    deckHeight[deck] = std::max(minLane, 24.0 + cueRows[deck] * rowHeight + 20.0);
    y += deckHeight[deck];
  }
  const double hostTop = y, hostHeight = std::max(minLane, 12.0 + hostRows.count() * 14.0 + 12.0);
  y += hostHeight;
  const double linkTop = y, linkHeight = linkLabels.empty() ? 0.0 : minLane;
  y += linkHeight;
  double commandTop[2], commandHeight[2];
  for (int lane = 0; lane < 2; ++lane) {
    commandTop[lane] = y;
    commandHeight[lane] = std::max(minLane, 10.0 + commandRows[lane] * rowHeight + 26.0);
    y += commandHeight[lane];
  }
  const double height = y + 50.0;

  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Fixed(width, 0) << "\" height=\"" << Fixed(height, 0)
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out << "<text x=\"12\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" << Xml(title) << "</text>\n";

  // Time axis: a tick every step seconds, at least 60 px apart.
  double step = 1.0;
  for (const double candidate : {0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0}) {
    step = candidate;
    if (candidate * pxPerSecond >= 60.0) break;
  }
  out << "<line x1=\"" << left << "\" y1=\"" << axisY << "\" x2=\"" << Fixed(x(end), 1) << "\" y2=\"" << axisY
      << "\" stroke=\"#000\"/>\n";
  for (double t = 0.0; t <= end + 1e-9; t += step) {
    out << "<line x1=\"" << Fixed(x(t), 1) << "\" y1=\"" << axisY - 5 << "\" x2=\"" << Fixed(x(t), 1) << "\" y2=\"" << y
        << "\" stroke=\"#eee\"/>\n";
    out << "<text x=\"" << Fixed(x(t), 1) << "\" y=\"" << axisY - 8 << "\" text-anchor=\"middle\">"
        << Fixed(t, step < 1 ? 1 : 0) << " s</text>\n";
  }

  auto laneFrame = [&](double top, double laneHeight, const std::string& label, const char* fill) {
    out << "<rect x=\"" << left << "\" y=\"" << top + 4 << "\" width=\"" << Fixed(end * pxPerSecond, 1)
        << "\" height=\"" << laneHeight - 8 << "\" fill=\"" << fill << "\"/>\n";
    out << "<text x=\"10\" y=\"" << top + laneHeight / 2 + 4 << "\" font-weight=\"bold\">" << Xml(label) << "</text>\n";
  };

  // Decks: a line per beat, every fourth darker and numbered when there is
  // room; each cue point reached, filled when its command reached the
  // lights, hollow when nothing arrived.
  for (const int deck : timeline.decks) {
    const double top = deckTop[deck], laneHeight = deckHeight[deck];
    laneFrame(top, laneHeight, "deck " + std::to_string(deck) + " beats", "#f7f7f7");
    double pxPerBeat = 1e9, lastX = -1e9;
    for (const Crossing& beat : timeline.beats) {
      if (beat.deck != deck) continue;
      if (lastX > -1e9) pxPerBeat = std::min(pxPerBeat, x(beat.seconds) - lastX);
      lastX = x(beat.seconds);
    }
    const int labelEvery = pxPerBeat * 4 >= 28 ? 4 : pxPerBeat * 16 >= 28 ? 16 : 64;
    for (const Crossing& beat : timeline.beats) {
      if (beat.deck != deck) continue;
      const long number = std::lround(beat.beat);
      const bool bar = number % 4 == 0;
      out << "<line x1=\"" << Fixed(x(beat.seconds), 1) << "\" y1=\"" << top + laneHeight - (bar ? 34 : 22)
          << "\" x2=\"" << Fixed(x(beat.seconds), 1) << "\" y2=\"" << top + laneHeight - 6 << "\" stroke=\""
          << (bar ? "#555" : "#aaa") << "\"/>\n";
      if (number % labelEvery == 0)
        out << "<text x=\"" << Fixed(x(beat.seconds) + 2, 1) << "\" y=\"" << top + laneHeight - 8
            << "\" font-size=\"9\" fill=\"#555\">" << number << "</text>\n";
    }
    for (const Placed& placed : cueLabels[deck]) {
      const Crossing& cue = timeline.cues[placed.index];
      const double cx = x(cue.seconds);
      const std::string state = cue.fired ? "its command reached the lights" : "no command of it reached the lights";
      out << "<path class=\"cue " << (cue.fired ? "fired" : "silent") << "\" d=\"M" << Fixed(cx - 6, 1) << ","
          << top + 6 << " L" << Fixed(cx + 6, 1) << "," << top + 6 << " L" << Fixed(cx, 1) << "," << top + 18
          << " Z\" fill=\"" << (cue.fired ? kCueColour : "#ffffff") << "\" stroke=\"" << kCueColour
          << "\" stroke-width=\"1.5\"><title>" << Fixed(cue.seconds, 3) << " s cue " << Xml(cue.label) << ": " << state
          << "</title></path>\n";
      out << "<line x1=\"" << Fixed(cx, 1) << "\" y1=\"" << top + 18 << "\" x2=\"" << Fixed(cx, 1) << "\" y2=\""
          << top + laneHeight - 6 << "\" stroke=\"" << kCueColour << "\" stroke-dasharray=\""
          << (cue.fired ? "none" : "3,3") << "\"/>\n";
      out << "<text x=\"" << Fixed(cx + 8, 1) << "\" y=\"" << top + 28 + placed.row * rowHeight << "\" fill=\""
          << kCueColour << "\">" << Xml(cue.label) << "</text>\n";
    }
  }

  // The host's own events: what the scenario did, labelled where there is
  // room, every one with its tooltip.
  laneFrame(hostTop, hostHeight, "host events", "#fbfbf4");
  for (const Placed& placed : hostLabels) {
    const TimelineRow& row = timeline.rows[placed.index];
    const std::string& label = row.text.empty() ? row.event : row.text;
    const double ex = x(row.seconds);
    out << "<line x1=\"" << Fixed(ex, 1) << "\" y1=\"" << hostTop + 6 << "\" x2=\"" << Fixed(ex, 1) << "\" y2=\""
        << hostTop + hostHeight - 6 << "\" stroke=\"#777\" stroke-width=\"2\"><title>" << Fixed(row.seconds, 3) << " s "
        << Xml(label) << "</title></line>\n";
    if (placed.row >= 0)
      out << "<text x=\"" << Fixed(ex + 3, 1) << "\" y=\"" << hostTop + 18 + placed.row * 14 << "\" fill=\"#444\">"
          << Xml(label) << "</text>\n";
  }

  // The link: a band while a plug-in is without its connection (from the
  // loss to TCP resuming, or to the end), a mark for each row.
  if (!linkLabels.empty()) {
    laneFrame(linkTop, linkHeight, "link to the lights", "#f4f9f4");
    std::map<std::string, double> lostSince;
    auto band = [&](const std::string& plugin, double from, double to) {
      out << "<rect class=\"link outage\" x=\"" << Fixed(x(from), 1) << "\" y=\"" << linkTop + 6 << "\" width=\""
          << Fixed(std::max(1.0, x(to) - x(from)), 1) << "\" height=\"" << linkHeight - 12
          << "\" fill=\"#f6d5d5\"><title>" << Xml(plugin) << " without its connection from " << Fixed(from, 3)
          << " s to " << Fixed(to, 3) << " s</title></rect>\n";
    };
    for (const TimelineRow& row : timeline.rows) {
      if (row.source != "link") continue;
      const std::string verb = EventVerb(row.event);
      if (verb == "link-lost" && !lostSince.count(row.plugin)) lostSince[row.plugin] = row.seconds;
      if ((verb == "tcp-resumed" || (verb == "reconnected" && row.connection.empty())) && lostSince.count(row.plugin)) {
        band(row.plugin, lostSince[row.plugin], row.seconds);
        lostSince.erase(row.plugin);
      }
    }
    for (const auto& [plugin, since] : lostSince) band(plugin, since, end);
    const double markY = linkTop + linkHeight - 18;
    for (const Placed& placed : linkLabels) {
      const TimelineRow& row = timeline.rows[placed.index];
      const std::string verb = EventVerb(row.event);
      const double cx = x(row.seconds);
      const std::string title = "<title>" + Fixed(row.seconds, 3) + " s " + Xml(row.text) + "</title>";
      if (verb == "link-lost") {
        out << "<path class=\"link lost\" d=\"M" << Fixed(cx - 5, 1) << "," << markY - 5 << " L" << Fixed(cx + 5, 1)
            << "," << markY + 5 << " M" << Fixed(cx + 5, 1) << "," << markY - 5 << " L" << Fixed(cx - 5, 1) << ","
            << markY + 5 << "\" stroke=\"" << kCueColour << "\" stroke-width=\"2.5\">" << title << "</path>\n";
      } else if (verb == "reconnect-failed" || verb == "connect-failed") {
        out << "<circle class=\"link failed\" cx=\"" << Fixed(cx, 1) << "\" cy=\"" << markY
            << "\" r=\"4\" fill=\"#ffffff\" stroke=\"" << kCueColour << "\" stroke-width=\"1.5\">" << title
            << "</circle>\n";
      } else if (verb == "tcp-resumed") {
        out << "<path class=\"link resumed\" d=\"M" << Fixed(cx - 6, 1) << "," << markY + 5 << " L" << Fixed(cx + 6, 1)
            << "," << markY + 5 << " L" << Fixed(cx, 1) << "," << markY - 6 << " Z\" fill=\"" << kLinkColour << "\">"
            << title << "</path>\n";
      } else {
        out << "<circle class=\"link connected\" cx=\"" << Fixed(cx, 1) << "\" cy=\"" << markY << "\" r=\"4\" fill=\""
            << kLinkColour << "\">" << title << "</circle>\n";
      }
      if (placed.row >= 0)
        out << "<text x=\"" << Fixed(cx + 6, 1) << "\" y=\"" << linkTop + 18 + placed.row * rowHeight
            << "\" font-size=\"10\" fill=\"#444\">" << Xml(LinkLabel(row)) << "</text>\n";
    }
  }

  // Every command received, coloured by channel, "code value" above it.
  const char* colours[2] = {kTcpColour, kWindowColour};
  laneFrame(commandTop[0], commandHeight[0], "received: TCP", "#eef4fc");
  laneFrame(commandTop[1], commandHeight[1], "received: window", "#fdf3e7");
  // While the lighting program is stopped (the scenario's "lighting stop"
  // to "lighting start"), nothing can arrive: shaded over both lanes.
  {
    double stoppedAt = -1.0;
    auto shade = [&](double from, double to) {
      out << "<rect class=\"lighting-stopped\" x=\"" << Fixed(x(from), 1) << "\" y=\"" << commandTop[0] + 4
          << "\" width=\"" << Fixed(std::max(1.0, x(to) - x(from)), 1) << "\" height=\""
          << commandHeight[0] + commandHeight[1] - 8 << "\" fill=\"#000000\" fill-opacity=\"0.08\"><title>"
          << "the lighting program stopped from " << Fixed(from, 3) << " s to " << Fixed(to, 3)
          << " s</title></rect>\n";
    };
    for (const TimelineRow& row : timeline.rows) {
      if (row.source != "host") continue;
      if (row.event == "lighting stop") stoppedAt = row.seconds;
      if (row.event == "lighting start" && stoppedAt >= 0) {
        shade(stoppedAt, row.seconds);
        stoppedAt = -1.0;
      }
    }
    if (stoppedAt >= 0) shade(stoppedAt, end);
  }
  for (int lane = 0; lane < 2; ++lane) {
    const double top = commandTop[lane], markTop = top + 10 + commandRows[lane] * rowHeight + 4;
    for (const Placed& placed : commandLabels[lane]) {
      const TimelineRow& row = timeline.rows[placed.index];
      const double cx = x(row.seconds);
      out << "<rect x=\"" << Fixed(cx - 1.5, 1) << "\" y=\"" << markTop << "\" width=\"3\" height=\""
          << top + commandHeight[lane] - 6 - markTop << "\" fill=\"" << colours[lane] << "\"><title>"
          << Fixed(row.seconds, 3) << " s " << Xml(row.channel + " " + CommandText(row))
          << (row.timed ? ": " + Xml(BeatTimingText(row.timing)) : std::string()) << "</title></rect>\n";
      if (placed.row < 0) continue;
      out << "<text class=\"" << (IsBeatCommand(row) ? "beat" : "command") << "\" x=\"" << Fixed(cx, 1) << "\" y=\""
          << top + 18 + placed.row * rowHeight << "\" text-anchor=\"middle\" font-size=\"10\" fill=\"" << colours[lane]
          << "\">" << Xml(CommandLabel(row)) << "</text>\n";
    }
  }

  // Legend.
  const double legendY = height - 20;
  out << "<rect x=\"" << left << "\" y=\"" << legendY - 9 << "\" width=\"10\" height=\"10\" fill=\"" << kTcpColour
      << "\"/><text x=\"" << left + 14 << "\" y=\"" << legendY << "\">TCP port 3332 (" << counts[0] << ")</text>\n";
  out << "<rect x=\"" << left + 150 << "\" y=\"" << legendY - 9 << "\" width=\"10\" height=\"10\" fill=\""
      << kWindowColour << "\"/><text x=\"" << left + 164 << "\" y=\"" << legendY << "\">window \"LV\" (" << counts[1]
      << ")</text>\n";
  auto cueKey = [&](double at, bool fired, const char* text) {
    out << "<path d=\"M" << at << "," << legendY - 9 << " L" << at + 12 << "," << legendY - 9 << " L" << at + 6 << ","
        << legendY + 1 << " Z\" fill=\"" << (fired ? kCueColour : "#ffffff") << "\" stroke=\"" << kCueColour
        << "\" stroke-width=\"1.5\"/><text x=\"" << at + 16 << "\" y=\"" << legendY << "\">" << text << "</text>\n";
  };
  cueKey(left + 300, true, "cue reached, its command arrived");
  cueKey(left + 510, false, "cue reached, nothing arrived");
  out << "<text x=\"" << left + 700 << "\" y=\"" << legendY
      << "\">labels: code value; beat commands (232) labelled where there is room, with their error in ms; every "
         "mark has a tooltip</text>\n";
  out << "</svg>\n";
}

}  // namespace rehearsal
