// The host's texts (quoting, formatting, what a plug-in's buffer holds) and
// the paths it is given, Windows or Unix under Wine.
#include "host_session.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace host {

// ---------------------------------------------------------------- texts

std::string Quote(const std::string& text, QuoteStyle style) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, style == QuoteStyle::Json ? "\\u%04x" : "\\x%02x",
                        static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;  // UTF-8 passes through; other 8-bit bytes as they are
        }
    }
  }
  return out + "\"";
}

std::string Format(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

const char* KindName(int32_t kind) {
  static const char* const names[] = {"Button", "Slider", "Switch", "Text"};
  return kind >= 0 && kind <= 3 ? names[kind] : "?";
}

// Reads a NUL-terminated text the plug-in owns, never past its buffer size.
std::string ReadBoundedText(const void* buffer, int32_t size) {
  const char* text = static_cast<const char*>(buffer);
  const void* nul = std::memchr(text, '\0', static_cast<size_t>(size));
  return std::string(text, nul ? static_cast<const char*>(nul) - text : size);
}

std::string Duration(double seconds) {
  if (seconds < 60.0) return Format("%.1f s", seconds);
  const long whole = std::lround(seconds);
  if (whole < 3600) return Format("%ld min %02ld s", whole / 60, whole % 60);
  const long minutes = std::lround(seconds / 60.0);
  return Format("%ld h %02ld min", minutes / 60, minutes % 60);
}

// ---------------------------------------------------------------- paths

bool RunningUnderWine() {
  static const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Under Wine a Unix path such as /work/x.dll names the same file as Z:\work\x.dll.
std::string ToWindowsPath(std::string path) {
  if (RunningUnderWine() && !path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

bool IsAbsolute(const std::string& path) {
  return (path.size() >= 2 && path[1] == ':') || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameKey(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}
}  // namespace host
