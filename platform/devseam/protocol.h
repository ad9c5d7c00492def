// Messages between dev_* callers and a NodeServer over a node's
// SOCK_SEQPACKET connection. Both ends are built from this tree; the records
// are native (64-bit) and never stored.
#pragma once

#include <cstdint>

namespace torvex::devseam_wire {

// kOpen opens the node (a = open flags); its reply carries a token naming the
// open file. kAttach (a = token) makes a further connection serve the same
// open file, so that several threads of the caller can be inside one file at
// once, as they can with a kernel driver.
// kCancel ends the interruptible wait of the request in progress on the same
// connection (the caller was interrupted by a signal); it gets no reply of
// its own, and one that arrives after the request finished is ignored.
enum Op : std::uint32_t { kOpen = 1, kIoctl = 2, kRead = 3, kWrite = 4, kAttach = 5, kCancel = 6, kPread = 7, kPwrite = 8 };
// kPread and kPwrite read and write at the offset in c without a file position.

struct Request {
  std::uint32_t op;
  std::uint32_t reserved;
  std::uint64_t a;  // open: flags; ioctl: command; read/write: buffer address
  std::uint64_t b;  // ioctl: argument; read/write: byte count
  std::uint64_t c = 0;  // pread, pwrite: offset
};
static_assert(sizeof(Request) == 32);

struct Reply {
  std::int64_t result;  // >= 0 success; < 0: -errno
  std::uint64_t token;  // kOpen: the open file's token; else 0
};
static_assert(sizeof(Reply) == 16);

// A notice sent before the final reply when the handler's wait may be ended
// by a signal (File::interruptible): result kInterruptible, token kNoticeToken.
inline constexpr std::int64_t kInterruptible = INT64_MIN;
inline constexpr std::uint64_t kNoticeToken = 0x494E545252555054ull;  // "INTRRUPT"

}  // namespace torvex::devseam_wire
