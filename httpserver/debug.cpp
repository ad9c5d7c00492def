// Debug output: the trace functions and the ring-file writer.
#include "httpserver/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "httpserver/debug_internal.h"
#include "httpserver/os.h"

namespace vezo {

namespace {
constexpr char kModule[] = "debug";

DebugState g_debug;
// Plain members, unlike the atomics in g_debug; the path is changed and copied under critical
// section 1.
DebugFiles g_files;

// Returns the length of the formatted text, or -1 when output is off or formatting fails.
// Formatting is finished before the section is entered, so the section covers only the writing.
int FormatAndWrite(bool locked, const char* format, va_list args) {
  if (!g_debug.output.load()) return -1;
  char stackBuffer[2048];
  va_list copy;
  // A va_list can be walked only once, and a long text is formatted a second time from args.
  va_copy(copy, args);
  int n = vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  std::string heap;
  const char* text = stackBuffer;
  // n leaves out the closing zero, so 2047 characters still fit and 2048 need the heap string.
  if (static_cast<size_t>(n) >= sizeof stackBuffer) {
    heap.resize(static_cast<size_t>(n) + 1);
    vsnprintf(heap.data(), heap.size(), format, args);
    text = heap.c_str();
  }
  if (locked) OSCriticalSection(1, kModule, __LINE__);
  DebugEmit(text, static_cast<size_t>(n), locked);
  if (locked) OSEndCriticalSection(1, kModule, __LINE__);
  return n;
}
}  // namespace

DebugState& Debug() { return g_debug; }

std::string DebugFileName() {
  CriticalSection cs(1, kModule, __LINE__);
  return g_files.path;
}
DebugFiles& DebugFileState() { return g_files; }

void DebugEmit(const char* text, size_t length, bool withPrinter) {
  DebugFiles& f = g_files;
  if (!f.path.empty()) DebugFileWrite(f.path.c_str(), text, length, kDebugFileLimit);
  if (g_debug.console.load() && f.consoleOut != nullptr) {
    fwrite(text, 1, length, f.consoleOut);
    fflush(f.consoleOut);
  }
  if (withPrinter && g_debug.printer.load() && !f.printer.empty()) {
    int fd = open(f.printer.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t w = write(fd, text, length);
      (void)w;
      close(fd);
    }
  }
}

// A trace that passed the output check earlier may still be waiting for the section. It then finds
// an empty path and a null console, and skips both.
void DebugStop() {
  CriticalSection cs(1, kModule, __LINE__);
  g_debug.output.store(false);
  g_debug.console.store(false);
  if (g_files.consoleOut != nullptr && g_files.consoleOut != stdout && g_files.consoleOut != stderr)
    fclose(g_files.consoleOut);
  g_files.consoleOut = nullptr;
  if (g_files.consoleIn != nullptr && g_files.consoleIn != stdin) fclose(g_files.consoleIn);
  g_files.consoleIn = nullptr;
  g_files.path.clear();
}

int VqxVEZOTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatAndWrite(true, format, args);
  va_end(args);
  return n;
}

int VqxVEZOTraceNoLock(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatAndWrite(false, format, args);
  va_end(args);
  return n;
}

void DebugFileWrite(const char* path, const char* text, size_t length, long limit) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char head[10] = {};
  long position = 0;
  // The header counts only as eight hex digits and a line feed; anything else restarts the ring at
  // offset 9.
  if (pread(fd, head, 9, 0) == 9) {
    head[9] = '\0';
    char* end = nullptr;
    position = strtol(head, &end, 16);
    if (end != head + 8 || head[8] != '\n') position = 0;
  }
  if (position <= 0 || position > limit) {
    position = 9;
    if (pwrite(fd, "00000009\n", 9, 0) != 9) {
      close(fd);
      return;
    }
  }
  ssize_t w = pwrite(fd, text, length, position);
  if (w > 0) position += w;
  // The last text may run past the limit. Cutting the file there removes older bytes behind it,
  // and storing a position above the limit makes the next call start again at 9.
  if (position > limit) {
    if (ftruncate(fd, position) != 0) { /* the next write starts over anyway */ }
  }
  char stamp[24];
  // Nine bytes, the same as the header it replaces: 20 bytes written at position 9 give 29, stored
  // as 0000001D.
  snprintf(stamp, sizeof stamp, "%08lX\n", static_cast<unsigned long>(position));
  if (pwrite(fd, stamp, 9, 0) != 9) { /* position stays; nothing else to do */ }
  close(fd);
}

}  // namespace vezo
