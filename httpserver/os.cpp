// Operating-system layer: POSIX sockets, threads, mutexes and condition
// variables, directory reading and file locks behind the server's calls.
#include "httpserver/os.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "httpserver/debug.h"
#include "httpserver/pool.h"
#include "platform/root.h"

namespace vezo {

namespace {
constexpr char kModule[] = "os";
}

// ------------------------------------------------------------------ errors

int Error(const char* label) {
  // errno is copied before the trace call, since tracing may do I/O that overwrites it. A return
  // of 0 therefore means "nothing worth reporting", not that the failed call succeeded.
  int e = errno;
  VEZO_TRACE(kDbgBasic | kDbgSocket, "Error: Function '%s' failure(%d)\n", label, e);
  switch (e) {
    case ENOENT:
    case EINVAL:
    case EMFILE:
    case EPROTO:
    case ECONNRESET:
      return 0;
    default:
      return e;
  }
}

int SocketErrorHandler(const int* error) {
  if (error != nullptr && *error == EBADF) {
    VEZO_TRACE(kDbgSocket, "RECV Error: SocketErrorHandler(%d)\n", *error);
    return EBADF;
  }
  return 0;
}

// ----------------------------------------------------------------- sockets

void closesocket(int s) {
  // -1 is the value socket() and accept() give on failure, so a caller may pass their result here
  // without testing it.
  if (s == -1) return;
  // shutdown acts on the connection itself, so it ends even if another descriptor still refers to
  // the socket; close alone would leave it open then. Its result is ignored because a socket that
  // was never connected fails here and must still be closed.
  shutdown(s, SHUT_RDWR);
  if (close(s) != 0) Error("closesocket");
}

int OSSocket(int family, int type, int protocol) {
  // The flag is part of the creating call, so there is no moment in which a program started by
  // another thread could inherit the socket.
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

int OSBind(int s, const sockaddr* address, socklen_t length) {
  // SO_REUSEADDR must be set before bind. It lets a restarted server take its port again while old
  // connections linger in TIME_WAIT. A failure of the option is not reported separately; the
  // result of bind decides.
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return bind(s, address, length);
}

int OSListen(int s, int backlog) { return listen(s, backlog); }
int OSAccept(int s, sockaddr* address, socklen_t* length) {
  // On Linux an accepted socket does not take over close-on-exec from the listening one, so the
  // flag has to be asked for again here.
  return accept4(s, address, length, SOCK_CLOEXEC);
}
int OSConnect(int s, const sockaddr* address, socklen_t length) {
  return connect(s, address, length);
}
ssize_t OSReceive(int s, void* buffer, size_t length, int flags) {
  return recv(s, buffer, length, flags);
}
ssize_t OSSend(int s, const void* buffer, size_t length, int flags) {
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE result; without it SIGPIPE would by
  // default end the process.
  return send(s, buffer, length, flags | MSG_NOSIGNAL);
}
ssize_t OSReceiveFrom(int s, void* buffer, size_t length, int flags, sockaddr* from,
                      socklen_t* fromLength) {
  return recvfrom(s, buffer, length, flags, from, fromLength);
}
ssize_t OSSendTo(int s, const void* buffer, size_t length, int flags, const sockaddr* to,
                 socklen_t toLength) {
  return sendto(s, buffer, length, flags | MSG_NOSIGNAL, to, toLength);
}
int OSSetSocketOptions(int s, int level, int name, const void* value, socklen_t length) {
  return setsockopt(s, level, name, value, length);
}
int OSClose(int s) { return close(s); }
uint16_t OSHtons(uint16_t v) { return htons(v); }
uint32_t OSHtonl(uint32_t v) { return htonl(v); }
uint32_t OSInetAddr(const char* text) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return INADDR_NONE;
  return a.s_addr;
}

int OSGetHostName(char* buffer, size_t size) { return gethostname(buffer, size); }

void OSGetSystemName(char* buffer, size_t size) {
  if (size == 0) return;
  utsname u{};
  if (uname(&u) != 0) {
    buffer[0] = '\0';
    return;
  }
  CopyText(buffer, size, u.nodename);
}

std::vector<uint32_t> FilterInterfaceAddresses(
    const std::vector<std::pair<int, uint32_t>>& found) {
  std::vector<uint32_t> list;
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (const auto& [family, address] : found) {
    if (family != AF_INET || address == loopback) continue;
    // The limit is tested after the filter, so skipped entries do not use up any of the 14 places.
    if (list.size() >= 14) break;
    list.push_back(address);
  }
  return list;
}

const std::vector<uint32_t>& OSInterfaceAddresses() {
  // The initializer of a function-local static runs once, even when several threads arrive
  // together. Interfaces that appear later are not seen, and if getifaddrs fails the list stays
  // empty for the life of the process.
  static const std::vector<uint32_t> list = [] {
    std::vector<std::pair<int, uint32_t>> found;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) == 0) {
      for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address; their ifa_addr is null.
        if (i->ifa_addr == nullptr) continue;
        int family = i->ifa_addr->sa_family;
        uint32_t a = 0;
        // Only IPv4 entries have a sockaddr_in to read. Others go into the list with address 0,
        // and FilterInterfaceAddresses removes them by their family.
        if (family == AF_INET) a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        found.emplace_back(family, a);
      }
      freeifaddrs(all);
    }
    return FilterInterfaceAddresses(found);
  }();
  return list;
}

namespace {
// Storage behind the hostent a lookup returns. The resolver puts names and pointer arrays into
// work, and addressList points into the elements of addresses, so addresses must not change size
// while the list is in use.
struct HostBuffer {
  hostent entry{};
  char work[8192];
  std::vector<uint32_t> addresses;
  std::vector<char*> addressList;
};
// One buffer per thread, shared by both lookup functions: a lookup by address also overwrites the
// result of an earlier lookup by name on the same thread.
thread_local HostBuffer t_host;

// Points the entry at the machine's own interface addresses. The shared list is copied into the
// thread's buffer first, because h_addr_list hands out writable pointers. With two interfaces the
// list becomes two pointers and a terminating null.
hostent* ReplaceAddressList(hostent* h) {
  if (h == nullptr) return nullptr;
  HostBuffer& b = t_host;
  b.addresses = OSInterfaceAddresses();
  b.addressList.clear();
  for (uint32_t& a : b.addresses) b.addressList.push_back(reinterpret_cast<char*>(&a));
  b.addressList.push_back(nullptr);
  // data() is read only after the last push_back, as growing the vector may move its storage.
  h->h_addr_list = b.addressList.data();
  h->h_addrtype = AF_INET;
  h->h_length = 4;
  return h;
}
}  // namespace

hostent* OSGetHostByName(const char* name) {
  if (name == nullptr) return nullptr;
  hostent* result = nullptr;
  int herr = 0;
  // The lookup decides whether the name resolves and supplies the name and aliases; the addresses
  // it finds are then replaced. A zero return alone is not enough, because an unknown host can
  // leave result null without an error code. An answer that does not fit into work counts as a
  // failure too.
  if (gethostbyname_r(name, &t_host.entry, t_host.work, sizeof t_host.work, &result, &herr) != 0 ||
      result == nullptr) {
    Error("OSGetHostByName");
    return nullptr;
  }
  return ReplaceAddressList(result);
}

hostent* OSGetHostByAddr(const void* address, socklen_t length, int family) {
  hostent* result = nullptr;
  int herr = 0;
  if (gethostbyaddr_r(address, length, family, &t_host.entry, t_host.work, sizeof t_host.work,
                      &result, &herr) != 0 ||
      result == nullptr) {
    Error("OSGetHostByAddr");
    return nullptr;
  }
  // Here the resolver's address list is kept as it is; only the lookup by name replaces it.
  return result;
}

int OSIgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  // The setting applies to the whole process and also covers plain write calls on sockets, which
  // cannot carry MSG_NOSIGNAL.
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) return errno;
  return 0;
}

// ---------------------------------------------------------------- threads

size_t OSThreadStackSize() {
#if defined(__SANITIZE_ADDRESS__)
  // Address sanitizer builds get 8 MB instead of 1 MB because instrumented stack frames are much
  // larger. One compiler family announces the sanitizer by this macro, the other through
  // __has_feature, which is tested in a nested #if since a compiler without it could not parse the
  // expression.
  return 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 8u << 20;
#else
  return 1u << 20;
#endif
#else
  return 1u << 20;
#endif
}

namespace {
struct ThreadStart {
  ThreadFunction function;
  void* argument;
  char name[32];
};

void* ThreadTrampoline(void* p) {
  // The start block is copied to the stack and freed before the function runs, because the
  // function may leave through OSEndThread and never come back here to free it.
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.function(start.argument);
  return nullptr;
}
}  // namespace

uintptr_t OSStartThread(const char* name, ThreadFunction function, uint32_t /*stackSize*/,
                        void* argument) {
  auto* start = new (std::nothrow) ThreadStart{function, argument, {}};
  if (start == nullptr) return 0;
  CopyText(start->name, sizeof start->name, name ? name : "");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A detached thread gives back its resources when it ends. It cannot be joined, so the returned
  // handle must not be passed to pthread_join.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, OSThreadStackSize());
  pthread_t thread{};
  // On success the new thread owns the start block and may already have freed it, so it must not
  // be touched after this call; only the failure branch deletes it.
  int rc = pthread_create(&thread, &attr, ThreadTrampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    // pthread_create returns its error code and does not set errno, which is where Error looks for
    // it.
    errno = rc;
    Error("OSStartThread");
    return 0;
  }
  uintptr_t handle = static_cast<uintptr_t>(thread);
  // 0 is reserved for "not started", so a thread id that happens to be 0 is reported as 1.
  if (handle == 0) handle = 1;
  VEZO_TRACE(kDbgThreads, "OSStartThread '%s' %08X\n", name ? name : "",
             static_cast<unsigned>(handle));
  return handle;
}

void OSEndThread(const char* name) {
  VEZO_TRACE(kDbgThreads, "OSEndThread '%s'\n", name ? name : "");
  pthread_exit(nullptr);
}

void OSSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // Split into whole seconds and nanoseconds, as tv_nsec must stay below 1,000,000,000: 2500 ms
  // becomes 2 s and 500,000,000 ns.
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>(milliseconds % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
  // loop sleeps only the rest and the total is not stretched.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A counting event. The mutex guards both numbers: counter holds the signals not yet taken by a
// wait, and released, once set, stays set until the event is closed.
struct SemaphoreEvent {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  uint32_t counter;
  uint32_t released;   // every wait returns at once
};

SemaphoreEvent* OSCreateSemaphoreEvent(uint32_t* root, uint64_t* group, const char* module,
                                       int line) {
  auto* e = static_cast<SemaphoreEvent*>(
      VqxVEZOCallocMemory(root, group, 1, sizeof(SemaphoreEvent), module, line));
  if (e == nullptr) {
    VEZO_TRACE(kDbgBasic, "OSCreateSemaphoreEvent %s#%d error %d\n", module, line, ENOMEM);
    return nullptr;
  }
  int rc = pthread_mutex_init(&e->mutex, nullptr);
  if (rc != 0) VEZO_TRACE(kDbgBasic, "CreateMutex %p %s#%d error %d\n", (void*)e, module, line, rc);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // The timed wait computes its deadline from CLOCK_MONOTONIC, so the condition has to use the
  // same clock. Setting the system time then neither shortens nor extends a wait.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  rc = pthread_cond_init(&e->condition, &ca);
  pthread_condattr_destroy(&ca);
  if (rc != 0) VEZO_TRACE(kDbgBasic, "CreateMutex %p %s#%d error %d\n", (void*)e, module, line, rc);
  e->counter = 0;
  e->released = 0;
  return e;
}

void OSSignalSemaphoreEvent(SemaphoreEvent* e, const char* module, int line) {
  if (e == nullptr) return;
  int rc = pthread_mutex_lock(&e->mutex);
  if (rc != 0) {
    VEZO_TRACE(kDbgBasic, "SignalMutexSemaphore %p %s#%d error %d\n", (void*)e, module, line, rc);
    return;
  }
  if (e->counter == 0) pthread_cond_signal(&e->condition);
  e->counter++;
  pthread_mutex_unlock(&e->mutex);
}

void OSWaitForSemaphoreEvent(SemaphoreEvent* e, const char* module, int line) {
  if (e == nullptr) return;
  int rc = pthread_mutex_lock(&e->mutex);
  if (rc != 0) {
    VEZO_TRACE(kDbgBasic, "WaitForMutexSemaphore %p %s#%d error %d\n", (void*)e, module, line, rc);
    return;
  }
  while (e->counter == 0 && !e->released) pthread_cond_wait(&e->condition, &e->mutex);
  // A wait ended by OSReleaseAllWaiters can find the counter at 0; decrementing the unsigned value
  // then would wrap it to 4294967295 and let later waits through as if they had been signalled.
  if (e->counter > 0) e->counter--;
  pthread_mutex_unlock(&e->mutex);
}

void OSReleaseAllWaiters(SemaphoreEvent* e, const char* module, int line) {
  if (e == nullptr) return;
  if (pthread_mutex_lock(&e->mutex) != 0) {
    VEZO_TRACE(kDbgBasic, "SignalMutexSemaphore %p %s#%d error %d\n", (void*)e, module, line, errno);
    return;
  }
  e->released = 1;
  // A broadcast is needed because every waiting thread has to look at the flag again; a single
  // signal would wake just one of them.
  pthread_cond_broadcast(&e->condition);
  pthread_mutex_unlock(&e->mutex);
}

bool OSWaitForSemaphoreEventTimed(SemaphoreEvent* e, uint32_t milliseconds, const char* module,
                                  int line) {
  if (e == nullptr) return false;
  // The deadline is absolute and is fixed before the mutex is taken, so time spent waiting for the
  // mutex counts, and a spurious wakeup does not restart the interval.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Carries into the seconds: at 700,000,000 ns a wait of 1500 ms gives 1,200,000,000 ns, which
  // becomes one more second and 200,000,000 ns. pthread_cond_timedwait rejects larger nanosecond
  // values.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = pthread_mutex_lock(&e->mutex);
  if (rc != 0) {
    VEZO_TRACE(kDbgBasic, "WaitForMutexSemaphore %p %s#%d error %d\n", (void*)e, module, line, rc);
    return false;
  }
  bool got = false;
  while (e->counter == 0 && !e->released) {
    if (pthread_cond_timedwait(&e->condition, &e->mutex, &deadline) == ETIMEDOUT) break;
  }
  // The counter is looked at again after the loop, so a signal that arrives just at the deadline
  // is still taken. A wait ended only by the released flag returns false, like a timeout.
  if (e->counter > 0) {
    e->counter--;
    got = true;
  }
  pthread_mutex_unlock(&e->mutex);
  return got;
}

void OSCloseSemaphoreEvent(SemaphoreEvent** event, const char* module, int line) {
  if (event == nullptr || *event == nullptr) return;
  // The caller's pointer is cleared before anything is destroyed, which makes a second close
  // through it do nothing. No thread may still be waiting at this point, since destroying a
  // condition variable or mutex in use is undefined.
  SemaphoreEvent* e = *event;
  *event = nullptr;
  pthread_cond_destroy(&e->condition);
  pthread_mutex_destroy(&e->mutex);
  // The memory goes back to its pool under section 0. That section has the lowest rank, so the
  // caller may hold any of the others, but not section 0 itself.
  OSCriticalSection(0, module, line);
  VqxVEZOFreeMemoryEx(e, module, line);
  OSEndCriticalSection(0, module, line);
}

// ------------------------------------------------------- critical sections

namespace {
std::mutex g_sections[kCriticalSections];
// Outer sections have higher ranks: a thread may take a section only when
// every section it holds ranks higher.
constexpr int kRank[kCriticalSections] = {/*0*/ 1, /*1*/ 2, /*2*/ 6, /*3*/ 4, /*4*/ 3,
                                          /*5*/ 8, /*6*/ 7, /*7*/ 5, /*8*/ 9};
// Bit n is set while this thread holds section n; sections 2 and 5 together give 0x24. Being
// thread-local, it needs no lock.
thread_local uint32_t t_held = 0;

#ifndef NDEBUG
// Prints the held sections as three hex digits, enough for nine bits, and aborts.
[[noreturn]] void OrderFault(const char* what, uint32_t number, const char* module, int line) {
  fprintf(stderr, "OSCriticalSection %u %s#%d %s (held %03X)\n", number, module, line, what,
          t_held);
  abort();
}
#endif
}  // namespace

// Nothing to set up or tear down: the mutexes are static objects, usable from the start of the
// process.
void OSInitializeCriticalSections(const char*, int) {}
void OSReleaseCriticalSections(const char*, int) {}

bool OSHoldsCriticalSection(uint32_t number) {
  // The range is tested first because shifting a 32-bit value by 32 or more is undefined.
  return number < kCriticalSections && (t_held & (1u << number)) != 0;
}

void OSCriticalSection(uint32_t number, const char* module, int line) {
  // An invalid number is traced and no lock is taken, so the code that follows runs without
  // exclusion. The matching OSEndCriticalSection returns the same way.
  if (number >= kCriticalSections) {
    VqxVEZOTraceNoLock("OSCriticalSection %d %s#%d invalid\n", static_cast<int>(number), module,
                       line);
    return;
  }
#ifndef NDEBUG
  // The checks run before the lock is tried, so a wrong order ends with a message instead of a
  // hang. With NDEBUG they are compiled out, and taking a section twice is then undefined
  // behaviour of std::mutex.
  if (t_held & (1u << number)) OrderFault("taken twice", number, module, line);
  for (uint32_t m = 0; m < kCriticalSections; m++) {
    // Example: a thread holding section 2 (rank 6) asks for section 5 (rank 8); 6 is less than 8,
    // so it stops. Taking 5 first and then 2 passes.
    if ((t_held & (1u << m)) && kRank[m] < kRank[number]) OrderFault("out of order", number, module, line);
  }
#endif
  g_sections[number].lock();
  t_held |= 1u << number;
}

void OSEndCriticalSection(uint32_t number, const char* module, int line) {
  if (number >= kCriticalSections) {
    VqxVEZOTraceNoLock("OSEndCriticalSection %d %s#%d invalid\n", static_cast<int>(number),
                       module, line);
    return;
  }
  // Unlocking a mutex the thread does not own is undefined, so release builds return without
  // touching it.
  if (!(t_held & (1u << number))) {
#ifndef NDEBUG
    OrderFault("released without being held", number, module, line);
#else
    return;
#endif
  }
  t_held &= ~(1u << number);
  g_sections[number].unlock();
}

// ------------------------------------------------------------------ files

namespace {
// What a search handle points to. It owns the open directory stream, and the directory name is
// kept because readdir delivers bare names.
struct FindState {
  DIR* dir;
  std::string directory;
  std::string pattern;
};

// Moves on to the next entry that matches and fills the record, shared by the first and the
// following calls. Entries come in the order readdir gives them, not sorted.
bool FillRecord(FindState* s, OSFindRecord* record) {
  while (dirent* d = readdir(s->dir)) {
    // With FNM_PERIOD a "*" does not match a leading dot, which leaves out ".", ".." and hidden
    // files unless the pattern itself begins with a dot.
    if (fnmatch(s->pattern.c_str(), d->d_name, FNM_PERIOD | FNM_PATHNAME) != 0) continue;
    std::string full = s->directory + "/" + d->d_name;
    struct stat st {};
    // lstat describes a symbolic link itself, not its target. An entry deleted since readdir
    // returned it fails here and is skipped rather than ending the search.
    if (lstat(full.c_str(), &st) != 0) continue;
    record->mode = st.st_mode & 0xFFFF;
    record->ctime = static_cast<uint32_t>(st.st_ctime);
    record->atime = static_cast<uint32_t>(st.st_atime);
    record->mtime = static_cast<uint32_t>(st.st_mtime);
    record->size = static_cast<uint32_t>(st.st_size);
    CopyText(record->name, sizeof record->name, d->d_name);
    return true;
  }
  return false;
}
}  // namespace

intptr_t OSFindFirstFile(const char* pattern, OSFindRecord* record) {
  if (pattern == nullptr || record == nullptr) return -1;
  std::string p(pattern);
  std::string directory, name;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    name = p;
  } else {
    // A slash at position 0 means the root directory, where the text before it would be empty.
    // "/d/a.ini" gives "/d" and "a.ini".
    directory = slash == 0 ? "/" : p.substr(0, slash);
    name = p.substr(slash + 1);
  }
  // For fnmatch "*.*" would demand a dot in the name and miss a file such as "README".
  if (name == "*.*") name = "*";
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return -1;
  auto* s = new (std::nothrow) FindState{dir, directory, name};
  if (s == nullptr) {
    closedir(dir);
    return -1;
  }
  // Without a match everything is released here, so a result of -1 leaves nothing to close.
  if (!FillRecord(s, record)) {
    closedir(dir);
    delete s;
    return -1;
  }
  return reinterpret_cast<intptr_t>(s);
}

int OSFindNextFile(intptr_t handle, OSFindRecord* record) {
  if (handle <= 0 || record == nullptr) return -1;
  // At the end of the directory this returns -1 but leaves the handle open; it still has to go to
  // OSFindClose.
  return FillRecord(reinterpret_cast<FindState*>(handle), record) ? 0 : -1;
}

void OSFindClose(intptr_t handle) {
  if (handle <= 0) return;
  auto* s = reinterpret_cast<FindState*>(handle);
  closedir(s->dir);
  delete s;
}

int OSStat(const char* path, struct stat* status) { return stat(path, status); }
long OSFileSize(int descriptor) {
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}
long OSTell(int descriptor) { return static_cast<long>(lseek(descriptor, 0, SEEK_CUR)); }
int OSTruncate(int descriptor, off_t length) { return ftruncate(descriptor, length); }

int OSCreateDirectory(const char* path) {
  if (mkdir(path, 0700) != 0) {
    if (errno == EEXIST) return 0;
    return -1;
  }
  // The mode given to mkdir is reduced by the umask, so it is set again explicitly. A directory
  // that already existed returned earlier and keeps its mode.
  chmod(path, 0700);
  return 0;
}

int OSOpenLocked(const char* path, int flags, int lockType, mode_t /*mode*/) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int oflags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (flags & 0x200) oflags |= O_TRUNC;
  int fd = open(path, oflags, 0600);
  if (fd < 0) return -1;
  struct flock lk {};
  lk.l_type = lockType == 1 ? F_WRLCK : F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  // Length 0 means up to the end of the file however far it grows. The process id must be 0 for
  // open-file-description locks, or fcntl refuses the request.
  lk.l_len = 0;
  lk.l_pid = 0;
  if (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    // close may change errno, so the lock's error is saved across it. A conflicting lock may be
    // reported as EACCES or EAGAIN; callers see just EAGAIN. On success the caller owns the
    // descriptor, and closing it gives up the lock.
    int e = errno;
    close(fd);
    errno = e == EACCES ? EAGAIN : e;
    return -1;
  }
  return fd;
}

// Either output pointer may be null when the caller wants only the other part.
void OSSplitFileName(const std::string& path, std::string* directory, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    if (directory) *directory = ".";
    if (name) *name = path;
  } else {
    if (directory) *directory = path.substr(0, slash);
    if (name) *name = path.substr(slash + 1);
  }
}

void OSFixPath(char* path) {
  for (; path != nullptr && *path; path++)
    if (*path == '\\') *path = '/';
}
void OSFixPath(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

std::string OSGetCurrentDirectory() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return ".";
  return buffer;
}
int OSSetCurrentDirectory(const char* path) { return chdir(path); }

std::string OSMakePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd = OSGetCurrentDirectory();
  std::string rest = path;
  if (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  // Each leading "../" removes one part of the current directory, and the root is its own parent.
  // From "/a/b", "../../x" goes through "/a" to "/" and gives "/x". The work is done on the text
  // alone: links are not resolved, and a "../" further inside the path stays.
  while (rest.rfind("../", 0) == 0) {
    rest.erase(0, 3);
    size_t slash = cwd.rfind('/');
    cwd = slash == 0 || slash == std::string::npos ? "/" : cwd.substr(0, slash);
  }
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + rest;
}

std::string OSGetWBEMDirectory() { return torvex::root_path("/var/spool/torvex/wbem"); }

void OSConsoleWrite(const char* text) {
  std::string path = OSGetWBEMDirectory() + "/console.bug";
  // The file is opened afresh for each message, and O_APPEND puts every write at its current end.
  // A failure is silent, as this is also called while the process is being stopped.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, text, strlen(text));
  (void)w;
  close(fd);
}

int OSCreateExclusive(const char* path) {
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// ---------------------------------------------------------------- strings

int OSCompareNoCase(const char* a, const char* b) { return strcasecmp(a, b); }

int OSCompareNoCaseLength(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    // One string has ended or both have. For "ab" and "abc" with n = 5 this happens at i = 2: the
    // lengths are 2 and 3, so the result is -1. strnlen is limited to n - i, so nothing past the
    // first n characters is read.
    if (ca == 0 || cb == 0) {
      if (ca == cb) return 0;
      size_t la = i + strnlen(a + i, n - i);
      size_t lb = i + strnlen(b + i, n - i);
      return static_cast<int>(la) - static_cast<int>(lb);
    }
    int d = tolower(ca) - tolower(cb);
    if (d != 0) return d;
  }
  return 0;
}

void OSStrLower(char* text) {
  for (; text && *text; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}
void OSStrUpper(char* text) {
  for (; text && *text; text++) *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

void OSRemoveOption(char* text) {
  if (text == nullptr) return;
  char* semi = strchr(text, ';');
  if (semi == nullptr) {
    // Text without a ";" is taken as the last option and becomes empty.
    text[0] = '\0';
    return;
  }
  // Source and target overlap, which memmove allows and memcpy does not. The extra byte moves the
  // terminator along.
  memmove(text, semi + 1, strlen(semi + 1) + 1);
}

const char* OSGetLanguage() {
  const char* lang = getenv("LANG");
  if (lang != nullptr && strncasecmp(lang, "jp", 2) == 0) return "jpn";
  return "ENG";
}

void CopyText(char* out, size_t size, const char* text) {
  if (size == 0 || out == nullptr) return;
  if (text == nullptr) text = "";
  // size is at least 1 here, so size - 1 cannot wrap. With size 4, "hello" becomes "hel"; a null
  // text becomes "".
  size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// ------------------------------------------------------------- process end

void VqxVEZOPoolCallocExit(const char* module, int line, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  // Formatted into a fixed stack buffer, so no pool memory is needed; longer messages are cut to
  // 1023 characters.
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  char head[128];
  snprintf(head, sizeof head, "VqxVEZOPoolCallocExit %s#%d\n", module ? module : "?", line);
  // The finished message is passed as an argument, not as the format, so percent signs in it are
  // not interpreted again.
  VqxVEZOTraceNoLock("%s%s", head, message);
  OSConsoleWrite(head);
  OSConsoleWrite(message);
  fputs(head, stderr);
  fputs(message, stderr);
  VqxVEZOTraceNoLock("...stopping\n");
  fputs("...stopping\n", stderr);
  fflush(stderr);
  // _exit runs no exit handlers or static destructors, which could touch the pools, and does not
  // flush stdio; hence the explicit fflush before it.
  _exit(1);
}

}  // namespace vezo
