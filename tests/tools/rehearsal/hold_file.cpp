// Test helper: holds a file open for writing and shares it with no one, as
// a program that locks its file does, until its standard input ends.
// Prints "held" once the file is open; exit code 1 when it cannot be.
#include <cstdio>

#include "utf8_paths.h"

int main() {
  utf8::Arguments typed;
  if (typed.argc() != 2) {
    std::fprintf(stderr, "usage: hold_file PATH\n");
    return 64;
  }
  const HANDLE file = utf8::CreateFileFor(typed.argv()[1], GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open it (error %lu)\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buffer[256];
  DWORD count = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) && count > 0) {
  }
  CloseHandle(file);
  return 0;
}
