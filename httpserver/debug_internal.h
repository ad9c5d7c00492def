// State of the debug module shared by its units.
#pragma once

#include <cstdio>
#include <string>

namespace vezo {

struct DebugFiles {
  std::string path;       // debug file (real path); empty: no file
  std::string printer;    // file the printer output is appended to
  FILE* consoleOut = nullptr;
  FILE* consoleIn = nullptr;
};
DebugFiles& DebugFileState();
// Writes one formatted message to the file, console and (optionally) printer.
// The caller holds critical section 1 where required.
void DebugEmit(const char* text, size_t length, bool withPrinter);

}  // namespace vezo
