// Files of a request: unique names, the per-user cache directories, the
// directory builder and tree removal, and the files a request leaves behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "httpserver/pagefile.h"

namespace vezo {

namespace {
constexpr char kModule[] = "file";
constexpr char kIdAlphabet[] = "0123456789ABCDEFGHJKLMNPQRSTVWXY";
// On a line of its own: every tag file of every request draws from it.
struct alignas(64) {
  std::atomic<uint32_t> value{0};
} g_uniqueCounter;

void RemoveBelow(int dirfd) {
  DIR* dir = fdopendir(dirfd);
  if (dir == nullptr) {
    close(dirfd);
    return;
  }
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) RemoveBelow(sub);
      unlinkat(dirfd, d->d_name, AT_REMOVEDIR);
    } else {
      unlinkat(dirfd, d->d_name, 0);
    }
  }
  closedir(dir);
}
}  // namespace

std::string IdCharacters(uint32_t number, int count) {
  std::string out(static_cast<size_t>(count), '0');
  for (int i = count - 1; i >= 0; i--) {
    out[static_cast<size_t>(i)] = kIdAlphabet[number & 31];
    number >>= 5;
  }
  return out;
}

std::string UniqueName() { return UniqueName(g_uniqueCounter.value.fetch_add(1)); }

std::string UniqueName(uint32_t counter) { return IdCharacters(NowSeconds(), 6) + IdCharacters(counter, 2); }

namespace {
// Makes a directory and, when its parent is missing too, the parent first.
int MakeDirectory(const std::string& directory) {
  if (mkdir(directory.c_str(), 0700) == 0) {
    VEZO_TRACE(kDbgIsapi, "%s: _mkdir '%s'\n", "BuildDirectory", directory.c_str());
    return 0;
  }
  if (errno == EEXIST) return 0;
  size_t slash = directory.rfind('/');
  if (errno != ENOENT || slash == 0 || slash == std::string::npos) return -1;
  if (MakeDirectory(directory.substr(0, slash)) != 0) return -1;
  if (mkdir(directory.c_str(), 0700) == 0) {
    VEZO_TRACE(kDbgIsapi, "%s: _mkdir '%s'\n", "BuildDirectory", directory.c_str());
    return 0;
  }
  return errno == EEXIST ? 0 : -1;
}
}  // namespace

int BuildDirectory(const std::string& path) {
  std::string directory = path.substr(0, path.rfind('/') + 1);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (directory.empty() || directory == "/") return 0;
  // Mostly the directory is there already: one look, no lock.
  struct stat st {};
  if (stat(directory.c_str(), &st) == 0) return 0;
  CriticalSection cs(3, kModule, __LINE__);
  return MakeDirectory(directory);
}

void DeleteTree(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  RemoveBelow(fd);
  rmdir(path.c_str());
}

std::string UserCacheRoot(RequestBlock* block, bool create) {
  uint32_t user = block->UserNumber & 0xFFFF;
  uint32_t port = block->Ws->CurrentPort();
  // Named once per request block (and again only when its user or port changed).
  if (block->CacheRoot.empty() || block->CacheRootUser != user || block->CacheRootPort != port) {
    char tail[64];
    snprintf(tail, sizeof tail, "/cache/USER%04X/PORT%04X", user, port);
    block->CacheRoot.assign(block->Ws->Wbem() + tail);
    block->CacheRootUser = user;
    block->CacheRootPort = port;
  }
  std::string root(block->CacheRoot);
  if (create) BuildDirectory(root + "/");
  return root;
}

std::string UserCacheDirectory(RequestBlock* block, bool create) {
  std::string dir = UserCacheRoot(block, false);
  if (block->Extension != nullptr) dir += block->Extension->Name;
  if (dir.back() != '/') dir += '/';
  if (create) BuildDirectory(dir);
  return dir;
}

void FinishRequestFiles(RequestBlock* block) {
  for (const pstring& f : block->FileStack) unlink(f.c_str());
  block->FileStack.clear();
  EndRequestFiles(block);
}

void EndRequestFiles(RequestBlock* block) {
  CloseRequestPageFiles(block);
  if (block->FormLock) {
    block->FormLock = 0;
    OSEndCriticalSection(8, kModule, __LINE__);
  }
}

}  // namespace vezo
