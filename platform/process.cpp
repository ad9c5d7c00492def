#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace torvex {

namespace {

// What /proc/PID/stat tells of a process: its state letter (0 when unread)
// and its start time (clock ticks after boot; read only with the state).
struct ProcStat {
  char state = 0;
  unsigned long long start = 0;
  long session = 0;
};

// The fields follow the command name in parentheses, which may itself hold
// blanks and parentheses: they are counted from the last ')'. The state is
// the first of them, the start time the twentieth.
ProcStat proc_stat(pid_t pid) {
  ProcStat out;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return out;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return out;
  const char* p = close + 2;
  char* end = nullptr;
  long session = 0;
  for (int field = 1; field < 20; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return out;
    ++p;
    if (field == 3) session = std::strtol(p, nullptr, 10);  // state ppid pgrp session
  }
  errno = 0;
  const unsigned long long start = std::strtoull(p, &end, 10);
  if (end == p || errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return out;
  out.state = close[2];
  out.start = start;
  out.session = session;
  return out;
}

std::uint32_t stamp_of(unsigned long long start) {
  const auto s = static_cast<std::uint32_t>(start);
  return s != 0 ? s : 1;
}

// Z: exited, not yet reaped; X: being torn down.
bool ended(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

std::uint32_t process_start_stamp(pid_t pid) {
  if (pid <= 0) return 0;
  const ProcStat st = proc_stat(pid);
  if (st.state == 0 || ended(st.state)) return 0;
  return stamp_of(st.start);
}

pid_t process_session(pid_t pid) {
  if (pid <= 0) return 0;
  const ProcStat st = proc_stat(pid);
  if (st.state == 0 || ended(st.state)) return 0;
  return static_cast<pid_t>(st.session);
}

long process_user(pid_t pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  char line[256];
  long uid = -1;
  bool gone = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "State:", 6) == 0) {
      const char* s = line + 6;
      while (*s == ' ' || *s == '\t') ++s;
      gone = ended(*s);
    } else if (std::strncmp(line, "Uid:", 4) == 0) {
      char* end = nullptr;
      errno = 0;
      const long u = std::strtol(line + 4, &end, 10);
      if (end != line + 4 && errno == 0 && u >= 0) uid = u;
      break;
    }
  }
  std::fclose(f);
  return gone ? -1 : uid;
}

bool process_alive(pid_t pid, std::uint32_t stamp) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const ProcStat st = proc_stat(pid);
  if (ended(st.state)) return false;
  // Unread (/proc hides the process): alive by the id, as kill said.
  if (st.state == 0 || stamp == 0) return true;
  return stamp_of(st.start) == stamp;
}

}  // namespace torvex
