// lumivane_rehearsal validate: the checks a careful host makes on a plug-in
// DLL, each reported as passed or failed with a one-line reason.
//
// The parent reads the file's PE header itself (no LoadLibrary of a file that
// is not a 32-bit DLL with the export), then runs each group of checks in a
// child process of its own ("validate-group GROUP DLL"), so that a crash or a
// slot that never returns ends only that group, and thread and handle counts
// see one DLL only. A child prints "result pass|fail NAME REASON" lines and
// "hang" when a bounded call overran; the parent starts the lighting stand-in
// for the groups that need it (always on port 3332).
//
// Threads in a child: the main thread is the host's thread; a watchdog thread
// ends the process when a bounded slot call overruns its time.
#include <winsock2.h>

#include "rehearsal.h"

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "standin_process.h"

namespace rehearsal {

namespace {

// ---------------------------------------------------------------- what each DLL must show

struct ParameterSpec {
  ParameterKind kind;
  int32_t id;
  const char* label;
  int32_t defaultValue;
};

struct KnownPlugin {
  const char* name;
  const char* description;
  int bitmapResource;
  std::vector<ParameterSpec> parameters;  // in registration order
  int32_t rememberId;                     // the remember switch
  std::vector<int32_t> forcedOffIds;      // switches the remember rule turns off
};

const std::vector<KnownPlugin>& KnownPlugins() {
  using K = ParameterKind;
  static const std::vector<KnownPlugin> plugins = {
      {"lumivane", "Lumivane DMX Integration\nVERSION: v2.0", 101,
       {{K::Switch, 0, "Monitor Grid", 0}, {K::Switch, 1, "Monitor Cue Points", 0}, {K::Switch, 2, "Remember Enabled", 0},
        {K::Switch, 3, "Use Network", 0}, {K::Slider, 11, "Upper Cue Point", 4096},
        {K::Slider, 12, "IP Address Octet 1", 2040}, {K::Slider, 13, "IP Address Octet 2", 0},
        {K::Slider, 14, "IP Address Octet 3", 0}, {K::Slider, 15, "IP Address Octet 4", 17},
        {K::Text, 20, "Status", 128}},
       2, {0, 1}},
      {"Korvel Lumivane S2L", "Lumivane DMX Sound To Light RXB Integration\nVERSION: v1.3", 102,
       {{K::Switch, 0, "Pass Beats", 0}, {K::Button, 1, "Refind Lumivane", 0},
        {K::Switch, 2, "Remember Beats Enabled", 0}, {K::Switch, 3, "Use Network", 0}, {K::Switch, 4, "VDJScript", 1},
        {K::Switch, 10, "Pass Cues", 1}, {K::Text, 5, "Status", 64}, {K::Slider, 6, "IP Address Octet 1", 2040},
        {K::Slider, 7, "IP Address Octet 2", 0}, {K::Slider, 8, "IP Address Octet 3", 0},
        {K::Slider, 9, "IP Address Octet 4", 17}},
       2, {0}},
      {"Korvel Lumivane Cue", "Lumivane DMX Sound To Light Cue Integration\nVERSION: v1.0.0", 102,
       {{K::Switch, 0, "Monitor Cues", 0}, {K::Switch, 1, "Remember Enabled", 0}, {K::Slider, 2, "Lower Cue Point", 0},
        {K::Slider, 3, "Upper Cue Point", 4096}, {K::Text, 4, "Status", 128}},
       1, {0}},
  };
  return plugins;
}

const KnownPlugin* FindKnown(const std::string& name) {
  for (const KnownPlugin& plugin : KnownPlugins())
    if (name == plugin.name) return &plugin;
  return nullptr;
}

// An address slider is never moved: the plug-ins connect to the address it
// makes, and only loopback addresses may be a target.
bool IsAddressSlider(const Parameter& parameter) {
  return parameter.kind == static_cast<int32_t>(ParameterKind::Slider) &&
         (parameter.label.find("IP") != std::string::npos || parameter.label.find("Address") != std::string::npos ||
          parameter.label.find("Octet") != std::string::npos);
}

bool IsKind(const Parameter& parameter, ParameterKind kind) { return parameter.kind == static_cast<int32_t>(kind); }

// ---------------------------------------------------------------- the PE header

// One sentence when the file cannot be a plug-in for a 32-bit host; empty
// when it is a 32-bit DLL that exports the factory.
std::string CheckPeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read the file";
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) -> uint32_t {
    return at + 2 <= bytes.size() ? static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 : 0;
  };
  auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
  if (bytes.size() < 64 || bytes.compare(0, 2, "MZ") != 0) return "not a Windows program or DLL (no MZ header)";
  const size_t pe = u32(0x3C);
  if (pe + 24 > bytes.size() || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
    return "not a Windows DLL (no PE header)";
  const uint32_t machine = u16(pe + 4);
  if (machine == 0x8664 || machine == 0xAA64)
    return "a 64-bit DLL: the DJ host loads 32-bit plug-ins only (build it for x86)";
  if (machine != 0x14C) return host::Format("built for machine 0x%04x, not for 32-bit x86", machine);
  if (!(u16(pe + 22) & 0x2000)) return "a program, not a DLL";
  const size_t optional = pe + 24;
  if (u16(optional) != 0x10B) return "not a 32-bit PE image";
  const uint32_t exportRva = u32(optional + 96);
  const size_t sections = optional + u16(pe + 20);
  const uint32_t sectionCount = u16(pe + 6);
  auto fileOffset = [&](uint32_t rva) -> size_t {
    for (uint32_t i = 0; i < sectionCount; ++i) {
      const size_t header = sections + i * 40;
      const uint32_t virtualAddress = u32(header + 12), size = std::max(u32(header + 8), u32(header + 16));
      if (rva >= virtualAddress && rva < virtualAddress + size) return rva - virtualAddress + u32(header + 20);
    }
    return 0;
  };
  const std::string noExport = std::string("not a plug-in: it does not export ") + kExportName;
  if (exportRva == 0) return noExport;
  const size_t directory = fileOffset(exportRva);
  if (!directory) return noExport;
  const uint32_t nameCount = u32(directory + 24);
  const size_t names = fileOffset(u32(directory + 32));
  for (uint32_t i = 0; names && i < nameCount; ++i) {
    const size_t name = fileOffset(u32(names + i * 4));
    if (name && bytes.compare(name, std::strlen(kExportName) + 1, std::string(kExportName) + '\0') == 0)
      return std::string();
  }
  return noExport;
}

// ---------------------------------------------------------------- the child

std::atomic<double> g_deadline{0.0};  // session seconds; 0: nothing bounded now
std::string g_boundedWhat;            // written before g_deadline is set
std::string g_group;

void Result(bool passed, const std::string& name, const std::string& reason) {
  std::printf("result %s %s %s\n", passed ? "pass" : "fail", name.c_str(), reason.c_str());
  std::fflush(stdout);
}

void StartChildWatchdog() {
  std::thread([]() noexcept {
    while (true) {
      Sleep(50);
      const double deadline = g_deadline.load();
      if (deadline > 0.0 && Log().Now() > deadline) {
        std::printf("result fail %s %s\nhang\n", g_group.c_str(), g_boundedWhat.c_str());
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), kExitHang);
      }
    }
  }).detach();
}

LONG WINAPI OnChildCrash(EXCEPTION_POINTERS* info) noexcept {
  std::printf("result fail %s crashed: exception 0x%08lx at %p%s%s\n", g_group.c_str(),
              info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress,
              g_deadline.load() > 0 ? " during " : "", g_deadline.load() > 0 ? g_boundedWhat.c_str() : "");
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), kExitCrash);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Runs fn; when it has not returned after seconds, the watchdog fails the
// group with "<what> did not return within N s".
template <typename Fn>
auto Bounded(const std::string& what, double seconds, Fn&& fn) {
  g_boundedWhat = what + host::Format(" did not return within %.0f s", seconds);
  g_deadline = Log().Now() + seconds;
  struct Clear {
    ~Clear() { g_deadline = 0.0; }
  } clear;
  return fn();
}

struct Counts {
  long threads = 0;
  unsigned long handles = 0;
  int sockets = 0;
};

int CountSockets() {
  int sockets = 0;
  for (uintptr_t value = 4; value < 0x4000; value += 4) {
    int type = 0;
    int size = sizeof type;
    if (getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0)
      ++sockets;
  }
  return sockets;
}

// GetProcessHandleCount, or where it answers 0 (Wine), the handle values
// that GetHandleInformation accepts.
unsigned long CountHandles() {
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) return handles;
  unsigned long valid = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++valid;
  }
  return valid;
}

Counts CountResources() {
  Counts counts;
  counts.handles = CountHandles();
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++counts.threads;
    CloseHandle(snapshot);
  }
  counts.sockets = CountSockets();
  return counts;
}

class Harness {
 public:
  explicit Harness(std::string path) : path_(std::move(path)), session_(std::string(), settings_, false) {
    Log().SetEcho(false);
    Log().SetObserver([this](double, const std::string& line) {
      std::lock_guard<std::mutex> lock(linesMutex_);
      if (line.rfind("violation ", 0) == 0) violations_.push_back(line.substr(10));
      if (line.rfind("initialized ", 0) == 0) lastInitialized_ = std::atoi(line.substr(line.rfind(' ') + 1).c_str());
      if (line.rfind("unloaded ", 0) == 0) lastUnloaded_ = std::atoi(line.substr(line.rfind(' ') + 1).c_str());
    });
    // Deck 1 plays at 120 BPM past a cue point every two beats, and the
    // script variables change: every worker has work.
    Action deck;
    deck.verb = Verb::SetupDeck;
    deck.deck = 1;
    deck.amount = 120.0;
    deck.playing = true;
    session_.Apply(deck);
    for (int number = 1; number <= 60; ++number) {
      Action cue;
      cue.verb = Verb::SetupCue;
      cue.deck = 1;
      cue.number = number;
      cue.amount = number * 2.0 + 0.5;
      cue.text = "LV:" + std::to_string(10 + number) + ",5";
      session_.Apply(cue);
    }
  }

  // Loads an instance; null with the reason as the group's failure.
  Instance* Load(const std::string& name) {
    const bool loaded = Bounded("Initialize of " + name, 10, [&] { return session_.Load(name, path_); });
    if (!loaded) {
      Result(false, g_group, "cannot load: " + session_.LastLoadFailure());
      return nullptr;
    }
    return session_.FindInstance(name);
  }

  // Unload, bounded; false (reported) when it does not return 0.
  bool Unload(Instance& instance, double seconds, const std::string& check, double* took = nullptr) {
    const std::string name = instance.name;
    const double start = Log().Now();
    Bounded("Unload of " + name, seconds, [&] {
      session_.Unload(instance);
      return 0;
    });
    if (took) *took = Log().Now() - start;
    if (lastUnloaded_ != 0) {
      Result(false, check, host::Format("Unload returned 0x%08x, expected 0", lastUnloaded_.load()));
      return false;
    }
    return true;
  }

  int32_t Change(Instance& instance, int32_t id, std::optional<int32_t> value) {
    Parameter* parameter = instance.FindParameter(id);
    if (parameter && value && (IsKind(*parameter, ParameterKind::Slider) || IsKind(*parameter, ParameterKind::Switch)))
      *static_cast<int32_t*>(parameter->variable) = *value;
    const int32_t result = Bounded(host::Format("ParameterChanged(%d) of %s", id, instance.name.c_str()), 10, [&] {
      return SlotAt<SlotWithId>(instance.object, kParameterChanged)(instance.object, id);
    });
    session_.CheckStatus(instance);
    return result;
  }

  void SwitchesOn(Instance& instance, bool network = true) {
    for (const Parameter& parameter : std::vector<Parameter>(instance.parameters))
      if (IsKind(parameter, ParameterKind::Switch) && (network || parameter.label != "Use Network"))
        Change(instance, parameter.id, 1);
  }

  void ScriptCommand(int32_t command, int32_t value) {
    for (const auto& [name, number] : {std::pair<const char*, int32_t>{"$lvvalue", value}, {"$lvcommand", command}}) {
      Action action;
      action.verb = Verb::Variable;
      action.text = name;
      action.value = number;
      session_.Apply(action);
    }
  }

  std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return violations_;
  }
  int lastInitialized() const { return lastInitialized_.load(); }
  Session& session() { return session_; }
  Settings& settings() { return settings_; }

 private:
  std::string path_;
  Settings settings_;
  Session session_;
  std::mutex linesMutex_;
  std::vector<std::string> violations_;
  std::atomic<int> lastInitialized_{0};
  std::atomic<int> lastUnloaded_{0};
};

std::string Describe(Instance& instance, PluginInfo& info) {
  info = PluginInfo{};
  const int32_t result = Bounded("Describe", 10, [&] {
    return SlotAt<SlotDescribe>(instance.object, kDescribe)(instance.object, &info);
  });
  return result == 0 ? std::string() : host::Format("slot 1 (Describe) returned 0x%08x, expected 0", result);
}

BOOL CALLBACK EachBitmap(HMODULE, LPCSTR, LPSTR id, LONG_PTR each) {
  (*reinterpret_cast<std::function<void(LPCSTR)>*>(each))(id);
  return TRUE;
}

bool ViolationsReported(Harness& harness, const std::string& check) {
  const std::vector<std::string> violations = harness.Violations();
  if (violations.empty()) return false;
  Result(false, check, "contract violation: " + violations.front() +
                           (violations.size() > 1 ? host::Format(" (and %zu more)", violations.size() - 1) : ""));
  return true;
}

// ---- the groups

int GroupContract(Harness& harness, const std::string& path) {
  // The export refuses another class and leaves the out argument alone.
  const HMODULE module = LoadLibraryA(path.c_str());
  const auto factory = module ? reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, kExportName)))
                              : nullptr;
  if (!factory) {
    Result(false, "export", std::string("no export ") + kExportName);
    return 0;
  }
  ClassId other = kPluginClassId;
  other.data4[7] ^= 1;
  void* out = reinterpret_cast<void*>(0x5A5A5A5A);
  const int32_t refused = Bounded("DllGetClassObject", 10, [&] { return factory(&other, &kHostInterfaceId, &out); });
  if (refused != kClassNotAccepted || out != reinterpret_cast<void*>(0x5A5A5A5A))
    Result(false, "export", host::Format("another class id gave 0x%08x%s, expected 0x80040111 and the out argument alone",
                                         refused, out != reinterpret_cast<void*>(0x5A5A5A5A) ? " and wrote the out argument" : ""));
  else
    Result(true, "export", std::string(kExportName) + " hands out an object for the plug-in class id and refuses another");
  FreeLibrary(module);

  Instance* instance = harness.Load("a");
  if (!instance) return 0;
  // Slots by index.
  std::string slotProblem;
  if (harness.lastInitialized() != 0)
    slotProblem = host::Format("slot 0 (Initialize) returned 0x%08x, expected 0", harness.lastInitialized());
  PluginInfo info{};
  if (slotProblem.empty()) slotProblem = Describe(*instance, info);
  if (slotProblem.empty() && !info.name) slotProblem = "slot 1 (Describe) left the record's name empty";
  if (slotProblem.empty()) {
    const int32_t changed = harness.Change(*instance, 1000, std::nullopt);
    if (changed != 0) slotProblem = host::Format("slot 4 (ParameterChanged) returned 0x%08x for an unknown id, expected 0", changed);
  }
  if (slotProblem.empty()) {
    const int32_t extension = Bounded("GetExtension", 10, [&] {
      return reinterpret_cast<int32_t(__stdcall*)(RawPluginObject*, int32_t)>(instance->object->slots[kGetExtension])(
          instance->object, 0);
    });
    if (extension != kNotImplemented)
      slotProblem = host::Format("slot 5 (GetExtension) returned 0x%08x, expected 0x80004001 (not implemented)", extension);
  }
  Result(slotProblem.empty(), "slots",
         slotProblem.empty() ? "Initialize 0, Describe 0, ParameterChanged 0, GetExtension 0x80004001, by index"
                             : slotProblem + ": are the slots in the right order?");

  // Describe: texts and picture.
  const std::string name = info.name ? info.name : "";
  const KnownPlugin* known = FindKnown(name);
  std::string describeProblem;
  if (!info.name || !info.author || !info.description || !*info.name || !*info.author)
    describeProblem = "a name, author or description text is missing";
  else if (std::strcmp(info.author, "Korvel") != 0 && known)
    describeProblem = std::string("author \"") + info.author + "\", expected \"Korvel\"";
  else if (known && std::strcmp(info.description, known->description) != 0)
    describeProblem = "description " + Quote(info.description) + ", expected " + Quote(known->description);
  else if (info.flags != 0)
    describeProblem = host::Format("flags %d, expected 0", info.flags);
  else if (!info.bitmap)
    describeProblem = "no bitmap";
  if (describeProblem.empty()) {
    BITMAP bitmap{};
    if (GetObjectA(static_cast<HBITMAP>(info.bitmap), sizeof bitmap, &bitmap) == 0)
      describeProblem = "the bitmap handle is not a bitmap";
    else if (bitmap.bmWidth != 64 || bitmap.bmHeight != 64)
      describeProblem = host::Format("the bitmap is %ld x %ld, expected 64 x 64", bitmap.bmWidth, bitmap.bmHeight);
    DeleteObject(static_cast<HBITMAP>(info.bitmap));
  }
  if (describeProblem.empty()) {
    // LoadBitmapA converts to the screen's depth: the resource itself must be 24-bit.
    bool found24 = false;
    std::string seen;
    auto inspect = [&](LPCSTR id) {
      const HRSRC resource = FindResourceA(instance->module, id, MAKEINTRESOURCEA(2));
      const auto* header = resource ? static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(instance->module, resource)))
                                    : nullptr;
      if (!header) return;
      seen = host::Format("%ld x %ld at %d bits", header->biWidth, header->biHeight, header->biBitCount);
      if (header->biWidth == 64 && header->biHeight == 64 && header->biBitCount == 24) found24 = true;
    };
    if (known) {
      inspect(MAKEINTRESOURCEA(known->bitmapResource));
    } else {
      std::function<void(LPCSTR)> each = inspect;
      EnumResourceNamesA(instance->module, MAKEINTRESOURCEA(2), &EachBitmap, reinterpret_cast<LONG_PTR>(&each));
    }
    if (!found24)
      describeProblem = known ? host::Format("bitmap resource %d is %s, expected 64 x 64 at 24 bits", known->bitmapResource,
                                             seen.empty() ? "missing" : seen.c_str())
                              : "no 64 x 64 24-bit bitmap resource";
  }
  Result(describeProblem.empty(), "describe",
         describeProblem.empty() ? Quote(name) + " by " + (info.author ? info.author : "") + ", bitmap 64 x 64, 24-bit resource"
                                 : describeProblem);

  // Parameters in order, with ids, kinds and defaults.
  if (!ViolationsReported(harness, "parameters")) {
    std::string problem;
    const std::vector<Parameter>& registered = instance->parameters;
    if (known) {
      for (size_t i = 0; i < std::max(registered.size(), known->parameters.size()) && problem.empty(); ++i) {
        if (i >= registered.size()) {
          problem = host::Format("parameter %zu \"%s\" was not registered", i + 1, known->parameters[i].label);
          break;
        }
        if (i >= known->parameters.size()) {
          problem = host::Format("parameter %zu \"%s\" is one too many (expected %zu)", i + 1, registered[i].label.c_str(),
                                 known->parameters.size());
          break;
        }
        const Parameter& got = registered[i];
        const ParameterSpec& want = known->parameters[i];
        const std::string where = host::Format("parameter %zu \"%s\": ", i + 1, want.label);
        if (got.label != want.label) problem = where + "label " + Quote(got.label);
        else if (got.id != want.id) problem = where + host::Format("id %d, expected %d", got.id, want.id);
        else if (got.kind != static_cast<int32_t>(want.kind))
          problem = where + host::Format("kind %s, expected %s", KindName(got.kind), KindName(static_cast<int32_t>(want.kind)));
        else if (got.defaultValue != want.defaultValue)
          problem = where + host::Format("default %d, expected %d", got.defaultValue, want.defaultValue);
      }
    }
    Result(problem.empty(), "parameters",
           problem.empty() ? host::Format("%zu registered in order%s", registered.size(),
                                          known ? ", ids, kinds and defaults as they should be"
                                                : " without a contract violation (no table for this plug-in)")
                           : problem);
  }
  harness.Unload(*instance, 10, "slots");
  return 0;
}

int GroupCycles(Harness& harness, const std::string& path, int cycles) {
  // The module stays mapped (one reference of our own): each cycle is the
  // host's load of a plug-in object, and the counts see what the plug-in
  // leaves, not what Wine's loader keeps of a module mapped 200 times.
  const HMODULE pinned = LoadLibraryA(path.c_str());
  Counts before;
  double slowest = 0.0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    Instance* instance = harness.Load("a");
    if (!instance) return 0;
    harness.SwitchesOn(*instance);
    double took = 0.0;
    g_group = host::Format("cycles (cycle %d)", cycle);
    if (!harness.Unload(*instance, 5, "cycles", &took)) return 0;
    g_group = "cycles";
    slowest = std::max(slowest, took);
    if (cycle == 3) {  // Wine's and Windows Sockets' own threads have started by now
      Sleep(300);
      before = CountResources();
    }
  }
  if (ViolationsReported(harness, "cycles")) return 0;
  Result(true, "cycles", host::Format("%d load/unload cycles with every switch on; each Unload returned 0 (slowest %.2f s)",
                                      cycles, slowest));
  // Threads end a little after Unload returns: allow them a settling time.
  Counts after = CountResources();
  for (int wait = 0; wait < 30 && (after.threads > before.threads || after.handles > before.handles + 4 ||
                                   after.sockets > before.sockets);
       ++wait) {
    Sleep(100);
    after = CountResources();
  }
  Result(after.threads <= before.threads, "threads",
         host::Format("%ld in the process after cycle 3, %ld after cycle %d", before.threads, after.threads, cycles));
  Result(after.handles <= before.handles + 4, "handles",
         host::Format("%lu after cycle 3, %lu after cycle %d", before.handles, after.handles, cycles));
  // The count must see a socket at all, or a leak would pass unnoticed.
  const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const int withProbe = CountSockets();
  if (probe != INVALID_SOCKET) closesocket(probe);
  if (probe == INVALID_SOCKET || withProbe != after.sockets + 1)
    Result(false, "sockets", host::Format("cannot count this process's sockets (a probe socket gave %d, expected %d)",
                                          withProbe, after.sockets + 1));
  else
    Result(after.sockets <= before.sockets, "sockets",
           host::Format("%d open after cycle 3, %d after cycle %d", before.sockets, after.sockets, cycles));
  if (pinned) FreeLibrary(pinned);
  return 0;
}

int GroupRandom(Harness& harness, double seconds) {
  Instance* instance = harness.Load("a");
  if (!instance) return 0;
  harness.SwitchesOn(*instance);
  std::mt19937 random(20240601);
  const double end = Log().Now() + seconds;
  int changes = 0;
  while (Log().Now() < end) {
    const int32_t id = std::uniform_int_distribution<int32_t>(-1, 25)(random);
    std::optional<int32_t> value;
    if (Parameter* parameter = instance->FindParameter(id)) {
      if (IsKind(*parameter, ParameterKind::Switch)) value = std::uniform_int_distribution<int32_t>(0, 1)(random);
      if (IsKind(*parameter, ParameterKind::Slider) && !IsAddressSlider(*parameter))
        value = std::uniform_int_distribution<int32_t>(0, 4096)(random);
    }
    const int32_t result = harness.Change(*instance, id, value);
    ++changes;
    if (result != 0) {
      Result(false, "random", host::Format("ParameterChanged(%d) returned 0x%08x, expected 0", id, result));
      return 0;
    }
    for (const Parameter& parameter : instance->parameters)
      if (IsKind(parameter, ParameterKind::Text) &&
          !std::memchr(parameter.variable, '\0', static_cast<size_t>(parameter.defaultValue))) {
        Result(false, "random", host::Format("after ParameterChanged(%d) the text \"%s\" has no end within its %d bytes", id,
                                             parameter.label.c_str(), parameter.defaultValue));
        return 0;
      }
    if (changes % 25 == 0) harness.ScriptCommand(changes % 200 + 1, changes % 256);
    Sleep(2);
  }
  if (!harness.Unload(*instance, 5, "random")) return 0;
  if (ViolationsReported(harness, "random")) return 0;
  Result(true, "random", host::Format("%d changes of ids -1..25 in %.1f s while the workers ran; Unload returned 0", changes,
                                      seconds));
  return 0;
}

int GroupInstances(Harness& harness) {
  Instance* first = harness.Load("a");
  Instance* second = first ? harness.Load("b") : nullptr;
  if (!second) return 0;
  if (first->object == second->object) {
    Result(false, "instances", "two calls of the factory gave the same object");
    return 0;
  }
  harness.SwitchesOn(*first);
  harness.SwitchesOn(*second);
  Sleep(400);
  const long beforeUnload = harness.session().Queries();
  Sleep(200);
  const bool working = harness.session().Queries() > beforeUnload;
  if (!harness.Unload(*first, 5, "instances")) return 0;
  const long afterUnload = harness.session().Queries();
  Sleep(400);
  if (working && harness.session().Queries() <= afterUnload) {
    Result(false, "instances", "the second instance stopped asking the host once the first was unloaded");
    return 0;
  }
  PluginInfo info{};
  const std::string problem = Describe(*second, info);
  if (info.bitmap) DeleteObject(static_cast<HBITMAP>(info.bitmap));
  if (!problem.empty()) {
    Result(false, "instances", "the second instance after the first's Unload: " + problem);
    return 0;
  }
  if (!harness.Unload(*second, 5, "instances")) return 0;
  if (ViolationsReported(harness, "instances")) return 0;
  Result(true, "instances", working ? "two objects in one process; the second kept working after the first's Unload"
                                    : "two objects in one process, each unloaded on its own");
  return 0;
}

int GroupRemember(Harness& harness) {
  for (const bool remember : {true, false}) {
    const std::string check = remember ? "remember-on" : "remember-off";
    Instance* instance = harness.Load("a");
    if (!instance) return 0;
    PluginInfo info{};
    Describe(*instance, info);
    if (info.bitmap) DeleteObject(static_cast<HBITMAP>(info.bitmap));
    const KnownPlugin* known = FindKnown(info.name ? info.name : "");
    int32_t rememberId = known ? known->rememberId : -1000;
    if (!known)
      for (const Parameter& parameter : instance->parameters)
        if (IsKind(parameter, ParameterKind::Switch) && parameter.label.rfind("Remember", 0) == 0) {
          rememberId = parameter.id;
          break;
        }
    for (const Parameter& parameter : std::vector<Parameter>(instance->parameters)) {
      if (IsKind(parameter, ParameterKind::Switch))
        harness.Change(*instance, parameter.id, parameter.id == rememberId ? (remember ? 1 : 0) : 1);
      if (IsKind(parameter, ParameterKind::Slider) && !IsAddressSlider(parameter))
        harness.Change(*instance, parameter.id, 1000 + 37 * parameter.order);
    }
    std::map<int32_t, int32_t> expected;  // what the host remembers at Unload
    for (const Parameter& parameter : instance->parameters)
      if ((IsKind(parameter, ParameterKind::Switch) || IsKind(parameter, ParameterKind::Slider)) &&
          parameter.label != "Use Network")  // follows the connection, not only the host
        expected[parameter.id] = *static_cast<int32_t*>(parameter.variable);
    if (!remember && known)
      for (const int32_t id : known->forcedOffIds) expected[id] = 0;
    if (!harness.Unload(*instance, 5, check)) return 0;
    instance = harness.Load("a");
    if (!instance) return 0;
    std::string problem;
    for (const auto& [id, value] : expected) {
      const Parameter* parameter = instance->FindParameter(id);
      const int32_t got = parameter ? *static_cast<int32_t*>(parameter->variable) : 0;
      if (!parameter || got != value) {
        problem = host::Format("after the reload \"%s\" (id %d) reads %d, expected %d", parameter ? parameter->label.c_str() : "?",
                               id, got, value);
        break;
      }
    }
    if (!harness.Unload(*instance, 5, check)) return 0;
    Result(problem.empty(), check,
           problem.empty() ? host::Format("%zu switches and sliders as expected after a reload with the remember switch %s%s",
                                          expected.size(), remember ? "on" : "off",
                                          !remember && known ? " (its monitor switches off)" : "")
                           : problem);
  }
  return 0;
}

int GroupUnloadWhile(Harness& harness, const std::string& condition) {
  Instance* instance = harness.Load("a");
  if (!instance) return 0;
  harness.SwitchesOn(*instance);
  for (int step = 0; step < 10; ++step) {
    harness.ScriptCommand(step + 1, step * 20);
    if (condition == "hung" && step == 5)  // from now on by window, to the window that hangs
      if (Parameter* network = instance->FindParameter(3))
        if (network->label == "Use Network") harness.Change(*instance, 3, 0);
    Sleep(100);
  }
  double took = 0.0;
  if (!harness.Unload(*instance, 10, "unload-" + condition, &took)) return 0;
  if (ViolationsReported(harness, "unload-" + condition)) return 0;
  const char* described = condition == "absent" ? "the lighting program absent"
                          : condition == "refusing" ? "the lighting program refusing connections"
                                                    : "the lighting program hung (connections never accepted, window not answering)";
  Result(true, "unload-" + condition, host::Format("Unload returned 0 in %.2f s with %s", took, described));
  return 0;
}

// ---------------------------------------------------------------- the parent

struct Group {
  const char* name;
  std::vector<std::string> standinOptions;  // empty with standin false: none runs
  bool standin;
  double timeoutSeconds;  // for the whole child, a backstop for its own bounds
};

const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"contract", {}, false, 60},
      {"cycles", {}, true, 120},
      {"random", {}, true, 60},
      {"instances", {}, false, 60},
      {"remember", {}, true, 60},
      {"unload-absent", {}, false, 60},
      {"unload-refusing", {"--no-tcp"}, true, 60},
      {"unload-hung", {"--no-accept", "--hang-window", "3"}, true, 60},
  };
  return groups;
}

std::string ThisProgram() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  return path;
}

// Runs one group in a child; its output lines. timedOut: killed by the backstop.
std::vector<std::string> RunChild(const std::string& commandLine, double timeoutSeconds, bool& timedOut, DWORD& exitCode) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  std::vector<std::string> lines;
  timedOut = false;
  exitCode = 0;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    lines.push_back("result fail start cannot start a check process");
    return lines;
  }
  CloseHandle(writeEnd);
  CloseHandle(info.hThread);
  std::string output;
  std::thread reader([&]() noexcept {
    char buffer[1024];
    DWORD count = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) && count > 0) output.append(buffer, count);
  });
  if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeoutSeconds * 1000)) != WAIT_OBJECT_0) {
    timedOut = true;
    TerminateProcess(info.hProcess, kExitHang);
    WaitForSingleObject(info.hProcess, 5000);
  }
  GetExitCodeProcess(info.hProcess, &exitCode);
  CloseHandle(info.hProcess);
  reader.join();
  CloseHandle(readEnd);
  std::istringstream in(output);
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

int ValidateUsage() {
  std::cerr << "usage: lumivane_rehearsal validate [--random-seconds S] [--cycles N] [--standin PATH] DLL...\n";
  return kExitUsage;
}

}  // namespace

int ValidateGroup(int argc, char** argv) {
  if (argc < 2) return kExitUsage;
  g_group = argv[0];
  const std::string path = ToWindowsPath(argv[1]);
  double randomSeconds = 1.5;
  int cycles = 200;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--random-seconds") == 0) randomSeconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::atoi(argv[i + 1]);
  }
  SetUnhandledExceptionFilter(&OnChildCrash);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);  // for counting sockets; before any baseline
  Log().StartClock();
  StartChildWatchdog();
  Harness harness(path);
  const std::string group = g_group;
  int code = 0;
  if (group == "contract") code = GroupContract(harness, path);
  else if (group == "cycles") code = GroupCycles(harness, path, cycles);
  else if (group == "random") code = GroupRandom(harness, randomSeconds);
  else if (group == "instances") code = GroupInstances(harness);
  else if (group == "remember") code = GroupRemember(harness);
  else if (group.rfind("unload-", 0) == 0) code = GroupUnloadWhile(harness, group.substr(7));
  else return kExitUsage;
  std::fflush(stdout);
  // Threads a plug-in left behind must not keep this process alive.
  ExitProcess(static_cast<UINT>(code));
}

int Validate(int argc, char** argv) {
  std::vector<std::string> dlls;
  std::string extra, standinPath;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--random-seconds" || argument == "--cycles") && i + 1 < argc) extra += " " + argument + " " + argv[++i];
    else if (argument == "--standin" && i + 1 < argc) standinPath = ToWindowsPath(argv[++i]);
    else if (!argument.empty() && argument[0] != '-') dlls.push_back(argument);
    else return ValidateUsage();
  }
  if (dlls.empty()) return ValidateUsage();
  if (standinPath.empty()) standinPath = FindStandIn();
  int passed = 0, failed = 0;
  for (const std::string& given : dlls) {
    const std::string path = ToWindowsPath(given);
    std::cout << "== " << given << "\n";
    auto report = [&](bool ok, const std::string& name, const std::string& reason) {
      (ok ? passed : failed)++;
      std::cout << (ok ? "  PASS  " : "  FAIL  ") << name << ": " << reason << "\n" << std::flush;
    };
    const std::string peProblem = CheckPeFile(path);
    report(peProblem.empty(), "file", peProblem.empty() ? "a 32-bit DLL that exports " + std::string(kExportName) : peProblem);
    if (!peProblem.empty()) continue;
    bool hung = false;
    for (const Group& group : Groups()) {
      if (hung) {
        report(false, group.name, "not run: an earlier check found a call that never returns");
        continue;
      }
      StandInProcess standin;
      std::string error;
      if (group.standin && !standin.Start(standinPath, group.standinOptions, 300, error)) {
        report(false, group.name, "not run: " + error);
        continue;
      }
      bool timedOut = false;
      DWORD exitCode = 0;
      const std::string commandLine = "\"" + ThisProgram() + "\" validate-group " + group.name + " \"" + path + "\"" + extra;
      const std::vector<std::string> lines = RunChild(commandLine, group.timeoutSeconds, timedOut, exitCode);
      standin.Stop();
      int results = 0;
      for (const std::string& line : lines) {
        if (line == "hang") hung = true;
        if (line.rfind("result ", 0) != 0) continue;
        std::istringstream fields(line.substr(7));
        std::string verdict, name, reason;
        fields >> verdict >> name;
        std::getline(fields, reason);
        if (!reason.empty() && reason[0] == ' ') reason.erase(0, 1);
        report(verdict == "pass", name, reason);
        ++results;
      }
      if (timedOut) {
        hung = true;
        report(false, group.name, host::Format("did not finish within %.0f s", group.timeoutSeconds));
      } else if (results == 0 || (exitCode != 0 && exitCode != kExitHang && exitCode != kExitCrash)) {
        report(false, group.name, host::Format("the check process ended with exit code %lu", exitCode));
      }
    }
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : kExitValidateFailed;
}

}  // namespace rehearsal
