// host_probe.dll: a minimal plug-in that exercises the host from the plug-in
// side, for the host's own tests. It builds its object by hand (a raw table
// of six __stdcall slots) so that it depends on nothing but the contract.
//
// Parameters (registration order): Switch 0 "Unknown Query" (0), Slider 1
// "Level" (100), Switch 2 "Report Cue" (0), Button 3 "Register Late",
// Text 4 "Status" (64 bytes).
//
// Its worker thread (started in Initialize, stopped in Unload) polls every
// 10 ms and reports what it saw through host variables, one script per
// change: $seen_deck (active deck), $seen_beat (deck 1 beat position x 100,
// rounded), $seen_x ($x, or -999 when the host left the answer untouched),
// $zero_hits (passes that read "00:00.0" for cue 1 of the active deck).
// With "Report Cue" on, the status shows "cue1=<tocue text> name=<name>".
// With "Unknown Query" on it also asks "deck 1 get bpm", a text the host
// does not know. Pressing "Register Late" registers a parameter outside
// Initialize, which the host must refuse.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "host_contract.h"

namespace {

using host::QueryResult;

// The table pointer and the host members come first, as the host expects.
struct ProbePlugin : host::RawPluginObject {
  // the probe's own fields
  int32_t unknownQuery;
  int32_t level;
  int32_t reportCue;
  int32_t lateButton;
  int32_t lateSwitch;
  char status[64];
  volatile LONG running;
  HANDLE worker;
};

void SetStatus(ProbePlugin* self, const char* text) { std::snprintf(self->status, sizeof self->status, "%s", text); }

int32_t QueryInt(ProbePlugin* self, const char* text, int32_t untouched) {
  QueryResult result{0, untouched};
  self->queryValue(text, &result);
  return result.value;
}

const char* QueryText(ProbePlugin* self, const char* text) {
  QueryResult result{0, 0};
  self->queryValue(text, &result);
  return result.value ? reinterpret_cast<const char*>(static_cast<uintptr_t>(result.value)) : "(null)";
}

DWORD WINAPI Worker(void* argument) noexcept {
  auto* self = static_cast<ProbePlugin*>(argument);
  self->executeScript("set '$y' 5 & set '$z' 6", 0);
  int32_t reported[4] = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  int32_t zeroHits = 0;
  char query[64];
  char cueReport[64] = "";
  while (self->running) {
    const int32_t deck = QueryInt(self, "get activedeck", 0);
    QueryResult beat{0, 0};
    self->queryValue("deck 1 get beatpos", &beat);
    float beats = 0.0f;
    std::memcpy(&beats, &beat.value, sizeof beats);
    const int32_t x = QueryInt(self, "get var '$x'", -999);

    std::snprintf(query, sizeof query, "deck %d get text '%%tocue%d'", deck, 1);
    char toCue[32];
    std::snprintf(toCue, sizeof toCue, "%s", QueryText(self, query));
    if (std::strcmp(toCue, "00:00.0") == 0) ++zeroHits;
    std::snprintf(query, sizeof query, "deck %d get text '%%namecue%d'", deck, 1);
    const char* name = QueryText(self, query);
    if (self->reportCue) {
      char report[64];
      std::snprintf(report, sizeof report, "cue1=%s name=%s", toCue, name);
      if (std::strcmp(report, cueReport) != 0) {
        std::strcpy(cueReport, report);
        SetStatus(self, report);
      }
    }
    if (self->unknownQuery) QueryInt(self, "deck 1 get bpm", 0);

    const int32_t seen[4] = {deck, static_cast<int32_t>(std::lround(beats * 100.0f)), x, zeroHits};
    if (std::memcmp(seen, reported, sizeof seen) != 0) {
      std::memcpy(reported, seen, sizeof seen);
      char script[160];
      std::snprintf(script, sizeof script,
                    "set '$seen_deck' %d & set '$seen_beat' %d & set '$seen_x' %d & set '$zero_hits' %d", seen[0],
                    seen[1], seen[2], seen[3]);
      self->executeScript(script, 0);
    }
    Sleep(10);
  }
  return 0;
}

int32_t __stdcall Initialize(ProbePlugin* self) noexcept {
  HMODULE own = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&Initialize), &own);
  self->registerParameter(&self->unknownQuery, 2, 0, "Unknown Query", 0);
  self->registerParameter(&self->level, 1, 1, "Level", 100);
  self->registerParameter(&self->reportCue, 2, 2, "Report Cue", 0);
  self->registerParameter(&self->lateButton, 0, 3, "Register Late", 0);
  self->registerParameter(self->status, 3, 4, "Status", sizeof self->status);
  char text[64];
  std::snprintf(text, sizeof text, "%s level=%d",
                own == static_cast<HMODULE>(self->moduleHandle) ? "ready" : "wrong module", self->level);
  SetStatus(self, text);
  self->running = 1;
  self->worker = CreateThread(nullptr, 0, &Worker, self, 0, nullptr);
  return 0;
}

int32_t __stdcall Describe(ProbePlugin*, void** info) noexcept {
  info[0] = const_cast<char*>("Host Probe");
  info[1] = const_cast<char*>("Host Tests");
  info[2] = const_cast<char*>("Probe\nfor the host");
  info[3] = CreateBitmap(16, 8, 1, 32, nullptr);
  info[4] = nullptr;
  return 0;
}

int32_t __stdcall Unload(ProbePlugin* self) noexcept {
  self->running = 0;
  if (self->worker) {
    WaitForSingleObject(self->worker, INFINITE);
    CloseHandle(self->worker);
  }
  delete self;
  return 0;
}

int32_t __stdcall Destructor(ProbePlugin*) noexcept { return 0; }

int32_t __stdcall ParameterChanged(ProbePlugin* self, int32_t id) noexcept {
  if (id == 3) {
    self->registerParameter(&self->lateSwitch, 2, 9, "Late", 0);
    return 0;
  }
  char text[64];
  std::snprintf(text, sizeof text, "changed %d level=%d", id, self->level);
  SetStatus(self, text);
  return 0;
}

int32_t __stdcall GetExtension(ProbePlugin*, int32_t) noexcept { return static_cast<int32_t>(0x80004001u); }

void* const kSlots[6] = {
    reinterpret_cast<void*>(&Initialize),       reinterpret_cast<void*>(&Describe),
    reinterpret_cast<void*>(&Unload),           reinterpret_cast<void*>(&Destructor),
    reinterpret_cast<void*>(&ParameterChanged), reinterpret_cast<void*>(&GetExtension),
};

const uint8_t kClassId[16] = {0x4A, 0x66, 0xDB, 0x37, 0xF1, 0x6C, 0x68, 0x47,
                              0xBC, 0x69, 0x32, 0x68, 0x13, 0xBF, 0x0B, 0xF4};

}  // namespace

extern "C" int32_t __stdcall DllGetClassObject(const void* classId, const void*, void** out) noexcept {
  if (std::memcmp(classId, kClassId, sizeof kClassId) != 0) return static_cast<int32_t>(0x80040111u);
  auto* plugin = new (std::nothrow) ProbePlugin{};
  if (plugin) plugin->slots = kSlots;
  *out = plugin;
  return 0;
}
