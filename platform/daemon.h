// Going to the background with a start status that tells the truth: the one
// way every daemonising program of the suite leaves its starter.
//
// daemon_fork() forks. The process that called it stays only to wait: until
// the child (or a process the child forks in turn with daemon_fork) says that
// its start has passed its checks (daemon_started), and then ends with
// status 0; or until the child ends first, and then ends with the child's own
// status (1 when a signal ended it). A refused start (a bad option, a lock
// another copy holds, a start check that fails) therefore gives its starter a
// non-zero status, started in the background as in the foreground. The
// waiting process leaves through _exit: nothing of the program runs in it.
//
// The child names itself in the files of the instance locks it inherited
// (platform/instance.h) and goes on; a program that forks twice (a new
// session between the forks) calls daemon_fork twice, and the middle process
// passes the verdict on.
#pragma once

namespace torvex {

// 0 in the child; -1 (errno set) when the fork fails, in the calling process
// (which reports it as it reports a failed start). Never returns in the
// process that waits.
int daemon_fork();

// The start has passed its checks: the process waiting in daemon_fork ends
// with status 0. Once; nothing to do in a process not started by daemon_fork.
void daemon_started();

}  // namespace torvex
