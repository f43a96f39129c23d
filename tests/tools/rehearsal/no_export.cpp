// A DLL without the plug-in export, for the validator's tests.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" __declspec(dllexport) int __stdcall SomethingElse() { return 0; }
