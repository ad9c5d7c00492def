// Device seam, caller side.
//
// Every program of the suite reaches hardware through these calls instead of
// open/close/ioctl/read/write on device nodes. A node is named by its system
// path ("/dev/vqxhealth/krom"); the call places it under the system root
// (torvex::root_path). What is found there decides the route:
//
//  * a real device node or regular file: the ordinary system calls;
//  * a Unix socket: the node is served by a process (the user-space health
//    driver, the simulated server ...). dev_open connects; dev_ioctl sends the
//    command and the ADDRESS of the argument; the serving process reads and
//    writes this process's memory itself (see devserve.h), exactly as a
//    driver's copy_from_user/copy_to_user would. A bad pointer fails the call
//    with EFAULT.
//
// Results follow the system calls: -1 with errno on failure. Errors of a
// served node:
//   ENXIO  the socket exists but nothing serves it ("driver not loaded");
//   ENODEV the serving process went away while the node was open;
//   other  whatever the node's handler answered (EPERM, EFAULT, EINVAL ...).
// A descriptor from dev_open may be used from several threads at once, and it
// stays usable in a forked child (the serving side learns the caller's pid
// from each request's credentials). Close it with dev_close, never close(2).
// Served descriptors are close-on-exec.
#pragma once

#include <cstddef>
#include <functional>
#include <sys/types.h>

namespace torvex {

// flags as for open(2) (O_RDONLY, O_RDWR, O_NONBLOCK ...); the access mode is
// passed on to a served node's open handler.
int dev_open(const char* path, int flags);
int dev_close(int fd);
// arg is passed as an address (or a plain number for commands that take one).
int dev_ioctl(int fd, unsigned long cmd, void* arg);
int dev_ioctl(int fd, unsigned long cmd, unsigned long arg);
// For a served node whose handler answers a value wider than an int (the
// hardware seam's 32-bit reads): the handler's whole non-negative result, or
// -1 with errno. A node that is not served answers -1 with ENOTTY.
long long dev_ioctl_value(int fd, unsigned long cmd, unsigned long arg);
ssize_t dev_read(int fd, void* buf, size_t count);
ssize_t dev_write(int fd, const void* buf, size_t count);
// A read at an offset (no file position), as pread(2).
ssize_t dev_pread(int fd, void* buf, size_t count, off_t offset);
// A write at an offset, as pwrite(2).
ssize_t dev_pwrite(int fd, const void* buf, size_t count, off_t offset);

// True when fd came from dev_open of a served node.
bool dev_is_served(int fd);

// A request on a descriptor kept open from one call to the next (*fd; -1:
// none open yet). When there is none, open_node() opens one. When the request
// fails because the node's serving process went away since the open (ENODEV:
// the driver stopped or was restarted), the descriptor is closed, the node
// opened again and the request made once more, so the first request after a
// restart reaches the new server. open_node answers a descriptor or -1 (with
// errno); request answers as the dev_ calls do and is given the descriptor to
// use (it fills its argument afresh each time). The request's result, or -1
// with errno; *fd is left open, or -1 when no open succeeded.
long long dev_request_reopening(int* fd, const std::function<int()>& open_node,
                                const std::function<long long(int)>& request);

}  // namespace torvex
