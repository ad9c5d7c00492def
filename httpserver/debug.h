// Debug output of the HTTP server: one printf-style trace filtered by a
// process-wide 32-bit category mask, written to the debug file (a ring with
// its write position in a 9-byte header) once the debug module has opened it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace vezo {

// Categories.
enum : uint32_t {
  kDbgMemory = 0x1,
  kDbgHttp = 0x2,
  kDbgIsapi = 0x4,
  kDbgThreads = 0x8,
  kDbgSocket = 0x10,
  kDbgHttpSummary = 0x20,
  kDbgClient = 0x40,
  kDbgStartup = 0x80,
  kDbgInformation = 0x100,
  kDbgBasic = 0x200,
  kDbgPort = 0x400,
  kDbgMemorySummary = 0x800,
  kDbgConfiguration = 0x1000,
  kDbgIsapiCalls = 0x2000,
  kDbgDiscovery = 0x4000,
  kDbgMemoryTrace = 0x8000,
  kDbgSecurity = 0x10000,
  kDbgClientCookie = 0x20000,
  kDbgApplet = 0x40000,
  kDbgExtensionCall = 0x80000,
  kDbgTiming = 0x100000,
  kDbgShutdown = 0x200000,
  kDbgHomepage = 0x400000,
  kDbgFileSearch = 0x800000,
  kDbgSearchSummary = 0x1000000,
  kDbgTrace = 0x2000000,
  kDbgForm = 0x4000000,
  kDbgFormSummary = 0x8000000,
};

inline constexpr uint32_t kDebugDefaultMask = kDbgBasic;
inline constexpr long kDebugFileLimit = 8000000;

struct DebugState {
  std::atomic<uint32_t> mask{kDebugDefaultMask};
  std::atomic<bool> output{false};   // the debug file is in use
  std::atomic<bool> console{false};  // console input on
  std::atomic<bool> step{false};
  std::atomic<bool> printer{false};
  std::atomic<uint32_t> byteLimit{0};
};
DebugState& Debug();

// The mask bits that are on (0 while output is off).
inline uint32_t DebugCategory(uint32_t mask) {
  DebugState& d = Debug();
  if (!d.output.load(std::memory_order_relaxed)) return 0;
  return d.mask.load(std::memory_order_relaxed) & mask;
}

// Writes to the debug file (and console, printer) under critical section 1;
// -1 while output is off.
int VqxVEZOTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same without the section and the printer (used by the section code).
int VqxVEZOTraceNoLock(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Output off and the console closed (the last instance's shutdown).
void DebugStop();

// Appends text to a ring file: position header "%08X\n", text from offset 9,
// the file cut when it passes the limit. Used by the trace functions.
void DebugFileWrite(const char* path, const char* text, size_t length, long limit);

// Traces only when one of the categories is on.
#define VEZO_TRACE(categories, ...)                                     \
  do {                                                                  \
    if (::vezo::DebugCategory(categories)) ::vezo::VqxVEZOTrace(__VA_ARGS__); \
  } while (0)

}  // namespace vezo
