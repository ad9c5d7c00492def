// A positioned read of a disk node through the device seam (a served node, a
// regular file or a real device under the system root).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace torvex::deploy {

// Bytes read (0 at the end), or -1 when the node does not open or the read fails.
ssize_t disk_read_at(const char* system_path, std::uint64_t offset, void* buf, std::size_t count);

}  // namespace torvex::deploy
