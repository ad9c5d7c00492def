// Telling whether a process is alive: the one rule every program uses when it
// holds a process id it did not start itself (a mailbox, a table slot, a pid
// file entry).
//
// An id alone does not name a process for long: once it has ended, the
// system gives its id to a later process. Whoever records an id therefore
// records the process's start stamp with it (process_start_stamp, read when
// the id is recorded) and asks about both.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace torvex {

// When process pid started: its start time in clock ticks after the
// machine's boot (/proc/PID/stat), kept to its low 32 bits and never 0.
// 0 when no process has the id, it has ended, or its start cannot be read.
std::uint32_t process_start_stamp(pid_t pid);

// True while process pid exists and has not ended: a process that has exited
// and only waits to be reaped (a zombie) counts as gone, and so does any pid
// of 0 or below. A process of another user (kill answers EPERM) is alive.
// With a stamp (not 0: what process_start_stamp gave when the id was
// recorded) the process must also have started then: an id the system has
// given to another process since counts as gone. A stamp of 0 asks about the
// id alone (a record that could not read one).
bool process_alive(pid_t pid, std::uint32_t stamp = 0);

// The session process pid is in (its session leader's id: /proc/PID/stat);
// 0 when no process has the id, it has ended, or its stat cannot be read.
pid_t process_session(pid_t pid);

// The user who runs process pid: its real user id (/proc/PID/status), which
// a set-user-id program it starts does not change; -1 when no process has
// the id, it has ended, or its status cannot be read.
long process_user(pid_t pid);

}  // namespace torvex
