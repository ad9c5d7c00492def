/*
 * Tracks which names are written into a directory while a rebuild of it lasts, then removes the
 * other files. The constructor records the directory's device and inode and puts its notes on a
 * process-wide list guarded by g_mu; rebuild_note() adds a written name to each listed rebuild of
 * that same directory. sweep() first takes the notes off the list, then checks that the directory
 * is still the same one and unlinks what was not noted.
 */
#include "framework/registry_rebuild.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "framework/lib.h"
#include "framework/lib_internal.h"

namespace torvex::fw {

struct RebuildNotes {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;  // the directory could be looked up at the start
  std::set<std::string> names;
};

namespace {

// The rebuilds running in this process; the writer looks only when there is one.
std::mutex g_mu;
std::atomic<int> g_count{0};
// Allocated once and never freed, so the list stays usable while static objects are destroyed at
// exit.
std::vector<RebuildNotes*>& running() {
  static auto* v = new std::vector<RebuildNotes*>;
  return *v;
}

}  // namespace

void rebuild_note(const std::string& path) {
  if (g_count.load(std::memory_order_acquire) == 0) return;
  const auto slash = path.rfind('/');
  // "col/row.1" splits into "col" and "row.1", a bare "row.1" into "." and "row.1", and "/row.1"
  // into "/" and "row.1".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Matching by identity, not by text, lets a relative and an absolute path to the directory reach
  // the same rebuild.
  struct stat st {};
  if (name.empty() || stat(dir.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  for (RebuildNotes* n : running())
    if (n->known && n->dev == st.st_dev && n->ino == st.st_ino) n->names.insert(name);
}

}  // namespace torvex::fw

using torvex::fw::RebuildNotes;

RegistryRebuild::RegistryRebuild(std::string dir) : dir_(std::move(dir)), notes_(std::make_unique<RebuildNotes>()) {
  struct stat st {};
  if (stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    notes_->dev = st.st_dev;
    notes_->ino = st.st_ino;
    notes_->known = true;
  }
  std::lock_guard<std::mutex> lock(torvex::fw::g_mu);
  torvex::fw::running().push_back(notes_.get());
  torvex::fw::g_count.fetch_add(1, std::memory_order_release);
  active_ = true;
}

RegistryRebuild::~RegistryRebuild() { stop(); }

void RegistryRebuild::stop() {
  // sweep() and the destructor both come here; the flag keeps g_count from being lowered twice for
  // one rebuild.
  if (!active_) return;
  std::lock_guard<std::mutex> lock(torvex::fw::g_mu);
  auto& v = torvex::fw::running();
  v.erase(std::remove(v.begin(), v.end(), notes_.get()), v.end());
  torvex::fw::g_count.fetch_sub(1, std::memory_order_release);
  active_ = false;
}

std::set<std::string> RegistryRebuild::written() const {
  std::lock_guard<std::mutex> lock(torvex::fw::g_mu);
  return notes_->names;
}

int RegistryRebuild::sweep() {
  // Once off the list, the names can no longer change, so the loop below reads them without the
  // lock.
  stop();
  bool is_root = false;
  if (!torvex::fw::inside_registry(dir_.c_str(), &is_root)) {
    agentlog_fprintf(stderr, "registry rebuild: refused directory outside the registry, path = %s\n", dir_.c_str());
    return -1;
  }
  DIR* d = notes_->known ? opendir(dir_.c_str()) : nullptr;
  if (d == nullptr) {
    agentlog_fprintf(stderr, "registry rebuild: cannot read %s, errno = %d\n", dir_.c_str(), errno);
    return -1;
  }
  struct stat st {};
  if (fstat(dirfd(d), &st) != 0 || st.st_dev != notes_->dev || st.st_ino != notes_->ino) {
    // Not the directory the rebuild wrote in (made anew meanwhile): what it
    // holds was not noted, and is not this rebuild's to judge.
    closedir(d);
    agentlog_fprintf(stderr, "registry rebuild: %s is not the directory the rebuild wrote in\n", dir_.c_str());
    return -1;
  }
  // Names are collected first and removed afterwards, because POSIX leaves open whether readdir
  // returns entries removed during the scan.
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;  // ".", "..", writers' temporaries
    if (notes_->names.count(e->d_name) != 0) continue;
    struct stat es {};
    if (fstatat(dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode)) continue;
    stale.emplace_back(e->d_name);
  }
  int removed = 0;
  bool failed = false;
  for (const std::string& n : stale) {
    // Goes through the open descriptor, so it acts on the directory checked above even if its path
    // is renamed meanwhile. A file already gone (ENOENT) is neither counted nor a failure.
    if (unlinkat(dirfd(d), n.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      agentlog_fprintf(stderr, "registry rebuild: cannot remove %s/%s, errno = %d\n", dir_.c_str(), n.c_str(), errno);
      failed = true;
    }
  }
  closedir(d);
  return failed ? -1 : removed;
}
