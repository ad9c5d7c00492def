/*
 * Checks the row look-up, index text, path text and directory functions of lib.h against known
 * inputs and results. The tests built on RegistryTest work on real files: reg() gives a path below
 * the registry root, root_->path() one elsewhere under the system root. Relative paths handed to
 * the file functions are checked through reg(), so these tests need the registry root as working
 * directory. Within a Files test the steps build on each other: later checks use what earlier
 * calls created or left standing, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/lib.h"
#include "framework/obj.h"
#include "framework/registry_fixture.h"

namespace fs = std::filesystem;

namespace {

using Index = std::vector<int>;

// One look-up: the row files present, the index to start from and the index expected next. An
// empty current asks for the first row; an empty next means the call must return null.
struct NextCase {
  const char* what;
  std::vector<std::string> files;  // in the registry directory "tbl"
  Index current;
  std::optional<Index> next;
};

class GetNextIndex : public RegistryTest {};

TEST_F(GetNextIndex, Table) {
  const std::vector<std::string> two = {"disk.0.1", "disk.0.2", "disk.1.0"};
  // Only disk.0 and disk.2 are rows of "disk" here. The rest differ in object name, have no index,
  // start with a dot or carry six numbers, one more than MAX_NEXT_INDEX. Counted by mistake,
  // disk.1.2.3.4.5.6 would come between 0 and 2.
  const std::vector<std::string> sparse = {"disk.0", "disk.2", "diskx.1", "disk", ".disk.1.Xy12ab",
                                           "disk.1.2.3.4.5.6", "other.1"};
  // Index numbers order as unsigned 32-bit values but come back as int: 4294967294 is returned as
  // -2, and -1 counts as 4294967295. The order is therefore 0, 5, -2, -1.
  const std::vector<std::string> minus = {"disk.-1", "disk.0", "disk.5", "disk.4294967294"};
  const NextCase cases[] = {
      {"two-index fast step", two, {0, 1}, Index{0, 2}},
      {"two-index scan", two, {0, 2}, Index{1, 0}},
      {"two-index end", two, {1, 0}, std::nullopt},
      {"two-index first row", two, {}, Index{0, 1}},
      {"contiguous", {"disk.0", "disk.1", "disk.2", "disk.3"}, {1}, Index{2}},
      {"contiguous end", {"disk.0", "disk.1", "disk.2", "disk.3"}, {3}, std::nullopt},
      {"sparse skips gap and strays", sparse, {0}, Index{2}},
      {"sparse first", sparse, {}, Index{0}},
      {"sparse end", sparse, {2}, std::nullopt},
      {"-1 sorts last", minus, {5}, Index{-2}},
      {"-1 after the largest", minus, {-2}, Index{-1}},
      {"nothing after -1", minus, {-1}, std::nullopt},
      {"one index after a prefix row", {"disk.1", "disk.1.0", "disk.1.7"}, {1, 0}, Index{1, 7}},
      {"no rows", {}, {}, std::nullopt},
  };
  for (const NextCase& c : cases) {
    // Start each case from an empty directory, or rows of the previous case would be found too.
    // Creating it again also makes "no rows" mean an empty directory, not a missing one.
    fs::remove_all(reg("tbl"));
    fs::create_directories(reg("tbl"));
    for (const auto& f : c.files) touch(reg("tbl/" + f));
    // Goes in as the count of current index numbers and comes back as the count of the row found.
    int len = static_cast<int>(c.current.size());
    const int* got = get_next_index("tbl/disk", c.current.data(), &len);
    if (!c.next) {
      EXPECT_EQ(got, nullptr) << c.what;
      continue;
    }
    // Must stop the test here, since the next lines read through the pointer.
    ASSERT_NE(got, nullptr) << c.what;
    EXPECT_EQ(Index(got, got + len), *c.next) << c.what;
    // Places after the index are filled too: for {0, 2} places 2 to 4 must hold NO_INDEX.
    for (int i = len; i < MAX_NEXT_INDEX; ++i) EXPECT_EQ(got[i], NO_INDEX) << c.what;
  }
}

TEST_F(GetNextIndex, AbsoluteNameAndMissingDirectory) {
  touch(reg("ide/cntrl.4"));
  const std::string abs = reg("ide/cntrl");
  int len = 0;
  const int* got = get_next_index(abs.c_str(), nullptr, &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(got[0], 4);
  // The successful call set len to 1; with a null index it has to be 0 again.
  len = 0;
  EXPECT_EQ(get_next_index("nodir/cntrl", nullptr, &len), nullptr);
  len = 6;
  // Six real numbers, so the array matches the length passed and only the limit of five decides
  // the result.
  const int six[6] = {};
  EXPECT_EQ(get_next_index("ide/cntrl", six, &len), nullptr) << "more index numbers than handled";
}

TEST(IndexText, ParseAndFormat) {
  // One place more than the function may fill; the extra one serves as a guard below.
  int out[MAX_TABLE_INDEX + 1] = {};
  int count = 0;
  ASSERT_EQ(cvt_str_to_int_array(out, "logdrv.0.-3", &count), 0);
  EXPECT_EQ(Index(out, out + count), (Index{0, -3}));
  EXPECT_EQ(cvt_str_to_int_array(out, "mib", &count), -1);
  // The text below has 17 numbers: 15 are stored, the count is capped at 15 and this mark in place
  // 15 must survive.
  out[MAX_TABLE_INDEX] = 12345;
  ASSERT_EQ(cvt_str_to_int_array(out, "t.1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17", &count), 0);
  EXPECT_EQ(count, MAX_TABLE_INDEX);
  EXPECT_EQ(out[MAX_TABLE_INDEX], 12345) << "never writes beyond a table index";

  char text[64];
  const int vals[] = {1, -1, 30};
  cvt_int_array_to_str(text, vals, 3);
  EXPECT_STREQ(text, ".1.-1.30");
  const int a[] = {1, 2}, b[] = {1, 5};
  // The first pair is equal, so the result comes from the second, 2 - 5 = -3. With n = 1 only the
  // equal pair is compared.
  EXPECT_EQ(intcmp(a, b, 2), -3);
  EXPECT_EQ(intcmp(a, b, 1), 0);
}

TEST(PathEnd, Components) {
  EXPECT_STREQ(path_end("a/b/c", 0), "c");
  EXPECT_STREQ(path_end("a/b/c", 1), "b/c");
  EXPECT_STREQ(path_end("/x/y", 1), "x/y");
  // With fewer than two components the whole text comes back, leading '/' included.
  EXPECT_STREQ(path_end("/x", 1), "/x");
  EXPECT_STREQ(path_end("mib", 1), "mib");
  EXPECT_STREQ(path_end("mib", 0), "mib");
  // A negative n cuts the text in place, so it needs a writable array; a literal would select the
  // const overload, which returns null for n < 0.
  char cut[] = "a/b/c";
  EXPECT_STREQ(path_end(cut, -1), "a/b");
  // Without a '/' the only component is cut off and nothing remains.
  char bare[] = "abc";
  EXPECT_STREQ(path_end(bare, -1), "");
}

class Files : public RegistryTest {};

TEST_F(Files, CreateDirAndListing) {
  // Flag 0 creates only the parts before a '/', so c is left out until the call with flag 1.
  create_dir("a/b/c", 0);
  EXPECT_TRUE(fs::is_directory(reg("a/b")));
  EXPECT_FALSE(exists(reg("a/b/c")));
  create_dir("a/b/c", 1);
  EXPECT_TRUE(fs::is_directory(reg("a/b/c")));

  EXPECT_EQ(is_empty_dir("a/b/c"), 1);
  // A directory that cannot be opened counts as empty.
  EXPECT_EQ(is_empty_dir("missing"), 1);
  EXPECT_EQ(is_empty_dir("a"), 0);

  EXPECT_EQ(create_file("d/e/f.txt", "w"), 0);
  EXPECT_TRUE(fs::is_regular_file(reg("d/e/f.txt")));
  EXPECT_EQ(create_dir_file("d", "g", "w"), 0);
  EXPECT_TRUE(exists(reg("d/g")));
  // "d/" and 90 characters make 92, over the limit of 79.
  EXPECT_EQ(create_dir_file("d", std::string(90, 'n').c_str(), "w"), -1) << "would be cut short";

  EXPECT_EQ(find_file("d", "g"), 0);
  EXPECT_EQ(rfind_file("d", "g"), 0);
  EXPECT_EQ(rfind_file("d", "h"), -1);

  DIR* slot = nullptr;
  char name[256];
  std::vector<std::string> first, second;
  while (list_dir("d", name, &slot) == 0) first.push_back(name);
  // The end of a listing clears the slot, which is what lets the second loop open the directory
  // afresh.
  EXPECT_EQ(slot, nullptr);
  while (list_dir("d", name, &slot) == 0) second.push_back(name);
  // The directory e and the file g; "." and ".." are not reported.
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first, second) << "a new listing starts over";
  EXPECT_EQ(list_dir("missing", name, &slot), -1);

  char* cwd = get_cwd();
  // get_cwd has a 64-byte buffer and returns null for a longer path, so the result is checked only
  // for a short root.
  if (reg_.size() < 64) {
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), fs::canonical(reg_).string());
  }
  // Harmless when cwd is null.
  free(cwd);
  EXPECT_NE(get_file_stat("d/g"), nullptr);
  EXPECT_EQ(get_file_stat(""), nullptr);
}

TEST_F(Files, RemoveAllDirStaysInsideTheRegistry) {
  const std::string outside = root_->path("/etc/keep");
  touch(outside);
  touch(reg("ide/cntrl.0"));
  touch(reg("keep"));
  // A link inside the registry whose target is outside: first a path through it must be refused,
  // later the link itself must go while its target stays.
  fs::create_symlink(root_->path("/etc"), reg("link"));

  // A result of -1 is a refusal that must be logged; 0 is the registry root, which is left alone
  // without counting as a failure.
  struct Case {
    const char* what;
    std::string path;
    int result;
  };
  const Case refused[] = {
      {"empty path", "", -1},
      {"slash", "/", -1},
      {"dot-dot component", "../registry/keep", -1},
      {"dot-dot escape", "ide/../../..", -1},
      {"absolute path outside", outside, -1},
      {"through a link to outside", "link/keep", -1},
      {"the registry root", reg_, 0},
      {"the registry root, relative", ".", 0},
  };
  for (const Case& c : refused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(remove_all_dir(c.path.c_str()), c.result) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.result == -1) {
      EXPECT_NE(err.find("remove_all_dir:"), std::string::npos) << c.what;
    }
  }
  // Kept out of the table because a std::string cannot be made from null.
  EXPECT_EQ(remove_all_dir(nullptr), -1);
  // Nothing may be gone after the refused calls, neither outside nor inside.
  EXPECT_TRUE(exists(outside));
  EXPECT_TRUE(exists(reg("keep")));
  EXPECT_TRUE(exists(reg("ide/cntrl.0")));

  EXPECT_EQ(remove_all_dir("ide/none"), 0) << "missing path";
  EXPECT_EQ(remove_all_dir("ide"), 0);
  EXPECT_FALSE(exists(reg("ide")));
  EXPECT_EQ(remove_all_dir("link"), 0) << "a link is removed, not followed";
  EXPECT_FALSE(exists(reg("link")));
  EXPECT_TRUE(exists(outside));
  // An absolute path is accepted when it lies inside the registry.
  EXPECT_EQ(remove_all_dir(reg("keep").c_str()), 0);
  EXPECT_FALSE(exists(reg("keep")));
  EXPECT_TRUE(fs::is_directory(reg_));
}

TEST_F(Files, CopiesStayInsideTheRegistry) {
  touch(reg("src/a.1"), "one");
  touch(reg("src/b.2"), "two");
  touch(reg("src/.hidden"), "h");
  // Only regular files are copied, so this directory must not turn up in dst.
  fs::create_directories(reg("src/sub"));
  fs::create_directories(reg("dst"));
  EXPECT_EQ(copy_dir("src", "dst"), 0);
  EXPECT_EQ(slurp(reg("dst/a.1")), "one");
  EXPECT_EQ(slurp(reg("dst/b.2")), "two");
  EXPECT_FALSE(exists(reg("dst/.hidden")));
  EXPECT_FALSE(exists(reg("dst/sub")));
  EXPECT_EQ(copy_files("src/a.1", "dst/c"), 0);
  EXPECT_EQ(slurp(reg("dst/c")), "one");

  const std::string outside = root_->path("/tmp/out");
  // The target exists, so a failed copy cannot be put down to a missing directory.
  fs::create_directories(outside);
  testing::internal::CaptureStderr();
  EXPECT_EQ(copy_dir("src", outside.c_str()), -1);
  EXPECT_EQ(copy_files("src/a.1", (outside + "/x").c_str()), -1);
  EXPECT_EQ(copy_files("../../../../../etc/keep", "dst"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
