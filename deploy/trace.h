// The deployment agent's one logging facility: a level mask routes each
// message to the console, the critical log, the trace file, the debug file
// and (protocol messages) the message log.
//
// Level bits: 1 file, 2 console, 4 warning, 8 critical, 16 debug.
// Paths are system paths (placed under the system root when written). Log
// files are created 0600: they hold every protocol message. No file stays open
// between messages.
#pragma once

#include <cstddef>
#include <string>

namespace torvex::deploy {

enum TraceLevel : unsigned char {
  kTraceFile = 1,
  kTraceConsole = 2,
  kTraceWarning = 4,
  kTraceCritical = 8,
  kTraceDebug = 16,
};

inline constexpr const char* kCriticalLog = "/var/log/rivagent.log";

class CTrace {
 public:
  static constexpr std::size_t kBufferSize = 204800;
  static constexpr std::size_t kNameSize = 1024;

  CTrace();
  ~CTrace();
  CTrace(const CTrace&) = delete;
  CTrace& operator=(const CTrace&) = delete;

  // One message (cut at the buffer's size); carries its own line end.
  void Out(unsigned char level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Names longer than 1023 characters are cut. False when no copy can be made.
  bool SetLogFile(const char* name);
  bool SetIPLogFile(const char* name);
  bool SetDebugLogFile(const char* name);
  // The debug (message-log) file last set, unless it has no name or the
  // trust rule refuses it (see append_log; said once on the console): then
  // it is dropped, so nothing is ever written to it, and the answer is false.
  // A file that cannot be opened for another reason (its directory missing)
  // is kept: each line tries it again.
  bool KeepDebugLogFile();
  bool KeepIPLogFile();
  // A protocol message, with every "Session-Key=" value written as "*": to
  // standard output with IPTrace, and to the message log when one is set
  // (true then).
  bool IPLog(const char* text);

  bool bLog = false;
  bool bLogIP = false;
  bool bDebugFlag = false;
  bool bTcpTrace = false;

  const char* LogFileName() const { return pszLogFileName; }
  const char* IPLogFileName() const { return pszIPLogFileName; }
  const char* DebugFileName() const { return pszDebugFileName; }

 private:
  bool set_name(char*& slot, const char* name);
  bool keep_file(char*& slot);

  char* buffer = nullptr;
  char* pszLogFileName = nullptr;
  char* pszIPLogFileName = nullptr;
  char* pszDebugFileName = nullptr;
};

// The agent's trace.
extern CTrace Trace;

// The text with the value of every "Session-Key=" key (up to its line end)
// written as "*".
std::string MaskSecrets(const std::string& text);

// Text that came from the network, for a trace line: every line feed and
// carriage return written as "\n" and "\r" (and a backslash as "\\"), so
// what a peer sends can never begin a line of a trace file.
std::string OneLine(const std::string& text);

// Appends text to a system file, opened and closed for this one write through
// torvex::open_trusted: made exclusively (0600) when missing; a link, a file
// of another user, one others may write or with a second name is not written
// (said once on the console). False when it cannot be written.
bool append_log(const char* system_path, const char* text, std::size_t len);

}  // namespace torvex::deploy
