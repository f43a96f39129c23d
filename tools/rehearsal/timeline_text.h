// Small texts the timeline's writers share (timeline.cpp: the console and
// JSON lines; timeline_svg.cpp: the picture).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace rehearsal {

constexpr int kBeatCode = 232;  // the plug-ins' beat command

inline std::string Fixed(double number, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, number);
  return text;
}

inline std::string Signed(double number, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.*f", decimals, number);
  return text;
}

inline std::string Padded(const std::string& text, size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

// The first word of a host event line: "param", "cue", ...
inline std::string EventVerb(const std::string& event) { return event.substr(0, event.find(' ')); }

// A received field as the number the lighting program reads ("012" -> 12);
// a field that is not a plain number ("0-5") stays as it came.
inline std::string FieldNumber(const std::string& field) {
  char* end = nullptr;
  const long number = std::strtol(field.c_str(), &end, 10);
  if (field.empty() || *end != '\0') return field;
  return std::to_string(number);
}

inline bool FieldIs(const std::string& field, long number) {
  char* end = nullptr;
  const long parsed = std::strtol(field.c_str(), &end, 10);
  return !field.empty() && *end == '\0' && parsed == number;
}

}  // namespace rehearsal
