// The file search service. The walk runs over the system root, directory by
// directory through descriptors (no change of the working directory, links
// never followed), and goes round the tree until every queued request has
// seen it whole: a request is complete when the walk comes back to the
// directory at which it joined.
#include "httpserver/filesearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <list>
#include <mutex>
#include <memory>

#include "httpserver/vezd.h"
#include "platform/root.h"

namespace vezo {

// Shared by the waiting caller, the queue and the state's current, so the caller can still read
// the status after Finish has taken it off the queue.
struct SearchRequest {
  std::vector<FileSearchName> names;
  // Empty until the walk has assigned one. It is compared with the paths the walk builds itself,
  // which start at the system root as "/".
  std::string stopDirectory;
  uint32_t state = 0;   // 2: the stop directory is still to be taken
  FileSearchCallback callback = nullptr;
  uintptr_t value = 0;
  uint32_t status = 0;
  bool done = false;
  size_t currentName = 0;
};

// One per instance, made by the first search. wake rouses the search thread, completed rouses the
// callers, and signalled keeps a signal given while the thread is walking from being lost.
struct FileSearchState {
  std::mutex lock;   // the request list (the instance's list section guards the rest)
  std::condition_variable wake;
  std::condition_variable completed;
  std::list<std::shared_ptr<SearchRequest>> requests;
  bool signalled = false;
  bool running = false;
  // Set before each callback, since the callback gets just the WorkingSet and finds its request
  // through here.
  std::shared_ptr<SearchRequest> current;
  // The last file found.
  time_t writeTime = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
  // The next match overwrites this and the three fields above, so a callback has to take what it
  // needs before it returns.
  std::string absoluteName;
};

namespace {
constexpr char kModule[] = "filesearch";

std::string Lower(std::string s) {
  // tolower is undefined for most negative values, and a plain char above 0x7F may be negative,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

FileSearchState* State(WorkingSet* ws) { return ws->FileSearch; }

// Completes a request: its status, its callback, its waiter.
void Finish(WorkingSet* ws, FileSearchState* st, const std::shared_ptr<SearchRequest>& r, uint32_t status) {
  r->status = status;
  st->current = r;
  // The callback runs without the lock, which is not recursive, and before done is set, so
  // VEZOCheckList cannot return while its completion callback is still at work. An aborted request
  // gets no further callback.
  if (status == kSearchComplete && r->callback) r->callback(ws);
  std::lock_guard<std::mutex> g(st->lock);
  r->done = true;
  st->requests.remove(r);
  st->completed.notify_all();
}

class Walker {
 public:
  Walker(WorkingSet* ws, FileSearchState* st, std::string root) : ws_(ws), st_(st), root_(std::move(root)) {}

  // One round over the volume: 4002 when no request is left, 4003 at
  // shutdown, 0 when requests remain.
  uint32_t Round() {
    int fd = open(root_.empty() ? "/" : root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Pending() ? 0u : static_cast<uint32_t>(kSearchAllDone);
    // Search takes over fd and closes it. The path starts as "/" whatever root_ is, so reported
    // names leave the root out.
    return Search(fd, "/");
  }

 private:
  bool Pending() {
    std::lock_guard<std::mutex> g(st_->lock);
    return !st_->requests.empty();
  }

  // Copies the queue so that callbacks run without the lock and Finish can remove a request during
  // a loop; the shared pointers keep each one alive meanwhile.
  std::vector<std::shared_ptr<SearchRequest>> Snapshot() {
    std::lock_guard<std::mutex> g(st_->lock);
    return {st_->requests.begin(), st_->requests.end()};
  }

  // Completes the requests that stop here; 4002 when none is left.
  uint32_t CheckRequest(const std::string& dir) {
    auto list = Snapshot();
    SearchRequest* taken = nullptr;
    // A lone request with no stop directory takes the present one. taken keeps it from being
    // completed in this same call, before anything was searched.
    if (list.size() == 1 && list[0]->stopDirectory.empty() && list[0]->state != 2) {
      list[0]->stopDirectory = dir;
      taken = list[0].get();
    }
    for (auto& r : list) {
      if (r.get() == taken || r->state == 2 || r->stopDirectory != dir) continue;
      VEZO_TRACE(kDbgFileSearch, "CheckRequest: Request completed, signaling\n              stopping on = '%s'\n",
                 dir.c_str());
      Finish(ws_, st_, r, kSearchComplete);
      OSSleep(0);
    }
    return Pending() ? 0u : static_cast<uint32_t>(kSearchAllDone);
  }

  void CheckFiles(const std::string& dir, const char* name, const struct stat& info) {
    std::string lower = Lower(name);
    for (auto& r : Snapshot()) {
      // One file can answer several requests, and a name listed twice reports it twice. done ends
      // the loop once the callback has aborted the request.
      for (size_t k = 0; k < r->names.size() && !r->done; k++) {
        if (Lower(r->names[k].name) != lower) continue;
        st_->writeTime = info.st_mtime;
        st_->size = static_cast<uint64_t>(info.st_size);
        // A link gets 0x400 whatever its mode; otherwise mode 0444, with no write bit, gives 0x1
        // and 0644 gives 0x20.
        st_->attributes = S_ISLNK(info.st_mode) ? 0x400 : ((info.st_mode & 0222) == 0 ? 0x1 : 0x20);
        st_->absoluteName = (dir == "/" ? std::string() : dir) + "/" + name;
        VEZO_TRACE(kDbgFileSearch, "CheckFiles: Found='%s'\n", st_->absoluteName.c_str());
        // Status, name index and current have to be in place before the callback, which reads them
        // through the FileSearch functions.
        r->status = kSearchFound;
        r->currentName = k;
        st_->current = r;
        int answer = r->callback ? r->callback(ws_) : 1;
        // Both 0 and kSearchAborted end the request; a request without a callback counts as
        // answering 1 and goes on.
        if (answer == 0 || answer == static_cast<int>(kSearchAborted)) {
          VEZO_TRACE(kDbgFileSearch, "CheckFiles: UserAbort\n");
          Finish(ws_, st_, r, kSearchAborted);
        }
      }
    }
  }

  // Walks depth first. fd belongs to this call: it is closed by hand until fdopendir has taken it,
  // and by closedir after that. A result other than 0 ends the whole round, level by level.
  uint32_t Search(int fd, const std::string& dir) {
    uint32_t rc = CheckRequest(dir);
    if (rc != 0) {
      close(fd);
      return rc;
    }
    for (auto& r : Snapshot())
      if (r->state == 2) {
        // "/srv/b" gives "/srv"; "/srv", whose one slash is the first character, gives "/".
        size_t slash = dir.rfind('/');
        r->stopDirectory = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        r->state = 0;
      }
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      return 0;
    }
    // The names are read in full and sorted before one is visited, so the order does not depend on
    // what readdir happens to give.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    rc = 0;
    for (const std::string& name : names) {
      if (ws_->HasFlag(WS_SHUTDOWN)) {
        rc = kSearchShutdown;
        break;
      }
      struct stat info {};
      if (fstatat(dirfd(d), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = (dir == "/" ? std::string() : dir) + "/" + name;
      // The link itself was examined, so a link to a directory is no directory here and goes to
      // CheckFiles by its name.
      if (S_ISDIR(info.st_mode)) {
        // O_NOFOLLOW is needed again, because the entry may have become a link after it was
        // examined.
        int child = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;   // a directory that cannot be entered is skipped
        VEZO_TRACE(kDbgFileSearch, "\n[RSHADL] FILE        DATE\n[%c%c%c%c%c%c] %-12s %s\n",
                   (info.st_mode & 0222) ? '-' : 'R', '-', name[0] == '.' ? 'H' : '-', '-', 'D', '-', name.c_str(),
                   path.c_str());
        rc = Search(child, path);
        if (rc != 0) break;
      } else {
        CheckFiles(dir, name.c_str(), info);
      }
    }
    closedir(d);
    return rc;
  }

  WorkingSet* ws_;
  FileSearchState* st_;
  std::string root_;
};

void FileSearchThread(void* argument) {
  auto* ws = static_cast<WorkingSet*>(argument);
  FileSearchState* st = State(ws);
  std::string root = torvex::system_root();
  while (true) {
    if (ws->HasFlag(WS_SHUTDOWN)) {
      VEZO_TRACE(kDbgFileSearch, "FileSearchThread: EXIT_ON_SHUTDOWN\n");
      break;
    }
    uint32_t rc = 0;
    {
      std::lock_guard<std::mutex> g(st->lock);
      if (st->requests.empty()) rc = kSearchAllDone;
    }
    // The only fixed volume is the system root.
    while (rc == 0) rc = Walker(ws, st, root).Round();
    if (rc == kSearchShutdown) break;
    VEZO_TRACE(kDbgFileSearch, "FileSearchThread: ALL_REQUEST_DONE\n");
    VEZO_TRACE(kDbgFileSearch, "FileSearchThread: Waiting for signal to search\n");
    std::unique_lock<std::mutex> g(st->lock);
    // A signal given during the walk left signalled true, so the wait returns at once and the
    // queue is looked at again.
    st->wake.wait(g, [&] { return st->signalled || ws->HasFlag(WS_SHUTDOWN); });
    st->signalled = false;
  }
  std::lock_guard<std::mutex> g(st->lock);
  // Callers still waiting are released with the shutdown status and get no completion callback.
  for (auto& r : st->requests) {
    r->status = kSearchShutdown;
    r->done = true;
  }
  st->requests.clear();
  st->completed.notify_all();
  st->running = false;
  ws->FileSearchThread.store(0);
}

FileSearchState* GetFileNodeList(WorkingSet* ws, const std::vector<FileSearchName>& names,
                                 FileSearchCallback callback, uintptr_t value, std::shared_ptr<SearchRequest>* out) {
  CriticalSection cs(2, kModule, __LINE__);
  if (ws->FileSearch == nullptr) ws->FileSearch = new FileSearchState();
  FileSearchState* st = ws->FileSearch;
  auto r = std::make_shared<SearchRequest>();
  r->names = names;
  r->callback = callback;
  r->value = value;
  std::lock_guard<std::mutex> g(st->lock);
  // With the thread already going, the request is given its stop directory by the next directory
  // the walk enters.
  if (st->running) r->state = 2;
  st->requests.push_back(r);
  *out = r;
  return st;
}
}  // namespace

void VqxVEZOSignalSearchThread(WorkingSet* ws) {
  FileSearchState* st = State(ws);
  if (st == nullptr) return;
  VEZO_TRACE(kDbgFileSearch, "VqxVEZOSignalSearchThread: Signal FileSearchThread\n");
  std::lock_guard<std::mutex> g(st->lock);
  st->signalled = true;
  st->wake.notify_all();
}

// Queues the names and blocks until the request is done. A callback must not call it: the search
// thread would then wait for itself.
uint32_t VEZOCheckList(WorkingSet* ws, const std::vector<FileSearchName>& names, FileSearchCallback callback,
                       uintptr_t value) {
  if (ws->HasFlag(WS_SHUTDOWN)) return kSearchShutdown;
  std::shared_ptr<SearchRequest> r;
  FileSearchState* st = GetFileNodeList(ws, names, callback, value, &r);
  bool start = false;
  {
    std::lock_guard<std::mutex> g(st->lock);
    // Test and set happen under one lock, so two callers cannot both start the thread.
    if (!st->running) {
      st->running = true;
      start = true;
    }
  }
  if (start) {
    st->current = r;
    VEZO_TRACE(kDbgFileSearch, "VEZOCheckList: SearchProgressFunction\n");
    // The caller that starts the thread gets one call with status 0 before the thread exists. Here
    // kSearchAborted stops the search, but 0 does not.
    int answer = callback ? callback(ws) : 1;
    if (answer == static_cast<int>(kSearchAborted)) {
      VEZO_TRACE(kDbgFileSearch, "VEZOCheckList: User abort\n");
      std::lock_guard<std::mutex> g(st->lock);
      st->requests.remove(r);
      st->running = false;
      return kSearchAborted;
    }
    // Set before the start, or it could overwrite the 0 the thread stores on its way out.
    ws->FileSearchThread.store(1);
    if (OSStartThread("FileSearchThread", FileSearchThread, ws->IsapiStackSize, ws) == 0) {
      std::lock_guard<std::mutex> g(st->lock);
      st->requests.remove(r);
      st->running = false;
      ws->FileSearchThread.store(0);
      return kSearchShutdown;
    }
  } else {
    VqxVEZOSignalSearchThread(ws);
  }
  std::unique_lock<std::mutex> g(st->lock);
  // completed is shared by the callers, so each one looks at its own request's done after a wake.
  st->completed.wait(g, [&] { return r->done; });
  return r->status;
}

uint32_t FileSearchRequestStatus(WorkingSet* ws) {
  FileSearchState* st = State(ws);
  return st && st->current ? st->current->status : 0;
}

std::string FileSearchCurrentName(WorkingSet* ws) {
  FileSearchState* st = State(ws);
  if (st == nullptr || !st->current || st->current->currentName >= st->current->names.size()) return "";
  return st->current->names[st->current->currentName].name;
}

uintptr_t FileSearchNameValue(WorkingSet* ws) {
  FileSearchState* st = State(ws);
  // 0 is also what a name queued with the value 0 gives, so it does not prove that no name is
  // current.
  if (st == nullptr || !st->current || st->current->currentName >= st->current->names.size()) return 0;
  return st->current->names[st->current->currentName].value;
}

uintptr_t FileSearchRequestValue(WorkingSet* ws) {
  FileSearchState* st = State(ws);
  return st && st->current ? st->current->value : 0;
}

bool VEZOGetFileInfo(WorkingSet* ws, uint32_t index, std::string* value) {
  FileSearchState* st = State(ws);
  if (st == nullptr || index > 14) return false;
  char text[64];
  switch (index) {
    case 0: {
      tm t{};
      localtime_r(&st->writeTime, &t);
      strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &t);
      *value = text;
      VEZO_TRACE(kDbgFileSearch, "VEZOGetFileInfo: WriteTime %s\n", text);
      break;
    }
    case 1:
      *value = std::to_string(st->size);
      VEZO_TRACE(kDbgFileSearch, "VEZOGetFileInfo: FileSize %d\n", static_cast<int>(st->size));
      break;
    case 2:
      *value = std::to_string(st->attributes);
      break;
    case 3:
      *value = st->absoluteName;
      VEZO_TRACE(kDbgFileSearch, "VEZOGetFileInfo: AbsoluteName %s\n", st->absoluteName.c_str());
      break;
    case 12: case 13: case 14:
      *value = "0";   // no check sum, language or status on this system
      break;
    // Indexes 4 to 11 return true with an empty text; false is kept for an index above 14 or a
    // state not yet made.
    default:
      value->clear();   // version texts have no source here
  }
  return true;
}

void StopFileSearch(WorkingSet* ws) {
  FileSearchState* st = State(ws);
  if (st == nullptr) return;
  // The signal ends the thread only when WS_SHUTDOWN is set; otherwise the thread looks at the
  // queue and sleeps again, the 300 waits below run out and the state stays allocated.
  VqxVEZOSignalSearchThread(ws);
  OSSleep(0);
  for (int i = 0; i < 300 && ws->FileSearchThread.load() != 0; i++) OSSleep(10);
  if (ws->FileSearchThread.load() == 0) {
    delete st;
    ws->FileSearch = nullptr;
  }
}

}  // namespace vezo
