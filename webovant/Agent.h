// Process-wide settings of the web agent (set from the command line or by a
// signal), the traces on standard output and the start-up log.
#pragma once

#include <atomic>
#include <string>

struct WorkingSet;

namespace webovant {

inline constexpr int kFlagOn = 888;

extern int CacheTimeout;                    // -c; below 1: the default period
extern int Bypass;                          // -z: 888
extern volatile int DisplayFilename;        // SIGUSR1 toggles 888 / 0
extern std::atomic<int> Terminating;        // 1 once shutdown began
extern std::atomic<WorkingSet*> ServerHandle;

// The data-cache switch of the rendered pages' schedule (on by default).
bool DataCacheOn();
void SetDataCache(bool on);

// One trace line on standard output (text and a newline, flushed).
void Trace(const std::string& text);

// The start-up log: its path (empty: nothing is written) and one line.
void SetStartupLogPath(const std::string& path);
const std::string& StartupLogPath();
void writeLogFile(const std::string& line);

}  // namespace webovant
