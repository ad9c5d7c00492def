/*
 * Reads a bounded decimal number from the environment.
 */
#include "platform/override.h"

#include <cstdlib>

namespace torvex {

unsigned long env_override(const char* name, unsigned long def, unsigned long max) {
  const char* v = std::getenv(name);
  // strtoul itself would skip blanks and accept a sign, turning -1 into a huge value.
  if (v == nullptr || *v < '0' || *v > '9') return def;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return (*end == '\0' && n <= max) ? n : def;
}

}  // namespace torvex
