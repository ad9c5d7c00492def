// torvexheld: the run command's (scripts/run.sh) lock, its records and its
// judgement of who holds what the suite takes (tools/torvexheld/held.h). The
// system root is TORVEX_ROOT's; RUNDIR is the run's directory (run/).
//
//   torvexheld lock RUNDIR COMMAND...   takes the run lock RUNDIR/lock (made and
//       judged as a daemon's lock is, platform/instance.h), checks the run's
//       own files there by the trust rule (a file others could open is made
//       again, mode 0600, and so is the trap mail when others could write
//       it; one the rule refuses refuses the command), then runs
//       COMMAND holding the lock on descriptor 9, with TORVEX_RUN_LOCKED set to
//       "RUNDIR:PID" (PID its own, which the command keeps)
//   torvexheld stamp PID...             the start stamp of each process (0: none)
//   torvexheld running RUNDIR           the names of the recorded components
//       whose recorded process runs, one a line
//   torvexheld busy RUNDIR              the pid of the start or stop that
//       holds the run lock now; exit 1 when none does
//   torvexheld members RUNDIR [-w SECONDS] NAME...
//       "NAME PID..." for each component with live processes (its own and its
//       session's), after waiting up to SECONDS (0) for them all to end
//   torvexheld taken RUNDIR             a line for each port and System V object
//       of the suite that a process other than the run's own holds
//   torvexheld note RUNDIR              adds to RUNDIR/ipc the objects the run's
//       processes use now
//   torvexheld remove RUNDIR            removes the objects the run made that no
//       other process uses, and RUNDIR/ipc
// Exit 0, 1 when the command failed (said on standard error; lock: the lock
// is another's), 2 for a bad use.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "tools/torvexheld/held.h"

namespace {

using namespace torvex;
using namespace torvex::held;

constexpr const char* kMe = "scripts/run.sh";

int usage() {
  std::fputs(
      "usage: torvexheld lock RUNDIR COMMAND... | stamp PID... | running RUNDIR | busy RUNDIR |\n"
      "       members RUNDIR [-w SECONDS] NAME... | taken RUNDIR | note RUNDIR | remove RUNDIR\n",
      stderr);
  return 2;
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// The text of one of the run's files, read by the trust rule; "" when it is
// missing. A file the rule refuses ends the command.
std::string state_text(const std::string& rundir, const char* name) {
  const std::string path = rundir + "/" + name;
  std::string why, text;
  const int fd = open_trusted(path, FileUse::read, &why);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    fail(std::string(kMe) + ": " + path + " cannot be used: " + why);
  }
  if (!read_all(fd, text)) text.clear();
  close(fd);
  return text;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The run's records: none when they are of an earlier boot of the machine
// (their pids and sessions are other processes' now).
Records load_run(const std::string& rundir) {
  std::vector<Entry> entries = parse_pids(state_text(rundir, "pids"));
  const std::string boot = first_line(state_text(rundir, "boot-id"));
  std::string now;
  if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) now = first_line(line);
    std::fclose(f);
  }
  if (!boot.empty() && boot != now) entries.clear();
  return Records(std::move(entries), system_processes());
}

// ------------------------------------------------------------------ lock

// The run's own files besides its lock, which it reads its state from or
// which hold its secrets.
constexpr const char* kStateFiles[] = {"pids",    "ipc",           "boot-id",          "profile",
                                       "build-dir", "write-community", "webadmin.password"};
// The run's files its components write to (the suite's root daemons append
// to the trap mail through run/root/opt/torvex/trapmail.sh).
constexpr const char* kWrittenFiles[] = {"trapmail.txt"};

// A file of the run that others could open is made again (its text copied to
// a new 0600 file renamed over it); one the trust rule refuses ends the
// command. `appended`: a file the suite's daemons append to, which an earlier
// run let them make with their umask (0666): one of root's or this user's,
// with one name, that others may write is made again too (nobody else can
// write to it once it is), and said.
void check_state(int dir, const std::string& rundir, const char* name, bool appended = false) {
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return;
  const std::string path = rundir + "/" + name;
  std::string why, text;
  int fd = -1;
  if (appended && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) && st.st_nlink == 1 &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat now {};
    if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) fail(std::string(kMe) + ": " + path + " cannot be used: it changed while it was looked at");
  } else {
    fd = open_trusted_at(dir, name, FileUse::read, &why);
    if (fd < 0) fail(std::string(kMe) + ": " + path + " cannot be used: " + why + " (nothing was changed)");
  }
  fstat(fd, &st);
  const bool others = (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0;
  const bool read = read_all(fd, text);
  close(fd);
  if (!others) return;
  if (!read) fail(std::string(kMe) + ": " + path + " cannot be read");
  const std::string next = std::string(".") + name + ".new";
  unlinkat(dir, next.c_str(), 0);
  const int out = open_trusted_at(dir, next, FileUse::read_write, &why, 0600);
  if (out < 0) fail(std::string(kMe) + ": " + path + ": cannot make it again: " + why);
  const bool written = ftruncate(out, 0) == 0 && write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fchmod(out, 0600);
  close(out);
  if (!written || renameat(dir, next.c_str(), dir, name) != 0) {
    unlinkat(dir, next.c_str(), 0);
    fail(std::string(kMe) + ": " + path + ": cannot make it again: " + std::strerror(errno));
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::fprintf(stderr, "%s: %s could be %s by other users (mode %s): made again, mode 0600\n", kMe, path.c_str(),
               (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? "written" : "opened", mode);
}

int lock(const std::string& rundir, char** command) {
  const InstanceClaim claim = claim_lock(rundir + "/lock", kMe);
  if (claim.result == InstanceClaim::running) {
    std::fprintf(stderr, "%s is already starting or stopping the suite in %s%s\n", kMe, rundir.c_str(),
                 claim.holder > 0 ? (" (pid " + std::to_string(claim.holder) + ")").c_str() : "");
    return 1;
  }
  if (claim.result != InstanceClaim::held) fail(claim.message);
  if (!claim.note.empty()) std::fprintf(stderr, "%s\n", claim.note.c_str());
  std::string why, last;
  const int dir = open_trusted_directory(rundir + "/lock", &why, last);
  if (dir < 0) fail(std::string(kMe) + ": " + rundir + ": " + why);
  for (const char* name : kStateFiles) check_state(dir, rundir, name);
  for (const char* name : kWrittenFiles) check_state(dir, rundir, name, true);
  close(dir);
  // The lock goes on descriptor 9, which the command keeps (and closes for
  // what it starts).
  if (claim.fd == 9) {
    fcntl(9, F_SETFD, 0);
  } else if (dup2(claim.fd, 9) != 9) {
    fail(std::string(kMe) + ": cannot keep its lock: " + std::strerror(errno));
  }
  const std::string mark = rundir + ":" + std::to_string(getpid());
  setenv("TORVEX_RUN_LOCKED", mark.c_str(), 1);
  std::fflush(nullptr);
  execvp(command[0], command);
  fail(std::string(kMe) + ": cannot run " + command[0] + ": " + std::strerror(errno));
}

// ------------------------------------------------------------------ records

int members(const std::string& rundir, double wait, const std::vector<std::string>& names) {
  const Records run = load_run(rundir);
  std::vector<Entry> chosen;
  for (const std::string& n : names)
    for (const Entry& e : run.entries())
      if (e.name == n) {
        chosen.push_back(e);
        break;
      }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(wait * 1000));
  for (;;) {
    const std::vector<pid_t> all = all_processes();
    std::ostringstream out;
    for (const Entry& e : chosen) {
      const std::vector<pid_t> m = run.members(e, all);
      if (m.empty()) continue;
      out << e.name;
      for (const pid_t p : m) out << ' ' << p;
      out << '\n';
    }
    if (out.str().empty() || std::chrono::steady_clock::now() >= end) {
      std::fputs(out.str().c_str(), stdout);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int running(const std::string& rundir) {
  const Records run = load_run(rundir);
  for (const Entry& e : run.entries())
    if (run.alive(e)) std::printf("%s\n", e.name.c_str());
  return 0;
}

// ------------------------------------------------------------------ judgement

int taken(const std::string& rundir) {
  const Records run = load_run(rundir);
  std::vector<Held> held;
  // The sockets and their processes are looked at only for a port that
  // cannot be bound.
  std::vector<Port> busy;
  for (const Port& p : suite_ports())
    if (!can_bind(p)) busy.push_back(p);
  if (!busy.empty())
    held = taken_ports(run, busy, [](const Port&) { return false; }, system_sockets(), socket_processes());
  for (const Held& h : taken_objects(run, system_objects(suite_keys()))) held.push_back(h);
  for (const Held& h : held) std::printf("  %s: held by %s\n", h.what.c_str(), whom(h.by).c_str());
  return 0;
}

std::set<std::string> noted_lines(const std::string& rundir) {
  std::set<std::string> out;
  std::istringstream lines(state_text(rundir, "ipc"));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) out.insert(line);
  return out;
}

int note(const std::string& rundir) {
  const Records run = load_run(rundir);
  if (run.entries().empty()) return 0;
  std::set<std::string> lines = noted_lines(rundir);
  const std::set<std::string> now = in_use(run, system_objects(suite_keys()));
  lines.insert(now.begin(), now.end());
  std::string why;
  const int fd = open_trusted(rundir + "/ipc", FileUse::read_write, &why, 0600);
  if (fd < 0) fail(std::string(kMe) + ": " + rundir + "/ipc cannot be written: " + why);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!ok) fail(std::string(kMe) + ": " + rundir + "/ipc cannot be written: " + std::strerror(errno));
  return 0;
}

int remove(const std::string& rundir) {
  const Records run = load_run(rundir);
  for (const Object& o : removable(run, system_objects(suite_keys()), noted_lines(rundir))) {
    switch (o.key.kind) {
      case SysvKind::queue:
        msgctl(o.id, IPC_RMID, nullptr);
        break;
      case SysvKind::segment:
        shmctl(o.id, IPC_RMID, nullptr);
        break;
      case SysvKind::semaphores:
        semctl(o.id, 0, IPC_RMID);
        break;
    }
  }
  unlink((rundir + "/ipc").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "stamp") {
    for (int i = 2; i < argc; ++i)
      std::printf("%s%u", i > 2 ? " " : "", process_start_stamp(static_cast<pid_t>(std::atol(argv[i]))));
    std::printf("\n");
    return 0;
  }
  if (argc < 3) return usage();
  const std::string rundir = argv[2];
  if (cmd == "lock") return argc < 4 ? usage() : lock(rundir, argv + 3);
  if (cmd == "running") return running(rundir);
  if (cmd == "busy") {
    // A start or stop under way holds the run's lock: its pid.
    const pid_t holder = lock_holder(rundir + "/lock");
    if (holder <= 0) return 1;
    std::printf("%d\n", static_cast<int>(holder));
    return 0;
  }
  if (cmd == "taken") return taken(rundir);
  if (cmd == "note") return note(rundir);
  if (cmd == "remove") return remove(rundir);
  if (cmd == "members") {
    double wait = 0;
    int at = 3;
    if (at + 1 < argc && std::strcmp(argv[at], "-w") == 0) {
      wait = std::atof(argv[at + 1]);
      at += 2;
    }
    return members(rundir, wait, std::vector<std::string>(argv + at, argv + argc));
  }
  return usage();
}
