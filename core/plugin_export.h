// The body of each DLL's one export, DllGetClassObject: a new plug-in object
// for our class identifier, nothing for any other.
#pragma once

#include <new>

#include "core/host_contract.h"

namespace lumivane {

// [host thread] Never throws: allocation failure stores null.
template <class Plugin>
vdj::Result createPlugin(const vdj::Guid* classId, void** object) noexcept {
  if (!classId || !object || !vdj::sameGuid(*classId, vdj::PluginClassId)) return vdj::kClassNotAvailable;
  *object = static_cast<vdj::IVdjPlugin*>(new (std::nothrow) Plugin());
  return vdj::kOk;
}

}  // namespace lumivane
