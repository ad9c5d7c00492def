/*
 * Serves nodes as Unix sockets, with a thread for each accepted connection. The accept loop polls
 * the listeners and a self-pipe, fills a Conn with the peer's credentials and starts serve(),
 * which takes an open or attach first and then passes requests to the handler one by one. mu_
 * guards the lists of nodes, connections, open files and published paths; handlers run without it.
 * A serving thread ends by setting done and writing to the pipe, after which the loop or stop()
 * closes its descriptor and joins it.
 */
#include "platform/devseam/devserve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/devseam/protocol.h"
#include "platform/root.h"

namespace torvex::devserve {

namespace fs = std::filesystem;
using devseam_wire::Reply;
using devseam_wire::Request;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void make_parent_dirs(const std::string& real) {
  std::error_code ec;
  fs::create_directories(fs::path(real).parent_path(), ec);
  if (ec) throw std::system_error(ec, "cannot create directory for " + real);
}

// MSG_NOSIGNAL turns a vanished caller into a failed send instead of a SIGPIPE that could end the
// process. False tells serve() to end the connection.
bool send_reply(int fd, std::int64_t result, std::uint64_t token = 0) {
  Reply r{result, token};
  ssize_t n;
  do {
    n = send(fd, &r, sizeof r, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof r);
}

// Names an open file for attached connections; not guessable by other callers.
std::uint64_t next_token() {
  static std::mutex mu;
  static std::random_device rd;
  static std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  std::lock_guard<std::mutex> g(mu);
  return gen();
}

}  // namespace

// ---- File ----

bool File::closing() const {
  if (hangup_.load() || (stopping_ != nullptr && stopping_->load())) return true;
  if (conn_fd_ < 0) return false;
  // A caller that closed its end (or exited) while a handler blocks.
  pollfd p{conn_fd_, POLLRDHUP, 0};
  // The zero timeout makes this a check, not a wait. POLLHUP and POLLERR are reported without
  // being asked for.
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

size_t LocalMemory::copy_from_user(void* to, std::uint64_t from_user, size_t n) const {
  // An empty copy succeeds even from a null address; a null address with n > 0 reports all n bytes
  // as not copied.
  if (n == 0) return 0;
  if (from_user == 0) return n;
  std::memcpy(to, reinterpret_cast<const void*>(from_user), n);
  return 0;
}

size_t LocalMemory::copy_to_user(std::uint64_t to_user, const void* from, size_t n) const {
  if (n == 0) return 0;
  if (to_user == 0) return n;
  std::memcpy(reinterpret_cast<void*>(to_user), from, n);
  return 0;
}

void File::interruptible() {
  // One notice per request is enough: serve() clears interruptible_ before the next one. A failed
  // send leaves it false, and cancelled() then stays false too.
  if (interruptible_ || conn_fd_ < 0) return;
  Reply notice{devseam_wire::kInterruptible, devseam_wire::kNoticeToken};
  if (send(conn_fd_, &notice, sizeof notice, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof notice))
    interruptible_ = true;
}

bool File::cancelled() {
  if (!interruptible_ || cancelled_) return cancelled_;
  Request req{};
  // Peeks first, so that a message other than a cancel stays queued for serve(). MSG_DONTWAIT
  // keeps the handler's polling loop from blocking here.
  const ssize_t n = recv(conn_fd_, &req, sizeof req, MSG_PEEK | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(sizeof req) && req.op == devseam_wire::kCancel) {
    [[maybe_unused]] ssize_t taken = recv(conn_fd_, &req, sizeof req, MSG_DONTWAIT);
    cancelled_ = true;
  }
  return cancelled_;
}

size_t File::copy_from_user(void* to, std::uint64_t from_user, size_t n) const {
  if (n == 0) return 0;
  if (from_user == 0) return n;
  // A transfer may stop part way, so the loop asks for the rest until a call gets nothing. With n
  // = 8192 and only the first 4096 bytes readable, done reaches 4096, the next call fails and 4096
  // is returned.
  size_t done = 0;
  while (done < n) {
    iovec local{static_cast<char*>(to) + done, n - done};
    iovec remote{reinterpret_cast<void*>(from_user + done), n - done};
    ssize_t got = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return n - done;
}

size_t File::copy_to_user(std::uint64_t to_user, const void* from, size_t n) const {
  if (n == 0) return 0;
  if (to_user == 0) return n;
  size_t done = 0;
  while (done < n) {
    iovec local{const_cast<char*>(static_cast<const char*>(from)) + done, n - done};
    iovec remote{reinterpret_cast<void*>(to_user + done), n - done};
    ssize_t put = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  return n - done;
}

// ---- NodeHandler defaults ----

int NodeHandler::open(File&) { return 0; }
void NodeHandler::release(File&) {}
long NodeHandler::ioctl(File&, unsigned long, std::uint64_t) { return -ENOTTY; }
ssize_t NodeHandler::read(File&, std::uint64_t, size_t) { return -EINVAL; }
ssize_t NodeHandler::write(File&, std::uint64_t, size_t) { return -EINVAL; }
ssize_t NodeHandler::pread(File&, std::uint64_t, size_t, std::uint64_t) { return -EINVAL; }
ssize_t NodeHandler::pwrite(File&, std::uint64_t, size_t, std::uint64_t) { return -EINVAL; }

// ---- NodeServer ----

struct NodeServer::Node {
  std::string path;  // system path
  std::string real;  // under the root
  std::shared_ptr<NodeHandler> handler;
  NodeOptions options;
  int fd = -1;
  std::atomic<bool> removed{false};
};

// What the connections of one dev_open share; an attach copies identity, flags and private_data
// from here into its own File.
struct NodeServer::OpenFile {
  std::uint64_t token = 0;
  int refs = 0;  // connections serving this open file (under mu_)
  std::shared_ptr<Node> node;
  uid_t uid = 0;
  gid_t gid = 0;
  int flags = 0;
  std::shared_ptr<void> private_data;
};

struct NodeServer::Conn {
  int fd = -1;
  std::shared_ptr<Node> node;
  std::shared_ptr<OpenFile> open_file;
  File file;
  std::thread thread;
  std::atomic<bool> done{false};
};

NodeServer::NodeServer() {
  // Both ends are non-blocking: the accept loop reads until the pipe is empty, and a writer that
  // holds mu_ must not stall on a full one.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
}

NodeServer::~NodeServer() {
  stop();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void NodeServer::add_node(const std::string& path, std::shared_ptr<NodeHandler> handler,
                          NodeOptions options) {
  auto node = std::make_shared<Node>();
  node->path = path;
  node->real = root_path(path);
  node->handler = std::move(handler);
  node->options = options;

  sockaddr_un addr{};
  // The terminating zero has to fit as well: with the 108-byte sun_path of Linux, the longest path
  // is 107 bytes.
  if (node->real.size() >= sizeof addr.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "node path too long: " + node->real);
  make_parent_dirs(node->real);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, node->real.c_str(), node->real.size() + 1);

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw_errno("socket");
  struct stat st{};
  if (lstat(node->real.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      close(fd);
      throw std::system_error(EEXIST, std::generic_category(), "not a socket: " + node->real);
    }
    unlink(node->real.c_str());  // stale node of an earlier server
  }
  // bind() creates the file with a mode cut by the umask, so chmod sets the exact one. listen()
  // comes last; until then a connect is refused.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(node->real.c_str(), options.mode) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    unlink(node->real.c_str());
    throw std::system_error(e, std::generic_category(), "cannot serve " + node->real);
  }
  node->fd = fd;
  {
    std::lock_guard<std::mutex> g(mu_);
    nodes_.push_back(node);
  }
  // Without this a new node would wait for the running poll to end, up to 1000 ms.
  [[maybe_unused]] ssize_t w = ::write(wake_[1], "n", 1);
}

void NodeServer::remove_node(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if ((*it)->path != path) continue;
    auto node = *it;
    nodes_.erase(it);
    node->removed = true;
    // The accept loop may be polling this descriptor: it is closed there.
    unlink(node->real.c_str());
    for (auto& c : conns_)
      if (c->node == node) {
        // hangup_ makes closing() true for a handler that polls it, and shutdown() ends a
        // recvmsg() that is waiting for a request.
        c->file.hangup_ = true;
        shutdown(c->fd, SHUT_RDWR);
      }
    // The accept loop may be polling the listener: it closes it before it
    // builds its next poll set.
    if (started_ && !stopping_.load()) {
      shutdown(node->fd, SHUT_RDWR);
      retired_.push_back(node);
    } else {
      close(node->fd);
    }
    [[maybe_unused]] ssize_t w = ::write(wake_[1], "r", 1);
    return;
  }
}

void NodeServer::publish_file(const std::string& path, const std::string& content, unsigned mode) {
  // Written before it is recorded, so a failed write throws and leaves published_ as it was.
  // Publishing a path again replaces the content but keeps one entry.
  write_file_atomic(root_path(path), content, mode);
  std::lock_guard<std::mutex> g(mu_);
  if (std::find(published_.begin(), published_.end(), path) == published_.end())
    published_.push_back(path);
}

void NodeServer::unpublish_file(const std::string& path) {
  unlink(root_path(path).c_str());
  std::lock_guard<std::mutex> g(mu_);
  published_.erase(std::remove(published_.begin(), published_.end(), path), published_.end());
}

void NodeServer::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (started_) return;
  started_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
}

std::size_t NodeServer::open_count() const {
  std::lock_guard<std::mutex> g(mu_);
  // Each connection whose serving thread has not set done counts as one, so an open file with two
  // attached connections adds three.
  return std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->done.load(); });
}

std::size_t NodeServer::held_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return conns_.size() + retired_.size();
}

void NodeServer::reap_finished() {
  std::vector<std::shared_ptr<Conn>> finished;
  {
    // Closing under mu_ keeps remove_node() from shutting down a descriptor number that has
    // already been reused.
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load()) {
        // A finished serving thread no longer touches its descriptor.
        close((*it)->fd);
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

void NodeServer::accept_loop() {
  std::vector<std::shared_ptr<Node>> polled;   // nodes in the poll set
  while (!stopping_.load()) {
    std::vector<pollfd> pfds;
    pfds.push_back({wake_[0], POLLIN, 0});
    // The previous poll set is out of use here. A retired node has already left nodes_, so the
    // copy taken below cannot bring a closed listener back.
    close_retired();
    {
      std::lock_guard<std::mutex> g(mu_);
      polled = nodes_;
    }
    for (auto& n : polled) pfds.push_back({n->fd, POLLIN, 0});
    int r = poll(pfds.data(), pfds.size(), 1000);
    reap_finished();
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    for (size_t i = 1; i < pfds.size(); ++i) {
      auto& node = polled[i - 1];
      if (node->removed) continue;
      if (!(pfds[i].revents & POLLIN)) continue;
      int cfd = accept4(node->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      int on = 1;
      // SO_PEERCRED gives the identity at connect time; SO_PASSCRED makes messages carry their
      // sender's own, from which serve() updates the pid.
      if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          setsockopt(cfd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        close(cfd);
        continue;
      }
      auto conn = std::make_shared<Conn>();
      conn->fd = cfd;
      conn->node = node;
      conn->file.pid_ = cred.pid;
      conn->file.uid_ = cred.uid;
      conn->file.gid_ = cred.gid;
      conn->file.path_ = node->path;
      conn->file.conn_fd_ = cfd;
      conn->file.stopping_ = &stopping_;
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_.load()) {
        close(cfd);
        break;
      }
      conns_.push_back(conn);
      // The thread keeps its own references to node and conn, so removal from nodes_ or conns_
      // cannot free them while it runs.
      conn->thread = std::thread([this, node, conn] { serve(node, conn); });
    }
  }
  close_retired();
}

void NodeServer::close_retired() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& n : retired_) close(n->fd);
  retired_.clear();
}

// Runs one connection to its end. Until opened is set, only an open or an attach is accepted, and
// a refused one is answered before the connection ends. Leaving the loop, for whatever reason,
// leads to the cleanup below it.
void NodeServer::serve(std::shared_ptr<Node> node, std::shared_ptr<Conn> conn) {
  File& file = conn->file;
  NodeHandler& h = *node->handler;
  bool opened = false;
  for (;;) {
    Request req{};
    char cbuf[CMSG_SPACE(sizeof(ucred))];
    iovec iov{&req, sizeof req};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(conn->fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof req) || file.closing()) break;
    // The caller of this request (a forked child may use an inherited file).
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred uc;
        std::memcpy(&uc, CMSG_DATA(c), sizeof uc);
        if (uc.pid > 0) file.pid_ = uc.pid;
      }
    }
    std::int64_t result;
    if (!opened) {
      std::uint64_t token = 0;
      if (req.op == devseam_wire::kOpen) {
        file.flags_ = static_cast<int>(req.a);
        if (node->options.root_only && file.uid_ != 0)
          result = -EPERM;
        else
          result = h.open(file);
        if (result >= 0) {
          auto of = std::make_shared<OpenFile>();
          of->node = node;
          of->uid = file.uid_;
          of->gid = file.gid_;
          of->flags = file.flags_;
          of->private_data = file.private_data;
          of->refs = 1;
          std::lock_guard<std::mutex> g(mu_);
          // Zero is what replies without a token carry, so it is not given out; a token already in
          // use is drawn again.
          do {
            token = next_token();
          } while (token == 0 || open_files_.count(token));
          of->token = token;
          open_files_[token] = of;
          conn->open_file = of;
          opened = true;
        }
      } else if (req.op == devseam_wire::kAttach) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = open_files_.find(req.a);
        // An attach must name an open file of the same node and come from the uid that opened it
        // or from root; each mismatch gives the same -EBADF.
        if (it == open_files_.end() || it->second->node != node ||
            (file.uid_ != 0 && file.uid_ != it->second->uid)) {
          result = -EBADF;
        } else {
          auto& of = it->second;
          ++of->refs;
          file.uid_ = of->uid;
          file.gid_ = of->gid;
          file.flags_ = of->flags;
          file.private_data = of->private_data;
          conn->open_file = of;
          opened = true;
          result = 0;
        }
      } else {
        break;
      }
      // If this send fails after a successful open, opened is already true, so the cleanup still
      // drops the reference.
      if (!send_reply(conn->fd, result, token) || !opened) break;
      continue;
    }
    if (req.op == devseam_wire::kCancel) continue;  // its request already finished
    // A cancel applies to one request only, so both flags start afresh for the next.
    file.interruptible_ = false;
    file.cancelled_ = false;
    switch (req.op) {
      case devseam_wire::kIoctl:
        result = h.ioctl(file, static_cast<unsigned long>(req.a), req.b);
        break;
      case devseam_wire::kRead:
        result = h.read(file, req.a, static_cast<size_t>(req.b));
        break;
      case devseam_wire::kWrite:
        result = h.write(file, req.a, static_cast<size_t>(req.b));
        break;
      case devseam_wire::kPread:
        result = h.pread(file, req.a, static_cast<size_t>(req.b), req.c);
        break;
      case devseam_wire::kPwrite:
        result = h.pwrite(file, req.a, static_cast<size_t>(req.b), req.c);
        break;
      default:
        result = -EINVAL;
    }
    if (!send_reply(conn->fd, result)) break;
  }
  bool last = false;
  if (opened) {
    std::lock_guard<std::mutex> g(mu_);
    auto& of = conn->open_file;
    // Counted under mu_, so exactly one connection sees zero: with three of them refs goes 2, 1, 0
    // and the third calls release(). The token goes in the same step, so no late attach finds the
    // file.
    last = --of->refs == 0;
    if (last) {
      open_files_.erase(of->token);
      // file still holds its own reference, so the data lives on until release() has run.
      of->private_data.reset();
    }
  }
  // Called without mu_, so a slow release() does not hold up the server.
  if (last) h.release(file);
  file.private_data.reset();
  file.hangup_ = true;
  shutdown(conn->fd, SHUT_RDWR);
  // Set after the last use of the descriptor, since reap_finished() may close it from now on. The
  // shutdown above already lets the caller see the end.
  conn->done = true;
  [[maybe_unused]] ssize_t w = ::write(wake_[1], "d", 1);
}

void NodeServer::stop() {
  if (stopping_.exchange(true)) return;
  [[maybe_unused]] ssize_t w = ::write(wake_[1], "s", 1);
  // With the accept loop gone, no connection is added and no listener is polled, so both lists can
  // be emptied.
  if (acceptor_.joinable()) acceptor_.join();
  close_retired();
  std::vector<std::shared_ptr<Node>> nodes;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::string> published;
  {
    // Moved out under mu_ but handled without it: serving threads take mu_ to drop their
    // reference, so joining them while holding it would deadlock.
    std::lock_guard<std::mutex> g(mu_);
    nodes.swap(nodes_);
    conns.swap(conns_);
    published.swap(published_);
  }
  for (auto& n : nodes) {
    close(n->fd);
    unlink(n->real.c_str());
  }
  for (auto& c : conns) {
    c->file.hangup_ = true;
    shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : conns) {
    // Waits for a running handler to return, so one that blocks has to poll closing(). A handler
    // must not call stop(), as it would join its own thread.
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
  for (auto& p : published) unlink(root_path(p).c_str());
}

void write_file_atomic(const std::string& real_path, const std::string& content, unsigned mode) {
  make_parent_dirs(real_path);
  std::string tmp = real_path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) throw_errno("cannot create temporary file for " + real_path);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    // write() may take only part: if 4 of 10 bytes go out, p moves on by 4 and left becomes 6.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      throw std::system_error(e, std::generic_category(), "cannot write " + real_path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemp() creates the file with mode 0600. The wanted mode is set and close() checked before
  // the rename puts the file under its real name.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "cannot write " + real_path);
  }
  if (rename(tmp.c_str(), real_path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "cannot rename to " + real_path);
  }
}

}  // namespace torvex::devserve

void torvex::devserve::append_line(const std::string& real_path, const std::string& text) {
  int fd = ::open(real_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    const std::string dir = real_path.substr(0, real_path.rfind('/'));
    // Starts at 1 to skip the leading slash. For /a/b/log the loop makes /a and the call after it
    // /a/b. A failed mkdir, as for an existing directory, is ignored; the second open decides.
    for (std::size_t at = 1; (at = dir.find('/', at)) != std::string::npos; ++at)
      ::mkdir(dir.substr(0, at).c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    fd = ::open(real_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0) return;
  // Text and newline go out in one write so that, with O_APPEND, another writer's line does not
  // land between them.
  const std::string line = text + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}
