// One instance per system root: the rule every long-running program of the
// suite applies before it touches anything another copy of itself would
// share (its registry directory, a queue, a segment, a device node, a port).
//
// The program takes an exclusive flock(2) on "/var/run/NAME.pid" under the
// system root and keeps it for its whole life; the file names the holder's
// process id. NAME is what the program is (a name compiled into it, or its
// package's), never how it was started (argv[0]): a copy started through a
// link or under another name takes the same lock. A second start finds the
// lock held, says "NAME is already running (pid N)" and ends with status 1,
// having changed nothing. The kernel drops the lock when its holder ends,
// however it ends (kill -9 too), so a crash leaves nothing to clear. The
// file is never removed: a start that found it gone would lock a new file
// beside the one the running copy holds.
//
// A flock needs no more than an open: whoever may open the file may hold its
// lock and keep every later start out. So only root or the program's own
// user may open it: it is made mode 0600 (readers of the pid are root), in a
// directory that is theirs and that nobody else may write (platform/trust.h,
// open_trusted_directory: otherwise others could make the file first or
// replace it), and is judged by the trust rule (a link, another user's file,
// one others may write or with a second name is refused). A file others may
// read, as an earlier build made it (0644), is made again: a new file under
// ".NAME.pid.new" is locked, named and renamed over it, once nobody holds
// the old one, or once only someone holds it whose file names no live
// process (an outsider's lock stays on the old file, out of the way).
//
// The descriptor is close-on-exec: a program the holder runs never holds the
// lock. A child forked without an exec shares it (the lock then lasts while
// either lives); the process that goes on after a daemonising fork names
// itself in the file with instance_forked().
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace torvex {

// The lock file of program `name` (a base name such as "zagarrayd").
std::string instance_lock_path(std::string_view name);

// What a refused start says: "NAME is already running (pid N)".
std::string already_running(std::string_view name, pid_t pid);

struct InstanceClaim {
  enum Result { held, running, failed } result = failed;
  pid_t holder = 0;     // running: the process named in the file (0: none named)
  std::string message;  // running, failed: what to say (no line end)
  std::string note;     // held: what to tell of a lock file made again ("" none)
  int fd = -1;          // held: the lock's descriptor (close-on-exec), kept for the process's life
};

// Takes the lock of `name` for the life of the process. Taken already by
// this process: held again (the file names this process). Held by another:
// running, with the holder; a lock whose file names no live process (its
// holder has just taken it, or a child of a killed holder still ends) is
// waited for a few seconds. failed: the file could not be opened or failed
// the trust rule.
InstanceClaim claim_instance(std::string_view name);

// The same lock on a lock file of the caller's choosing (a tool's own, such
// as the run command's run/lock), made, judged and made again as above; NAME
// is what the messages call the holder.
InstanceClaim claim_lock(const std::string& path, std::string_view name);

// After a daemonising fork: the process that goes on names itself in the
// files of the locks it inherited.
void instance_forked();

// The live process that holds the lock of `name`, 0 when none does (or the
// caller may not open the lock file: it is root's or the program's user's).
pid_t instance_holder(std::string_view name);
// The same for a lock file of the caller's choosing (see claim_lock).
pid_t lock_holder(const std::string& path);

// A program's first step: holds the lock of `name`, or says why not on
// standard error (and through `log` too, for a program whose log is not its
// standard error) and exits with status 1. A note of the claim is said the
// same way.
void run_alone(std::string_view name, const std::function<void(const std::string& line)>& log = {});

}  // namespace torvex
