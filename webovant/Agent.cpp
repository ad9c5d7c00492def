/*
 * Holds the agent's process-wide switches, writes flushed trace lines to standard output, and adds
 * start-up lines to a log file that is opened and closed for each line.
 */
#include "webovant/Agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "framework/lib.h"

namespace webovant {

int CacheTimeout = -1;
int Bypass = 0;
volatile int DisplayFilename = 0;
std::atomic<int> Terminating{0};
std::atomic<WorkingSet*> ServerHandle{nullptr};

namespace {
bool g_dataCache = true;
std::string g_logPath;
bool g_logWritten = false;
}  // namespace

bool DataCacheOn() { return g_dataCache; }
void SetDataCache(bool on) { g_dataCache = on; }

void Trace(const std::string& text) {
  std::string line = text + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

void SetStartupLogPath(const std::string& path) { g_logPath = path; }
const std::string& StartupLogPath() { return g_logPath; }

void writeLogFile(const std::string& line) {
  if (g_logPath.empty()) return;
  // The first successful open truncates the file and sets g_logWritten, which turns later opens
  // into appends. A failed open leaves the flag as it was. With O_NOFOLLOW the open fails if the
  // path's last component is a symbolic link.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (g_logWritten ? O_APPEND : O_TRUNC);
  int fd = open(g_logPath.c_str(), flags, 0664);
  if (fd < 0) {
    agentlog_fprintf_webd("In writeLogFile: Open %s failed!\n", g_logPath.c_str());
    return;
  }
  g_logWritten = true;
  std::string text = line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

}  // namespace webovant
