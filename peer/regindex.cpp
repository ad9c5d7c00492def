/*
 * Finds the table row after a given one in sorted in-memory sets of row file names. A look-up
 * splits its path, gets the directory's state from dir(), which reads the directory if its listing
 * is stale, and searches the set. Queued inotify events reach the listings through sync() alone,
 * so a fresh listing stays as it was until the next call. Private helpers rely on the caller
 * holding the mutex, and one counter feeds both the generations and the epoch.
 */
#include "peer/regindex.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "framework/obj.h"

namespace torvex::peer {
namespace {

// What changes a directory's listing or the contents of its files.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// The registry root: agent directories (or links to them) come and go.
constexpr std::uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Cuts at the last slash: "scsi/ha" gives "scsi" and "ha". Without a slash the directory is empty,
// which rescan() takes as the root itself.
void split(const std::string& path, std::string* dir, std::string* base) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *base = path;
  } else {
    *dir = path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

}  // namespace

registry_index::registry_index(std::string root)
    : root_(std::move(root)), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

registry_index::~registry_index() {
  if (fd_ >= 0) close(fd_);
}

// "ha.1.-2" against "ha" gives {1, 4294967294}: the negative number wraps to unsigned and so sorts
// after the positive ones. On false, `out` may hold a partial result.
bool registry_index::parse_row_name(const std::string& name, const std::string& base, row_index* out) {
  const std::size_t bl = base.size();
  if (name.size() <= bl + 1 || name.compare(0, bl, base) != 0 || name[bl] != '.') return false;
  out->clear();
  const char* p = name.c_str() + bl;
  while (*p == '.') {
    ++p;
    // strtol would also skip blanks and take a plus sign; this keeps "ha. 1" and "ha.+1" from
    // passing as rows.
    if (!(*p == '-' || (*p >= '0' && *p <= '9'))) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    out->push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
    p = end;
    if (out->size() > MAX_TABLE_INDEX) return false;
  }
  return *p == '\0' && !out->empty();
}

void registry_index::add_name(dir_state& d, const std::string& name) {
  if (name.empty() || name[0] == '.') return;
  const auto dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return;
  row_index idx;
  const std::string base = name.substr(0, dot);
  if (parse_row_name(name, base, &idx)) d.rows[base].insert(std::move(idx));
}

void registry_index::remove_name(dir_state& d, const std::string& name) {
  const auto dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return;
  row_index idx;
  const std::string base = name.substr(0, dot);
  if (!parse_row_name(name, base, &idx)) return;
  auto it = d.rows.find(base);
  if (it != d.rows.end()) it->second.erase(idx);
}

void registry_index::mark_all_stale() {
  for (auto& [name, d] : dirs_) d.fresh = false;
}

void registry_index::drop_dir_watches() {
  // Each removal queues an IN_IGNORED for its old number; with by_wd_ emptied, drain_events()
  // finds no owner for it and skips it.
  for (auto& [wd, keys] : by_wd_) inotify_rm_watch(fd_, wd);
  by_wd_.clear();
  for (auto& [name, d] : dirs_) {
    d.wd = -1;
    d.fresh = false;
  }
}

void registry_index::drain_events() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN: nothing more
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      ++counter_;
      // Tested before the root: an overflow event carries watch number -1, which would equal an
      // unset root_wd_. The watches themselves stay valid, so only the listings are read again.
      if (e->mask & IN_Q_OVERFLOW) {
        mark_all_stale();
        continue;
      }
      if (e->wd == root_wd_) {
        // An agent directory (or a link to one) appeared, went away or now
        // points elsewhere: every directory is watched and read afresh
        // through its name.
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          if (!(e->mask & IN_IGNORED)) inotify_rm_watch(fd_, root_wd_);
          root_wd_ = -1;
        }
        drop_dir_watches();
        continue;
      }
      auto w = by_wd_.find(e->wd);
      if (w == by_wd_.end()) continue;
      const std::string name = e->len ? std::string(e->name) : std::string();
      // Links can give one directory several names, and inotify returns the same watch number for
      // all of them, so the event applies to each name.
      for (const std::string& key : w->second) {
        dir_state& d = dirs_[key];
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          d.fresh = false;
          if (e->mask & IN_IGNORED) d.wd = -1;
          continue;
        }
        if (name.empty() || name[0] == '.') continue;  // a writer's temporary file
        // Moves for IN_CLOSE_WRITE too, where the contents change but no name does, and for a
        // stale listing, which is not patched because rescan() rebuilds it.
        d.gen = ++counter_;
        if (!d.fresh) continue;
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) add_name(d, name);
        if (e->mask & (IN_DELETE | IN_MOVED_FROM)) remove_name(d, name);
      }
      if (e->mask & IN_IGNORED) {
        by_wd_.erase(w);
      } else if (e->mask & IN_MOVE_SELF) {
        // The watch follows the moved directory: the name is read afresh.
        inotify_rm_watch(fd_, e->wd);
      }
    }
  }
}

registry_index::dir_state& registry_index::dir(const std::string& name) {
  dir_state& d = dirs_[name];
  if (!d.fresh) rescan(name, d);
  return d;
}

void registry_index::rescan(const std::string& name, dir_state& d) {
  const std::string full = name.empty() ? root_ : root_ + "/" + name;
  if (fd_ >= 0) {
    if (root_wd_ < 0) root_wd_ = inotify_add_watch(fd_, root_.c_str(), kRootMask);
    // The watch comes first: what changes while the directory is read is in
    // its events.
    if (d.wd < 0 && !name.empty()) {
      d.wd = inotify_add_watch(fd_, full.c_str(), kDirMask);
      if (d.wd >= 0) {
        auto& keys = by_wd_[d.wd];
        bool known = false;
        // A name listed twice under one watch would have each event applied to it twice.
        for (const auto& k : keys) known = known || k == name;
        if (!known) keys.push_back(name);
      }
    }
  }
  d.rows.clear();
  d.gen = ++counter_;
  DIR* dp = opendir(full.c_str());
  if (dp) {
    while (dirent* de = readdir(dp)) add_name(d, de->d_name);
    closedir(dp);
    // Without a watch nothing would report later changes, so the listing stays stale and the next
    // look-up reads again.
    d.fresh = d.wd >= 0;
  } else {
    // Not there (yet): the root's watch says when it appears.
    d.fresh = d.wd < 0 && root_wd_ >= 0 && errno == ENOENT;
  }
}

void registry_index::sync() {
  std::lock_guard<std::mutex> lk(mu_);
  drain_events();
}

bool registry_index::next_row(const std::string& path, const row_index* start, row_index* out) {
  std::string dname, base;
  split(path, &dname, &base);
  std::lock_guard<std::mutex> lk(mu_);
  dir_state& d = dir(dname);
  auto it = d.rows.find(base);
  if (it == d.rows.end()) return false;
  // upper_bound is strictly after `start`, and a shorter index sorts before its extensions: with
  // rows {1}, {1,5} and {2}, start {1} gives {1,5}.
  auto r = start ? it->second.upper_bound(*start) : it->second.begin();
  if (r == it->second.end()) return false;
  *out = *r;
  return true;
}

std::uint64_t registry_index::generation(const std::string& path) {
  std::string dname, base;
  split(path, &dname, &base);
  std::lock_guard<std::mutex> lk(mu_);
  dir_state& d = dir(dname);
  if (d.wd >= 0) return d.gen;
  // An agent directory that is not there: the root's watch tells when it
  // comes.
  if (d.fresh && !dname.empty() && dname.find('/') == std::string::npos) return d.gen;
  // The root itself and a missing nested directory such as "a/b" also end here, since the root's
  // watch reports only its direct children.
  return ++counter_;
}

std::uint64_t registry_index::epoch() {
  std::lock_guard<std::mutex> lk(mu_);
  return counter_;
}

}  // namespace torvex::peer
