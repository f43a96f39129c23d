#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cue_name_check.h"

namespace rehearsal {

namespace {

std::string Fixed(double number, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, number);
  return text;
}

std::string Padded(const std::string& text, size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

std::string Xml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

std::string Cut(const std::string& text, size_t length) {
  return text.size() <= length ? text : text.substr(0, length - 1) + "~";
}

// The first word of a host event line: "param", "cue", ...
std::string Verb(const std::string& event) { return event.substr(0, event.find(' ')); }

const char* kTcpColour = "#1f6fd1";
const char* kWindowColour = "#e07b00";

}  // namespace

void PrintRowHeader(std::ostream& out) {
  out << "    time  deck      beat  event                                             command        channel\n";
}

void PrintRow(std::ostream& out, const TimelineRow& row) {
  std::string line = Padded(Fixed(row.seconds, 3), 8, true) + "  ";
  line += Padded(row.deck ? std::to_string(row.deck) : "-", 4, true) + "  ";
  line += Padded(row.deck ? Fixed(row.beat, 2) : "-", 8, true) + "  ";
  if (row.source == "lighting") {
    line += Padded("lighting received", 48) + "  " + Padded(row.code + " " + row.value, 13) + "  " + row.channel;
  } else {
    line += row.event;
  }
  out << line << "\n";
}

void WriteJsonLines(std::ostream& out, const Timeline& timeline) {
  for (const TimelineRow& row : timeline.rows) {
    out << "{\"t\": " << Fixed(row.seconds, 3) << ", \"source\": " << JsonText(row.source);
    if (row.deck) out << ", \"deck\": " << row.deck << ", \"beat\": " << Fixed(row.beat, 3);
    if (row.source == "lighting")
      out << ", \"event\": \"received\", \"code\": " << JsonText(row.code) << ", \"value\": " << JsonText(row.value)
          << ", \"channel\": " << JsonText(row.channel);
    else
      out << ", \"event\": " << JsonText(row.event);
    out << "}\n";
  }
}

void WriteSvg(std::ostream& out, const Timeline& timeline, const std::string& title) {
  double end = timeline.runSeconds;
  for (const TimelineRow& row : timeline.rows) end = std::max(end, row.seconds);
  end = std::max(end, 1.0);
  const double pxPerSecond = std::clamp(1400.0 / end, 25.0, 250.0);
  const double left = 120.0, right = 40.0;
  const double width = left + end * pxPerSecond + right;
  auto x = [&](double seconds) { return left + seconds * pxPerSecond; };

  // Lanes: the time axis, one per deck, the host's events, TCP, window.
  const double axisY = 60.0, laneHeight = 70.0;
  double y = axisY + 20.0;
  std::map<int, double> deckTop;
  for (const int deck : timeline.decks) {
    deckTop[deck] = y;
    y += laneHeight;
  }
  const double hostTop = y;
  y += laneHeight;
  const double tcpTop = y;
  y += laneHeight;
  const double windowTop = y;
  y += laneHeight;
  const double height = y + 50.0;

  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Fixed(width, 0) << "\" height=\""
      << Fixed(height, 0) << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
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
    out << "<line x1=\"" << Fixed(x(t), 1) << "\" y1=\"" << axisY - 5 << "\" x2=\"" << Fixed(x(t), 1) << "\" y2=\""
        << y << "\" stroke=\"#eee\"/>\n";
    out << "<text x=\"" << Fixed(x(t), 1) << "\" y=\"" << axisY - 8 << "\" text-anchor=\"middle\">" << Fixed(t, step < 1 ? 1 : 0)
        << " s</text>\n";
  }

  auto laneFrame = [&](double top, const std::string& label, const char* fill) {
    out << "<rect x=\"" << left << "\" y=\"" << top + 4 << "\" width=\"" << Fixed(end * pxPerSecond, 1)
        << "\" height=\"" << laneHeight - 8 << "\" fill=\"" << fill << "\"/>\n";
    out << "<text x=\"10\" y=\"" << top + laneHeight / 2 + 4 << "\" font-weight=\"bold\">" << Xml(label) << "</text>\n";
  };

  // Decks: a line per beat, every fourth darker and numbered when there is room.
  for (const int deck : timeline.decks) {
    const double top = deckTop[deck];
    laneFrame(top, "deck " + std::to_string(deck) + " beats", "#f7f7f7");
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
      out << "<line x1=\"" << Fixed(x(beat.seconds), 1) << "\" y1=\"" << top + (bar ? 8 : 22) << "\" x2=\""
          << Fixed(x(beat.seconds), 1) << "\" y2=\"" << top + laneHeight - 6 << "\" stroke=\"" << (bar ? "#555" : "#aaa")
          << "\"/>\n";
      if (number % labelEvery == 0)
        out << "<text x=\"" << Fixed(x(beat.seconds) + 2, 1) << "\" y=\"" << top + laneHeight - 8
            << "\" font-size=\"9\" fill=\"#555\">" << number << "</text>\n";
    }
    double lastLabelX = -1e9;
    int row = 0;
    for (const Crossing& cue : timeline.cues) {
      if (cue.deck != deck) continue;
      const double cx = x(cue.seconds);
      out << "<path d=\"M" << Fixed(cx - 6, 1) << "," << top + 6 << " L" << Fixed(cx + 6, 1) << "," << top + 6 << " L"
          << Fixed(cx, 1) << "," << top + 18 << " Z\" fill=\"#c8102e\"/>\n";
      row = cx - lastLabelX < 150 ? (row + 1) % 2 : 0;
      lastLabelX = cx;
      out << "<text x=\"" << Fixed(cx + 8, 1) << "\" y=\"" << top + 16 + row * 12 << "\" fill=\"#c8102e\">"
          << Xml(Cut(cue.label, 28)) << "</text>\n";
    }
  }

  // The host's own events: what the scenario did, labelled.
  laneFrame(hostTop, "host events", "#fbfbf4");
  {
    double lastX[3] = {-1e9, -1e9, -1e9};  // the label rows
    for (const TimelineRow& row : timeline.rows) {
      if (row.source != "host" || row.noisy) continue;
      const std::string verb = Verb(row.event);
      if (verb == "script" || verb == "status" || verb == "initialized" || verb == "unloaded" || verb == "end" ||
          verb == "cue" || verb == "rename" || verb == "resources")
        continue;
      const double ex = x(row.seconds);
      out << "<line x1=\"" << Fixed(ex, 1) << "\" y1=\"" << hostTop + 6 << "\" x2=\"" << Fixed(ex, 1) << "\" y2=\""
          << hostTop + laneHeight - 6 << "\" stroke=\"#777\"/>\n";
      int line = 0;
      while (line < 3 && ex - lastX[line] < 140) ++line;
      if (line == 3) continue;  // no room for its label
      lastX[line] = ex;
      out << "<text x=\"" << Fixed(ex + 3, 1) << "\" y=\"" << hostTop + 18 + line * 14 << "\" fill=\"#444\">"
          << Xml(Cut(row.event, 22)) << "</text>\n";
    }
  }

  // Every command received, coloured by channel, "code value" above it.
  laneFrame(tcpTop, "received: TCP", "#eef4fc");
  laneFrame(windowTop, "received: window", "#fdf3e7");
  double lastLabel[2][3] = {{-1e9, -1e9, -1e9}, {-1e9, -1e9, -1e9}};  // per lane, per label row
  int counts[2] = {0, 0};
  for (const TimelineRow& row : timeline.rows) {
    if (row.source != "lighting") continue;
    const int lane = row.channel == "tcp" ? 0 : 1;
    ++counts[lane];
    const double top = lane == 0 ? tcpTop : windowTop;
    const double cx = x(row.seconds);
    out << "<rect x=\"" << Fixed(cx - 1.5, 1) << "\" y=\"" << top + 40 << "\" width=\"3\" height=\"" << laneHeight - 46
        << "\" fill=\"" << (lane == 0 ? kTcpColour : kWindowColour) << "\"><title>" << Fixed(row.seconds, 3) << " s "
        << Xml(row.channel + " " + row.code + " " + row.value) << "</title></rect>\n";
    int line = 0;
    while (line < 3 && cx - lastLabel[lane][line] < 44) ++line;
    if (line == 3) continue;
    lastLabel[lane][line] = cx;
    out << "<text x=\"" << Fixed(cx, 1) << "\" y=\"" << top + 15 + line * 10 << "\" text-anchor=\"middle\" font-size=\"10\" fill=\""
        << (lane == 0 ? kTcpColour : kWindowColour) << "\">" << Xml(row.code + "," + row.value) << "</text>\n";
  }

  // Legend.
  const double legendY = height - 20;
  out << "<rect x=\"" << left << "\" y=\"" << legendY - 9 << "\" width=\"10\" height=\"10\" fill=\"" << kTcpColour << "\"/>"
      << "<text x=\"" << left + 14 << "\" y=\"" << legendY << "\">TCP port 3332 (" << counts[0] << ")</text>\n";
  out << "<rect x=\"" << left + 170 << "\" y=\"" << legendY - 9 << "\" width=\"10\" height=\"10\" fill=\"" << kWindowColour
      << "\"/><text x=\"" << left + 184 << "\" y=\"" << legendY << "\">window \"LV\" (" << counts[1] << ")</text>\n";
  out << "<path d=\"M" << left + 346 << "," << legendY - 9 << " L" << left + 358 << "," << legendY - 9 << " L"
      << left + 352 << "," << legendY + 1 << " Z\" fill=\"#c8102e\"/><text x=\"" << left + 362 << "\" y=\"" << legendY
      << "\">cue point reached</text>\n";
  out << "<text x=\"" << left + 490 << "\" y=\"" << legendY
      << "\">beat lines: every 4th beat dark; labels: code,value as received</text>\n";
  out << "</svg>\n";
}

}  // namespace rehearsal
