// The rehearsal program's subcommands (lumivane_rehearsal.exe, see
// the README's "Rehearsing a show"): play, check, validate.
#pragma once

#include "host_session.h"

namespace rehearsal {

using namespace host;  // the substitute host's engine is ours

// Exit codes beyond the host's (0..7, SCENARIO.md).
constexpr int kExitStandInFailed = 9;   // play: the lighting stand-in could not start or failed
constexpr int kExitValidateFailed = 10; // validate: a check failed
constexpr int kExitUsage = 64;

int Play(int argc, char** argv);      // arguments after "play"
int Check(int argc, char** argv);     // arguments after "check"
int Validate(int argc, char** argv);  // arguments after "validate"
// One group of checks on one DLL, in a process of its own (validate runs it).
int ValidateGroup(int argc, char** argv);

}  // namespace rehearsal
