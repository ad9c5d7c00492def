/*
 * Runs a function in a forked child that has taken another user's ids, and uses this to make
 * System V objects owned by that user. Such an object outlives the process that made it, so only
 * its id has to come back to the parent.
 */
#include "platform/testing/as_user.h"

#include <grp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace torvex::testing {

bool can_switch_user() { return geteuid() == 0; }

int as_user(uid_t uid, const std::function<int()>& fn) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The groups go first: once the user id is given up, the process may no longer change them.
    // Status 255 is kept for a failed switch, so a function result of 255 also reads as -1.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(255);
    _exit(fn() & 0xFF);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

namespace {

// The id travels back through a pipe: an exit status holds one byte only.
int made_as(uid_t uid, const std::function<int()>& make) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const int r = as_user(uid, [&] {
    close(p[0]);
    const int id = make();
    const ssize_t w = write(p[1], &id, sizeof id);
    return id >= 0 && w == static_cast<ssize_t>(sizeof id) ? 0 : 1;
  });
  // While this process held a write end, the read below would never see end of file if the child
  // ended without writing.
  close(p[1]);
  int id = -1;
  if (read(p[0], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) id = -1;
  close(p[0]);
  return r == 0 ? id : -1;
}

}  // namespace

int make_queue_as(uid_t uid, key_t key, int mode) {
  return made_as(uid, [&] { return msgget(key, IPC_CREAT | IPC_EXCL | mode); });
}

int make_segment_as(uid_t uid, key_t key, std::size_t size, int mode) {
  return made_as(uid, [&] { return shmget(key, size, IPC_CREAT | IPC_EXCL | mode); });
}

int make_semaphores_as(uid_t uid, key_t key, int count, int mode, int value) {
  return made_as(uid, [&] {
    const int id = semget(key, count, IPC_CREAT | IPC_EXCL | mode);
    for (int i = 0; id >= 0 && i < count; ++i) semctl(id, i, SETVAL, value);
    return id;
  });
}

}  // namespace torvex::testing
