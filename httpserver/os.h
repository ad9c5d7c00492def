// Operating-system layer of the HTTP server: error reporting, sockets and the
// machine's interface addresses, threads, semaphore events, the nine numbered
// critical sections, directory search, locked opens, file and string helpers
// and the fatal exit of the memory pools. The rest of the server calls only
// this layer for these services.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vezo {

// ------------------------------------------------------------------ errors

// errno after tracing "Error: Function '%s' failure(%d)"; 0 for the errors
// that do not count (ENOENT, EINVAL, EMFILE, EPROTO, ECONNRESET).
int Error(const char* label);
// EBADF is returned (and traced); any other error gives 0.
int SocketErrorHandler(const int* error);

// ----------------------------------------------------------------- sockets

// Shuts down both directions and closes; -1 is ignored.
void closesocket(int s);
int OSSocket(int family, int type, int protocol);
// Sets SO_REUSEADDR, then binds.
int OSBind(int s, const sockaddr* address, socklen_t length);
int OSListen(int s, int backlog);
int OSAccept(int s, sockaddr* address, socklen_t* length);
int OSConnect(int s, const sockaddr* address, socklen_t length);
ssize_t OSReceive(int s, void* buffer, size_t length, int flags);
ssize_t OSSend(int s, const void* buffer, size_t length, int flags);
ssize_t OSReceiveFrom(int s, void* buffer, size_t length, int flags, sockaddr* from,
                      socklen_t* fromLength);
ssize_t OSSendTo(int s, const void* buffer, size_t length, int flags, const sockaddr* to,
                 socklen_t toLength);
int OSSetSocketOptions(int s, int level, int name, const void* value, socklen_t length);
int OSClose(int s);
uint16_t OSHtons(uint16_t v);
uint32_t OSHtonl(uint32_t v);
uint32_t OSInetAddr(const char* text);   // network order; INADDR_NONE when invalid
int OSGetHostName(char* buffer, size_t size);
// The node name cut to size - 1 characters; "" when it cannot be read.
void OSGetSystemName(char* buffer, size_t size);
// Host lookup whose address list is the machine's interface address list
// (IPv4, 127.0.0.1 left out, at most 14, gathered once per process). The
// entry lives in thread-local storage until the next lookup on the thread.
hostent* OSGetHostByName(const char* name);
hostent* OSGetHostByAddr(const void* address, socklen_t length, int family);
int OSIgnoreBrokenPipe();
// The interface list as OSGetHostByName uses it (addresses in network order).
const std::vector<uint32_t>& OSInterfaceAddresses();
// Keeps IPv4 addresses other than 127.0.0.1, at most 14, in the given order
// (each entry: address family and, for AF_INET, the address in network order).
std::vector<uint32_t> FilterInterfaceAddresses(const std::vector<std::pair<int, uint32_t>>& found);

// ---------------------------------------------------------------- threads

using ThreadFunction = void (*)(void*);
// Stack of every server thread: the deepest form nesting runs inside it, also
// under the sanitizers (the old platform's 64 KB do not hold that).
size_t OSThreadStackSize();
// Starts function(argument) as a detached thread; the size argument has no
// effect. The handle is non-zero; 0 when the thread could not be started.
uintptr_t OSStartThread(const char* name, ThreadFunction function, uint32_t stackSize,
                        void* argument);
[[noreturn]] void OSEndThread(const char* name);
// Sleeps; 0 yields.
void OSSleep(uint32_t milliseconds);

// Semaphore event: every signal releases exactly one wait; a signal given
// before the wait is not lost. Allocated from a memory pool.
struct SemaphoreEvent;
SemaphoreEvent* OSCreateSemaphoreEvent(uint32_t* root, uint64_t* group, const char* module,
                                       int line);
void OSSignalSemaphoreEvent(SemaphoreEvent* event, const char* module, int line);
void OSWaitForSemaphoreEvent(SemaphoreEvent* event, const char* module, int line);
// Waits at most the given time; true when signalled.
bool OSWaitForSemaphoreEventTimed(SemaphoreEvent* event, uint32_t milliseconds,
                                  const char* module, int line);
void OSCloseSemaphoreEvent(SemaphoreEvent** event, const char* module, int line);
// Releases every present and later wait on the event (before it is closed).
void OSReleaseAllWaiters(SemaphoreEvent* event, const char* module, int line);

// Numbered critical sections 0..8 (process-wide, non-recursive):
// 0 memory pools, 1 debug module, 2 instance state, 3 home-page copies,
// directories, unique names, INI files, cookie store, 4 shared configuration
// file, 5 reconfiguration, 6 open sessions, 7 page and tag files, 8 named
// response forms. Order: 8, 5, 6, 2, 7, 3, 4, 1, 0 from outside in; debug
// builds stop the process when a thread takes one out of that order or twice.
inline constexpr int kCriticalSections = 9;
void OSInitializeCriticalSections(const char* module, int line);
void OSReleaseCriticalSections(const char* module, int line);
void OSCriticalSection(uint32_t number, const char* module, int line);
void OSEndCriticalSection(uint32_t number, const char* module, int line);
// True when the calling thread holds the section.
bool OSHoldsCriticalSection(uint32_t number);

// Scoped hold of a numbered section.
class CriticalSection {
 public:
  CriticalSection(uint32_t number, const char* module, int line)
      : number_(number), module_(module), line_(line) {
    OSCriticalSection(number_, module_, line_);
  }
  ~CriticalSection() { OSEndCriticalSection(number_, module_, line_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
  uint32_t number_;
  const char* module_;
  int line_;
};

// ------------------------------------------------------------------ files

struct OSFindRecord {
  uint32_t mode;        // low 16 bits of the entry's file mode
  uint32_t ctime;
  uint32_t atime;
  uint32_t mtime;
  uint32_t size;
  char name[256];
};
// Splits the pattern at its last "/" into directory (or ".") and name pattern
// ("*.*" counts as "*") and returns a search handle with the first matching
// entry (shell wildcards; a leading "." matched only explicitly), or -1.
intptr_t OSFindFirstFile(const char* pattern, OSFindRecord* record);
int OSFindNextFile(intptr_t handle, OSFindRecord* record);
void OSFindClose(intptr_t handle);

int OSStat(const char* path, struct stat* status);
long OSFileSize(int descriptor);
long OSTell(int descriptor);
int OSTruncate(int descriptor, off_t length);
// Creates a directory of the server's data tree (mode 0700); 0 when it exists.
int OSCreateDirectory(const char* path);
// Opens read-write, creating the file (truncated with flags 0x200, mode set
// with flags 0x40), then takes a whole-file lock of the given type (1 write)
// without waiting. Locks are open-file-description locks: they exclude other
// processes and other descriptors, and no other descriptor's close drops them.
// Files the server creates get mode 0600. -1 with errno set on failure.
int OSOpenLocked(const char* path, int flags, int lockType, mode_t mode);
void OSSplitFileName(const std::string& path, std::string* directory, std::string* name);
void OSFixPath(char* path);
void OSFixPath(std::string& path);
// Makes a relative path absolute against the current directory.
std::string OSMakePath(const std::string& path);
std::string OSGetCurrentDirectory();
int OSSetCurrentDirectory(const char* path);
// The fixed default data directory under the system root.
std::string OSGetWBEMDirectory();
// Appends text to "console.bug" in the fixed default data directory.
void OSConsoleWrite(const char* text);
// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW (mode 0600); -1 on failure.
int OSCreateExclusive(const char* path);

// ---------------------------------------------------------------- strings

int OSCompareNoCase(const char* a, const char* b);
// Lower-cased comparison over at most n characters; when one string ends
// first, the difference of the lengths.
int OSCompareNoCaseLength(const char* a, const char* b, size_t n);
void OSStrLower(char* text);
void OSStrUpper(char* text);
// Removes the start of text up to and including the first ";".
void OSRemoveOption(char* text);
// "jpn" when LANG begins with "jp" (case ignored), else "ENG".
const char* OSGetLanguage();
// Copies at most size - 1 characters and terminates; size 0 does nothing.
void CopyText(char* out, size_t size, const char* text);

// ------------------------------------------------------------- process end

// Traces the message with its own name, module and line, appends it to the
// console file and standard error, and ends the process with status 1.
[[noreturn]] void VqxVEZOPoolCallocExit(const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vezo
