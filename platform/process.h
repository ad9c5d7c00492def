// Telling whether a process is alive: the one rule every program uses when it
// holds a process id it did not start itself (a mailbox, a table slot, a pid
// file entry).
#pragma once

#include <sys/types.h>

namespace torvex {

// True while process pid exists and has not ended: a process that has exited
// and only waits to be reaped (a zombie) counts as gone, and so does any pid
// of 0 or below. A process of another user (kill answers EPERM) is alive.
bool process_alive(pid_t pid);

}  // namespace torvex
