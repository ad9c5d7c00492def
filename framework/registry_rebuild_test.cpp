#include "framework/registry_rebuild.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/lib.h"
#include "framework/obj.h"
#include "framework/registry_fixture.h"

namespace {

namespace fs = std::filesystem;

// A row object "dir/name" of one raw item of size bytes, each byte fill.
obj_t* row(const std::string& path, unsigned size, char fill) {
  obj_t* o = create_obj(nullptr, get_id(), path.c_str(), 1, size, 1);
  if (o == nullptr) return nullptr;
  init_info(0, &o->info()[0], "vqxRow", static_cast<unsigned short>(size), ITEM_RAW, ACCESS_RD, STATE_ENABLED,
            o->data(), nullptr);
  std::memset(o->data(), fill, size);
  return o;
}

int write_row(const std::string& path, char fill, unsigned size = 16) {
  obj_t* o = row(path, size, fill);
  if (o == nullptr) return -1;
  const int r = log_data(o);
  free_obj(o);
  return r;
}

// The fill byte of a row file; 0 when it does not read as a whole record.
char fill_of(const std::string& path) {
  obj_t* o = get_obj(path.c_str());
  if (o == nullptr) return 0;
  const info_t& in = o->info()[0];
  const std::string bytes(in.value(), in.size);
  const char c = o->item_count == 1 && !bytes.empty() && bytes == std::string(bytes.size(), bytes[0]) ? bytes[0] : 0;
  free_obj(o);
  return c;
}

// The directory's names, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The rows of column "name" a station's walk finds (GETNEXT from the start).
std::vector<int> walk(const char* name) {
  std::vector<int> rows;
  int index[MAX_NEXT_INDEX] = {};
  int len = 0;
  while (int* next = get_next_index(name, index, &len)) {
    std::copy(next, next + len, index);
    rows.push_back(index[0]);
  }
  return rows;
}

using RegistryRebuildTest = RegistryTest;

// What the rebuild wrote stays, with its new record; a file it did not write
// goes (a device that went, a trap file, any name in the directory); a write
// that failed keeps the file the object had. Writes in another directory, a
// writer's hidden temporary and a subdirectory are not the sweep's.
TEST_F(RegistryRebuildTest, RemovesOnlyWhatTheRebuildDidNotWrite) {
  for (const char* n : {"col/row.1", "col/row.2", "col/row.3", "col/gone.1", "other/row.9"})
    ASSERT_EQ(write_row(n, 'A'), 0) << n;
  touch(reg("col/trap.0"));
  touch(reg("col/.row.1.Ab12Cd"), "half");
  fs::create_directories(reg("col/sub"));

  RegistryRebuild rebuild(reg("col"));  // absolute, while the objects name it from the registry root
  ASSERT_EQ(write_row("col/row.1", 'B'), 0);
  ASSERT_EQ(write_row(reg("col/row.3"), 'B'), 0);
  ASSERT_EQ(write_row("col/row.4", 'B'), 0);
  ASSERT_EQ(write_row("other/row.9", 'B'), 0);
  obj_t* bad = row("col/row.2", 16, 'B');
  bad->nbytes += 1;  // refused by the writer
  testing::internal::CaptureStderr();
  EXPECT_EQ(log_data(bad), -1);
  testing::internal::GetCapturedStderr();
  bad->nbytes -= 1;
  free_obj(bad);
  EXPECT_EQ(rebuild.written(), (std::set<std::string>{"row.1", "row.2", "row.3", "row.4"}));

  EXPECT_EQ(rebuild.sweep(), 2);
  EXPECT_EQ(names(reg("col")), (std::vector<std::string>{".row.1.Ab12Cd", "row.1", "row.2", "row.3", "row.4", "sub"}));
  EXPECT_EQ(fill_of("col/row.1"), 'B');
  EXPECT_EQ(fill_of("col/row.2"), 'A') << "kept as it was";
  EXPECT_EQ(fill_of("col/row.4"), 'B');
  EXPECT_EQ(fill_of("other/row.9"), 'B');

  // Once swept, or ended without a sweep, nothing more is noted or removed.
  ASSERT_EQ(write_row("col/row.5", 'B'), 0);
  EXPECT_EQ(rebuild.written().count("row.5"), 0u);
  { RegistryRebuild abandoned(reg("col")); }
  EXPECT_EQ(names(reg("col")).size(), 7u);
}

TEST_F(RegistryRebuildTest, ADirectoryItCannotJudgeIsLeftAlone) {
  ASSERT_EQ(write_row("col/row.1", 'A'), 0);
  struct Case {
    const char* what;
    std::string dir;
    std::function<void()> meanwhile;
  };
  const std::string outside = root_->path("/elsewhere");
  fs::create_directories(outside);
  touch(outside + "/row.1");
  const Case cases[] = {
      {"outside the registry root", outside, [] {}},
      {"the registry root itself", reg_, [] {}},
      {"missing", reg("nothere"), [] {}},
      {"made anew while the rebuild ran", reg("col"),
       [&] {
         fs::rename(reg("col"), reg("col.old"));
         fs::create_directories(reg("col"));
         touch(reg("col/row.7"));
       }},
  };
  for (const Case& c : cases) {
    RegistryRebuild rebuild(c.dir);
    c.meanwhile();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rebuild.sweep(), -1) << c.what;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("registry rebuild: "), std::string::npos) << c.what;
  }
  EXPECT_TRUE(exists(outside + "/row.1"));
  EXPECT_TRUE(exists(reg("col/row.7")));
  EXPECT_TRUE(exists(reg("col.old/row.1")));
}

// A station walking a column while rebuilds run back to back (each writes
// every row again, one row going and another coming) finds every row that
// stays in every walk, and reads each one whole.
TEST_F(RegistryRebuildTest, AWalkDuringRebuildsFindsEveryRowThatStays) {
  constexpr int kStay = 20;
  for (int i = 1; i <= kStay; ++i) ASSERT_EQ(write_row("col/row." + std::to_string(i), 'A', 600), 0);
  std::atomic<bool> done{false};
  std::atomic<int> walks{0};
  int bad_walks = 0, bad_reads = 0;
  std::string first_bad;
  std::thread station([&] {
    while (!done) {
      const std::vector<int> rows = walk("col/row");
      int staying = 0;
      for (int r : rows) {
        if (r < 1 || r > kStay) continue;
        ++staying;
        const char c = fill_of("col/row." + std::to_string(r));
        if (c != 'A' && c != 'B') ++bad_reads;
      }
      if (staying != kStay) {
        if (bad_walks++ == 0) first_bad = std::to_string(staying) + " of " + std::to_string(kStay) + " rows";
      }
      ++walks;
    }
  });
  int rebuilds = 0;
  int failed_writes = 0, sweeps_wrong = 0;
  while (rebuilds < 20 || walks < 100) {
    RegistryRebuild rebuild(reg("col"));
    for (int i = 1; i <= kStay; ++i) failed_writes += write_row("col/row." + std::to_string(i), "AB"[rebuilds % 2], 600) != 0;
    failed_writes += write_row("col/row." + std::to_string(100 + rebuilds % 2), 'C') != 0;
    sweeps_wrong += rebuild.sweep() != (rebuilds == 0 ? 0 : 1);
    ++rebuilds;
  }
  done = true;
  station.join();
  EXPECT_EQ(bad_walks, 0) << "of " << walks << " walks during " << rebuilds << " rebuilds; the first found "
                          << first_bad;
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(sweeps_wrong, 0) << "each rebuild removes the one row that went";
  EXPECT_EQ(walk("col/row").size(), static_cast<size_t>(kStay + 1));
}

// A crash in the middle of writing an object (here the writer killed by the
// file-size limit halfway through the record) leaves the object's file as it
// was, whole; the half-written bytes only in a hidden temporary that no walk
// and no read takes.
TEST_F(RegistryRebuildTest, ACrashHalfwayThroughAWriteLeavesNoHalfFile) {
  ASSERT_EQ(write_row("col/row.1", 'A', 100), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit no_core{0, 0}, small{2048, 2048};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGXFSZ, SIG_DFL);
    setrlimit(RLIMIT_FSIZE, &small);
    RegistryRebuild rebuild(reg("col"));
    write_row("col/row.1", 'B', 8000);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer ended halfway: " << status;
  const std::vector<std::string> left = names(reg("col"));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1], "row.1");
  EXPECT_EQ(left[0].rfind(".row.1.", 0), 0u) << left[0];
  EXPECT_EQ(fs::file_size(reg("col/" + left[0])), 2048u) << "the write stopped halfway";
  EXPECT_EQ(fill_of("col/row.1"), 'A') << "the object reads whole, as it was";
  EXPECT_EQ(walk("col/row"), std::vector<int>{1});
}

}  // namespace
