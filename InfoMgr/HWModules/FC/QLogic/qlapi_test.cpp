// The plug-in's adapter layer without adapters: the adapter database and its
// semaphore (run in a private IPC namespace), and the small conversions.
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>

#include "InfoMgr/HWModules/FC/QLogic/fcacmd.h"
#include "InfoMgr/HWModules/FC/QLogic/qlapi.h"
#include "InfoMgr/HWModules/FC/QLogic/vqxfc.h"
#include "platform/testing/as_user.h"
#include "platform/testing/temp_root.h"

namespace qlsdm {
namespace {

const std::string k2300 = "/proc/scsi/qla2300/HbaApiNode";
const std::string k2200 = "/proc/scsi/qla2200/HbaApiNode";

// Entries are filled from index 0 without gaps, because the walks over this table stop at the
// first empty phys_path. The handle is set to -1 after the clearing, since a zeroed handle would
// read as descriptor 0, which is a valid one.
void SetInstances(std::initializer_list<std::string> paths) {
  for (auto& e : api_priv_data) {
    std::memset(&e, 0, sizeof e);
    e.handle = -1;
  }
  int i = 0;
  for (const auto& p : paths) std::snprintf(api_priv_data[i++].phys_path, 256, "%s", p.c_str());
}

// Without IPC_CREAT semget only looks the key up, so asking never makes the set.
bool SemaphoreExists() { return semget(kSemaphoreKey, 1, 0) >= 0; }

class Database : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running. The file written in /tmp makes sure the
  // directory is there under the temporary root before a database is opened in it.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the database belongs to root";
    root_.write_file("/tmp/.keep", "");
  }
  // A SysV semaphore set outlives the process that made it, so one still under the key is removed
  // here; otherwise the next test would start with it. This also runs after a failed assertion.
  void TearDown() override {
    qlapi_close_database(api_state.api_shm_fildes);
    const int id = semget(kSemaphoreKey, 1, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }
  std::string file() const { return root_.path(kDatabasePath); }
  // The rows as they are on disk.
  std::string Row(std::size_t r) const {
    // Read from the file and not through the mapping, so the tests see what another process would
    // find. Row 1, for example, starts at byte 258 and needs a file of at least 516 bytes.
    const std::string all = root_.read_file(kDatabasePath);
    // The marker equals neither a path nor "", so a row the file is too short to hold cannot pass
    // for a free one.
    if (all.size() < (r + 1) * sizeof(qlapi_shared_t)) return "<short>";
    const char* p = all.data() + r * sizeof(qlapi_shared_t);
    return std::string(p, strnlen(p, 256));
  }
  // The descriptor is dropped here; the tests close through api_state.api_shm_fildes instead.
  int Open() {
    int fd = -1;
    return qlapi_open_database(&fd);
  }

  torvex::testing::TempRoot root_;
};

// In a new file two instances with the same path take two rows. Adding to an existing file
// differs: there a path gets one row only, as the next test shows.
TEST_F(Database, NewFileGetsEveryInstancesPath) {
  SetInstances({k2300, k2300});
  ASSERT_EQ(Open(), 0);
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65790);
  // The mask drops the file type and keeps the set-id and sticky bits, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Row(0), k2300);
  EXPECT_EQ(Row(1), k2300) << "instance i's path in row i";
  EXPECT_EQ(Row(2), "");
  EXPECT_TRUE(SemaphoreExists()) << "key 0x33d";
  // Value 1 means free: a wait takes it to 0 and a signal gives it back. Finding 1 shows that the
  // open left nothing held.
  EXPECT_EQ(semctl(semget(kSemaphoreKey, 1, 0), 0, GETVAL), 1);
}

// The file starts with k2300 in row 0. The second open brings k2200, k2300, k2200: the first goes
// to row 1, the other two are found already and add nothing.
TEST_F(Database, ExistingFileGetsAMissingPathOnce) {
  SetInstances({k2300});
  ASSERT_EQ(Open(), 0);
  qlapi_close_database(api_state.api_shm_fildes);
  SetInstances({k2200, k2300, k2200});
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(Row(0), k2300);
  EXPECT_EQ(Row(1), k2200) << "the first free row, once";
  EXPECT_EQ(Row(2), "");
}

TEST_F(Database, WhatIsNotRootsOwnFullFileIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const std::string elsewhere = root_.path("/etc/important");
  const Case cases[] = {
      {"a link to another file", [&](const std::string& p) {
         root_.write_file("/etc/important", "keep me");
         ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0);
       }},
      {"a short file", [](const std::string& p) { std::ofstream(p) << std::string(100, 'x'); }},
      {"another owner's file", [](const std::string& p) {
         // The file has its full size, 255 rows of 258 bytes, so its length is no reason to
         // replace it; the owner is what differs.
         std::ofstream(p) << std::string(65790, '\0');
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       }},
      {"a file others may write", [](const std::string& p) {
         std::ofstream(p) << std::string(65790, '\0');
         // Set by chmod because the mode of a newly created file is cut by the umask.
         chmod(p.c_str(), 0666);
       }},
      {"a second name of another file", [&](const std::string& p) {
         root_.write_file("/etc/important", "keep me");
         // To lstat a hard link is a plain regular file, so the type check below cannot tell it
         // apart. Writing in place would show up in /etc/important, which is compared after the
         // loop.
         ASSERT_EQ(link(elsewhere.c_str(), p.c_str()), 0);
       }},
  };
  SetInstances({k2300});
  for (const auto& c : cases) {
    // Clears the previous case's file, as symlink and link fail on an existing name. The result is
    // not looked at, since the first round may have nothing to remove.
    unlink(file().c_str());
    c.make(file());
    ASSERT_EQ(Open(), 0) << c.what;
    struct stat st {};
    // lstat and not stat: stat would follow a link left in place and report its target as a
    // regular file.
    ASSERT_EQ(lstat(file().c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_uid, 0u) << c.what;
    EXPECT_EQ(st.st_size, 65790) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
    EXPECT_EQ(Row(0), k2300) << c.what;
    qlapi_close_database(api_state.api_shm_fildes);
  }
  EXPECT_EQ(root_.read_file("/etc/important"), "keep me") << "a link is never followed";
}

TEST_F(Database, TheSemaphoreGoesOnlyWhenNoRowCountsAnOpen) {
  SetInstances({k2300});
  ASSERT_EQ(Open(), 0);
  // Written straight into the shared row, this stands for an open held by another process. It
  // stays in the file over the close, so it has to be set back to 0 below before the last close
  // can remove the semaphore.
  api_state.api_shared_data[0].open_cnt = 1;
  qlapi_close_database(api_state.api_shm_fildes);
  EXPECT_TRUE(SemaphoreExists()) << "another process still has the adapter open";
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(semctl(semget(kSemaphoreKey, 1, 0), 0, GETVAL), 1) << "a later process does not reset the value";
  api_state.api_shared_data[0].open_cnt = 0;
  qlapi_close_database(api_state.api_shm_fildes);
  EXPECT_FALSE(SemaphoreExists());
}

// A semaphore set under key 829 that another user made first (value 0, so
// that every wait would block for good), or one of another count: it is
// removed and the database opens with a set of its own.
TEST_F(Database, ASemaphoreSetMadeFirstByAnotherIsNotWaitedOn) {
  struct Case {
    const char* what;
    uid_t uid;
    int mode;
    int count;
  };
  // Each case departs from the set the database makes for itself (created by root, mode 0644, one
  // semaphore) in its creator, its mode or its count.
  const Case cases[] = {
      {"nobody's, value 0", torvex::testing::kNobody, 0666, 1},
      {"nobody's, others may not change it", torvex::testing::kNobody, 0644, 1},
      {"root's, anyone may change it", 0, 0666, 1},
      {"root's, two semaphores", 0, 0644, 2},
  };
  SetInstances({k2300});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int hostile = torvex::testing::make_semaphores_as(c.uid, kSemaphoreKey, c.count, c.mode, 0);
    ASSERT_GE(hostile, 0);
    ASSERT_EQ(Open(), 0) << "opens, without waiting on the other set";
    // A count of 0 finds the set whatever its size, so a leftover set of two semaphores would be
    // seen here as well.
    const int own = semget(kSemaphoreKey, 0, 0);
    EXPECT_NE(own, hostile);
    EXPECT_EQ(own, api_state.api_dbupdate_sem_id);
    semid_ds ds{};
    ASSERT_EQ(semctl(own, 0, IPC_STAT, &ds), 0);
    // cuid is the creator, which stays fixed, while the owner in uid can be changed with IPC_SET.
    EXPECT_EQ(ds.sem_perm.cuid, 0u);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0644u);
    EXPECT_EQ(ds.sem_nsems, 1u);
    EXPECT_EQ(semctl(own, 0, GETVAL), 1);
    qlapi_close_database(api_state.api_shm_fildes);
    // No row counts an open, so the close removes the set and the key is free for the next case.
    EXPECT_FALSE(SemaphoreExists());
  }
}

// A set under key 829 its maker left before giving it a value (made, never
// set, never operated on: the maker was stopped between the two) is waited on
// in vain while it is younger than the wait's bound, and made anew once it is
// older; a set a holder took to 0 and keeps is never taken for one, however old.
TEST_F(Database, ASetNeverGivenAValueIsMadeAnewOnceOlderThanTheBound) {
  // Shortens the wait from 5000 ms to 200 ms, so that a set can outgrow the bound within the test.
  setenv("TORVEX_FCDB_SEM_WAIT_MS", "200", 1);
  SetInstances({k2300});
  using Clock = std::chrono::steady_clock;
  // Tries to open until it opens or `span` has gone by: whether it opened.
  auto open_within = [&](std::chrono::milliseconds span) {
    // At least one attempt is made, and one begun just before the end is still finished, so the
    // whole can last longer than the span.
    const auto until = Clock::now() + span;
    int r;
    while ((r = Open()) != 0 && Clock::now() < until) {
    }
    return r == 0;
  };
  ::testing::internal::CaptureStderr();
  // IPC_EXCL makes the call fail if the key is taken, so the identifier surely belongs to a set
  // made here.
  const int held = semget(kSemaphoreKey, 1, IPC_CREAT | IPC_EXCL | 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(semctl(held, 0, SETVAL, 1), 0);
  sembuf take{0, -1, 0};  // taken for good, no undo
  ASSERT_EQ(semop(held, &take, 1), 0);
  // 3000 ms is fifteen times the bound, so age alone must not get a held set replaced.
  EXPECT_FALSE(open_within(std::chrono::milliseconds(3000))) << "a held set is waited on";
  EXPECT_EQ(semget(kSemaphoreKey, 1, 0), held);
  ASSERT_EQ(semctl(held, 0, IPC_RMID), 0);

  // This set reads 0 just like the held one; what differs is that it never had a SETVAL or a
  // semop.
  const int left = semget(kSemaphoreKey, 1, IPC_CREAT | IPC_EXCL | 0644);
  ASSERT_GE(left, 0);
  // Another user that waited on it in vain and has ended (the kernel then
  // marks the set's operation time) changes nothing.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  // _exit skips the fixture's TearDown in the child, which would remove the set under test. The
  // exit code is 0 when the open failed, as expected.
  if (other == 0) _exit(Open() != 0 ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(status, 0) << "the other user waited in vain";
  EXPECT_NE(Open(), 0) << "younger than the bound: waited on";
  EXPECT_TRUE(open_within(std::chrono::milliseconds(10000))) << "older: made anew";
  const std::string said = ::testing::internal::GetCapturedStderr();
  const int own = semget(kSemaphoreKey, 1, 0);
  EXPECT_NE(own, left);
  EXPECT_EQ(own, api_state.api_dbupdate_sem_id);
  EXPECT_EQ(semctl(own, 0, GETVAL), 1);
  EXPECT_NE(said.find("semaphore set " + std::to_string(left) + " under key 0x33d was never given a value: made anew"),
            std::string::npos)
      << said;
  // The held set's identifier must not appear, as it was never to be replaced.
  EXPECT_EQ(said.find("semaphore set " + std::to_string(held)), std::string::npos) << said;
  unsetenv("TORVEX_FCDB_SEM_WAIT_MS");
}

TEST(PluginConversions, SerialPortStateDriveNumberAndLoopAddress) {
  char text[64];
  // 0x21 & 0x1F = 1, so n = 65536 + 0x12 * 256 + 0x34 = 70196: letter A, then 70196. The fourth
  // byte, 0x99, plays no part.
  const std::uint8_t serial[4] = {0x21, 0x34, 0x12, 0x99};
  SerialNumberText(serial, text);
  EXPECT_STREQ(text, "A70196");
  const std::uint8_t big[4] = {0x1F, 0xFF, 0xFF, 0};
  SerialNumberText(big, text);
  EXPECT_STREQ(text, "U97151") << "n = 0x1FFFFF = 2097151";

  // State 7 has no case of its own and takes the default, 1.
  const std::pair<std::uint16_t, std::uint32_t> states[] = {{0, 2}, {1, 3}, {2, 6}, {7, 1}};
  for (auto [driver, want] : states) EXPECT_EQ(PortStateOf(driver), want) << driver;

  EXPECT_EQ(DriveNumber(0x08, 1, 0), 0x90);
  EXPECT_EQ(DriveNumber(0x88, 1, 2), 0x92);
  // 1 * 7 + 2 = 9.
  EXPECT_EQ(DriveNumber(0x00, 1, 2), 9) << "7 drives per bus on the small map";

  struct Loop {
    std::uint16_t type, loop_id;
    std::uint8_t want;
  };
  // The last byte changes only for a loop device with an identifier of 0 to 126. The fabric device
  // and identifier 127, one past the table's end, keep the 0x55 put there beforehand.
  const Loop loops[] = {{0, 0, 0xEF}, {0, 126, 0x00}, {0, 1, 0xE8}, {qlfc::EXT_DEF_FABRIC_DEV, 0, 0x55}, {0, 127, 0x55}};
  for (const auto& l : loops) {
    std::uint8_t id[4] = {0, 1, 2, 0x55};
    loop_fixup(id, l.type, l.loop_id);
    EXPECT_EQ(id[3], l.want) << l.type << " " << l.loop_id;
  }
}

}  // namespace
}  // namespace qlsdm
