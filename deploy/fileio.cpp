/*
 * Reads whole files into memory and swaps in new content through a temporary file and a rename.
 * read_lines splits the text that read_file returns, and take_trusted_file passes what it read
 * from an already opened descriptor to replace_file. The functions share no state; errno right
 * after a failed open decides between absent and unreadable.
 */
#include "deploy/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/trust.h"

namespace torvex::deploy {

ReadStatus read_file(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::kAbsent : ReadStatus::kUnreadable;
  char buf[8192];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      text.clear();
      return ReadStatus::kUnreadable;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return ReadStatus::kOk;
}

ReadStatus read_lines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  const ReadStatus st = read_file(path, text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // Without a final newline the line runs to the end of the text: "a\n\nb" gives "a", "" and
    // "b", while "a\n" gives just "a".
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text, pos, nl - pos);
    pos = nl + 1;
  }
  return st;
}

bool replace_file(const std::string& path, const std::string& content, unsigned new_mode) {
  if (path.empty()) return false;
  struct stat old {};
  // A link is not followed (it could lead out of the system root) nor
  // replaced by a plain file: it is refused.
  const bool existed = lstat(path.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return false;
  const auto slash = path.rfind('/');
  // The temporary file must share the target's directory, since rename cannot cross file systems:
  // "/etc/hosts" gives "/etc", "/hosts" gives "/" and "hosts" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  // mkostemp fills in the X's inside tmp itself, so rename and unlink below use the real name.
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (ok) ok = fchmod(fd, existed ? (old.st_mode & 07777) : new_mode) == 0;
  if (ok && existed && (old.st_uid != geteuid() || old.st_gid != getegid()))
    ok = fchown(fd, old.st_uid, old.st_gid) == 0;
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

ReadStatus take_trusted_file(const std::string& from, const std::string& to, unsigned new_mode, std::string* why) {
  const int fd = torvex::open_trusted(from, torvex::FileUse::read, why);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::kAbsent : ReadStatus::kUnreadable;
  std::string text;
  const bool read = torvex::read_all(fd, text);
  close(fd);
  if (!read) {
    if (why != nullptr) *why = "cannot be read";
    return ReadStatus::kUnreadable;
  }
  // The source is removed only once its text is in place; otherwise it stays where it was.
  if (replace_file(to, text, new_mode)) unlink(from.c_str());
  return ReadStatus::kOk;
}

}  // namespace torvex::deploy
