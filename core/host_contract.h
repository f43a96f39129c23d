// The contract between the DJ host and a plug-in DLL, declared as plain data.
//
// The host is built with Microsoft's compiler and treats a plug-in object as
// raw memory: a pointer to a table of six __stdcall slots at offset 0, then the
// host members, which the host writes before Initialize, then the plug-in's own
// fields. Everything here must keep that layout; the static_asserts at the end
// pin it for the 32-bit build (and the same arithmetic for a native build,
// where pointers are wider).
//
// Thread tags used on every slot and callback:
//   [host thread]   called by the host on its own thread
//   [worker]        called from a plug-in's worker thread
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define VDJ_STDCALL __stdcall
#else
#define VDJ_STDCALL
#endif

namespace vdj {

// Results are 32-bit codes.
using Result = int32_t;
constexpr Result kOk = 0;
constexpr Result kNotImplemented = static_cast<Result>(0x80004001u);
constexpr Result kClassNotAvailable = static_cast<Result>(0x80040111u);

// A class or interface identifier: 16 bytes, compared byte for byte.
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "a class identifier is 16 bytes");

// {37DB664A-6CF1-4768-BC69-326813BF0BF4}, the same in every DLL of the family.
constexpr Guid PluginClassId = {0x37DB664A, 0x6CF1, 0x4768, {0xBC, 0x69, 0x32, 0x68, 0x13, 0xBF, 0x0B, 0xF4}};

inline bool sameGuid(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof(Guid)) == 0; }

// One machine word of the host's: 32 bits in the shipped DLL. A native build
// widens it to a pointer so that a text answer still fits.
using HostWord = uintptr_t;

// Two words. The plug-in zeroes both before every query; the host fills the
// second (the value word) with an integer, a float or the address of a text it
// owns. The first is never read.
struct QueryResult {
  HostWord type = 0;
  HostWord value = 0;

  void clear() {
    type = 0;
    value = 0;
  }
  int32_t asInt() const { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
  float asFloat() const {
    const uint32_t bits = static_cast<uint32_t>(value);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // The host's own text, or null when the host left none. Valid until the
  // next query of the same thread.
  const char* asText() const { return reinterpret_cast<const char*>(value); }
};

// What Describe fills in: five words.
struct PluginInfo {
  const char* PluginName;
  const char* Author;
  const char* Description;
  void* Bitmap;    // loaded at each Describe; owned by the host from then on
  uint32_t Flags;  // always 0
};

// Parameter kinds, as RegisterParameter takes them.
enum ParameterKind : int32_t {
  Button = 0,  // variable never read; a press arrives as ParameterChanged
  Slider = 1,  // signed 32-bit, 0..4096
  Switch = 2,  // 32-bit, 0 off, nonzero on
  Text = 3,    // a text buffer the host shows; default argument = its size
};

// Host callbacks: plain functions without an object; their results are never
// examined. Texts are NUL-terminated, 8-bit.
// [worker] never two at once for one plug-in object.
using ExecuteScriptFn = Result(VDJ_STDCALL*)(const char* script, int32_t alwaysZero);
// [worker] never two at once for one plug-in object.
using QueryValueFn = Result(VDJ_STDCALL*)(const char* query, QueryResult* result);
// [host thread, inside Initialize only] On return the variable holds the
// remembered value, else the default.
using RegisterParameterFn = Result(VDJ_STDCALL*)(void* variable, int32_t kind, int32_t id, const char* label,
                                                 int32_t defaultValue);

// The base of every plug-in object. The slot order is the host's and must not
// change: 0 Initialize, 1 Describe, 2 Unload, 3 destroy (one entry, where
// Microsoft's compiler puts its deleting destructor), 4 ParameterChanged,
// 5 GetExtension. There is deliberately no C++ virtual destructor: g++ would
// give it two table entries and shift ParameterChanged to index 5.
class IVdjPlugin {
 public:
  // [host thread] Called once, after the host members are written.
  virtual Result VDJ_STDCALL Initialize() noexcept { return kOk; }
  // [host thread]
  virtual Result VDJ_STDCALL Describe(PluginInfo*) noexcept { return kNotImplemented; }
  // [host thread] The last call: the object is gone when it returns.
  virtual Result VDJ_STDCALL Unload() noexcept {
    DestroySelf();
    return kOk;
  }
  // Slot 3. Each final plug-in class deletes itself as its own type here, so
  // its (non-virtual) destructor runs.
  virtual void VDJ_STDCALL DestroySelf() noexcept = 0;
  // [host thread] After the host wrote the changed variable.
  virtual Result VDJ_STDCALL ParameterChanged(int32_t) noexcept { return kOk; }
  // [host thread] Never overridden by our plug-ins.
  virtual Result VDJ_STDCALL GetExtension(HostWord) noexcept { return kNotImplemented; }

  // Host members, written by the host before Initialize.
  ExecuteScriptFn ExecuteScript = nullptr;
  QueryValueFn QueryValue = nullptr;
  RegisterParameterFn RegisterParameter = nullptr;
  void* ModuleHandle = nullptr;
  HostWord HostReserved[2] = {0, 0};  // never touched

 protected:
  IVdjPlugin() = default;
  ~IVdjPlugin() = default;
  IVdjPlugin(const IVdjPlugin&) = delete;
  IVdjPlugin& operator=(const IVdjPlugin&) = delete;
};

// Slot indices, as the host counts them.
enum Slot : int { SlotInitialize = 0, SlotDescribe, SlotUnload, SlotDestroy, SlotParameterChanged, SlotGetExtension };

static_assert(offsetof(QueryResult, value) == sizeof(HostWord), "the value word is the second");
static_assert(sizeof(QueryResult) == 2 * sizeof(HostWord), "a query result is two words");
static_assert(sizeof(IVdjPlugin) == 7 * sizeof(void*), "table pointer, four host members, two reserved words");

}  // namespace vdj

// The offsets of the host members are checked from the outside by the
// substitute host and the contract tests, which read the object as raw words.
#if defined(_WIN32)
static_assert(sizeof(void*) == 4, "the plug-ins are 32-bit DLLs");
static_assert(sizeof(vdj::PluginInfo) == 20, "PluginInfo is five 32-bit words");
static_assert(sizeof(vdj::QueryResult) == 8, "QueryResult is two 32-bit words");
#endif
