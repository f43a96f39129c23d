// The plug-in object as the host sees it: raw words, read and written at
// fixed offsets, slots called by index through the table. Deliberately
// independent of the plug-ins' own C++ declarations.
#pragma once

#include <windows.h>

#include <cstdint>

namespace raw {

using Result = int32_t;
using ExecuteScriptFn = Result(__stdcall*)(const char*, int32_t);
using QueryValueFn = Result(__stdcall*)(const char*, uint32_t result[2]);
using RegisterParameterFn = Result(__stdcall*)(void*, int32_t, int32_t, const char*, int32_t);
using GetClassObjectFn = Result(__stdcall*)(const GUID*, const GUID*, void**);

// {37DB664A-6CF1-4768-BC69-326813BF0BF4}
constexpr GUID kPluginClassId = {0x37DB664A, 0x6CF1, 0x4768, {0xBC, 0x69, 0x32, 0x68, 0x13, 0xBF, 0x0B, 0xF4}};

enum Offset : size_t {
  TablePointer = 0,
  ExecuteScript = 4,
  QueryValue = 8,
  RegisterParameter = 12,
  ModuleHandle = 16,
  Reserved1 = 20,
  Reserved2 = 24
};

struct PluginInfo {
  const char* name;
  const char* author;
  const char* description;
  HBITMAP bitmap;
  uint32_t flags;
};

inline uint32_t& word(void* object, size_t offset) {
  return *reinterpret_cast<uint32_t*>(static_cast<char*>(object) + offset);
}
inline void* slot(void* object, int index) { return reinterpret_cast<void**>(word(object, TablePointer))[index]; }

inline Result call0(void* object, int index) {
  return reinterpret_cast<Result(__stdcall*)(void*)>(slot(object, index))(object);
}
inline Result call1(void* object, int index, uint32_t argument) {
  return reinterpret_cast<Result(__stdcall*)(void*, uint32_t)>(slot(object, index))(object, argument);
}

// Calls a slot of at most one argument with the stack pointer misalignment
// bytes below a 16-byte boundary when the call instruction runs, as a host
// whose compiler keeps only 4-byte alignment may do. Defined in assembly so
// that nothing between the realignment and the call touches the stack.
extern "C" Result callAtMisalignment(void* fn, void* object, uint32_t argument, uint32_t misalignment);
inline Result call1Misaligned(void* object, int index, uint32_t argument, uint32_t misalignment) {
  return callAtMisalignment(slot(object, index), object, argument, misalignment);
}

}  // namespace raw
