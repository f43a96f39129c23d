// The DLL's one export. The .def file gives it the exact name the host looks
// up, "_DllGetClassObject@12".
#include "core/plugin_export.h"
#include "integration/lumivane.h"

// [host thread] The interface identifier is ignored.
extern "C" vdj::Result VDJ_STDCALL DllGetClassObject(const vdj::Guid* classId, const vdj::Guid* /*interfaceId*/,
                                                     void** object) noexcept {
  return lumivane::createPlugin<lumivane::Clumivane>(classId, object);
}
