// Log lines: time stamp, "host program[pid]: " prefix, the caller's text.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "framework/lib.h"

// Empty until agentlog_init fills it; a line logged before that has just the time stamp and a
// space in front of its text.
char agentlog_prefix[100] = "";

// The host name is cut at its first dot and the program path after its last slash, so "node1.lab"
// and "/opt/x/agentd" give "node1 agentd[<pid>]: ". If uname fails, the host part stays empty. A
// prefix longer than 99 characters is cut, which still counts as success.
int agentlog_init(const char* argv0) {
  struct utsname u {};
  std::string host;
  if (uname(&u) == 0) {
    host = u.nodename;
    const size_t dot = host.find('.');
    if (dot != std::string::npos) host.resize(dot);
  }
  const char* prog = argv0 != nullptr ? argv0 : "";
  if (const char* slash = std::strrchr(prog, '/')) prog = slash + 1;
  const int n = std::snprintf(agentlog_prefix, sizeof agentlog_prefix, "%s %s[%d]: ",
                              host.c_str(), prog, static_cast<int>(getpid()));
  return n < 0 ? -1 : 0;
}

namespace {

int vlog(FILE* stream, const char* format, va_list ap) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  // On overflow strftime returns 0 and leaves the buffer's content unspecified, so it is emptied
  // before use.
  if (std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm) == 0) stamp[0] = '\0';
  // One buffered line, written with one call so lines of threads do not mix.
  std::string line = std::string(stamp) + " " + agentlog_prefix;
  va_list copy;
  va_copy(copy, ap);
  // This pass only measures the text. It uses up the copy, because ap can be read just once and
  // the second pass needs it.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  const size_t head = line.size();
  // The extra byte takes the terminating NUL vsnprintf writes; the resize after it drops the NUL
  // so that it never reaches the stream.
  line.resize(head + static_cast<size_t>(n) + 1);
  std::vsnprintf(line.data() + head, static_cast<size_t>(n) + 1, format, ap);
  line.resize(head + static_cast<size_t>(n));
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size()) return -1;
  if (std::fflush(stream) != 0) return -1;
  return static_cast<int>(line.size());
}

}  // namespace

int agentlog_fprintf(FILE* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = vlog(stream, format, ap);
  va_end(ap);
  return r;
}

int agentlog_fprintf_webd(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = vlog(stderr, format, ap);
  va_end(ap);
  return r;
}
