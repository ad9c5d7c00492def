/*
 * Formats trace messages into one shared buffer and sends them where the bits of their level say,
 * while protocol messages take their own way through IPLog. Both mask session keys before any
 * output and write files through append_log, which opens and closes the file for each message.
 * CTrace owns its file names as heap copies, and a null name turns that output off.
 */
#include "deploy/trace.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/root.h"
#include "platform/trust.h"

namespace torvex::deploy {

CTrace Trace;

// When this allocation fails the buffer stays null and Out drops every message.
CTrace::CTrace() { buffer = static_cast<char*>(std::calloc(kBufferSize, 1)); }

CTrace::~CTrace() {
  std::free(buffer);
  std::free(pszLogFileName);
  std::free(pszIPLogFileName);
  std::free(pszDebugFileName);
}

namespace {

// A trace file refused by the trust rule, said once on the console.
void say_refused(const char* system_path, const std::string& why) {
  static std::set<std::string> said;
  // The set lasts as long as the process, so a path is reported once even if it is refused for
  // another reason later.
  if (!said.insert(system_path).second) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::printf("[%d:%lld.%d] %s is not used for the trace: %s\n", static_cast<int>(getpid()),
              static_cast<long long>(tv.tv_sec), static_cast<int>(tv.tv_usec / 1000), system_path, why.c_str());
  std::fflush(stdout);
}

// A trace file opened for appending: its descriptor, or -1 (refused: the
// trust rule refuses it, said once on the console).
int open_log(const char* system_path, bool* refused) {
  *refused = false;
  if (system_path == nullptr || *system_path == '\0') return -1;
  const std::string path = torvex::root_path(system_path);
  // The messages may carry commands and names: only into a file of root's
  // that nobody else can read through a link or made first (trust.h).
  std::string why;
  const int fd = torvex::open_trusted(path, torvex::FileUse::append, &why, 0600);
  // Only these two errors count as a refusal. Another failure, such as a missing directory, also
  // gives -1 but leaves refused false, which lets keep_file keep the name.
  if (fd < 0 && (errno == EPERM || errno == ELOOP)) {
    *refused = true;
    say_refused(system_path, why);
  }
  return fd;
}

}  // namespace

bool append_log(const char* system_path, const char* text, std::size_t len) {
  bool refused = false;
  const int fd = open_log(system_path, &refused);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // One write may take only part of the text, so the loop goes on from what was taken; an
  // interrupted write is tried again.
  while (done < len) {
    const ssize_t n = write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok;
}

void CTrace::Out(unsigned char level, const char* format, ...) {
  if (buffer == nullptr) return;
  buffer[0] = '\0';
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer, kBufferSize, format, ap);
  va_end(ap);
  // Measured from the buffer, because vsnprintf returns the uncut length, which for a cut message
  // is larger than what is stored.
  std::size_t len = std::strlen(buffer);
  if (std::strstr(buffer, "Session-Key=") != nullptr) {
    // No session key reaches a console or a file, whoever traced it.
    const std::string masked = MaskSecrets(std::string(buffer, len));
    // The masked text always fits: a value of one or more characters shrinks to a single "*", and
    // an empty one stays empty.
    std::memcpy(buffer, masked.c_str(), masked.size() + 1);
    len = masked.size();
  }

  timeval tv{};
  gettimeofday(&tv, nullptr);
  const int pid = static_cast<int>(getpid());
  const long long secs = static_cast<long long>(tv.tv_sec);
  const int ms = static_cast<int>(tv.tv_usec / 1000);

  // The first matching branch wins. Level 9 (8 + 1) reaches the critical log, but level 10 (8 + 2)
  // is taken as a plain console message and does not. Level 17 with debug off matches no branch
  // and goes on to the files below.
  if (((level & kTraceDebug) != 0 && bDebugFlag) || (level & kTraceConsole) != 0) {
    std::printf("[%d:%lld.%d] %s", pid, secs, ms, buffer);
    std::fflush(stdout);
  } else if ((level & kTraceWarning) != 0) {
    std::printf("[%d:%lld.%d] Warning: %s", pid, secs, ms, buffer);
    std::fflush(stdout);
  } else if ((level & kTraceCritical) != 0) {
    std::printf("[%d:%lld.%d] Critical: %s", pid, secs, ms, buffer);
    std::fflush(stdout);
    append_log(kCriticalLog, buffer, len);
  }
  // Tested apart from the console branches, so one message can reach the console, the trace file
  // and the debug file. The trace file also needs bLog; the debug file only needs a name.
  if ((level & kTraceFile) != 0 && bLog && pszLogFileName != nullptr) append_log(pszLogFileName, buffer, len);
  if ((level & kTraceFile) != 0 && pszDebugFileName != nullptr) append_log(pszDebugFileName, buffer, len);
}

bool CTrace::set_name(char*& slot, const char* name) {
  // The copy is made before the old name is freed: a failed allocation keeps the old name, and the
  // new one may point into the old.
  char* copy = static_cast<char*>(std::malloc(kNameSize));
  if (copy == nullptr) return false;
  std::snprintf(copy, kNameSize, "%s", name != nullptr ? name : "");
  std::free(slot);
  slot = copy;
  return true;
}

bool CTrace::SetLogFile(const char* name) {
  if (!set_name(pszLogFileName, name)) return false;
  Out(17, "Trac log is %s\n", pszLogFileName);
  return true;
}

bool CTrace::SetIPLogFile(const char* name) {
  if (!set_name(pszIPLogFileName, name)) return false;
  Out(17, "IP log is %s\n", pszIPLogFileName);
  return true;
}

bool CTrace::SetDebugLogFile(const char* name) {
  if (!set_name(pszDebugFileName, name)) {
    Out(17, "Error: Unable to allocate memory for Debug log file %s\n", name != nullptr ? name : "");
    return false;
  }
  // The name is already in place, so this line is itself written to the new debug file.
  Out(17, "Debug log is %s\n", pszDebugFileName);
  return true;
}

bool CTrace::keep_file(char*& slot) {
  bool refused = slot == nullptr || *slot == '\0';
  if (!refused) {
    // A trial opening, which creates the file if it is missing. Only a refusal drops the name; any
    // other failure answers true.
    const int fd = open_log(slot, &refused);
    if (fd >= 0) close(fd);
  }
  if (!refused) return true;
  std::free(slot);
  slot = nullptr;
  return false;
}

bool CTrace::KeepDebugLogFile() { return keep_file(pszDebugFileName); }
bool CTrace::KeepIPLogFile() { return keep_file(pszIPLogFileName); }

std::string MaskSecrets(const std::string& text) {
  static const std::string key = "Session-Key=";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(key, pos);
    if (at == std::string::npos) break;
    // Copies up to and including the "=". In "A=1\nSession-Key=ab\nX=2" the key is at 4 and the
    // value runs from 16 to 18, giving "A=1\nSession-Key=*\nX=2".
    out.append(text, pos, at + key.size() - pos);
    std::size_t end = text.find_first_of("\r\n", at + key.size());
    if (end == std::string::npos) end = text.size();
    if (end > at + key.size()) out += '*';
    // Goes on at the line end, not after it, so the next copy carries the line end over unchanged.
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      // Doubled so that the result stays unambiguous: a line feed becomes two characters, while a
      // backslash followed by n in the text becomes three.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

bool CTrace::IPLog(const char* text) {
  if (text == nullptr) return false;
  // Masked before both outputs, so the console copy hides the key as well.
  std::string line = MaskSecrets(text);
  line += '\n';
  if (bTcpTrace) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (pszIPLogFileName == nullptr || *pszIPLogFileName == '\0') return false;
  append_log(pszIPLogFileName, line.data(), line.size());
  // True says that a message log is named; the result of the append does not enter into it.
  return true;
}

}  // namespace torvex::deploy
