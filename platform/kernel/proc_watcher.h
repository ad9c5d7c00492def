// The /proc files of a module process go with it however it ends. A small
// watcher process, started before anything else, learns every file the
// module publishes and removes what is left once the module's end closes its
// pipe (a hard kill, a panic, any exit). The watcher holds the root's module
// lock (/var/run/NAME.lock) until it is done; the next module process takes
// that lock before it publishes anything, so an old watcher never removes a
// new module's files and no waiter takes an old file for a new module's. It
// only waits on its pipe and removes files: it runs at the ordinary priority.
#pragma once

#include <sys/types.h>

#include <string>

namespace torvex::kernel {

// Starts the watcher of module `name` under the current system root: waits
// (at most 30 s; then goes on without it) for the root's module lock, which
// the calling process keeps, and forks the watcher, named "NAME-proc" (the
// name cut to 9 characters). Answers the write end of the watcher's pipe, or
// -1 when no watcher could be started; *pid (when given) the watcher's pid.
int start_proc_watcher(const char* name, pid_t* pid = nullptr);
// Tells the watcher at fd that path was published ('+') or removed ('-').
// Nothing when fd is -1.
void tell_proc_watcher(int fd, char op, const std::string& path);

}  // namespace torvex::kernel
