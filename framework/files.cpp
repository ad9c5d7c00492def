// Registry navigation, index names, files and directories.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/lib.h"
#include "framework/lib_internal.h"
#include "framework/obj.h"
#include "platform/root.h"

namespace fs = std::filesystem;

namespace torvex::fw {

// Finds where the index begins: the first dot in the last path component that is followed by a
// digit or '-'. In "a.1/ss.x.5.1" that is the dot before 5, since neither the directory's dot nor
// the one before x counts.
const char* index_dot(const char* name) {
  if (name == nullptr) return nullptr;
  const char* slash = std::strrchr(name, '/');
  for (const char* p = slash != nullptr ? slash + 1 : name; *p != '\0'; ++p) {
    if (*p == '.' && (std::isdigit(static_cast<unsigned char>(p[1])) || p[1] == '-')) return p;
  }
  return nullptr;
}

int parse_index(const char* name, int* out, int max, int* count) {
  const char* dot = index_dot(name);
  if (dot == nullptr) return -1;
  int n = 0;
  const char* p = dot + 1;
  while (true) {
    // atoi-like: a sign and leading digits; the value is kept as a 32-bit
    // sub-id, so 4294967295 and -1 are the same index.
    const long long v = std::strtoll(p, nullptr, 10);
    // A part without leading digits reads as 0, so "ss.5.old" gives 5 and 0. Numbers beyond max
    // are counted but not stored, which lets a caller see that the name held more than its array.
    if (n < max) out[n] = static_cast<int>(static_cast<uint32_t>(v));
    ++n;
    const char* next = std::strchr(p, '.');
    if (next == nullptr) break;
    p = next + 1;
  }
  *count = n;
  return 0;
}

namespace {

// "/a/./b//c" -> "/a/b/c"; false when a component is "..".
bool normalize(const std::string& path, std::string* out) {
  std::string r;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string comp = path.substr(i, j - i);
    // Resolving ".." by text could name a different directory than the kernel reaches when the
    // component before it is a symbolic link, so such a path is refused.
    if (comp == "..") return false;
    if (!comp.empty() && comp != ".") r += "/" + comp;
    i = j + 1;
  }
  *out = r.empty() ? "/" : r;
  return true;
}

// Falls back to the text as given when realpath fails, for example because the directory does not
// exist.
std::string canonical_or(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) != nullptr) return buf;
  return p;
}

}  // namespace

// True only for a path strictly below the registry root. The root itself gives false with *is_root
// set, so that each caller can decide: remove_all_dir leaves it alone, copy_allowed accepts it.
// Relative paths are taken from the working directory.
bool inside_registry(const char* path, bool* is_root) {
  *is_root = false;
  if (path == nullptr || *path == '\0') return false;
  std::string abs = path;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    abs = std::string(cwd) + "/" + abs;
  }
  std::string norm;
  if (!normalize(abs, &norm) || norm == "/") return false;
  std::string root;
  if (!normalize(registry_root_path(), &root) || root == "/") return false;
  const std::string croot = canonical_or(root);
  // Resolve the directories above the target (not the target itself: a
  // symbolic link is removed, never followed).
  const size_t slash = norm.rfind('/');
  const std::string parent = slash == 0 ? "/" : norm.substr(0, slash);
  std::string cparent = canonical_or(parent);
  // norm.substr(slash) brings its own slash, so a parent of "/" must become empty or the target
  // would start with "//".
  if (cparent == "/") cparent.clear();
  const std::string target = cparent + norm.substr(slash);
  // If the root is itself a symbolic link, target keeps the link's name and differs from croot;
  // comparing the unresolved norm with root still recognises it.
  if (target == croot || norm == root) {
    *is_root = true;
    return false;
  }
  // The slash after croot is part of the comparison; without it a root "/r/reg" would also take in
  // "/r/reg2/x".
  return target.compare(0, croot.size() + 1, croot + "/") == 0;
}

}  // namespace torvex::fw

using torvex::fw::inside_registry;

// The pointer refers to a string of the calling thread that the next call assigns again, so copy
// the text to keep it longer.
const char* registry_root_path() {
  static thread_local std::string root;
  root = torvex::root_path(current_package().registry_root);
  return root.c_str();
}

// parse_index also counts numbers that did not fit, so *count is limited to the entries really
// stored in out.
int cvt_str_to_int_array(int* out, const char* name, int* count) {
  int n = 0;
  if (torvex::fw::parse_index(name, out, MAX_TABLE_INDEX, &n) != 0) return -1;
  *count = std::min(n, MAX_TABLE_INDEX);
  return 0;
}

// {5, 1} becomes ".5.1", and a count of 0 gives an empty string. At most 80 values are written,
// each taking up to 12 characters (".-2147483648"), so out needs 961 bytes in the worst case.
int cvt_int_array_to_str(char* out, const int* values, int count) {
  out[0] = '\0';
  char* p = out;
  for (int i = 0; i < std::min(count, 80); ++i) p += std::sprintf(p, ".%d", values[i]);
  return 0;
}

// Compares as signed numbers, unlike index_order, and looks at the first element even when n is 0
// or less. The difference is taken in 64 bits and clamped: 2147483647 against -1 returns
// 2147483647 instead of overflowing.
int intcmp(const int* a, const int* b, int n) {
  for (int i = 0; i < std::max(n, 1); ++i) {
    const long long d = static_cast<long long>(a[i]) - b[i];
    if (d != 0) return static_cast<int>(std::clamp<long long>(d, INT_MIN, INT_MAX));
  }
  return 0;
}

namespace {

// Order of index arrays as OID sub-ids: unsigned, a proper prefix first.
int index_order(const int* a, int na, const int* b, int nb) {
  for (int i = 0; i < std::min(na, nb); ++i) {
    // Unsigned comparison puts -1, which is 4294967295, after every other number.
    const auto ua = static_cast<uint32_t>(a[i]);
    const auto ub = static_cast<uint32_t>(b[i]);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // namespace

// Returns the row after `index`, or null when there is none; a length of 0 asks for the first row.
// The result lives in a buffer of the calling thread that the next call overwrites, with unused
// places set to NO_INDEX. *index_len changes only when the scan finds a row, since the fast step
// keeps the length.
int* get_next_index(const char* name, const int* index, int* index_len) {
  static thread_local int result[MAX_NEXT_INDEX];
  const int len = *index_len;
  if (name == nullptr || *name == '\0' || len < 0 || len > MAX_NEXT_INDEX) return nullptr;
  const std::string full =
      name[0] == '/' ? std::string(name) : std::string(registry_root_path()) + "/" + name;

  // Fast step: the row whose last index number is one more.
  if (len > 0 && static_cast<uint32_t>(index[len - 1]) != UINT32_MAX) {
    std::string p = full;
    for (int i = 0; i < len; ++i) {
      // The number is printed signed, so 2147483647 is followed by "-2147483648". A file named
      // with 2147483648 is missed here but found by the scan, which reads both spellings alike.
      const int v = i == len - 1 ? static_cast<int>(static_cast<uint32_t>(index[i]) + 1u) : index[i];
      p += "." + std::to_string(v);
    }
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
      std::fill(result, result + MAX_NEXT_INDEX, NO_INDEX);
      std::copy(index, index + len, result);
      result[len - 1] = static_cast<int>(static_cast<uint32_t>(index[len - 1]) + 1u);
      return result;
    }
  }

  // Scan the directory for the smallest row greater than the current one.
  const size_t slash = full.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
  const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return nullptr;
  int best[MAX_NEXT_INDEX];
  int best_len = 0;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;  // also skips writers' temporary files
    const char* dot = torvex::fw::index_dot(e->d_name);
    // The text before the index must equal base exactly: for "ss", "ssx.1" fails on its length.
    if (dot == nullptr || static_cast<size_t>(dot - e->d_name) != base.size() ||
        base.compare(0, base.size(), e->d_name, base.size()) != 0)
      continue;
    int cand[MAX_NEXT_INDEX];
    int n = 0;
    if (torvex::fw::parse_index(e->d_name, cand, MAX_NEXT_INDEX, &n) != 0 || n > MAX_NEXT_INDEX)
      continue;
    // Directory order is arbitrary, so all entries are read and the smallest row above the current
    // one is kept. After 5.1, files for 10.1, 6.2 and 5.3 leave 5.3 in best.
    if (index_order(cand, n, index, len) <= 0) continue;
    if (found && index_order(cand, n, best, best_len) >= 0) continue;
    std::copy(cand, cand + n, best);
    best_len = n;
    found = true;
  }
  closedir(d);
  if (!found) return nullptr;
  std::fill(result, result + MAX_NEXT_INDEX, NO_INDEX);
  std::copy(best, best + best_len, result);
  *index_len = best_len;
  return result;
}

// Hands out one name per call. The caller starts with *slot null and passes the same slot again;
// at the end the stream is closed and the slot reset. A caller that stops earlier must close it
// itself. name_out must hold NAME_MAX + 1 bytes, and -1 means either the end or a directory that
// cannot be opened.
int list_dir(const char* dir, char* name_out, DIR** slot) {
  if (*slot == nullptr) {
    *slot = opendir(dir);
    if (*slot == nullptr) return -1;
  }
  while (dirent* e = readdir(*slot)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::strncpy(name_out, e->d_name, NAME_MAX);
    name_out[NAME_MAX] = '\0';
    return 0;
  }
  closedir(*slot);
  *slot = nullptr;
  return -1;
}

int rfind_file(const char* dir, const char* name) {
  DIR* slot = nullptr;
  char entry[NAME_MAX + 1];
  while (list_dir(dir, entry, &slot) == 0) {
    if (std::strcmp(entry, name) == 0) {
      // The search stops before the end, so the stream is still open; when the loop runs out,
      // list_dir has already closed it.
      closedir(slot);
      return 0;
    }
  }
  return -1;
}

int find_file(const char* dir, const char* name) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int r = -1;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, name) == 0) {
      r = 0;
      break;
    }
  }
  closedir(d);
  return r;
}

// A directory that is missing or cannot be opened counts as empty.
int is_empty_dir(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return 1;
  int empty = 1;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = 0;
      break;
    }
  }
  closedir(d);
  return empty;
}

// Makes the parent directories, and the last component too when flag is 1: "/a/b/c" gives "/a" and
// "/a/b", then "/a/b/c". The result is 0 even if a mkdir fails, as it does for existing
// directories; create_file notices a missing parent when fopen fails.
int create_dir(const char* path, int flag) {
  const std::string p = path;
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0700);
  }
  if (flag == 1) mkdir(p.c_str(), 0700);
  return 0;
}

// The mode decides what happens to an existing file: "w" empties it, "a" keeps its content.
int create_file(const char* path, const char* mode) {
  create_dir(path, 0);
  FILE* f = std::fopen(path, mode);
  if (f == nullptr) return -1;
  std::fclose(f);
  return 0;
}

int create_dir_file(const char* dir, const char* name, const char* mode) {
  char path[80];
  const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return -1;  // would name another file
  return create_file(path, mode);
}

// Returns 0 whether or not there was a file to remove.
int remove_file(const char* path) {
  unlink(path);
  return 0;
}

int remove_dir(const char* path) { return rmdir(path); }

// A missing path is a success, because fs::remove_all reports no error for it; clean_start relies
// on this at a first start. A symbolic link is removed without touching its target.
int remove_all_dir(const char* path) {
  bool is_root = false;
  if (!inside_registry(path, &is_root)) {
    // Asking to remove the registry root deletes nothing and still succeeds.
    if (is_root) return 0;
    agentlog_fprintf(stderr, "remove_all_dir: refused path outside the registry, path = %s\n",
                     path != nullptr ? path : "(null)");
    return -1;
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? -1 : 0;
}

namespace {

bool copy_allowed(const char* fn, const char* from, const char* to) {
  bool root_from = false, root_to = false;
  const bool ok_from = inside_registry(from, &root_from) || root_from;
  const bool ok_to = inside_registry(to, &root_to) || root_to;
  if (ok_from && ok_to) return true;
  agentlog_fprintf(stderr, "%s: refused path outside the registry, from = %s, to = %s\n", fn,
                   from != nullptr ? from : "(null)", to != nullptr ? to : "(null)");
  return false;
}

}  // namespace

// Copies only the regular files directly in `from`, leaving out hidden names, links and
// subdirectories. `to` must already exist, as copy_file makes no directories. One failed copy
// gives -1 in the end, but the other files are still copied.
int copy_dir(const char* from, const char* to) {
  if (!copy_allowed("copy_dir", from, to)) return -1;
  std::error_code ec;
  int r = 0;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string fname = it->path().filename().string();
    if (fname.empty() || fname[0] == '.') continue;
    // is_regular_file follows links and would accept a link to a file, hence the separate test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // The copy has its own error code because the loop ends as soon as ec is set.
    std::error_code cec;
    fs::copy_file(it->path(), fs::path(to) / fname, fs::copy_options::overwrite_existing, cec);
    if (cec) r = -1;
  }
  return ec ? -1 : r;
}

int copy_files(const char* from, const char* to) {
  if (!copy_allowed("copy_files", from, to)) return -1;
  std::error_code ec;
  fs::path dest = to;
  // Copying "a/ss.5" to an existing directory "b" writes "b/ss.5"; any other `to` is taken as the
  // name of the new file.
  if (fs::is_directory(dest, ec)) dest /= fs::path(from).filename();
  fs::copy_file(from, dest, fs::copy_options::overwrite_existing, ec);
  return ec ? -1 : 0;
}

// Succeeds for whatever can be opened for reading, a plain file as well as a directory.
int get_dir(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// The caller owns the buffer and must free it. A working directory longer than 63 characters gives
// null.
char* get_cwd() {
  auto* buf = static_cast<char*>(std::malloc(64));
  if (buf == nullptr) return nullptr;
  if (getcwd(buf, 64) == nullptr) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}

// Follows symbolic links; the result is overwritten by the thread's next call.
struct stat* get_file_stat(const char* path) {
  static thread_local struct stat st;
  if (path == nullptr || *path == '\0' || stat(path, &st) != 0) return nullptr;
  return &st;
}

// An absolute name is only checked for existence; any other is tried in the order of PATH and the
// first existing path wins. The returned text belongs to the thread and lasts until its next
// successful call.
char* which(const char* name) {
  static thread_local std::string found;
  struct stat st;
  if (name == nullptr || *name == '\0') return nullptr;
  if (name[0] == '/') {
    if (stat(name, &st) != 0) return nullptr;
    found = name;
    return found.data();
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return nullptr;
  const std::string all = path;
  size_t i = 0;
  while (i <= all.size()) {
    size_t j = all.find(':', i);
    if (j == std::string::npos) j = all.size();
    const std::string cand = all.substr(i, j - i) + "/" + name;
    // An empty PATH element is skipped, since it would turn the candidate into "/name" in the root
    // directory.
    if (j > i && stat(cand.c_str(), &st) == 0) {
      found = cand;
      return found.data();
    }
    i = j + 1;
  }
  return nullptr;
}

// A negative n shortens the caller's string in place by its last component: "/a/b/c" becomes
// "/a/b", and a path without a slash becomes empty.
char* path_end(char* path, int n) {
  if (n < 0) {
    char* slash = std::strrchr(path, '/');
    if (slash != nullptr)
      *slash = '\0';
    else
      path[0] = '\0';
    return path;
  }
  // The cast selects the const overload; without it this function would call itself without end.
  return const_cast<char*>(path_end(static_cast<const char*>(path), n));
}

// For "/a/b/c", n = 0 gives "c" and any larger n gives "b/c", as the walk back stops at the first
// earlier slash. A path without a slash is returned whole. The result points into path, so nothing
// is to be freed.
const char* path_end(const char* path, int n) {
  if (n < 0) return nullptr;
  const char* last = std::strrchr(path, '/');
  if (last == nullptr) return path;
  if (n == 0) return last + 1;
  for (const char* p = last; p > path;) {
    --p;
    if (*p == '/') return p + 1;
  }
  return path;
}
