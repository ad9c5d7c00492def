/*
 * Reads bytes at a given offset, opening and closing the path on each call so that no descriptor
 * outlives it.
 */
#include "deploy/disk.h"

#include <fcntl.h>

#include "platform/devseam/devseam.h"

namespace torvex::deploy {

ssize_t disk_read_at(const char* system_path, std::uint64_t offset, void* buf, std::size_t count) {
  const int fd = torvex::dev_open(system_path, O_RDONLY);
  if (fd < 0) return -1;
  // Read once without a loop, so a short count reaches the caller as it is.
  const ssize_t got = torvex::dev_pread(fd, buf, count, static_cast<off_t>(offset));
  torvex::dev_close(fd);
  return got;
}

}  // namespace torvex::deploy
