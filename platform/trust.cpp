// The trust rule: see trust.h.
#include "platform/trust.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

namespace torvex {
namespace {

bool ours(uid_t u) { return u == 0 || u == geteuid(); }

const char* kind_name(SysvKind kind) {
  switch (kind) {
    case SysvKind::queue:
      return "message queue";
    case SysvKind::segment:
      return "shared segment";
    case SysvKind::semaphores:
      return "semaphore set";
  }
  return "object";
}

int make(SysvKind kind, key_t key, unsigned long expected, int mode) {
  const int flags = IPC_CREAT | IPC_EXCL | (mode & 0777);
  switch (kind) {
    case SysvKind::queue:
      return msgget(key, flags);
    case SysvKind::segment:
      return shmget(key, expected, flags);
    case SysvKind::semaphores:
      return semget(key, static_cast<int>(expected), flags);
  }
  return -1;
}

int remove_object(SysvKind kind, int id) {
  switch (kind) {
    case SysvKind::queue:
      return msgctl(id, IPC_RMID, nullptr);
    case SysvKind::segment:
      return shmctl(id, IPC_RMID, nullptr);
    case SysvKind::semaphores:
      return semctl(id, 0, IPC_RMID);
  }
  return -1;
}

// "made by user 65534, owner 65534, mode 0666, 64 bytes"
std::string describe(SysvKind kind, int id) {
  SysvFacts f;
  if (!sysv_facts(kind, id, &f)) return "not readable";
  char text[160];
  int n = std::snprintf(text, sizeof text, "made by user %u, owner %u, mode %04o", static_cast<unsigned>(f.cuid),
                        static_cast<unsigned>(f.uid), f.mode & 07777);
  if (kind == SysvKind::segment && n > 0)
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %lu bytes", f.size);
  if (kind == SysvKind::semaphores && n > 0)
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %lu semaphores", f.size);
  return text;
}

// True the first time this object, in this state, is reported.
bool first_report(SysvKind kind, key_t key, int id) {
  static std::mutex mu;
  static std::set<std::tuple<int, key_t, int, uid_t, uid_t, unsigned, unsigned long>> said;
  SysvFacts f;
  sysv_facts(kind, id, &f);
  std::lock_guard<std::mutex> lk(mu);
  if (said.size() > 256) said.clear();
  return said.emplace(static_cast<int>(kind), key, id, f.cuid, f.uid, f.mode, f.size).second;
}

std::string header(SysvKind kind, key_t key, int id) {
  char text[96];
  std::snprintf(text, sizeof text, "the %s under key 0x%08x (id %d)", kind_name(kind),
                static_cast<unsigned>(key), id);
  return text;
}

std::function<void(const std::string&)>& checked_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void checked(const std::string& path) {
  if (checked_hook()) checked_hook()(path);
}

bool fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

// A directory on the way to a trusted file: ours, and nobody else may put or
// replace an entry in it (a sticky directory lets nobody replace another's;
// unless `sticky_ok`, it is refused too: others may put a name there first).
bool directory_trusted(int fd, const std::string& name, std::string* why, bool sticky_ok = true) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return fail(why, "directory " + name + " cannot be examined");
  if (!ours(st.st_uid)) return fail(why, "directory " + name + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (!sticky_ok || (st.st_mode & S_ISVTX) == 0))
    return fail(why, "directory " + name + " is writable by group or others");
  return true;
}

std::string open_error(int err) {
  if (err == ELOOP) return "a symbolic link (not followed)";
  if (err == ENOENT) return "no such file";
  return std::string("cannot be opened: ") + std::strerror(err);
}

// The end of every file open: the descriptor (opened O_NONBLOCK; err is the
// open's error) judged by the rule, then made blocking and handed over.
int judged(int fd, int err, bool written, const std::string& path, std::string* why) {
  if (fd < 0) {
    fail(why, open_error(err));
    errno = err;
    return -1;
  }
  if (!file_trusted(fd, written, why)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  checked(path);
  return fd;
}

}  // namespace

int sysv_lookup(SysvKind kind, key_t key) {
  switch (kind) {
    case SysvKind::queue:
      return msgget(key, 0);
    case SysvKind::segment:
      return shmget(key, 0, 0);
    case SysvKind::semaphores:
      return semget(key, 0, 0);
  }
  return -1;
}

bool sysv_facts(SysvKind kind, int id, SysvFacts* out) {
  if (id < 0 || out == nullptr) return false;
  const ipc_perm* perm = nullptr;
  msqid_ds q{};
  shmid_ds s{};
  semid_ds m{};
  switch (kind) {
    case SysvKind::queue:
      if (msgctl(id, IPC_STAT, &q) != 0) return false;
      perm = &q.msg_perm;
      out->size = 0;
      break;
    case SysvKind::segment:
      if (shmctl(id, IPC_STAT, &s) != 0) return false;
      perm = &s.shm_perm;
      out->size = s.shm_segsz;
      break;
    case SysvKind::semaphores:
      if (semctl(id, 0, IPC_STAT, &m) != 0) return false;
      perm = &m.sem_perm;
      out->size = m.sem_nsems;
      break;
  }
  if (perm == nullptr) return false;
  out->cuid = perm->cuid;
  out->uid = perm->uid;
  out->cgid = perm->cgid;
  out->gid = perm->gid;
  out->mode = perm->mode & 07777;
  return true;
}

bool sysv_trusted(SysvKind kind, int id, unsigned long expected, std::string* why) {
  SysvFacts f;
  if (!sysv_facts(kind, id, &f)) return fail(why, "it cannot be examined");
  if (!ours(f.cuid)) return fail(why, "made by another user");
  if (!ours(f.uid)) return fail(why, "owned by another user");
  if ((f.mode & 0022) != 0) return fail(why, "writable by group or others");
  if (expected != 0 && f.size != expected) {
    char text[96];
    std::snprintf(text, sizeof text, "%lu %s, not %lu", f.size, kind == SysvKind::segment ? "bytes" : "semaphores",
                  expected);
    return fail(why, text);
  }
  if (why != nullptr) why->clear();
  return true;
}

int sysv_find(SysvKind kind, key_t key, unsigned long expected, const TrustLog& log) {
  const int id = sysv_lookup(kind, key);
  if (id < 0) return -1;
  std::string why;
  if (sysv_trusted(kind, id, expected, &why)) return id;
  if (log && first_report(kind, key, id))
    log(header(kind, key, id) + " is not used: " + why + " (" + describe(kind, id) + ")\n");
  errno = EPERM;
  return -1;
}

SysvClaim sysv_claim(SysvKind kind, key_t key, unsigned long expected, int mode, bool fresh, const TrustLog& log) {
  SysvClaim c;
  // Each round either makes the object or removes the one in the way; another
  // process racing for the key can only cost a few rounds.
  for (int round = 0; round < 8; ++round) {
    const int made = make(kind, key, expected, mode);
    if (made >= 0) {
      c.id = made;
      c.created = true;
      return c;
    }
    if (errno != EEXIST) return c;
    const int id = sysv_lookup(kind, key);
    if (id < 0) continue;  // gone meanwhile
    std::string why;
    const bool trusted = sysv_trusted(kind, id, expected, &why);
    if (trusted && !fresh) {
      c.id = id;
      return c;
    }
    const std::string what = trusted ? std::string() : describe(kind, id);
    if (remove_object(kind, id) != 0 && errno != EINVAL && errno != EIDRM) {
      const int err = errno;
      if (log && first_report(kind, key, id))
        log(header(kind, key, id) + " is not ours (" + (trusted ? "an earlier one" : why + ", " + what) +
            ") and cannot be removed: " + std::strerror(err) + "\n");
      errno = err;
      return c;
    }
    if (!trusted && log) log(header(kind, key, id) + " was removed: " + why + " (" + what + ")\n");
  }
  errno = EEXIST;
  return c;
}

bool file_trusted(int fd, bool written, std::string* why) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(why, "cannot be examined");
  if (!S_ISREG(st.st_mode)) return fail(why, "not a regular file");
  if (!ours(st.st_uid)) return fail(why, "owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(why, "writable by group or others");
  if (written && st.st_nlink > 1) return fail(why, "has more than one name");
  if (why != nullptr) why->clear();
  return true;
}

namespace {

// Only root or this process's user could have made, or could replace, the
// link `name` in the directory dir: a link of theirs in a directory of theirs
// that neither group nor others may write, or that is sticky (/tmp: there
// nobody may replace another's entry, as the kernel's protected-links rule
// has it). Its text then.
bool link_of_ours(int dir, const std::string& name, std::string& target) {
  struct stat d {}, l {};
  if (fstat(dir, &d) != 0 || !ours(d.st_uid)) return false;
  if ((d.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (d.st_mode & S_ISVTX) == 0) return false;
  if (fstatat(dir, name.c_str(), &l, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(l.st_mode) || !ours(l.st_uid)) return false;
  char text[4096];
  const ssize_t n = readlinkat(dir, name.c_str(), text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
  target.assign(text, static_cast<std::size_t>(n));
  return true;
}

// The names of a path, without empty ones and ".".
std::deque<std::string> names_of(const std::string& path) {
  std::deque<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

// What a walk asks of the directories on its way.
enum class Walk {
  links,     // a link is followed only when link_of_ours
  last_own,  // the same, and the last directory is root's or this user's and nobody else may write it
  every,     // the same, and every directory, "/" and those a link leads to included, passes directory_trusted
};

// The directory that holds the last name of path, reached one component at a
// time from "/" (an absolute name) or the working directory (a relative one).
// A link is followed as `walk` allows (its text walked the same way, 40 links
// at most) and the directories are checked as it asks. Its descriptor
// (O_PATH) and that last name in `last`; -1 with why and errno: EPERM for a
// link refused, something other than a directory or a directory not trusted,
// else the open's own error (ENOENT for a missing directory).
int walk_to_parent(const std::string& path, Walk walk, std::string* why, std::string& last) {
  const bool every = walk == Walk::every;
  std::deque<std::string> parts = names_of(path);
  if (parts.empty() || parts.back() == "..") {
    fail(why, "not a regular file");
    errno = EISDIR;
    return -1;
  }
  last = parts.back();
  parts.pop_back();
  const bool absolute = !path.empty() && path[0] == '/';
  std::string walked = absolute ? "/" : "";
  int dir = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int err = errno;
  if (dir < 0) {
    fail(why, "directory " + (absolute ? walked : std::string(".")) + ": " + open_error(err));
    errno = err;
    return -1;
  }
  // Every directory the walk enters, when the walk checks them all.
  const auto refused_here = [&] {
    if (!every || directory_trusted(dir, walked, why)) return false;
    close(dir);
    errno = EPERM;
    return true;
  };
  if (refused_here()) return -1;
  int links = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    const int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = errno;
    const std::string above = walked;
    walked += (walked.empty() || walked == "/" ? "" : "/") + part;
    std::string target;
    if (next < 0 && (err == ENOTDIR || err == ELOOP) && ++links <= 40 && link_of_ours(dir, part, target)) {
      // Its text takes its place: from "/" when absolute, else from here.
      const std::deque<std::string> more = names_of(target);
      parts.insert(parts.begin(), more.begin(), more.end());
      walked = above;
      if (target[0] == '/') {
        close(dir);
        dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        err = errno;
        walked = "/";
        if (dir < 0) {
          fail(why, "directory /: " + open_error(err));
          errno = err;
          return -1;
        }
        if (refused_here()) return -1;
      }
      continue;
    }
    if (next < 0) {
      close(dir);
      const bool refused = err == ENOTDIR || err == ELOOP;
      fail(why, "directory " + walked + ": " + (refused ? std::string("a link or not a directory") : open_error(err)));
      errno = refused ? EPERM : err;
      return -1;
    }
    close(dir);
    dir = next;
    if (refused_here()) return -1;
  }
  if (walk == Walk::last_own && !directory_trusted(dir, walked.empty() ? "." : walked, why, false)) {
    close(dir);
    errno = EPERM;
    return -1;
  }
  return dir;
}

// The file `name` in the directory dir, opened or made for `use` (see
// open_trusted) and judged; `shown` is its name for the checked hook.
int open_in(int dir, const std::string& name, FileUse use, std::string* why, unsigned create_mode, bool* made,
            const std::string& shown) {
  // O_NONBLOCK: a FIFO planted under the name must not stop the open.
  const int base = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (use == FileUse::read) {
    const int fd = openat(dir, name.c_str(), O_RDONLY | base);
    return judged(fd, errno, false, shown, why);
  }
  const int access = use == FileUse::append ? (O_WRONLY | O_APPEND) : O_RDWR;
  int fd = -1;
  for (int round = 0; round < 4 && fd < 0; ++round) {
    fd = openat(dir, name.c_str(), access | O_CREAT | O_EXCL | base, create_mode & 0777);
    if (fd >= 0) {
      if (made != nullptr) *made = true;
      fchmod(fd, create_mode & 0777);  // whatever the umask took away
      break;
    }
    if (errno != EEXIST) break;
    fd = openat(dir, name.c_str(), access | base);
    if (fd < 0 && errno != ENOENT) break;  // ENOENT: removed meanwhile, make it
  }
  return judged(fd, errno, true, shown, why);
}

}  // namespace

int open_trusted(const std::string& path, FileUse use, std::string* why, unsigned create_mode, bool* made) {
  if (made != nullptr) *made = false;
  if (use == FileUse::read) {
    // O_NONBLOCK: a FIFO planted under the name must not stop the open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    return judged(fd, errno, false, path, why);
  }
  // A file written to: no link followed in any directory on the way either
  // unless only root or this user could have made it (one planted in a
  // directory others may write would lead anywhere).
  std::string last;
  const int dir = walk_to_parent(path, Walk::links, why, last);
  if (dir < 0) return -1;
  const int fd = open_in(dir, last, use, why, create_mode, made, path);
  const int err = errno;
  close(dir);
  errno = err;
  return fd;
}

int open_trusted_directory(const std::string& path, std::string* why, std::string& last) {
  return walk_to_parent(path, Walk::last_own, why, last);
}

int open_trusted_at(int dir, const std::string& name, FileUse use, std::string* why, unsigned create_mode,
                    bool* made) {
  if (made != nullptr) *made = false;
  return open_in(dir, name, use, why, create_mode, made, name);
}

int open_trusted_path(const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') {
    fail(why, "not an absolute name");
    errno = EINVAL;
    return -1;
  }
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0) {
      fail(why, "a \"..\" in the name");
      errno = EINVAL;
      return -1;
    }
    at = end + 1;
  }
  std::string last;
  const int dir = walk_to_parent(path, Walk::every, why, last);
  if (dir < 0) {
    errno = EPERM;
    return -1;
  }
  const int fd = open_in(dir, last, FileUse::read, why, 0, nullptr, path);
  const int err = errno;
  close(dir);
  errno = err;
  return fd;
}

bool read_all(int fd, std::string& out, std::size_t max) {
  out.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > max) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void set_trust_checked_hook(std::function<void(const std::string& path)> hook) { checked_hook() = std::move(hook); }

}  // namespace torvex
