#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/devseam/devseam.h"
#include "platform/devseam/devserve.h"
#include "platform/testing/child.h"
#include "platform/testing/temp_root.h"

namespace {

using torvex::dev_close;
using torvex::dev_ioctl;
using torvex::dev_open;
using torvex::dev_pread;
using torvex::dev_pwrite;
using torvex::dev_read;
using torvex::dev_write;
using namespace torvex::devserve;

// A record that carries pointers to further buffers, as driver ioctls do.
struct Transfer {
  std::uint32_t in_len;
  std::uint32_t out_len;
  const char* in;
  char* out;
  std::uint32_t status;
};

constexpr unsigned long kReverse = 0x7401;  // reverse in into out, status = in_len
constexpr unsigned long kWait = 0x7402;     // blocks until the file is closing or released
constexpr unsigned long kPid = 0x7403;      // answers the caller pid the server sees
constexpr unsigned long kIWait = 0x7404;    // kWait, but a signal may end it (-EINTR)

class TestNode : public NodeHandler {
 public:
  std::atomic<int> opens{0}, releases{0};
  std::atomic<bool> release_wait{false};
  std::atomic<int> waiting{0}, cancels{0};
  std::mutex mu;
  std::string stored;

  int open(File&) override {
    ++opens;
    return 0;
  }
  void release(File&) override { ++releases; }
  long ioctl(File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd == kPid) return f.pid();
    if (cmd == kWait || cmd == kIWait) {
      if (cmd == kIWait) f.interruptible();
      ++waiting;
      while (!f.closing() && !release_wait) {
        if (f.cancelled()) {
          ++cancels;
          return -EINTR;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return 0;
    }
    if (cmd != kReverse) return -ENOTTY;
    Transfer t;
    if (f.get_user(t, arg) != 0) return -EFAULT;
    if (t.in_len > 4096 || t.out_len < t.in_len) return -EINVAL;
    std::string buf(t.in_len, '\0');
    if (f.copy_from_user(buf.data(), reinterpret_cast<std::uint64_t>(t.in), t.in_len) != 0) return -EFAULT;
    std::string rev(buf.rbegin(), buf.rend());
    if (f.copy_to_user(reinterpret_cast<std::uint64_t>(t.out), rev.data(), rev.size()) != 0) return -EFAULT;
    t.status = t.in_len;
    return f.put_user(arg, t);
  }
  ssize_t write(File& f, std::uint64_t buf, size_t n) override {
    std::string s(n, '\0');
    if (f.copy_from_user(s.data(), buf, n) != 0) return -EFAULT;
    std::lock_guard<std::mutex> g(mu);
    stored = s;
    return static_cast<ssize_t>(n);
  }
  ssize_t read(File& f, std::uint64_t buf, size_t n) override {
    std::lock_guard<std::mutex> g(mu);
    size_t k = std::min(n, stored.size());
    if (f.copy_to_user(buf, stored.data(), k) != 0) return -EFAULT;
    return static_cast<ssize_t>(k);
  }
  // Positioned: the stored text seen as a file.
  ssize_t pwrite(File& f, std::uint64_t buf, size_t n, std::uint64_t offset) override {
    std::string s(n, '\0');
    if (f.copy_from_user(s.data(), buf, n) != 0) return -EFAULT;
    std::lock_guard<std::mutex> g(mu);
    if (stored.size() < offset + n) stored.resize(offset + n, '.');
    stored.replace(offset, n, s);
    return static_cast<ssize_t>(n);
  }
  ssize_t pread(File& f, std::uint64_t buf, size_t n, std::uint64_t offset) override {
    std::lock_guard<std::mutex> g(mu);
    if (offset >= stored.size()) return 0;
    size_t k = std::min(n, stored.size() - offset);
    if (f.copy_to_user(buf, stored.data() + offset, k) != 0) return -EFAULT;
    return static_cast<ssize_t>(k);
  }
};

class DevSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(root.dir().c_str(), 0755);  // reachable for the unprivileged child
    node = std::make_shared<TestNode>();
    server.add_node("/dev/test/node", node);
    server.add_node("/dev/test/rootonly", node, NodeOptions{.root_only = true});
    server.start();
  }
  torvex::testing::TempRoot root;
  NodeServer server;
  std::shared_ptr<TestNode> node;
};

TEST_F(DevSeam, IoctlFollowsNestedPointersBothWays) {
  int fd = dev_open("/dev/test/node", O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_TRUE(torvex::dev_is_served(fd));
  const char in[] = "abcdef";
  char out[16] = {};
  Transfer t{6, sizeof out, in, out, 0};
  ASSERT_EQ(dev_ioctl(fd, kReverse, &t), 0) << strerror(errno);
  EXPECT_STREQ(out, "fedcba");
  EXPECT_EQ(t.status, 6u);
  EXPECT_EQ(t.in, in);  // the record came back whole

  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, 0x9999, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(dev_close(fd), 0);
}

TEST_F(DevSeam, BadPointerFailsWithEfaultAndLeavesTheNodeUsable) {
  int fd = dev_open("/dev/test/node", O_RDWR);
  ASSERT_GE(fd, 0);
  // An unmapped page: the record itself, and a buffer the record points to.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  munmap(page, 4096);
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, kReverse, page), -1);
  EXPECT_EQ(errno, EFAULT);

  char out[8] = {};
  Transfer bad_in{4, sizeof out, static_cast<const char*>(page), out, 0};
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, kReverse, &bad_in), -1);
  EXPECT_EQ(errno, EFAULT);
  Transfer bad_out{2, 8, "xy", static_cast<char*>(page), 0};
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, kReverse, &bad_out), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(bad_out.status, 0u);

  Transfer good{2, sizeof out, "xy", out, 0};
  EXPECT_EQ(dev_ioctl(fd, kReverse, &good), 0);
  EXPECT_STREQ(out, "yx");
  dev_close(fd);
}

TEST_F(DevSeam, ReadAndWriteCopyTheCallersBuffers) {
  int fd = dev_open("/dev/test/node", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev_write(fd, "hello", 5), 5);
  char buf[16] = {};
  EXPECT_EQ(dev_read(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  errno = 0;
  EXPECT_EQ(dev_read(fd, reinterpret_cast<void*>(16), 4), -1);
  EXPECT_EQ(errno, EFAULT);
  dev_close(fd);
}

TEST_F(DevSeam, PositionedReadAndWriteCarryTheirOffset) {
  int fd = dev_open("/dev/test/node", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev_pwrite(fd, "xy", 2, 3), 2);
  EXPECT_EQ(dev_pwrite(fd, "ab", 2, 0), 2);
  char buf[8] = {};
  EXPECT_EQ(dev_pread(fd, buf, sizeof buf, 2), 3);
  EXPECT_EQ(std::string(buf, 3), ".xy");
  EXPECT_EQ(dev_pread(fd, buf, sizeof buf, 5), 0) << "at the end";
  for (auto* what : {"pread", "pwrite"}) {
    errno = 0;
    const ssize_t r = what[1] == 'r' ? dev_pread(fd, buf, 1, -1) : dev_pwrite(fd, buf, 1, -1);
    EXPECT_EQ(r, -1) << what;
    EXPECT_EQ(errno, EINVAL) << what << ": a negative offset";
  }
  errno = 0;
  EXPECT_EQ(dev_pwrite(fd, reinterpret_cast<void*>(16), 1, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  dev_close(fd);
  // A plain file takes the system calls.
  root.write_file("/proc/plain", "text\n");
  fd = dev_open("/proc/plain", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev_pwrite(fd, "X", 1, 1), 1);
  EXPECT_EQ(dev_pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "tXxt");
  dev_close(fd);
}

TEST_F(DevSeam, RootOnlyNodeRefusesAnUnprivilegedCaller) {
  ASSERT_EQ(geteuid(), 0u) << "the test runs as root";
  int fd = dev_open("/dev/test/rootonly", O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  dev_close(fd);
  const int opens_before = node->opens;

  // The server's thread runs here: the caller is a new program (child.h).
  const auto child = torvex::testing::start_case("DevSeamChild.UnprivilegedCallerOpens");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(node->opens, opens_before + 1);  // the refused open never reached the handler
}

// RootOnlyNodeRefusesAnUnprivilegedCaller's caller.
TEST(DevSeamChild, UnprivilegedCallerOpens) {
  if (!torvex::testing::child_case()) GTEST_SKIP() << "started by DevSeam.RootOnlyNodeRefusesAnUnprivilegedCaller";
  ASSERT_EQ(setuid(65534), 0);
  const int fd = dev_open("/dev/test/rootonly", O_RDWR);
  const int error = errno;
  EXPECT_LT(fd, 0);
  EXPECT_EQ(error, EPERM);
  // An ordinary node stays open to the same caller.
  EXPECT_GE(dev_open("/dev/test/node", O_RDWR), 0);
}

TEST_F(DevSeam, ForkedChildIsServedInItsOwnMemory) {
  int fd = dev_open("/dev/test/node", O_RDWR);
  ASSERT_GE(fd, 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char out[8] = {};
    Transfer t{3, sizeof out, "abc", out, 0};
    if (dev_ioctl(fd, kReverse, &t) != 0) _exit(1);
    if (std::strcmp(out, "cba") != 0) _exit(2);
    _exit(dev_ioctl(fd, kPid, nullptr) == getpid() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dev_ioctl(fd, kPid, nullptr), getpid());
  dev_close(fd);
}

// A call that blocks in its handler holds up neither another open file nor
// another thread of the caller on the same open file; release runs once per
// open, after its last call.
TEST_F(DevSeam, BlockedCallsDoNotHoldUpOthers) {
  int a = dev_open("/dev/test/node", O_RDWR);
  int b = dev_open("/dev/test/node", O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::thread blocked([&] { EXPECT_EQ(dev_ioctl(a, kWait, nullptr), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int fd : {b, a, a}) {
    char out[4] = {};
    Transfer t{1, sizeof out, "z", out, 0};
    EXPECT_EQ(dev_ioctl(fd, kReverse, &t), 0) << strerror(errno);
    EXPECT_STREQ(out, "z");
  }
  EXPECT_EQ(dev_write(a, "w", 1), 1);
  EXPECT_EQ(node->releases, 0);
  node->release_wait = true;
  blocked.join();
  dev_close(a);
  dev_close(b);
  for (int i = 0; i < 400 && node->releases < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(node->opens, 2);
  EXPECT_EQ(node->releases, 2);
}

void on_signal(int) {}

// A caught signal ends only an interruptible wait, and only when its handler
// does not restart calls; the serving side sees the wait cancelled.
TEST_F(DevSeam, SignalEndsOnlyAnInterruptibleWait) {
  struct Case {
    const char* name;
    unsigned long cmd;
    int sa_flags;
    int result, error, cancels;
  } cases[] = {
      {"interruptible wait, no restart", kIWait, 0, -1, EINTR, 1},
      {"interruptible wait, SA_RESTART", kIWait, SA_RESTART, 0, 0, 0},
      {"plain wait, no restart", kWait, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    struct sigaction sa{}, old{};
    sa.sa_handler = on_signal;
    sa.sa_flags = c.sa_flags;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    node->release_wait = false;
    node->waiting = 0;
    node->cancels = 0;
    const int fd = dev_open("/dev/test/node", O_RDWR);
    ASSERT_GE(fd, 0);
    int result = 99, error = 0;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      result = dev_ioctl(fd, c.cmd, 0ul);
      error = result < 0 ? errno : 0;
      done = true;
    });
    for (int i = 0; i < 2000 && node->waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The server has the request, but the caller may not be in its receive
    // yet (a loaded machine): the signal comes again until a wait it ends has
    // ended, for about a second in all.
    for (int i = 0; i < 50 && !done; ++i) {
      pthread_kill(caller.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A wait the signal ended: the server sees the cancel at its next look.
    for (int i = 0; i < 400 && done && node->cancels == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    node->release_wait = true;  // a wait the signal did not end finishes now
    caller.join();
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(node->cancels, c.cancels) << c.name;
    // The file stays usable.
    const char in[] = "ab";
    char out[4] = {};
    Transfer t{2, sizeof out, in, out, 0};
    EXPECT_EQ(dev_ioctl(fd, kReverse, &t), 0) << c.name;
    dev_close(fd);
    sigaction(SIGUSR1, &old, nullptr);
  }
}

TEST_F(DevSeam, NodeWithoutServer) {
  // A socket left behind by a server that died: nothing listens.
  std::string dead = root.path("/dev/test/dead");
  int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, dead.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);
  errno = 0;
  EXPECT_EQ(dev_open("/dev/test/dead", O_RDWR), -1);
  EXPECT_EQ(errno, ENXIO);

  // One node withdrawn while the others stay.
  server.add_node("/dev/test/gone", node);
  int g = dev_open("/dev/test/gone", O_RDWR);
  ASSERT_GE(g, 0);
  server.remove_node("/dev/test/gone");
  errno = 0;
  EXPECT_EQ(dev_ioctl(g, kPid, nullptr), -1);
  EXPECT_EQ(errno, ENODEV);
  dev_close(g);
  EXPECT_EQ(dev_open("/dev/test/gone", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);

  // The server goes away while the node is open, also while a call waits.
  int fd = dev_open("/dev/test/node", O_RDWR);
  ASSERT_GE(fd, 0);
  std::atomic<int> wait_errno{0};
  std::atomic<bool> waiter_open{false};
  std::thread waiter([&] {
    int w = dev_open("/dev/test/node", O_RDWR);
    waiter_open = true;
    // The waiting call may still finish as the server stops; the next fails.
    if (dev_ioctl(w, kWait, nullptr) == -1 || dev_ioctl(w, kPid, nullptr) == -1) wait_errno = errno;
    dev_close(w);
  });
  while (!waiter_open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the waiter's call arrive
  server.stop();
  waiter.join();
  EXPECT_EQ(wait_errno, ENODEV);
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, kPid, nullptr), -1);
  EXPECT_EQ(errno, ENODEV);
  dev_close(fd);
  EXPECT_FALSE(std::filesystem::exists(root.path("/dev/test/node")));
  errno = 0;
  EXPECT_EQ(dev_open("/dev/test/node", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A descriptor kept from one request to the next: opened on the first
// request; the first request after the server was restarted reaches the new
// server; other failures are the request's own and keep the descriptor; a
// node that cannot be opened fails the request.
TEST_F(DevSeam, KeptDescriptorReachesARestartedServer) {
  int fd = -1, opened = 0, requests = 0;
  const auto open_node = [&] {
    ++opened;
    return dev_open("/dev/test/node", O_RDWR);
  };
  const auto pid = [&](int f) -> long long {
    ++requests;
    return dev_ioctl(f, kPid, nullptr);
  };
  EXPECT_EQ(torvex::dev_request_reopening(&fd, open_node, pid), getpid());
  EXPECT_EQ(opened, 1);
  const int first = fd;
  errno = 0;
  const auto unknown = [&](int f) -> long long { return dev_ioctl(f, 0x7499, nullptr); };
  EXPECT_EQ(torvex::dev_request_reopening(&fd, open_node, unknown), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(fd, first) << "kept after the request's own failure";
  server.stop();
  NodeServer restarted;
  auto fresh = std::make_shared<TestNode>();
  restarted.add_node("/dev/test/node", fresh);
  restarted.start();
  requests = 0;
  EXPECT_EQ(torvex::dev_request_reopening(&fd, open_node, pid), getpid());
  EXPECT_EQ(requests, 2) << "made again once on the new server";
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(fresh->opens, 1);
  restarted.stop();
  errno = 0;
  EXPECT_EQ(torvex::dev_request_reopening(&fd, open_node, pid), -1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOENT) << "the node is gone: its open's error";
}

TEST_F(DevSeam, RegularFilesUseTheSystemCalls) {
  root.write_file("/proc/plain", "text\n");
  int fd = dev_open("/proc/plain", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(torvex::dev_is_served(fd));
  char buf[8] = {};
  EXPECT_EQ(dev_read(fd, buf, sizeof buf), 5);
  EXPECT_EQ(dev_close(fd), 0);
}

TEST_F(DevSeam, PublishedFilesAreReplacedWholeAndRemovedAtStop) {
  server.publish_file("/proc/vqxtest", "one\n");
  EXPECT_EQ(root.read_file("/proc/vqxtest"), "one\n");
  server.publish_file("/proc/vqxtest", "two\n");
  EXPECT_EQ(root.read_file("/proc/vqxtest"), "two\n");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(root.path("/proc"))) (void)e, ++files;
  EXPECT_EQ(files, 1);  // no temporary left behind
  server.stop();
  EXPECT_FALSE(std::filesystem::exists(root.path("/proc/vqxtest")));
}

}  // namespace
