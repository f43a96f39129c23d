// The plug-in contract as the host sees it: a DLL export that hands out a raw
// object, a table of __stdcall slots called by index, and the host callbacks
// written into the object before Initialize. Declared here on purpose, apart
// from the plug-ins' own declarations, so that the host checks them from the
// outside.
#pragma once

#include <cstdint>

namespace host {

struct ClassId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// {37DB664A-6CF1-4768-BC69-326813BF0BF4}
constexpr ClassId kPluginClassId = {0x37DB664A, 0x6CF1, 0x4768, {0xBC, 0x69, 0x32, 0x68, 0x13, 0xBF, 0x0B, 0xF4}};
// The interface id is ignored by the plug-ins; the host passes one of its own.
constexpr ClassId kHostInterfaceId = {0x6E1F2D30, 0x5A7C, 0x4B11, {0x9D, 0x20, 0x48, 0x0C, 0x77, 0x31, 0xA5, 0x02}};

constexpr const char* kExportName = "_DllGetClassObject@12";
constexpr int32_t kClassNotAccepted = static_cast<int32_t>(0x80040111u);
constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001u);
constexpr int32_t kFailed = static_cast<int32_t>(0x80004005u);

enum class ParameterKind : int32_t { Button = 0, Slider = 1, Switch = 2, Text = 3 };

// Two 32-bit words; the host writes only the second.
struct QueryResult {
  int32_t unused;
  int32_t value;  // signed integer, float bit pattern, or address of host-owned text
};

struct PluginInfo {
  const char* name;
  const char* author;
  const char* description;
  void* bitmap;  // HBITMAP
  int32_t flags;
};

using ExecuteScriptFn = int32_t(__stdcall*)(const char* text, int32_t alwaysZero);
using QueryValueFn = int32_t(__stdcall*)(const char* text, QueryResult* result);
using RegisterParameterFn = int32_t(__stdcall*)(void* variable, int32_t kind, int32_t id, const char* label,
                                                int32_t defaultValue);
using GetClassObjectFn = int32_t(__stdcall*)(const ClassId* classId, const ClassId* interfaceId, void** object);

// The object as raw memory: the slot table pointer, the four host members
// the host writes before Initialize, two words nobody touches, then the
// plug-in's own fields.
struct RawPluginObject {
  void* const* slots;
  ExecuteScriptFn executeScript;
  QueryValueFn queryValue;
  RegisterParameterFn registerParameter;
  void* moduleHandle;  // HMODULE of the DLL
  void* reserved[2];
};
static_assert(sizeof(void*) == 4, "the plug-in contract is 32-bit");
static_assert(sizeof(RawPluginObject) == 28, "seven words");

// Slot indexes; every slot is __stdcall with the object as its first argument.
enum Slot : int {
  kInitialize = 0,
  kDescribe = 1,
  kUnload = 2,
  kDestructor = 3,
  kParameterChanged = 4,
  kGetExtension = 5
};

using SlotNoArgs = int32_t(__stdcall*)(RawPluginObject* self);
using SlotDescribe = int32_t(__stdcall*)(RawPluginObject* self, PluginInfo* info);
using SlotWithId = int32_t(__stdcall*)(RawPluginObject* self, int32_t id);

template <typename Fn>
Fn SlotAt(RawPluginObject* object, Slot slot) {
  return reinterpret_cast<Fn>(object->slots[slot]);
}

}  // namespace host
