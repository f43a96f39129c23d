// What every plug-in DLL does the same way: the body of its one export,
// DllGetClassObject (a new plug-in object for our class identifier, nothing
// for any other), and the plug-in information that Describe fills in.
#pragma once

#include <new>

#include "core/host_contract.h"
#include "core/os.h"

namespace lumivane {

// [host thread] Never throws: allocation failure stores null.
template <class Plugin>
vdj::Result createPlugin(const vdj::Guid* classId, void** object) noexcept {
  if (!classId || !object || !vdj::sameGuid(*classId, vdj::PluginClassId)) return vdj::kClassNotAvailable;
  *object = static_cast<vdj::IVdjPlugin*>(new (std::nothrow) Plugin());
  return vdj::kOk;
}

// [host thread] Fills the record with static texts and a bitmap loaded anew
// at every call, which the host owns from then on.
inline vdj::Result describePlugin(vdj::PluginInfo* info, const char* name, const char* description, void* module,
                                  int bitmapResource) noexcept {
  if (!info) return vdj::kOk;
  info->PluginName = name;
  info->Author = "Korvel";
  info->Description = description;
  info->Bitmap = os::loadBitmap(module, bitmapResource);
  info->Flags = 0;
  return vdj::kOk;
}

}  // namespace lumivane
