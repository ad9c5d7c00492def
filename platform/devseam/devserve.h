// Device seam, serving side: the small library on which user-space drivers and
// the simulated devices are built.
//
// A NodeServer owns a table of nodes (system path -> handler). Each node is a
// Unix socket under the system root; every connection to it gets its own
// thread, which is the "process context" of the caller: the handler's calls
// for that connection run on it, one at a time, and may block. A dev_open is
// one connection; when several threads of the caller use one open file at
// once, the extra calls come over further connections attached to the same
// open file (same private_data), so they run concurrently as with a kernel
// driver. open() runs once per dev_open, release() once after the last
// connection of the open file has gone.
//
// Handlers reach the caller's memory only through File::copy_from_user and
// File::copy_to_user (process_vm_readv/process_vm_writev on the caller's pid,
// taken from the kernel-checked credentials of each request). They answer like
// a driver's file operations: >= 0 success, -errno failure (-EFAULT for a bad
// pointer, -EPERM ...); the caller sees -1 with that errno.
//
// Besides nodes, a serving process publishes driver /proc files: regular files
// under the root, written atomically (temporary file + rename) and removed when
// the server stops, so that "driver not loaded" (file absent) stays testable.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvex::devserve {

class NodeHandler;

// A caller's memory as a serving handler reaches it: the copies answer the
// number of bytes NOT copied (0 = all copied), as the kernel's calls do.
class UserMemory {
 public:
  virtual ~UserMemory() = default;
  virtual size_t copy_from_user(void* to, std::uint64_t from_user, size_t n) const = 0;
  virtual size_t copy_to_user(std::uint64_t to_user, const void* from, size_t n) const = 0;
  // Typed helpers: 0 or -EFAULT.
  template <typename T>
  int get_user(T& out, std::uint64_t from_user) const {
    return copy_from_user(&out, from_user, sizeof(T)) == 0 ? 0 : -14 /*EFAULT*/;
  }
  template <typename T>
  int put_user(std::uint64_t to_user, const T& in) const {
    return copy_to_user(to_user, &in, sizeof(T)) == 0 ? 0 : -14 /*EFAULT*/;
  }
};

// This process's own memory, for callers in the same process (tests,
// benchmarks): plain copies; a null address fails.
class LocalMemory : public UserMemory {
 public:
  size_t copy_from_user(void* to, std::uint64_t from_user, size_t n) const override;
  size_t copy_to_user(std::uint64_t to_user, const void* from, size_t n) const override;
};

// One open of a node, as a driver sees it.
class File : public UserMemory {
 public:
  pid_t pid() const { return pid_; }    // caller process of the current request
  uid_t uid() const { return uid_; }    // effective uid at open (SO_PEERCRED)
  gid_t gid() const { return gid_; }
  int flags() const { return flags_; }  // open(2) flags the caller passed
  const std::string& path() const { return path_; }  // system path of the node
  // True once the server is stopping or the caller has closed or gone away
  // (also while a handler of this connection blocks); a handler that blocks
  // (e.g. waiting for an event) should poll this.
  bool closing() const;

  // For a wait that a signal may end, as a driver's interruptible sleep: a
  // handler calls interruptible() before it waits and then polls
  // cancelled(), which turns true when the caller was interrupted by a
  // caught signal whose handler does not restart calls; the handler then
  // returns -EINTR (the caller's call fails with EINTR). Other requests keep
  // running through such signals.
  void interruptible();
  bool cancelled();

  // Copies between the caller's memory and ours (process_vm_readv/writev).
  size_t copy_from_user(void* to, std::uint64_t from_user, size_t n) const override;
  size_t copy_to_user(std::uint64_t to_user, const void* from, size_t n) const override;

  // Per-open data for the handler: set it in open(); it is shared by every
  // connection of this open file and dropped after release.
  std::shared_ptr<void> private_data;

 private:
  friend class NodeServer;
  pid_t pid_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int flags_ = 0;
  std::string path_;
  int conn_fd_ = -1;
  const std::atomic<bool>* stopping_ = nullptr;
  std::atomic<bool> hangup_{false};
  bool interruptible_ = false;  // the notice of the current request was sent
  bool cancelled_ = false;
};

// The file operations of one node. Defaults: open/release succeed, the others
// answer -ENOTTY (ioctl) or -EINVAL (read, write).
class NodeHandler {
 public:
  virtual ~NodeHandler() = default;
  virtual int open(File& file);
  virtual void release(File& file);
  virtual long ioctl(File& file, unsigned long cmd, std::uint64_t arg);
  virtual ssize_t read(File& file, std::uint64_t user_buf, size_t count);
  virtual ssize_t write(File& file, std::uint64_t user_buf, size_t count);
  // A positioned read (dev_pread); -EINVAL unless the node has one.
  virtual ssize_t pread(File& file, std::uint64_t user_buf, size_t count, std::uint64_t offset);
  // A positioned write (dev_pwrite); -EINVAL unless the node has one.
  virtual ssize_t pwrite(File& file, std::uint64_t user_buf, size_t count, std::uint64_t offset);
};

struct NodeOptions {
  bool root_only = false;  // open by effective uid != 0 fails with EPERM
  unsigned mode = 0666;    // socket file mode (the handler decides access)
};

class NodeServer {
 public:
  NodeServer();
  ~NodeServer();  // stop()
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Creates the node's socket at root_path(path) (parent directories made,
  // a stale socket replaced). Nodes may be added before or after start().
  // Throws std::system_error when the socket cannot be made.
  void add_node(const std::string& path, std::shared_ptr<NodeHandler> handler,
                NodeOptions options = {});
  // Stops serving one node: removes its socket; open files of it get ENODEV.
  void remove_node(const std::string& path);

  // Writes root_path(path) atomically; it is removed at stop().
  // Throws std::system_error on failure (the old content is kept then).
  void publish_file(const std::string& path, const std::string& content, unsigned mode = 0444);
  void unpublish_file(const std::string& path);

  void start();  // starts the accept thread
  // Closes every node socket and connection, joins every thread (handlers'
  // release runs), removes socket files and published files. Idempotent.
  void stop();

  std::size_t open_count() const;  // open files right now (all nodes)
  // Descriptors of connections and of removed nodes' listeners that the
  // server still holds; 0 once every closed connection's end and every
  // removed listener is closed here too.
  std::size_t held_count() const;

 private:
  struct Node;
  struct Conn;
  struct OpenFile;
  void accept_loop();
  void serve(std::shared_ptr<Node> node, std::shared_ptr<Conn> conn);
  void reap_finished();
  void close_retired();

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::shared_ptr<Node>> retired_;  // removed nodes; listener not yet closed
  std::map<std::uint64_t, std::shared_ptr<OpenFile>> open_files_;  // by token
  std::vector<std::string> published_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  int wake_[2] = {-1, -1};  // self-pipe waking the accept loop
  std::thread acceptor_;
};

// Writes a file atomically (temporary file in the same directory + rename),
// creating parent directories. Throws std::system_error on failure.
void write_file_atomic(const std::string& real_path, const std::string& content, unsigned mode);

// Appends text and a newline to a log file, creating it (mode 0644) and its
// parent directories; failures are ignored (a log line is never worth a stop).
void append_line(const std::string& real_path, const std::string& text);

}  // namespace torvex::devserve
