// Shell command runner, mailer and program look-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/shell_quote.h"
#include "framework/lib.h"
#include "framework/lib_internal.h"
#include "platform/root.h"

namespace torvex::fw {

// Runs command through /bin/sh with stdout and stderr on one pipe, and stdin from stdin_fd, or
// inherited when that is negative. On entry *len is the size of out, on return the number of bytes
// stored, or -1 when the read failed. A result of 0 means the child was started and waited for;
// its exit status is not passed on.
int run_shell(const char* command, int stdin_fd, char* out, int* len) {
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) {
    agentlog_fprintf(stderr, "process_linux_cmd: pipe() failed! command=%s\n", command);
    std::exit(1);
  }
  // Formatted before the fork: the child only makes async-signal-safe calls.
  char exec_failed[512];
  std::snprintf(exec_failed, sizeof exec_failed,
                "%sprocess_linux_cmd: child's execv failed! command=%s\n", agentlog_prefix, command);
  const pid_t pid = fork();
  if (pid < 0) {
    agentlog_fprintf(stderr, "process_linux_cmd: fork() failed! command=%s\n", command);
    close(pfd[0]);
    close(pfd[1]);
    return -1;
  }
  if (pid == 0) {
    // Move the descriptors above 2 first: a daemon without standard streams
    // may have been given 0, 1 or 2 for them.
    const int in = stdin_fd >= 0 ? fcntl(stdin_fd, F_DUPFD, 3) : -1;
    const int w = fcntl(pfd[1], F_DUPFD, 3);
    if (in >= 0) dup2(in, STDIN_FILENO);
    dup2(w, STDOUT_FILENO);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    if (in >= 0) close(in);
    if (w >= 0) close(w);
    signal(SIGCHLD, SIG_DFL);  // the shell waits for its own children
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    const int err = errno;
    ssize_t ignored = write(STDERR_FILENO, exec_failed, std::strlen(exec_failed));
    const char* why = std::strerror(err);
    ignored = write(STDERR_FILENO, "execl failed: ", 14);
    ignored = write(STDERR_FILENO, why, std::strlen(why));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    // _exit skips the atexit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // The parent must drop its write end, or the reads below would never see end of file.
  close(pfd[1]);
  // One byte is kept for the NUL: a size of 80 lets at most 79 bytes be read. With no room, all
  // output goes to the drain loop.
  const int room = (out != nullptr && *len > 0) ? *len - 1 : 0;
  ssize_t first = 0;
  if (room > 0) {
    do {
      first = read(pfd[0], out, static_cast<size_t>(room));
    } while (first < 0 && errno == EINTR);
  }
  if (out != nullptr && *len > 0) out[first > 0 ? first : 0] = '\0';
  // Drain the rest so that a child with more output than the pipe holds ends.
  char sink[4096];
  while (true) {
    const ssize_t n = read(pfd[0], sink, sizeof sink);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(pfd[0]);
  *len = first < 0 ? -1 : static_cast<int>(first);
  return 0;
}

}  // namespace torvex::fw

int process_linux_cmd(const char* command, char* out, int* len) {
  return torvex::fw::run_shell(command, -1, out, len);
}

namespace {

// The mail command with its mail program replaced by the one find_tool finds
// ("" when a system root is set and holds no such program: the real
// machine's mailer is then never used).
std::string resolve_mail_command(const std::string& command) {
  // Only the first word is examined: "/usr/bin/mailx -s x" gives prog "mailx", and the tool found
  // replaces that word, quoted, while " -s x" stays as it is.
  const size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return command;
  size_t end = command.find_first_of(" \t", start);
  if (end == std::string::npos) end = command.size();
  const std::string word = command.substr(start, end - start);
  const size_t slash = word.rfind('/');
  const std::string prog = slash == std::string::npos ? word : word.substr(slash + 1);
  if (prog != "mail" && prog != "mailx") return command;
  const std::string tool = torvex::find_tool(prog);
  if (!tool.empty()) return torvex::shell_quote(tool) + command.substr(end);
  if (!torvex::system_root().empty()) return {};
  return command;
}

}  // namespace

// Feeds text to the mail command as standard input from an in-memory file, which vanishes once
// closed. Gives -1 only when that file cannot be made or filled; a command that could not be
// started is logged and still gives 0.
int send_mail(const char* mail_command, const char* text) {
  char name[32];
  std::snprintf(name, sizeof name, "mail.%d", static_cast<int>(getpid()));
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    agentlog_fprintf(stderr, "%s: Can't %s file: %s (PEER3020)\n", "send_mail", "open", name);
    return -1;
  }
  const char* p = text != nullptr ? text : "";
  size_t left = std::strlen(p);
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      agentlog_fprintf(stderr, "%s: Can't %s file: %s (PEER3020)\n", "send_mail", "write", name);
      close(fd);
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The writes left the offset at the end, and the child's stdin shares it, so without this the
  // mailer would read nothing.
  lseek(fd, 0, SEEK_SET);
  const std::string command = resolve_mail_command(mail_command != nullptr ? mail_command : "");
  char out[80];
  int len = sizeof out;
  if (command.empty() || torvex::fw::run_shell(command.c_str(), fd, out, &len) != 0)
    agentlog_fprintf(stderr, "%s: Can't send UNIX mail message: %s  (PEER3021)\n", "send_mail",
                     mail_command != nullptr ? mail_command : "");
  close(fd);
  return 0;
}

// Of the 81 extra zeroed bytes one takes the newline and one is the NUL, which leaves 79 spare.
// text must not be null; the caller releases the buffer with free().
char* format_unix_mail(const char* text) {
  const size_t n = std::strlen(text);
  auto* buf = static_cast<char*>(std::calloc(n + 81, 1));
  if (buf == nullptr) return nullptr;
  std::memcpy(buf, text, n);
  buf[n] = '\n';
  return buf;
}

// A name that is null, empty or holds a slash is not looked up. which() is asked only when
// find_tool finds nothing and no system root is set, and its answer counts only if executable.
char* find_command_path(const char* name) {
  std::string found;
  if (name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr) {
    found = torvex::find_tool(name);
    if (found.empty() && torvex::system_root().empty()) {
      const char* w = which(name);
      if (w != nullptr && access(w, X_OK) == 0) found = w;
    }
  }
  return newstr(found.c_str());
}
