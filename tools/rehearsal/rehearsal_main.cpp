// lumivane_rehearsal.exe: rehearse a show without the DJ host or the lights.
//   play SCENARIO      the plug-ins and the lighting stand-in, with a timeline
//   check [NAMES]      what each cue-point name does in each plug-in
//   validate DLL...    the checks a careful host makes
#include <cstdio>
#include <cstring>
#include <exception>

#include "rehearsal.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: lumivane_rehearsal play SCENARIO [--json FILE] [--svg FILE] [--no-standin] [--standin PATH]\n"
               "       lumivane_rehearsal check [--json] [SCENARIO | FILE | -]\n"
               "       lumivane_rehearsal validate [--random-seconds S] DLL...\n"
               "(see README.md, \"Rehearsing a show\", and tools/host/SCENARIO.md)\n");
  return rehearsal::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) return Usage();
    const char* command = argv[1];
    if (std::strcmp(command, "play") == 0) return rehearsal::Play(argc - 2, argv + 2);
    if (std::strcmp(command, "check") == 0) return rehearsal::Check(argc - 2, argv + 2);
    if (std::strcmp(command, "validate") == 0) return rehearsal::Validate(argc - 2, argv + 2);
    if (std::strcmp(command, "validate-group") == 0) return rehearsal::ValidateGroup(argc - 2, argv + 2);
    return Usage();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumivane_rehearsal: %s\n", error.what());
    return 1;
  }
}
