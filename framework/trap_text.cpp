// Trap texts (a unit of its own: the agents' pure decoders link it alone).
#include <cstdarg>
#include <cstdio>
#include <string>

#include "framework/lib.h"

std::string format_trap_text(const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return text;
}
