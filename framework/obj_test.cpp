/*
 * Tests registry objects from creation to deletion: they are built in memory, written by log_data,
 * then read back through get_obj or as raw bytes, so both the calls and the file layout are pinned
 * down. An object is one block: a 252-byte header, 80 bytes per item descriptor, then the packed
 * values, and the offsets used in the tests follow from that. Objects put on the fixture's list_
 * go away with their files in TearDown; those made with a null list must be released by the test
 * itself. The mailbox number is copied at creation, so register_mbox has to come first.
 */
#include "framework/obj.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/lib.h"
#include "framework/registry_fixture.h"

namespace {

// The kinds of item an agent publishes, one of each type.
const MIB_INFO kAllTypes[] = {
    {"vqxCount", 4, ITEM_UNSIGNED}, {"vqxTemp", 4, ITEM_SIGNED}, {"vqxModel", 16, ITEM_STRING},
    {"vqxRaw", 6, ITEM_RAW},        {"vqxOid", 24, ITEM_OID},    {"vqxAddr", 4, ITEM_IPADDR},
    {"vqxGauge", 4, ITEM_GAUGE},
};
// Sum of the sizes in kAllTypes, in row order: 62. It is written out by hand, so a new row needs a
// new term here or the nbytes check in the round-trip test fails.
constexpr unsigned kAllTypesSize = 4 + 4 + 16 + 6 + 24 + 4 + 4;

// Stands in as a set action. The tests only compare its address, to show that log_data keeps it in
// memory while the file holds 0.
int accept_all(int, obj_t*, info_t*, void*, unsigned) { return 0; }

// Builds an object from MIB_INFO rows as the agents do: values at the running
// sum of the sizes, read-only and enabled.
template <size_t N>
obj_t* make_obj(Q_NODE** list, const char* path, const MIB_INFO (&rows)[N], unsigned id = 0) {
  unsigned size = 0;
  for (const auto& r : rows) size += r.size;
  // An id of 0 asks for a fresh one from get_id, so a test cannot request 0 itself. With a null
  // list the object stays unlinked and belongs to the caller.
  obj_t* o = create_obj(list, id != 0 ? id : get_id(), path, 1, size, N);
  if (o == nullptr) return nullptr;
  unsigned at = 0;
  for (unsigned i = 0; i < N; ++i) {
    // Each value starts where the one before ends, with no padding: for kAllTypes the offsets are
    // 0, 4, 8, 24, 30, 54 and 58.
    init_info(static_cast<unsigned short>(i), &o->info()[i], rows[i].name, rows[i].size, rows[i].type,
              ACCESS_RD, STATE_ENABLED, o->data() + at, nullptr);
    at += rows[i].size;
  }
  return o;
}

// Fills by position, so the indexes must follow the order of kAllTypes. Numbers go in with memcpy
// because packed values need not be aligned: the gauge lies 252 + 7 * 80 + 58 = 870 bytes into the
// object, not a multiple of 4.
void fill_all_types(obj_t* o) {
  info_t* in = o->info();
  // Above the largest int32_t, so a dump that treated it as signed would print a negative number.
  const uint32_t count = 4000000000u;
  const int32_t temp = -5;
  std::memcpy(in[0].value(), &count, 4);
  std::memcpy(in[1].value(), &temp, 4);
  in[1].access = ACCESS_RDWR;
  std::strcpy(in[2].value(), "DL380 G3");
  in[2].state = STATE_DISABLED;
  const unsigned char raw[6] = {0x01, 0xAB, 0x00, 0xFF, 0x10, 0x07};
  std::memcpy(in[3].value(), raw, 6);
  // Four of the six bytes count as used, so the dump must stop after FF although 0x10 and 0x07 are
  // stored too. The zero in third place shows that raw data does not end at a NUL.
  in[3].bytes_inuse = 4;
  std::strcpy(in[4].value(), "1.3.6.1.4.1.232.3");
  const unsigned char ip[4] = {192, 168, 0, 1};
  std::memcpy(in[5].value(), ip, 4);
  const uint32_t gauge = 77;
  std::memcpy(in[6].value(), &gauge, 4);
  in[6].access = ACCESS_WR;
}

// Copies the value out with memcpy, since off may not be aligned for T. There is no bounds check:
// off + sizeof(T) must lie within bytes.
template <typename T>
T at(const std::string& bytes, size_t off) {
  T v;
  std::memcpy(&v, bytes.data() + off, sizeof v);
  return v;
}

class ObjTest : public RegistryTest {
 protected:
  // A null object with id 0 deletes everything on list_, files included, so it has to run before
  // the base class takes the registry down. Resetting the mailbox keeps one test's number out of
  // the next.
  void TearDown() override {
    delete_obj(&list_, nullptr, 0);
    register_mbox(-1);
    RegistryTest::TearDown();
  }
  Q_NODE* list_ = nullptr;
};

TEST_F(ObjTest, CreateNamesAndIndexes) {
  register_mbox(4242);
  obj_t* o = create_obj(&list_, 5, "ide/cntrl.0", 1, 82, 5);
  ASSERT_NE(o, nullptr);
  // 252 for the header + 5 * 80 for the descriptors + 82 for the values = 734.
  EXPECT_EQ(o->nbytes, 734u);
  EXPECT_STREQ(o->name, "ide/cntrl.0");
  EXPECT_EQ(o->index_len, 1);
  EXPECT_EQ(o->table_index[0], 0);
  EXPECT_EQ(o->mbox, 4242);
  EXPECT_EQ(reinterpret_cast<char*>(o->info()), reinterpret_cast<char*>(o) + 252);
  EXPECT_EQ(o->data(), reinterpret_cast<char*>(o) + 252 + 5 * 80);
  EXPECT_TRUE(exists(reg("ide"))) << "the object's directory is created";
  EXPECT_FALSE(exists(reg("ide/cntrl.0"))) << "no file before the first log_data";
  EXPECT_EQ(create_obj(&list_, 6, "ide/cntrl.0", 1, 82, 5), nullptr) << "duplicate name";

  struct Case {
    const char* path;
    int index_count;
    const char* name;
    std::vector<int> index;
  };
  // A zero index_count parses no indexes; a nonzero one takes the whole run of trailing numbers,
  // so a count of 1 still yields {-1, 4}. Dots in the directory part, as in v1.2, are not taken
  // for indexes.
  const Case cases[] = {
      {"scsi/disk.1.2", 0, "scsi/disk.1.2", {}},
      {"scsi/temp.-1.4", 1, "scsi/temp.-1.4", {-1, 4}},
      {"mib", 1, "mib", {}},
      {"v1.2/logdrv.0.-3", 1, "v1.2/logdrv.0.-3", {0, -3}},
  };
  for (const Case& c : cases) {
    obj_t* x = create_obj(nullptr, 1, c.path, c.index_count, 0, 0);
    ASSERT_NE(x, nullptr) << c.path;
    EXPECT_STREQ(x->name, c.name);
    EXPECT_EQ(std::vector<int>(x->table_index, x->table_index + x->index_len), c.index) << c.path;
    free_obj(x);
  }
  const std::string abs = reg("scsi/cntrl.7");
  obj_t* x = create_obj(nullptr, 1, abs.c_str(), 1, 0, 0);
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(x->name, "scsi/cntrl.7") << "an absolute path is named by its last two components";
  free_obj(x);

  // 4 + 96 = 100 characters, which need 101 bytes with the closing NUL.
  const std::string too_long = "ide/" + std::string(96, 'x');
  EXPECT_EQ(create_obj(&list_, 9, too_long.c_str(), 0, 0, 0), nullptr) << "would not fit path[100]";
}

TEST_F(ObjTest, FileLayout) {
  register_mbox(0x01020304);
  const MIB_INFO rows[] = {{"vqxA", 4, ITEM_UNSIGNED}, {"vqxB", 8, ITEM_STRING}};
  obj_t* o = make_obj(&list_, "ide/disk.3.-1", rows, 77);
  ASSERT_NE(o, nullptr);
  const uint32_t v = 0xCAFEBABE;
  std::memcpy(o->info()[0].value(), &v, 4);
  std::strcpy(o->info()[1].value(), "abc");
  set_item_action(&o->info()[0], accept_all);
  ASSERT_EQ(log_data(o), 0);

  const std::string f = slurp(reg("ide/disk.3.-1"));
  // 252 + 160 + 12 = 424 bytes. The ASSERT ends the test on a short file, before the fixed offsets
  // below would read past its end.
  ASSERT_EQ(f.size(), 252u + 2 * 80 + 12);
  EXPECT_EQ(at<int32_t>(f, 0), 0x01020304);
  EXPECT_STREQ(f.c_str() + 4, "ide/disk.3.-1");
  EXPECT_STREQ(f.c_str() + 104, "ide/disk.3.-1");
  EXPECT_EQ(at<uint32_t>(f, 164), 77u);
  EXPECT_EQ(at<int32_t>(f, 168), 3);
  EXPECT_EQ(at<int32_t>(f, 172), -1);
  EXPECT_EQ(at<int32_t>(f, 228), 2);
  EXPECT_EQ(at<uint32_t>(f, 232), 424u);
  EXPECT_EQ(at<uint32_t>(f, 236), 2u);
  EXPECT_EQ(at<uint32_t>(f, 240), 12u);
  EXPECT_EQ(at<uint32_t>(f, 244), 0u);
  EXPECT_EQ(at<uint32_t>(f, 248), 0u);
  // Second descriptor at 332: its value lies 4 bytes into the value area (412).
  EXPECT_STREQ(f.c_str() + 332, "vqxB");
  EXPECT_EQ(at<uint16_t>(f, 332 + 60), 8);
  EXPECT_EQ(at<uint16_t>(f, 332 + 62), 8);
  EXPECT_EQ(f[332 + 64], ITEM_STRING);
  EXPECT_EQ(f[332 + 65], ACCESS_RD);
  EXPECT_EQ(f[332 + 66], STATE_ENABLED);
  EXPECT_EQ(at<uint32_t>(f, 252 + 68), 0u) << "no callback address in the file";
  // A value offset counts from its own descriptor, not from the start of the file: 416 - 332 = 84.
  // This keeps it valid wherever the record is loaded.
  EXPECT_EQ(at<uint32_t>(f, 332 + 72), 416u - 332u);
  EXPECT_EQ(at<uint16_t>(f, 332 + 76), 1);
  EXPECT_EQ(at<uint32_t>(f, 412), 0xCAFEBABE);
  EXPECT_STREQ(f.c_str() + 416, "abc");

  struct stat st;
  ASSERT_EQ(stat(reg("ide/disk.3.-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Clearing the callback must touch the written copy alone; the live object still needs it after
  // log_data.
  EXPECT_EQ(item_action(&o->info()[0]), accept_all);
  EXPECT_EQ(item_action(&o->info()[1]), nullptr);
}

TEST_F(ObjTest, SetAndTrapValueAreaInsidePackets) {
  alignas(8) char pkt[600] = {};
  // The record starts 20 bytes into the packet, which puts its value area 248 bytes into set_t.
  // For a trap that area holds item_count four-byte entries and then the text, here 3 * 4 = 12
  // bytes further on.
  auto* rec = reinterpret_cast<set_t*>(pkt + 20);
  EXPECT_EQ(set_value(rec) - pkt, 268);
  rec->item_count = 3;
  EXPECT_EQ(reinterpret_cast<char*>(trap_items(rec)) - pkt, 268);
  EXPECT_EQ(trap_text(rec) - pkt, 268 + 12);
}

TEST_F(ObjTest, EveryItemTypeRoundTripsAndDumps) {
  obj_t* o = make_obj(&list_, "ide/ctl.3", kAllTypes);
  ASSERT_NE(o, nullptr);
  fill_all_types(o);
  ASSERT_EQ(log_data(o), 0);

  obj_t* back = get_obj("ide/ctl.3");
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->nbytes, 252u + 7 * 80 + kAllTypesSize);
  // Stops at 244 because the two slots after it are stored as 0 in the file, whatever the live
  // object holds there.
  EXPECT_EQ(std::memcmp(back, o, 244), 0) << "header up to the pointer slots";
  EXPECT_EQ(std::memcmp(back->info(), o->info(), 7 * 80 + kAllTypesSize), 0);
  EXPECT_EQ(get_item_num("vqxRaw", back), 3);
  EXPECT_EQ(get_item_num("vqxRa", back), -1);
  free_obj(back);

  // Merging stderr into the pipe makes a stray message from the dump program break the exact
  // comparison below.
  const std::string cmd = std::string(ZAGOBJDUMP_PATH) + " ide/ctl.3 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
  // The address is printed as a plain number: bytes 192, 168, 0, 1 read in little-endian order
  // give 0x0100A8C0 = 16820416.
  EXPECT_EQ(out,
            "\n*** ide/ctl.3 - ide/ctl.3\n"
            "\"            vqxCount\"  UNSIGNED ENABLED    RD: 4000000000\n"
            "\"             vqxTemp\"    SIGNED ENABLED RD/WR: -5\n"
            "\"            vqxModel\"    STRING DISABLED    RD: \nDL380 G3\n"
            "\"              vqxRaw\"       RAW ENABLED    RD: \n1 AB 0 FF \n"
            "\"              vqxOid\"       OID ENABLED    RD: \n1.3.6.1.4.1.232.3\n"
            "\"             vqxAddr\"           ENABLED    RD: 16820416\n"
            "\"            vqxGauge\"           ENABLED    WR: 77\n");
}

TEST_F(ObjTest, RewriteReplacesTheWholeFile) {
  // The files are 252 + 80 + 400 = 732 and 252 + 80 + 4 = 336 bytes, so writing the short one in
  // place without truncating would leave 396 old bytes behind.
  const MIB_INFO big[] = {{"vqxA", 400, ITEM_RAW}};
  const MIB_INFO small[] = {{"vqxA", 4, ITEM_RAW}};
  obj_t* a = make_obj(nullptr, "ide/x", big);
  obj_t* b = make_obj(nullptr, "ide/x", small);
  ASSERT_EQ(log_data(a), 0);
  ASSERT_EQ(log_data(b), 0);
  EXPECT_EQ(slurp(reg("ide/x")).size(), b->nbytes) << "no bytes of the longer record remain";
  for (const auto& e : std::filesystem::directory_iterator(reg("ide")))
    EXPECT_EQ(e.path().filename(), "x") << "no temporary file is left behind";
  free_obj(a);
  free_obj(b);
}

TEST_F(ObjTest, WriteFailuresAreReported) {
  obj_t* o = create_obj(nullptr, 1, "nodir/sub/x", 0, 4, 0);
  ASSERT_NE(o, nullptr);
  // create_obj makes the object's directory, so it must be removed afterwards for the open in
  // log_data to fail.
  std::filesystem::remove_all(reg("nodir"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(log_data(o), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("log_data: open failed, file = nodir/sub/x\n"),
            std::string::npos);
  o->nbytes = 100000;  // not the size the counts give
  testing::internal::CaptureStderr();
  EXPECT_EQ(log_data(o), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("log_data:"), std::string::npos);
  o->nbytes = 256;
  free_obj(o);
}

TEST_F(ObjTest, ShortOrCorruptFilesReadAsNoFile) {
  const MIB_INFO rows[] = {{"vqxA", 4, ITEM_UNSIGNED}, {"vqxB", 12, ITEM_STRING}};
  obj_t* o = make_obj(nullptr, "good", rows);
  ASSERT_EQ(log_data(o), 0);
  const std::string good = slurp(reg("good"));
  free_obj(o);

  // Both helpers take the string by value and patch that copy, so good stays intact for the next
  // case.
  auto put32 = [](std::string s, size_t off, uint32_t v) {
    std::memcpy(s.data() + off, &v, 4);
    return s;
  };
  auto put16 = [](std::string s, size_t off, uint16_t v) {
    std::memcpy(s.data() + off, &v, 2);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The large numbers are chosen to wrap in 32 bits: 0x10000000 items * 80 bytes is exactly 5 *
  // 2^32, which becomes 0, and 252 + 160 + 0xFFFFFFF0 becomes 396. A size check done in 32-bit
  // arithmetic would see small, plausible totals.
  const Case cases[] = {
      {"shorter than a header", good.substr(0, 200)},
      {"shorter than nbytes", good.substr(0, good.size() - 1)},
      {"nbytes below the header", put32(good, 232, 100)},
      {"item count too large", put32(good, 236, 0x10000000)},
      {"data size too large", put32(good, 240, 0xFFFFFFF0)},
      {"nbytes of gigabytes", put32(good, 232, 0xFFFFFFFF)},
      {"value offset past the end", put32(good, 332 + 72, 5000)},
      {"bytes in use past the end", put16(good, 332 + 62, 4000)},
  };
  for (const Case& c : cases) {
    touch(reg("bad"), c.bytes);
    testing::internal::CaptureStderr();
    obj_t* r = get_obj("bad");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nullptr) << c.what;
    free_obj(r);
    size_t lines = 0;
    for (size_t pos = 0; (pos = err.find("get_obj:", pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_EQ(lines, 1u) << c.what;
  }
  // Read again unchanged: no more lines (a walk must not log it every time);
  // changed: reported again.
  auto lines_of = [](const char* name) {
    testing::internal::CaptureStderr();
    free_obj(get_obj(name));
    const std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t pos = 0; (pos = err.find("get_obj:", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  // The loop above has just read these same bytes, so even the first call here has nothing new to
  // report.
  EXPECT_EQ(lines_of("bad"), 0u);
  EXPECT_EQ(lines_of("bad"), 0u);
  // The length is the same as before, so the file size alone would not reveal the change.
  touch(reg("bad"), put32(good, 236, 0x20000000));
  EXPECT_EQ(lines_of("bad"), 1u);
  // A blocking open of a FIFO for reading waits until someone opens it for writing, which nobody
  // does here.
  ASSERT_EQ(mkfifo(reg("fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(reg("dir"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_obj("missing"), nullptr);
  EXPECT_EQ(get_obj("dir"), nullptr);
  EXPECT_EQ(get_obj("fifo"), nullptr) << "returns instead of waiting for a writer";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "not a record file: nothing to report";
}

// A reader running beside a writer sees either record, never a mix or a
// half-written one, and never a missing file.
TEST_F(ObjTest, ReaderNeverSeesATornRecord) {
  const MIB_INFO small[] = {{"vqxA", 100, ITEM_RAW}};
  const MIB_INFO large[] = {{"vqxA", 3000, ITEM_RAW}};
  obj_t* a = make_obj(nullptr, "tear/torn", small);
  obj_t* b = make_obj(nullptr, "tear/torn", large);
  std::memset(a->info()[0].value(), 'A', 100);
  std::memset(b->info()[0].value(), 'B', 3000);
  // Puts a complete record in place before the reader starts, since a missing file counts as bad.
  ASSERT_EQ(log_data(a), 0);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 1500; ++i) {
      // Even rounds write the large record and odd ones the small, so each write changes the
      // length and the fill letter, and a mix of the two shows up.
      ASSERT_EQ(log_data(i % 2 ? a : b), 0);
    }
    done = true;
  });
  int reads = 0, bad = 0;
  // Reads at least 100 times even when the writer finishes first.
  while (!done || reads < 100) {
    obj_t* r = get_obj("tear/torn");
    ++reads;
    if (r == nullptr || r->item_count != 1) {
      ++bad;
      free_obj(r);
      continue;
    }
    const info_t& in = r->info()[0];
    const char want = in.size == 100 ? 'A' : 'B';
    if ((in.size != 100 && in.size != 3000) ||
        std::string(in.value(), in.size) != std::string(in.size, want))
      ++bad;
    free_obj(r);
  }
  // The writer uses a and b, so it must have ended before they are freed.
  writer.join();
  EXPECT_EQ(bad, 0) << "out of " << reads << " reads";
  free_obj(a);
  free_obj(b);
}

TEST_F(ObjTest, FindAndDelete) {
  EXPECT_EQ(delete_obj(&list_, nullptr, 0), 0) << "empty list";
  const MIB_INFO rows[] = {{"vqxA", 4, ITEM_UNSIGNED}};
  // The ids go in as 7, 3, 9, 5, so the sorted walk below cannot come from insertion order.
  obj_t* o7 = make_obj(&list_, "scsi/cntrl.7", rows, 7);
  obj_t* o3 = make_obj(&list_, "scsi/cntrl.3", rows, 3);
  obj_t* mib = make_obj(&list_, "scsi/mib", rows, 9);
  obj_t* o5 = make_obj(&list_, "scsi/cntrl.5", rows, 5);
  for (obj_t* o : {o7, o3, mib, o5}) ASSERT_EQ(log_data(o), 0);

  std::vector<unsigned> ids;
  Q_NODE* cur = list_;
  while (auto* o = static_cast<obj_t*>(peek_Q(&list_, &cur, PEEK_NEXT))) ids.push_back(o->id);
  EXPECT_EQ(ids, (std::vector<unsigned>{3, 5, 7, 9})) << "list ordered by id";

  EXPECT_EQ(find_obj(&list_, 7, nullptr), o7);
  EXPECT_EQ(find_obj(&list_, 0, "scsi/mib"), mib);
  EXPECT_EQ(find_obj(&list_, 0, "mib"), nullptr) << "names match exactly";
  EXPECT_EQ(find_obj(&list_, 8, nullptr), nullptr);

  // Deletion picks its target by arguments: an id alone, an object alone, or neither for the whole
  // list. In each case the file goes too.
  EXPECT_EQ(delete_obj(&list_, nullptr, 7), 0);
  EXPECT_FALSE(exists(reg("scsi/cntrl.7")));
  EXPECT_EQ(delete_obj(&list_, o3, 0), 0);
  EXPECT_FALSE(exists(reg("scsi/cntrl.3")));
  EXPECT_EQ(delete_obj(&list_, nullptr, 7), -1) << "no longer in the list";
  EXPECT_TRUE(exists(reg("scsi/mib")));

  obj_t* loose = make_obj(nullptr, "scsi/loose", rows);
  ASSERT_EQ(log_data(loose), 0);
  EXPECT_EQ(delete_obj(nullptr, loose, 0), 0);
  EXPECT_FALSE(exists(reg("scsi/loose")));
  EXPECT_EQ(delete_obj(nullptr, nullptr, 0), 0);

  EXPECT_EQ(delete_obj(&list_, nullptr, 0), 0);
  EXPECT_EQ(list_, nullptr);
  EXPECT_FALSE(exists(reg("scsi/mib")));
  EXPECT_FALSE(exists(reg("scsi/cntrl.5")));
}

// Only the trailing run of numbers is the index: ide/a.b.2 loses .2 but keeps .b, and a name
// without one gives a null index.
TEST_F(ObjTest, IndexNameHelpers) {
  EXPECT_STREQ(get_index_name("ide/disk.1.3"), "ide/disk");
  EXPECT_STREQ(get_index_name("temp.-1.4"), "temp");
  EXPECT_STREQ(get_index_name("mib"), "mib");
  EXPECT_STREQ(get_index_name("ide/a.b.2"), "ide/a.b");
  EXPECT_STREQ(get_index_num("ide/disk.1.3"), "1.3");
  EXPECT_EQ(get_index_num("ide/mib"), nullptr);
  EXPECT_NE(get_id(), get_id());
}

TEST_F(ObjTest, UpdateAllObjMboxRewritesOwner) {
  register_mbox(11);
  const MIB_INFO rows[] = {{"vqxA", 4, ITEM_UNSIGNED}};
  obj_t* o = make_obj(nullptr, "zz/a.1", rows);
  ASSERT_EQ(log_data(o), 0);
  // Four bytes, just the width of the mailbox number at offset 0, so rewriting this file by
  // mistake would replace its whole content.
  touch(reg("zz/.hidden"), "abcd");
  update_all_obj_mbox(reg("zz").c_str());
  EXPECT_EQ(at<int32_t>(slurp(reg("zz/a.1")), 0), getpid());
  EXPECT_EQ(slurp(reg("zz/.hidden")), "abcd");
  free_obj(o);
}

}  // namespace
