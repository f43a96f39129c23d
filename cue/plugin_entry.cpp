// The DLL's one export; the .def file gives it the exact name the host looks
// up, "_DllGetClassObject@12".
#include "core/plugin_export.h"
#include "cue/cue_plugin.h"

// [host thread] The interface identifier is ignored.
extern "C" vdj::Result VDJ_STDCALL DllGetClassObject(const vdj::Guid* classId, const vdj::Guid* /*interfaceId*/,
                                                     void** object) noexcept {
  return lumivane::createPlugin<lumivane::cue::CLumivaneRXB>(classId, object);
}
