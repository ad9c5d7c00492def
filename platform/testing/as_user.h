// Test support: what another local user does first, for the trust tests.
#pragma once

#include <sys/types.h>

#include <functional>

namespace torvex::testing {

inline constexpr uid_t kNobody = 65534;

// True when this process may act as another user (it runs as root).
bool can_switch_user();

// Runs fn in a child process that has become user and group `uid` (all three
// ids, no supplementary groups) and returns fn's result, or -1 when the child
// could not switch or did not end normally.
int as_user(uid_t uid, const std::function<int()>& fn);

// Makes a System V object under key as user `uid` (IPC_CREAT | IPC_EXCL and
// mode; size: segment bytes or semaphores, ignored for a queue). Its id, or -1.
int make_queue_as(uid_t uid, key_t key, int mode);
int make_segment_as(uid_t uid, key_t key, std::size_t size, int mode);
// Each semaphore of the set gets `value`.
int make_semaphores_as(uid_t uid, key_t key, int count, int mode, int value);

}  // namespace torvex::testing
