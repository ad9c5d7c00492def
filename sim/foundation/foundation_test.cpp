// The foundation stand-in: its fixture, and its objects driven through the
// skeleton's SET handling (both phases, as the peer sends them).
#include "sim/foundation/foundation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/lib.h"
#include "framework/obj.h"
#include "framework/package.h"
#include "platform/testing/temp_root.h"

// The skeleton's hooks (this test is the agent).
int init_agent(int, char**) { return 0; }
int get_data() { return 0; }
int cleanup_agent() { return 0; }

namespace {

namespace fs = std::filesystem;
using namespace fdtnsim;

TEST(FixtureTest, LinesAreReadOrRefusedWithTheirNumber) {
  std::vector<FileSystem> out;
  std::string error;
  // Covers a comment, a blank line and trailing spaces, which the parser cuts from the
  // description.
  ASSERT_TRUE(parse_fixture("# index total used description\n\n1 8000 2000 /\n"
                            "3 1000 999 /var/spool  \n",
                            out, error))
      << error;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].index, 3);
  EXPECT_EQ(out[1].description, "/var/spool");
  // 2000 * 100 / 8000 is exactly 25, while 999 * 100 / 1000 is 99.9 and loses its fraction.
  EXPECT_EQ(percent_used(out[0]), 25);
  EXPECT_EQ(percent_used(out[1]), 99);  // rounded down
  EXPECT_EQ(percent_used(FileSystem{1, 0, 0, "/empty"}), 0);

  struct Case {
    const char* text;
    const char* line;
  } bad[] = {
      {"1 100 10\n", "line 1"},                  // no description
      {"0 100 10 /\n", "line 1"},                // index below 1
      {"1 100 101 /\n", "line 1"},               // used above total
      {"1 100 10 /\n# c\n1 100 10 /b\n", "line 3"},  // index given twice
      {"1 x 10 /\n", "line 1"},
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(parse_fixture(c.text, out, error)) << c.text;
    EXPECT_NE(error.find(c.line), std::string::npos) << error;
  }
}

// Runs a real StandIn on the skeleton's queue inside a temporary registry root. SETs go in through
// do_set, and results are read back from the files rather than from the objects in memory.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd = fs::current_path();
    // The package's registry root, where the agent works (and removes files).
    reg = root.path(current_package().registry_root);
    fs::create_directories(reg);
    // Must come before init, which writes its files relative to the working directory.
    fs::current_path(reg);
    stand_in.on_poll_change([this](unsigned s) { poll_changes.push_back(s); });
    ASSERT_EQ(stand_in.init({{1, 8000, 2000, "/"}, {2, 1000, 900, "/var"}}, 30), 0);
  }
  void TearDown() override {
    // The objects go while the registry root is still the working directory, because their files
    // have relative names. The queue is global, so this also empties it for the next test.
    stand_in.cleanup();
    fs::current_path(saved_cwd);
  }

  // One SET phase of item `item` of `name`, through the skeleton: 0 accepted.
  int phase(const std::string& name, int item, unsigned ph, const void* value, unsigned len,
            int room = -1) {
    // Zeroed, so the name below stays terminated even when strncpy fills all the bytes it is
    // given.
    packet_t p{};
    auto* s = reinterpret_cast<set_t*>(reinterpret_cast<char*>(&p) + PKT_REC);
    std::strncpy(s->name, name.c_str(), OBJ_NAME_LEN - 1);
    s->id = ph;
    s->item_count = static_cast<uint32_t>(item);
    s->data_size = len;
    // Nothing checks len here; the value has to fit into the packet after PKT_REC_VALUE. The
    // longest one in these tests is 300 bytes.
    std::memcpy(reinterpret_cast<char*>(&p) + PKT_REC_VALUE, value, len);
    // A room of -1 means that as many value bytes arrived as the record announces.
    return do_set(s, room < 0 ? static_cast<int>(len) : room);
  }
  // Both phases, as the peer runs a SET: 0 when both were accepted.
  int set(const std::string& name, int item, const void* value, unsigned len, int room = -1) {
    // A refused check ends the SET, so a non-zero result means that either phase was refused.
    if (phase(name, item, SET_PHASE_CHECK, value, len, room) != 0) return -1;
    return phase(name, item, SET_PHASE_APPLY, value, len, room);
  }
  int set_int(const std::string& name, int item, int32_t v) { return set(name, item, &v, 4); }
  // Tests name MIB columns, counted from 1, while the skeleton counts items from 0.
  int set_column(int row, int column, int32_t v) { return set_int(row_name(row), column - 1, v); }
  // Sends just the bytes of the string; a closing zero goes along only if the string itself holds
  // one.
  int set_text(int row, int column, const std::string& text) {
    return set(row_name(row), column - 1, text.data(), static_cast<unsigned>(text.size()));
  }
  static std::string row_name(int row) { return "threshold/entry." + std::to_string(row); }

  // An item of the object's file as written.
  int32_t file_int(const std::string& name, int item) {
    obj_t* obj = get_obj(name.c_str());
    // -999 marks an object that could not be read and is not a value the tests expect. An object
    // that was read has to be freed again.
    if (obj == nullptr) return -999;
    const int32_t v = obj_get_int(obj, item);
    free_obj(obj);
    return v;
  }
  std::string file_bytes(const std::string& name, int item) {
    obj_t* obj = get_obj(name.c_str());
    if (obj == nullptr) return "<none>";
    const info_t& info = obj->info()[item];
    // A raw value may hold zero bytes, so its length comes from bytes_inuse; the other kinds end
    // at their first zero.
    std::string v = info.type == ITEM_RAW ? std::string(info.value(), info.bytes_inuse)
                                          : std::string(info.value());
    free_obj(obj);
    return v;
  }

  torvex::testing::TempRoot root;
  std::string reg;
  fs::path saved_cwd;
  // Uses the skeleton's own queue, because do_set takes no list and has to find the rows made
  // here.
  StandIn stand_in{&obj_Q};
  std::vector<unsigned> poll_changes;
};

TEST_F(StandInTest, ObjectsOfTheFixtureAndTheFirstSpareRow) {
  EXPECT_EQ(file_int("host/filesys.2", 0), 2);
  EXPECT_EQ(file_bytes("host/filesys.2", 1), "/var");
  // 900 * 100 / 1000.
  EXPECT_EQ(file_int("host/filesys.2", 4), 90);
  EXPECT_EQ(file_int("host/filesys.1", 5), 8000 * 256);
  EXPECT_EQ(file_int("host/misc", 3), 30);
  EXPECT_EQ(file_int("threshold/misc", 4), 1);
  EXPECT_EQ(file_int(row_name(1), kColStatus - 1), kStatusSpare);
  EXPECT_EQ(file_bytes(row_name(1), kColVariable - 1), "0.0");
}

TEST_F(StandInTest, RowLifeCycleClaimFillValidateChangeRemove) {
  // The explicit length of 18 keeps the closing zero byte, which a plain C string would lose.
  const std::string owner("Vistrel Web Agent\0", 18);
  // Claim: the next index moves on and a new spare row appears.
  ASSERT_EQ(set_column(1, kColStatus, kStatusClaim), 0);
  EXPECT_EQ(stand_in.next_index(), 2);
  EXPECT_EQ(file_int("threshold/misc", 4), 2);
  EXPECT_EQ(file_int(row_name(1), kColStatus - 1), kStatusClaim);
  EXPECT_EQ(file_int(row_name(2), kColStatus - 1), kStatusSpare);
  // The claimed row takes its columns.
  EXPECT_EQ(set_column(1, 2, 300), 0);
  EXPECT_EQ(set_text(1, kColVariable, "1.3.6.1.4.1.232.11.2.4.1.1.5.1"), 0);
  EXPECT_EQ(set_text(1, kColOwner, owner), 0);
  EXPECT_EQ(set_text(1, kColDescription, std::string("/ disk space\0", 13)), 0);
  // Column 7 is item 6, which is read back further down.
  EXPECT_EQ(set_column(1, 7, 80), 0);
  EXPECT_EQ(set_column(1, kColStatus, kStatusValid), 0);
  EXPECT_EQ(file_int(row_name(1), 1), 300);
  EXPECT_EQ(file_bytes(row_name(1), kColVariable - 1), "1.3.6.1.4.1.232.11.2.4.1.1.5.1");
  EXPECT_EQ(file_bytes(row_name(1), kColOwner - 1), owner);  // the zero byte kept
  EXPECT_EQ(file_int(row_name(1), kColStatus - 1), kStatusValid);
  // A valid row refuses its columns until it is put under change.
  EXPECT_NE(set_column(1, 7, 70), 0);
  EXPECT_EQ(file_int(row_name(1), 6), 80);
  ASSERT_EQ(set_column(1, kColStatus, kStatusChange), 0);
  EXPECT_EQ(set_column(1, 7, 70), 0);
  ASSERT_EQ(set_column(1, kColStatus, kStatusValid), 0);
  EXPECT_EQ(file_int(row_name(1), 6), 70);
  // Remove: the file and the object go; the spare row stays.
  ASSERT_EQ(set_column(1, kColStatus, kStatusRemove), 0);
  // The relative name works because the working directory is the registry root.
  EXPECT_FALSE(fs::exists(row_name(1)));
  EXPECT_EQ(find_obj(&obj_Q, 0, row_name(1).c_str()), nullptr);
  // The object has left the queue, so a later SET on its name finds nothing to act on.
  EXPECT_NE(set_column(1, kColStatus, kStatusValid), 0);
  EXPECT_EQ(file_int(row_name(2), kColStatus - 1), kStatusSpare);
  // A claimed row can be dropped before it was ever valid.
  ASSERT_EQ(set_column(2, kColStatus, kStatusClaim), 0);
  ASSERT_EQ(set_column(2, kColStatus, kStatusRemove), 0);
  EXPECT_FALSE(fs::exists(row_name(2)));
  EXPECT_EQ(file_int(row_name(3), kColStatus - 1), kStatusSpare);
}

TEST_F(StandInTest, SetsOutsideTheLifeCycleAreRefusedAndChangeNothing) {
  ASSERT_EQ(set_column(1, kColStatus, kStatusClaim), 0);
  ASSERT_EQ(set_column(1, kColStatus, kStatusValid), 0);
  struct Case {
    const char* what;
    int row, column;
    std::string value;  // 4 bytes for an integer column
    int room;           // value bytes that arrived (-1: all)
  };
  // The four bytes of the integer in host order, as read_int takes them.
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const Case cases[] = {
      {"claim of a valid row", 1, kColStatus, i32(kStatusClaim), -1},
      {"valid on the spare row", 2, kColStatus, i32(kStatusValid), -1},
      {"change of the spare row", 2, kColStatus, i32(kStatusChange), -1},
      {"column of the spare row", 2, 7, i32(90), -1},
      {"column of a valid row", 1, 2, i32(60), -1},
      {"unknown status", 1, kColStatus, i32(9), -1},
      {"status of two bytes", 1, kColStatus, std::string("\x01\x00", 2), -1},
      {"read-only index column", 1, kColIndex, i32(7), -1},
  };
  // No case may succeed, so row 1 stays valid and row 2 spare for the whole loop.
  for (const Case& c : cases) {
    EXPECT_NE(set(row_name(c.row), c.column - 1, c.value.data(),
                  static_cast<unsigned>(c.value.size()), c.room),
              0)
        << c.what;
  }
  // Opens row 1 for changes, so that the refusals below come from the values and not from the
  // row's status.
  ASSERT_EQ(set_column(1, kColStatus, kStatusChange), 0);
  const std::string too_long(300, 'x');
  const Case texts[] = {
      {"variable with letters", 1, kColVariable, "1.3.x", -1},
      {"empty variable", 1, kColVariable, "", -1},
      {"owner longer than its item", 1, kColOwner, too_long, -1},
  };
  for (const Case& c : texts) {
    EXPECT_NE(set(row_name(c.row), c.column - 1, c.value.data(),
                  static_cast<unsigned>(c.value.size()), c.room),
              0)
        << c.what;
  }
  // Nothing above changed a file.
  EXPECT_EQ(stand_in.next_index(), 2);
  // Column 2 still has its starting value, as the only SET tried on it was refused.
  EXPECT_EQ(file_int(row_name(1), 1), 0);
  EXPECT_EQ(file_bytes(row_name(1), kColVariable - 1), "0.0");
  EXPECT_EQ(file_bytes(row_name(1), kColOwner - 1), "");
  EXPECT_EQ(file_int(row_name(2), kColStatus - 1), kStatusSpare);
  // Row 3 would appear only if a second claim had gone through.
  EXPECT_FALSE(fs::exists(row_name(3)));
}

TEST_F(StandInTest, PollFrequencyTakesOneOrMore) {
  EXPECT_NE(set_int("host/misc", 3, 0), 0);
  // The callback compares the value as a signed number before converting it, so -5 does not turn
  // into a huge frequency.
  EXPECT_NE(set_int("host/misc", 3, -5), 0);
  EXPECT_TRUE(poll_changes.empty());
  ASSERT_EQ(set_int("host/misc", 3, 15), 0);
  // A single entry shows that the check phase does not call the hook.
  EXPECT_EQ(poll_changes, std::vector<unsigned>{15});
  EXPECT_EQ(file_int("host/misc", 3), 15);
  // The SET on the host branch also updates and writes the threshold copy.
  EXPECT_EQ(file_int("threshold/misc", 3), 15);
  // The threshold branch's own poll frequency is read only.
  EXPECT_NE(set_int("threshold/misc", 3, 20), 0);
}

}  // namespace
