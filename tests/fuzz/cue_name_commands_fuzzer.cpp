// The integration plug-in's cue-name commands, read from any name: directly,
// and through the cue watch against a tiny host whose cue 1 is reached and
// named by the input.
//
// Properties: one command per occurrence of "LV:", in order; each command
// equals a plain reading of its token (to the next space, code before the
// first comma, value after it, both by strtoll to the nearest 32-bit limit);
// the name is read within its NUL; the watch hands on an exact copy and fires
// once per arrival.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cue_names.h"
#include "core/cue_watch.h"
#include "tests/fuzz/fuzz_check.h"

using lumivane::Command;

namespace {

// The host answers from the name under test.
const char* hostName = nullptr;  // the name the host answers for cue 1
int nameQueries = 0;

vdj::Result VDJ_STDCALL answer(const char* query, vdj::QueryResult* result) {
  if (std::strcmp(query, "get activedeck") == 0) {
    result->value = 1;
  } else if (std::strcmp(query, "deck 1 get text '%tocue1'") == 0) {
    result->value = reinterpret_cast<vdj::HostWord>("00:00.0");
  } else if (std::strcmp(query, "deck 1 get text '%namecue1'") == 0) {
    ++nameQueries;
    result->value = reinterpret_cast<vdj::HostWord>(hostName);
  } else {
    FUZZ_CHECK(!"a query the watch has no business making");
  }
  return vdj::kOk;
}

struct TinyHost final : vdj::IVdjPlugin {
  TinyHost() { QueryValue = &answer; }
  void VDJ_STDCALL DestroySelf() noexcept override {}
};

std::vector<Command> reference(const std::string& name) {
  std::vector<Command> commands;
  for (size_t at = name.find("LV:"); at != std::string::npos; at = name.find("LV:", at + 1)) {
    size_t end = name.find(' ', at);
    if (end == std::string::npos) end = name.size();
    const std::string token = name.substr(at + 3, end - at - 3);
    const size_t comma = token.find(',');
    commands.push_back({fuzzref::decimal(token.substr(0, comma)),
                        comma == std::string::npos ? 0 : fuzzref::decimal(token.substr(comma + 1))});
  }
  return commands;
}

size_t occurrences(const std::string& name) {
  size_t count = 0;
  for (size_t at = name.find("LV:"); at != std::string::npos; at = name.find("LV:", at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The name in a heap block of exactly its size plus the NUL, so that
  // AddressSanitizer sees any read beyond it. An inner NUL ends the name.
  std::unique_ptr<char[]> buffer(new char[size + 1]);
  std::memcpy(buffer.get(), data, size);
  buffer[size] = 0;
  const char* name = buffer.get();
  const std::string text(name);

  std::vector<Command> direct;
  lumivane::forEachCueNameCommand(name, [&](Command c) { direct.push_back(c); });
  FUZZ_CHECK(direct.size() == occurrences(text));
  FUZZ_CHECK(direct == reference(text));

  // Through the watch: the name reaches onFire as the worker's own copy.
  TinyHost plugin;
  lumivane::HostAccess host(plugin, nullptr);
  lumivane::CueWatch watch;
  std::atomic<uint8_t> running{1};
  std::atomic<int32_t> lower{1}, upper{1};
  hostName = name;
  nameQueries = 0;
  std::vector<Command> watched;
  int firings = 0;
  for (int pass = 0; pass < 2; ++pass) {
    watch.runPass(host, running, lower, upper, [&](const char* copy) {
      ++firings;
      FUZZ_CHECK(copy != name && std::strcmp(copy, name) == 0);
      lumivane::forEachCueNameCommand(copy, [&](Command c) { watched.push_back(c); });
    });
  }
  FUZZ_CHECK(firings == 1 && nameQueries == 1);  // a paused deck fires its cue once
  FUZZ_CHECK(watched == direct);
  return 0;
}
