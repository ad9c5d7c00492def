// One instance per system root: the lock, who holds it, a holder that is
// killed or forks, lock files the trust rule refuses, and other users, who
// may neither hold the lock nor keep a start out.
#include "platform/instance.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/as_user.h"
#include "platform/testing/temp_root.h"

namespace torvex {
namespace {

constexpr const char* kName = "zagtestd";

char result_letter(const InstanceClaim& c) {
  return c.result == InstanceClaim::held ? 'h' : c.result == InstanceClaim::running ? 'r' : 'f';
}

// Another process: runs `work` (which reports on the fd it is given), then
// stays until the test lets it go or kills it.
class Other {
 public:
  explicit Other(const std::function<void(int report)>& work) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own pipes: one another Other's hold end kept open here
      // would keep that one from ending.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report[1] && fd != hold[0]) close(fd);
      work(report[1]);
      close(report[1]);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ~Other() {
    release();
    if (report_ >= 0) close(report_);
  }
  pid_t pid() const { return pid_; }
  // What work reported (an empty string once the reports ended).
  std::string next(std::size_t bytes) {
    std::string out(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = read(report_, out.data() + got, bytes - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // Lets it (and a child it forked that holds the pipe) end.
  void release() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    reap();
  }
  void kill9() {
    kill(pid_, SIGKILL);
    reap();
  }

 private:
  void reap() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int report_ = -1, hold_ = -1;
};

void report(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

// A process that claims the lock and keeps it.
std::unique_ptr<Other> holder() {
  auto o = std::make_unique<Other>([](int fd) { report(fd, std::string(1, result_letter(claim_instance(kName)))); });
  EXPECT_EQ(o->next(1), "h");
  return o;
}

// A claim made by a process that then ends: its letter and the holder named.
std::string claim_elsewhere() {
  Other o([](int fd) {
    const InstanceClaim c = claim_instance(kName);
    report(fd, std::string(1, result_letter(c)) + std::to_string(c.holder) + "\n");
  });
  std::string out;
  for (std::string c; (c = o.next(1)) != "" && c != "\n";) out += c;
  return out;
}

struct FileState {
  std::string text;
  struct stat st {};
};
FileState file_state(const testing::TempRoot& root) {
  FileState s;
  s.text = root.read_file("/var/run/zagtestd.pid");
  lstat(instance_lock_path(kName).c_str(), &s.st);
  return s;
}

TEST(OneInstance, ASecondStartIsRefusedNamingTheHolderAndChangesNothing) {
  testing::TempRoot root;  // no var/run yet: the first claim makes it
  EXPECT_EQ(instance_lock_path(kName), root.path("/var/run/zagtestd.pid"));
  auto first = holder();
  const FileState before = file_state(root);
  EXPECT_EQ(before.text, std::to_string(first->pid()) + "\n");
  EXPECT_EQ(before.st.st_mode & 07777, 0600u);  // root's (or the program's user's) alone
  EXPECT_EQ(instance_holder(kName), first->pid());

  const InstanceClaim second = claim_instance(kName);
  EXPECT_EQ(second.result, InstanceClaim::running);
  EXPECT_EQ(second.holder, first->pid());
  EXPECT_EQ(second.message, "zagtestd is already running (pid " + std::to_string(first->pid()) + ")");
  EXPECT_EQ(claim_elsewhere(), "r" + std::to_string(first->pid()));
  const FileState after = file_state(root);
  EXPECT_EQ(after.text, before.text);
  EXPECT_EQ(after.st.st_ino, before.st.st_ino);
  EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);

  // Another program's lock, or the same program under another root, is its own.
  Other other([](int fd) { report(fd, std::string(1, result_letter(claim_instance("zagother")))); });
  EXPECT_EQ(other.next(1), "h");
  {
    testing::TempRoot elsewhere;
    EXPECT_EQ(claim_elsewhere(), "h0");
  }

  // A holder that ends (stopped or killed) leaves the lock free at once.
  first->release();
  EXPECT_EQ(instance_holder(kName), 0);
  auto next = holder();
  EXPECT_EQ(root.read_file("/var/run/zagtestd.pid"), std::to_string(next->pid()) + "\n");
  next->kill9();
  EXPECT_EQ(instance_holder(kName), 0);
  EXPECT_EQ(claim_elsewhere(), "h0");
}

TEST(OneInstance, TheProcessThatGoesOnAfterADaemonisingForkHoldsIt) {
  testing::TempRoot root;
  // Claims, forks; the parent ends at once (as a daemon's starter does) and
  // the child names itself.
  Other starter([](int fd) {
    if (claim_instance(kName).result != InstanceClaim::held) _exit(2);
    if (fork() != 0) _exit(0);
    instance_forked();
    // Taken again by the process that holds it: held, the file unchanged.
    report(fd, std::string(1, result_letter(claim_instance(kName))) + std::to_string(getpid()) + "\n");
  });
  std::string line;
  for (std::string c; (c = starter.next(1)) != "" && c != "\n";) line += c;
  ASSERT_EQ(line[0], 'h');
  const pid_t daemon = std::stoi(line.substr(1));
  EXPECT_EQ(instance_holder(kName), daemon);
  EXPECT_EQ(claim_instance(kName).holder, daemon);
  EXPECT_EQ(root.read_file("/var/run/zagtestd.pid"), std::to_string(daemon) + "\n");
  starter.release();  // the daemon ends with its pipe
}

// A lock held while the file names no live process is waited out: its
// holder names itself a moment after it took it, or a killed holder's child
// (forked, no exec) ends a moment later.
TEST(OneInstance, ALockWithNoLiveHolderNamedIsWaitedFor) {
  testing::TempRoot root;
  root.write_file("/var/run/zagtestd.pid", "999999999\n");  // no such process
  Other late([](int fd) {
    const int lock = open(instance_lock_path(kName).c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(2);
    report(fd, "l");
    usleep(100 * 1000);
    const std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(lock, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) _exit(2);
  });
  ASSERT_EQ(late.next(1), "l");
  EXPECT_EQ(claim_elsewhere(), "r" + std::to_string(late.pid()));
  late.release();

  Other killed([](int fd) {
    if (claim_instance(kName).result != InstanceClaim::held) _exit(2);
    const pid_t child = fork();
    if (child == 0) {
      usleep(100 * 1000);
      _exit(0);
    }
    report(fd, "k");
  });
  ASSERT_EQ(killed.next(1), "k");
  killed.kill9();
  EXPECT_EQ(claim_elsewhere(), "h0");
}

TEST(OneInstance, ALockFileTheTrustRuleRefusesIsNotUsed) {
  struct Case {
    const char* what;
    std::function<void(const testing::TempRoot&)> make;
  };
  const Case cases[] = {
      {"a symbolic link",
       [](const testing::TempRoot& r) {
         r.write_file("/target", "keep\n");
         ASSERT_EQ(symlink(r.path("/target").c_str(), r.path("/var/run/zagtestd.pid").c_str()), 0);
       }},
      {"writable by the group", [](const testing::TempRoot& r) { r.write_file("/var/run/zagtestd.pid", "keep\n", 0664); }},
      {"a second name",
       [](const testing::TempRoot& r) {
         r.write_file("/target", "keep\n", 0644);
         ASSERT_EQ(link(r.path("/target").c_str(), r.path("/var/run/zagtestd.pid").c_str()), 0);
       }},
      {"another user's file",
       [](const testing::TempRoot& r) {
         r.write_file("/var/run/zagtestd.pid", "keep\n", 0600);
         ASSERT_EQ(chown(r.path("/var/run/zagtestd.pid").c_str(), testing::kNobody, testing::kNobody), 0);
       }},
  };
  for (const Case& c : cases) {
    if (!testing::can_switch_user() && std::string(c.what) == "another user's file") continue;
    SCOPED_TRACE(c.what);
    testing::TempRoot root;
    root.write_file("/var/run/.keep", "");
    c.make(root);
    const InstanceClaim claim = claim_instance(kName);
    EXPECT_EQ(claim.result, InstanceClaim::failed);
    EXPECT_EQ(claim.message.rfind("zagtestd: cannot take its lock " + root.path("/var/run/zagtestd.pid") + ": ", 0), 0u)
        << claim.message;
    EXPECT_EQ(root.read_file("/var/run/zagtestd.pid"), "keep\n");
  }
}

// The links a system lays out on the way to the lock (/var/run -> /run, a
// root reached through its owner's link) lead to the one lock, whichever
// spelling each start uses; a link someone else could have made does not.
TEST(OneInstance, LinksOnTheWayOnlyTheRootOrItsUserMadeLeadToTheOneLock) {
  struct Case {
    const char* what;
    const char* var_run;  // where the root's var/run links to (none: a directory)
    uid_t link_owner;     // the link's (0: root's)
    mode_t var_mode;      // the mode of var, which holds the link
    bool via;             // the first start names the root through a link to it
    const char* lock_file;  // where the lock is ("": refused)
    void make(const testing::TempRoot& r) const {
      if (via) {
        ASSERT_EQ(mkdir(r.path("/real").c_str(), 0755), 0);
        ASSERT_EQ(symlink(r.path("/real").c_str(), r.path("/via").c_str()), 0);
      }
      if (var_run == nullptr) return;
      ASSERT_EQ(mkdir(r.path("/run").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(r.path("/var").c_str(), var_mode), 0);
      ASSERT_EQ(chmod(r.path("/var").c_str(), var_mode), 0);
      ASSERT_EQ(symlink(var_run, r.path("/var/run").c_str()), 0);
      ASSERT_EQ(lchown(r.path("/var/run").c_str(), link_owner, link_owner), 0);
    }
  };
  const Case cases[] = {
      {"var/run a link to ../run, as the system lays it out", "../run", 0, 0755, false, "/run/zagtestd.pid"},
      {"the root reached through its owner's link, and by its own name", nullptr, 0, 0755, true,
       "/real/var/run/zagtestd.pid"},
      {"a link of another user on the way", "../run", 4242, 0755, false, ""},
      {"a link in a directory others may change", "../run", 0, 0777, false, ""},
      // A sticky directory (/tmp): nobody may replace another's entry there.
      {"root's link in a sticky directory", "../run", 0, 01777, false, "/run/zagtestd.pid"},
      {"another user's link in a sticky directory", "../run", 4242, 01777, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempRoot root;
    c.make(root);
    setenv("TORVEX_ROOT", (root.dir() + (c.via ? "/via" : "")).c_str(), 1);
    if (*c.lock_file == '\0') {
      const InstanceClaim claim = claim_instance(kName);
      EXPECT_EQ(claim.result, InstanceClaim::failed);
      EXPECT_EQ(claim.message, "zagtestd: cannot take its lock " + instance_lock_path(kName) + ": directory " +
                                   root.path("/var/run") + ": a link or not a directory");
      EXPECT_FALSE(std::filesystem::exists(root.path("/run/zagtestd.pid")));
      continue;
    }
    auto first = holder();
    EXPECT_EQ(root.read_file(c.lock_file), std::to_string(first->pid()) + "\n");
    setenv("TORVEX_ROOT", (root.dir() + (c.via ? "/real" : "")).c_str(), 1);
    EXPECT_EQ(claim_elsewhere(), "r" + std::to_string(first->pid()));
    EXPECT_EQ(instance_holder(kName), first->pid());
    {
      testing::TempRoot other;  // the same layout under another root: its own lock
      c.make(other);
      setenv("TORVEX_ROOT", (other.dir() + (c.via ? "/via" : "")).c_str(), 1);
      EXPECT_EQ(claim_elsewhere(), "h0");
    }
    setenv("TORVEX_ROOT", (root.dir() + (c.via ? "/via" : "")).c_str(), 1);
    first->release();
    EXPECT_EQ(claim_elsewhere(), "h0");
  }
}

// Where others may add or replace a name, they could make the lock file
// first, or put theirs in its place: such a directory is refused.
TEST(OneInstance, ALockDirectoryOthersMayWriteIsRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    const char* why;
  };
  const Case cases[] = {
      {"writable by others", 0777, 0, "is writable by group or others"},
      {"writable by the group", 0775, 0, "is writable by group or others"},
      {"sticky", 01777, 0, "is writable by group or others"},
      {"another user's", 0755, testing::kNobody, "belongs to another user"},
  };
  for (const Case& c : cases) {
    if (c.owner != 0 && !testing::can_switch_user()) continue;
    SCOPED_TRACE(c.what);
    testing::TempRoot root;
    ASSERT_EQ(mkdir(root.path("/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.path("/var/run").c_str(), c.mode), 0);
    ASSERT_EQ(chmod(root.path("/var/run").c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(chown(root.path("/var/run").c_str(), c.owner, c.owner), 0);
    }
    const InstanceClaim claim = claim_instance(kName);
    EXPECT_EQ(claim.result, InstanceClaim::failed);
    EXPECT_EQ(claim.message, "zagtestd: cannot take its lock " + instance_lock_path(kName) + ": directory " +
                                 root.path("/var/run") + " " + c.why);
    EXPECT_FALSE(std::filesystem::exists(instance_lock_path(kName)));
  }
}

// Another user opens the lock file and asks for its lock, as `flock -s FILE
// sleep 900` would (the root is reachable by everyone, as a checkout is):
// the file is not theirs to open, while its holder runs or after it is
// killed, and the next start takes the lock.
TEST(OneInstance, AnotherUserCanNeitherOpenNorHoldTheLock) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  testing::TempRoot root;
  ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
  auto first = holder();
  // 'x': the open was refused; 'h': it opened the file and holds a shared
  // lock (and keeps it for as long as it lives).
  auto outsider = [] {
    return std::make_unique<Other>([](int fd) {
      if (setgroups(0, nullptr) != 0 || setresgid(testing::kNobody, testing::kNobody, testing::kNobody) != 0 ||
          setresuid(testing::kNobody, testing::kNobody, testing::kNobody) != 0)
        _exit(2);
      const int lock = open(instance_lock_path(kName).c_str(), O_RDONLY | O_CLOEXEC);
      if (lock < 0) {
        report(fd, errno == EACCES ? "x" : "?");
        return;
      }
      report(fd, "o");
      report(fd, flock(lock, LOCK_SH) == 0 ? "h" : "?");  // waits while the holder runs
    });
  };
  auto during = outsider();
  EXPECT_EQ(during->next(1), "x") << "another user opened the lock of a running holder";
  first->kill9();
  auto after = outsider();
  EXPECT_EQ(after->next(1), "x") << "another user opened the lock of a killed holder";
  EXPECT_EQ(claim_elsewhere(), "h0");
}

// A lock file others may read (mode 0644, as an earlier build made it) is
// made again, mode 0600, when no running copy holds it: free, or held by
// someone whose file names no live process (another user's shared lock).
// What holds the old file keeps it, out of the way; the old file is not
// written. A running copy that holds it is left alone.
TEST(OneInstance, ALockFileOthersCouldOpenIsMadeAgainForItsOwnerAlone) {
  struct Case {
    const char* what;
    bool outsider;  // another user holds a shared lock on it
    bool live;      // a running copy holds it and is named in it
  };
  const Case cases[] = {
      {"free", false, false},
      {"held by another user", true, false},
      {"held by a running copy", false, true},
  };
  for (const Case& c : cases) {
    if (c.outsider && !testing::can_switch_user()) continue;
    SCOPED_TRACE(c.what);
    testing::TempRoot root;
    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
    root.write_file("/var/run/zagtestd.pid", "999999999\n", 0644);  // no such process
    const int old = open(instance_lock_path(kName).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    struct stat old_st {};
    ASSERT_EQ(fstat(old, &old_st), 0);
    std::unique_ptr<Other> in_the_way;
    if (c.outsider) {
      in_the_way = std::make_unique<Other>([](int fd) {
        if (setgroups(0, nullptr) != 0 || setresgid(testing::kNobody, testing::kNobody, testing::kNobody) != 0 ||
            setresuid(testing::kNobody, testing::kNobody, testing::kNobody) != 0)
          _exit(2);
        const int lock = open(instance_lock_path(kName).c_str(), O_RDONLY | O_CLOEXEC);
        report(fd, lock >= 0 && flock(lock, LOCK_SH | LOCK_NB) == 0 ? "h" : "?");
      });
      ASSERT_EQ(in_the_way->next(1), "h");
    }
    if (c.live) {
      in_the_way = std::make_unique<Other>([](int fd) {
        const int lock = open(instance_lock_path(kName).c_str(), O_RDWR | O_CLOEXEC);
        const std::string pid = std::to_string(getpid()) + "\n";
        if (lock < 0 || flock(lock, LOCK_EX) != 0 || pwrite(lock, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
          _exit(2);
        report(fd, "h");
      });
      ASSERT_EQ(in_the_way->next(1), "h");
      const InstanceClaim claim = claim_instance(kName);
      EXPECT_EQ(claim.result, InstanceClaim::running);
      EXPECT_EQ(claim.holder, in_the_way->pid());
      struct stat now {};
      ASSERT_EQ(stat(instance_lock_path(kName).c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, old_st.st_ino) << "a running copy's lock file was replaced";
      close(old);
      continue;
    }
    auto next = holder();
    struct stat now {};
    ASSERT_EQ(stat(instance_lock_path(kName).c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old_st.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(root.read_file("/var/run/zagtestd.pid"), std::to_string(next->pid()) + "\n");
    EXPECT_EQ(instance_holder(kName), next->pid());
    EXPECT_FALSE(std::filesystem::exists(root.path("/var/run/.zagtestd.pid.new")));
    char text[32] = {};
    EXPECT_GT(pread(old, text, sizeof text - 1, 0), 0);
    EXPECT_STREQ(text, "999999999\n") << "the old file was written";
    close(old);
    EXPECT_EQ(claim_elsewhere(), "r" + std::to_string(next->pid()));
  }
}

// Starts that remake a lock file others could open at the same time end with
// one holder.
TEST(OneInstance, StartsThatMakeTheLockAgainAtOnceEndWithOneHolder) {
  testing::TempRoot root;
  root.write_file("/var/run/zagtestd.pid", "999999999\n", 0644);
  // A shared lock on the old file that names nobody alive: every start
  // waits it out, then all of them make the file again at about once.
  const int in_the_way = open(instance_lock_path(kName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in_the_way, 0);
  ASSERT_EQ(flock(in_the_way, LOCK_SH), 0);
  std::vector<std::unique_ptr<Other>> starts;
  for (int i = 0; i < 10; ++i)
    starts.push_back(std::make_unique<Other>([](int fd) {
      report(fd, std::string(1, result_letter(claim_instance(kName))));
    }));
  std::string letters;
  for (auto& s : starts) letters += s->next(1);
  close(in_the_way);
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, "h" + std::string(9, 'r'));
  pid_t holder_pid = 0;
  for (auto& s : starts)
    if (instance_holder(kName) == s->pid()) holder_pid = s->pid();
  EXPECT_NE(holder_pid, 0);
  EXPECT_EQ(root.read_file("/var/run/zagtestd.pid"), std::to_string(holder_pid) + "\n");
}

TEST(OneInstance, RunAloneSaysWhoRunsOnStandardErrorAndTheLogAndExitsOne) {
  testing::TempRoot root;
  auto first = holder();
  int err[2], log[2];
  ASSERT_EQ(pipe(err), 0);
  ASSERT_EQ(pipe(log), 0);
  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    dup2(err[1], 2);
    run_alone(kName, [&](const std::string& line) { report(log[1], line); });
    _exit(0);
  }
  close(err[1]);
  close(log[1]);
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string said = "zagtestd is already running (pid " + std::to_string(first->pid()) + ")\n";
  for (int fd : {err[0], log[0]}) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    EXPECT_EQ(text, said);
  }
}

}  // namespace
}  // namespace torvex
