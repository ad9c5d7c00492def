// The trust rule against what a hostile local user makes first (run in a
// private IPC namespace: the keys here are fixed).
#include "platform/trust.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/as_user.h"
#include "platform/testing/temp_root.h"

namespace torvex {
namespace {

using testing::kNobody;

constexpr key_t kKey = 0x7e570001;
constexpr unsigned long kBytes = 179;
constexpr unsigned long kCount = 3;

int lookup(SysvKind kind) {
  switch (kind) {
    case SysvKind::queue:
      return msgget(kKey, 0);
    case SysvKind::segment:
      return shmget(kKey, 0, 0);
    case SysvKind::semaphores:
      return semget(kKey, 0, 0);
  }
  return -1;
}

void remove_any(SysvKind kind) {
  const int id = lookup(kind);
  if (id < 0) return;
  if (kind == SysvKind::queue) msgctl(id, IPC_RMID, nullptr);
  if (kind == SysvKind::segment) shmctl(id, IPC_RMID, nullptr);
  if (kind == SysvKind::semaphores) semctl(id, 0, IPC_RMID);
}

unsigned long expected(SysvKind kind) {
  return kind == SysvKind::segment ? kBytes : kind == SysvKind::semaphores ? kCount : 0;
}

// Makes the object as `uid` with the given mode and size (0: the expected).
int make(SysvKind kind, uid_t uid, int mode, unsigned long size = 0) {
  if (size == 0) size = expected(kind);
  switch (kind) {
    case SysvKind::queue:
      return testing::make_queue_as(uid, kKey, mode);
    case SysvKind::segment:
      return testing::make_segment_as(uid, kKey, size, mode);
    case SysvKind::semaphores:
      return testing::make_semaphores_as(uid, kKey, static_cast<int>(size), mode, 0);
  }
  return -1;
}

// Hands the object to another owner (root may).
void give(SysvKind kind, int id, uid_t uid) {
  if (kind == SysvKind::queue) {
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_perm.uid = uid;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
  } else if (kind == SysvKind::segment) {
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    ds.shm_perm.uid = uid;
    ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  } else {
    semid_ds ds{};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    ds.sem_perm.uid = uid;
    ASSERT_EQ(semctl(id, 0, IPC_SET, &ds), 0);
  }
}

const char* name(SysvKind kind) {
  return kind == SysvKind::queue ? "queue" : kind == SysvKind::segment ? "segment" : "semaphores";
}

struct Log {
  std::vector<std::string> lines;
  TrustLog fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// Every kind of object, made first in every hostile way: a client passes it
// over (one log line saying who made it), a server removes it and makes its
// own; the server keeps its own trusted one unless it starts afresh.
TEST(SysvTrust, HostileObjectsAreNeitherUsedNorKept) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    std::function<int(SysvKind)> make;
    const char* why;
  };
  const Case cases[] = {
      {"made by another user", [](SysvKind k) { return make(k, kNobody, 0600); }, "made by another user"},
      {"made by another user, anyone may write", [](SysvKind k) { return make(k, kNobody, 0666); },
       "made by another user"},
      {"ours but anyone may write", [](SysvKind k) { return make(k, 0, 0666); }, "writable by group or others"},
      {"ours but the group may write", [](SysvKind k) { return make(k, 0, 0620); }, "writable by group or others"},
      {"ours but handed to another owner",
       [](SysvKind k) {
         const int id = make(k, 0, 0600);
         give(k, id, kNobody);
         return id;
       },
       "owned by another user"},
      {"wrong size or count", [](SysvKind k) { return make(k, 0, 0600, k == SysvKind::segment ? 64 : 1); }, ""},
  };
  for (SysvKind kind : {SysvKind::queue, SysvKind::segment, SysvKind::semaphores}) {
    for (const Case& c : cases) {
      const bool sized = std::string(c.why).empty();
      if (sized && kind == SysvKind::queue) continue;  // a queue has no size
      SCOPED_TRACE(std::string(name(kind)) + ": " + c.what);
      remove_any(kind);
      const int hostile = c.make(kind);
      ASSERT_GE(hostile, 0);
      std::string why;
      EXPECT_FALSE(sysv_trusted(kind, hostile, expected(kind), &why));
      const std::string want = sized ? (kind == SysvKind::segment ? "64 bytes, not 179" : "1 semaphores, not 3") : c.why;
      EXPECT_EQ(why, want);

      Log client;
      EXPECT_EQ(sysv_find(kind, kKey, expected(kind), client.fn()), -1);
      EXPECT_EQ(sysv_find(kind, kKey, expected(kind), client.fn()), -1);
      ASSERT_EQ(client.lines.size(), 1u) << "logged once";
      EXPECT_NE(client.lines[0].find("is not used"), std::string::npos) << client.lines[0];
      EXPECT_NE(client.lines[0].find("made by user"), std::string::npos) << client.lines[0];
      EXPECT_NE(client.lines[0].find("mode"), std::string::npos) << client.lines[0];

      Log server;
      const SysvClaim own = sysv_claim(kind, kKey, expected(kind), 0600, false, server.fn());
      ASSERT_GE(own.id, 0);
      EXPECT_TRUE(own.created);
      EXPECT_NE(own.id, hostile);
      EXPECT_EQ(lookup(kind), own.id) << "the key is the server's now";
      EXPECT_TRUE(sysv_trusted(kind, own.id, expected(kind)));
      SysvFacts f;
      ASSERT_TRUE(sysv_facts(kind, own.id, &f));
      EXPECT_EQ(f.mode, 0600u);
      ASSERT_EQ(server.lines.size(), 1u);
      EXPECT_NE(server.lines[0].find("was removed"), std::string::npos) << server.lines[0];
      EXPECT_EQ(sysv_find(kind, kKey, expected(kind), client.fn()), own.id) << "clients use the server's";
    }
    SCOPED_TRACE(name(kind));
    // The server's own object is kept, and replaced only on a fresh start.
    const int own = lookup(kind);
    ASSERT_GE(own, 0);
    Log quiet;
    const SysvClaim again = sysv_claim(kind, kKey, expected(kind), 0600, false, quiet.fn());
    EXPECT_EQ(again.id, own);
    EXPECT_FALSE(again.created);
    const SysvClaim fresh = sysv_claim(kind, kKey, expected(kind), 0600, true, quiet.fn());
    EXPECT_TRUE(fresh.created);
    EXPECT_NE(fresh.id, own);
    EXPECT_TRUE(quiet.lines.empty());
    remove_any(kind);
    EXPECT_EQ(sysv_find(kind, kKey, expected(kind), quiet.fn()), -1) << "absent";
  }
}

// A process that is not root may not remove another user's object: it says
// so and makes nothing, and as a client it leaves the object alone.
TEST(SysvTrust, AnObjectThatCannotBeRemovedIsReported) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  remove_any(SysvKind::segment);
  ASSERT_GE(make(SysvKind::segment, 0, 0644, 64), 0);  // root's, of another size
  const int r = testing::as_user(kNobody, [] {
    std::vector<std::string> lines;
    const SysvClaim c = sysv_claim(SysvKind::segment, kKey, kBytes, 0600, false,
                                   [&](const std::string& l) { lines.push_back(l); });
    if (c.id >= 0) return 1;
    if (lines.size() != 1 || lines[0].find("cannot be removed") == std::string::npos) return 2;
    return sysv_find(SysvKind::segment, kKey, kBytes, {}) == -1 ? 0 : 3;
  });
  EXPECT_EQ(r, 0);
  EXPECT_GE(lookup(SysvKind::segment), 0) << "still there";
  remove_any(SysvKind::segment);
}

class FileTrust : public ::testing::Test {
 protected:
  std::string p(const std::string& name) const { return root_.dir() + "/" + name; }
  testing::TempRoot root_;
};

// The file rule on what is opened, for a file read and a file appended to.
TEST_F(FileTrust, WhatIsOpenedIsWhatIsJudged) {
  root_.write_file("/good", "good", 0644);
  root_.write_file("/target", "keep", 0600);
  ASSERT_EQ(symlink(p("target").c_str(), p("link").c_str()), 0);
  root_.write_file("/group", "x", 0664);
  ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
  ASSERT_EQ(link(p("target").c_str(), p("second").c_str()), 0);
  const bool root = testing::can_switch_user();
  if (root) {
    root_.write_file("/nobody", "x", 0644);
    ASSERT_EQ(chown(p("nobody").c_str(), kNobody, kNobody), 0);
  }
  struct Case {
    const char* name;
    FileUse use;
    const char* why;  // "" trusted
  };
  const Case cases[] = {
      {"good", FileUse::read, ""},
      {"good", FileUse::append, ""},
      {"link", FileUse::read, "a symbolic link (not followed)"},
      {"link", FileUse::append, "a symbolic link (not followed)"},
      {"group", FileUse::read, "writable by group or others"},
      {"fifo", FileUse::read, "not a regular file"},
      {"second", FileUse::read, ""},
      {"second", FileUse::append, "has more than one name"},
      {"nobody", FileUse::read, "owned by another user"},
      {"nobody", FileUse::append, "owned by another user"},
      {"missing", FileUse::read, "no such file"},
  };
  for (const Case& c : cases) {
    if (!root && std::string(c.name) == "nobody") continue;
    SCOPED_TRACE(std::string(c.name) + (c.use == FileUse::read ? " read" : " append"));
    std::string why;
    const int fd = open_trusted(p(c.name), c.use, &why);
    EXPECT_EQ(fd >= 0, std::string(c.why).empty());
    EXPECT_EQ(why, c.why);
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(root_.read_file("/target"), "keep");

  // A file written to that is missing is made, exclusively, with its mode.
  for (unsigned mode : {0600u, 0644u}) {
    const std::string made_path = p("made" + std::to_string(mode));
    bool made = false;
    std::string why;
    const int fd = open_trusted(made_path, FileUse::append, &why, mode, &made);
    ASSERT_GE(fd, 0) << why;
    EXPECT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    close(fd);
    EXPECT_GE(open_trusted(made_path, FileUse::append, &why, mode, &made), 0);
    EXPECT_FALSE(made);
  }
}

// A file written to: no directory on its way is a link another user could
// have planted, however the name is spelled (it would lead the writer
// anywhere); readers keep following directory links.
// A link on the way to a written file is followed only where nobody but
// root or this user could have made it or could replace it: a link of theirs
// in a directory of theirs that neither group nor others may write (the
// distribution's /var/run -> /run, a root reached through a link), or that
// is sticky (a checkout reached through root's link in /tmp: there nobody
// may replace another's entry, as the kernel's protected-links rule has it).
// Any other link, or one in a directory others may write that is not
// sticky, is refused.
TEST_F(FileTrust, AWrittenFileIsReachedThroughNoLinkAnotherUserCouldPlant) {
  const bool root = testing::can_switch_user();
  root_.write_file("/dir/sub/kept.log", "kept", 0600);
  root_.write_file("/file", "x", 0600);
  root_.write_file("/run/.keep", "");
  for (const char* d : {"/tmp/.keep", "/open/.keep", "/shared/.keep", "/var/.keep"}) root_.write_file(d, "");
  chmod(p("tmp").c_str(), 01777);
  chmod(p("open").c_str(), 0777);
  chmod(p("shared").c_str(), 0775);
  chmod(p("var").c_str(), 0755);
  ASSERT_EQ(symlink(p("dir").c_str(), p("tmp/linked").c_str()), 0);
  ASSERT_EQ(symlink(p("dir/sub").c_str(), p("open/sublink").c_str()), 0);
  ASSERT_EQ(symlink("../dir/sub", p("shared/relative").c_str()), 0);
  ASSERT_EQ(symlink("../run", p("var/run").c_str()), 0);
  ASSERT_EQ(symlink(p("dir").c_str(), p("absolute").c_str()), 0);
  ASSERT_EQ(symlink("var/run", p("chain").c_str()), 0);
  ASSERT_EQ(symlink("tmp/linked", p("into").c_str()), 0);
  ASSERT_EQ(symlink("open/sublink", p("into_open").c_str()), 0);  // followed, then a planted one
  ASSERT_EQ(symlink("loop", p("loop").c_str()), 0);
  if (root) {
    // Another user's link in the sticky directory, and one in our own.
    ASSERT_EQ(symlink(p("dir").c_str(), p("tmp/theirs").c_str()), 0);
    ASSERT_EQ(lchown(p("tmp/theirs").c_str(), testing::kNobody, testing::kNobody), 0);
    ASSERT_EQ(symlink(p("dir").c_str(), p("theirs").c_str()), 0);
    ASSERT_EQ(lchown(p("theirs").c_str(), testing::kNobody, testing::kNobody), 0);
  }
  struct Case {
    std::string path;
    std::string why;  // "" trusted
    int err;
  };
  const std::string refused = ": a link or not a directory";
  std::vector<Case> cases = {
      {p("dir/sub/new.log"), "", 0},
      {p("dir/./sub//new2.log"), "", 0},
      {p("dir/sub/../sub/new3.log"), "", 0},
      {p("var/run/x.pid"), "", 0},
      {p("absolute/sub/new4.log"), "", 0},
      {p("chain/y.pid"), "", 0},
      {p("tmp/linked/sub/sticky.log"), "", 0},
      {p("./tmp/linked//sub/sticky2.log"), "", 0},
      {p("dir/../tmp/linked/sub/sticky3.log"), "", 0},
      {p("into/sub/sticky4.log"), "", 0},
      {p("open/sublink/x.log"), "directory " + p("open/sublink") + refused, EPERM},
      {p("shared/relative/x.log"), "directory " + p("shared/relative") + refused, EPERM},
      {p("./open/sublink//x.log"), "directory " + p("open/sublink") + refused, EPERM},
      {p("dir/../open/sublink/x.log"), "directory " + p("dir/../open/sublink") + refused, EPERM},
      {p("into_open/x.log"), "directory " + p("open/sublink") + refused, EPERM},
      {p("open/sublink/kept.log"), "directory " + p("open/sublink") + refused, EPERM},  // an existing file too
      {p("loop/x.log"), "directory " + p("loop") + refused, EPERM},
      {p("file/x.log"), "directory " + p("file") + refused, EPERM},
      {p("missing/x.log"), "directory " + p("missing") + ": no such file", ENOENT},
  };
  if (root) {
    cases.push_back({p("tmp/theirs/sub/x.log"), "directory " + p("tmp/theirs") + refused, EPERM});
    cases.push_back({p("theirs/sub/x.log"), "directory " + p("theirs") + refused, EPERM});
  }
  for (const FileUse use : {FileUse::append, FileUse::read_write}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (use == FileUse::append ? " append" : " read_write"));
      std::string why;
      errno = 0;
      const int fd = open_trusted(c.path, use, &why);
      EXPECT_EQ(fd >= 0, c.why.empty());
      EXPECT_EQ(why, c.why);
      if (fd >= 0) {
        EXPECT_EQ(write(fd, "w", 1), 1);
        close(fd);
      } else {
        EXPECT_EQ(errno, c.err);
      }
    }
  }
  // Nothing was made or written through a link another user could plant;
  // what went through the others landed where they lead.
  EXPECT_FALSE(std::ifstream(p("dir/sub/x.log")).good());
  EXPECT_EQ(root_.read_file("/dir/sub/kept.log"), "kept");
  EXPECT_EQ(root_.read_file("/dir/sub/new.log"), "w");  // appended, then written over at its start
  EXPECT_EQ(root_.read_file("/run/x.pid"), "w");
  EXPECT_EQ(root_.read_file("/run/y.pid"), "w");
  EXPECT_EQ(root_.read_file("/dir/sub/new4.log"), "w");
  for (const char* name : {"sticky", "sticky2", "sticky3", "sticky4"})
    EXPECT_EQ(root_.read_file(std::string("/dir/sub/") + name + ".log"), "w") << name;

  // A relative name is walked from the working directory the same way.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root_.dir().c_str()), 0);
  std::string why;
  EXPECT_LT(open_trusted("open/sublink/x.log", FileUse::append, &why), 0);
  EXPECT_EQ(why, "directory open/sublink" + refused);
  for (const char* name : {"dir/sub/new.log", "var/run/x.pid", "tmp/linked/sub/new.log"}) {
    const int fd = open_trusted(name, FileUse::append, &why);
    EXPECT_GE(fd, 0) << name << ": " << why;
    if (fd >= 0) close(fd);
  }
  ASSERT_EQ(chdir(cwd), 0);

  // A file only read is still found through a linked directory.
  const int rd = open_trusted(p("open/sublink/kept.log"), FileUse::read, &why);
  EXPECT_GE(rd, 0) << why;
  if (rd >= 0) close(rd);
}

// Swapped between the check and the read: the reader gets what was checked.
TEST_F(FileTrust, ASwapAfterTheCheckChangesNothingRead) {
  root_.write_file("/file", "checked", 0600);
  root_.write_file("/other", "swapped", 0600);
  set_trust_checked_hook([&](const std::string&) { rename(p("other").c_str(), p("file").c_str()); });
  std::string why, text;
  const int fd = open_trusted(p("file"), FileUse::read, &why);
  set_trust_checked_hook({});
  ASSERT_GE(fd, 0) << why;
  EXPECT_TRUE(read_all(fd, text));
  close(fd);
  EXPECT_EQ(text, "checked");
  EXPECT_EQ(root_.read_file("/file"), "swapped");
}

// The directories on the way to a plug-in: none another user may change. A
// link on the way is followed only when root or this user made it where
// nobody else could make or replace it (a directory of theirs others may not
// write, or a sticky one: a checkout reached through root's link in /tmp),
// and every directory it leads to is checked as well.
TEST_F(FileTrust, EveryDirectoryOnTheWayIsChecked) {
  root_.write_file("/lib/ok/plug.so", "x", 0755);
  root_.write_file("/lib/open/plug.so", "x", 0755);
  chmod(p("lib/open").c_str(), 0777);
  root_.write_file("/lib/sticky/plug.so", "x", 0755);
  chmod(p("lib/sticky").c_str(), 01777);
  root_.write_file("/lib/group/plug.so", "x", 0755);
  chmod(p("lib/group").c_str(), 0775);
  const std::string lib = p("lib");
  ASSERT_EQ(symlink((lib + "/ok").c_str(), p("lib/linked").c_str()), 0);
  ASSERT_EQ(symlink((lib + "/ok").c_str(), p("lib/sticky/top").c_str()), 0);  // root's link in /tmp
  ASSERT_EQ(symlink("../ok", p("lib/sticky/relative").c_str()), 0);
  ASSERT_EQ(symlink("linked", p("lib/chain").c_str()), 0);
  ASSERT_EQ(symlink((lib + "/open").c_str(), p("lib/sticky/to_open").c_str()), 0);
  ASSERT_EQ(symlink((lib + "/ok").c_str(), p("lib/open/link").c_str()), 0);
  ASSERT_EQ(symlink("loop", p("lib/loop").c_str()), 0);
  const bool root = testing::can_switch_user();
  if (root) {
    root_.write_file("/lib/theirs/plug.so", "x", 0755);
    ASSERT_EQ(chown(p("lib/theirs").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(symlink((lib + "/theirs").c_str(), p("lib/sticky/to_theirs").c_str()), 0);
    // Another user's link in the sticky directory, and root's link to it.
    ASSERT_EQ(symlink((lib + "/ok").c_str(), p("lib/sticky/planted").c_str()), 0);
    ASSERT_EQ(lchown(p("lib/sticky/planted").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(symlink("sticky/planted", p("lib/via_planted").c_str()), 0);
  }
  struct stat ok {};
  ASSERT_EQ(stat(p("lib/ok/plug.so").c_str(), &ok), 0);
  struct Case {
    std::string path;
    std::string why;
  };
  const std::string refused = ": a link or not a directory";
  const Case cases[] = {
      {lib + "/ok/plug.so", ""},
      {lib + "/./ok//plug.so", ""},
      {lib + "/sticky/plug.so", ""},
      {lib + "/linked/plug.so", ""},
      {lib + "/sticky/top/plug.so", ""},
      {lib + "/sticky/relative/plug.so", ""},
      {lib + "/chain/plug.so", ""},
      {lib + "/open/plug.so", "directory " + lib + "/open is writable by group or others"},
      {lib + "/group/plug.so", "directory " + lib + "/group is writable by group or others"},
      {lib + "/sticky/to_open/plug.so", "directory " + lib + "/open is writable by group or others"},
      {lib + "/open/link/plug.so", "directory " + lib + "/open is writable by group or others"},
      {lib + "/loop/plug.so", "directory " + lib + "/loop" + refused},
      {lib + "/theirs/plug.so", "directory " + lib + "/theirs belongs to another user"},
      {lib + "/sticky/to_theirs/plug.so", "directory " + lib + "/theirs belongs to another user"},
      {lib + "/sticky/planted/plug.so", "directory " + lib + "/sticky/planted" + refused},
      {lib + "/via_planted/plug.so", "directory " + lib + "/sticky/planted" + refused},
      {lib + "/ok/../open/plug.so", "a \"..\" in the name"},
      {"lib/ok/plug.so", "not an absolute name"},
      {lib + "/ok/missing.so", "no such file"},
  };
  for (const Case& c : cases) {
    if (!root && (c.path.find("theirs") != std::string::npos || c.path.find("planted") != std::string::npos))
      continue;
    SCOPED_TRACE(c.path);
    std::string why;
    const int fd = open_trusted_path(c.path, &why);
    EXPECT_EQ(fd >= 0, c.why.empty());
    EXPECT_EQ(why, c.why);
    if (fd < 0) continue;
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    if (c.path.find("/sticky/plug.so") == std::string::npos) {
      EXPECT_EQ(st.st_ino, ok.st_ino) << "the file the links lead to";
    }
    close(fd);
  }
}

}  // namespace
}  // namespace torvex
