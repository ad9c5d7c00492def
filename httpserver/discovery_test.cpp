/*
 * Checks host discovery through its tables and record file, and the file search through its
 * callbacks. The discovery tests encode a datagram, hand it to DiscoveryReceive as if it came from
 * a given sender, run DiscoveryPassTables where aging or election matters, and then read the raw
 * bytes of the host entry or of DISCOVER.DAT. UseAddress has to have allocated the tables before a
 * datagram goes in. The search tests block in VEZOCheckList while callbacks collect what they see
 * in a global record.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "httpserver/discovery.h"
#include "httpserver/filesearch.h"
#include "httpserver/pagefile.h"
#include "httpserver/test_instance.h"
#include "httpserver/vezd.h"
#include "platform/testing/temp_root.h"

namespace vezo {
namespace {

// The result is in network order already, as the sender arguments and ServerAddress expect, so
// callers must not convert it again.
uint32_t Ip(const char* text) { return inet_addr(text); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An instance on the well-known port whose one segment is 198.51.100.w.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { UseAddress("198.51.100.5"); }
  // Points the instance at a one-address host list, ended by null as hostent wants it, and
  // allocates the tables anew. A test may call it again to change its own address; the earlier
  // tables are then freed, so pointers got from Entry before are no longer valid.
  void UseAddress(const char* own) {
    address_ = Ip(own);
    list_[0] = reinterpret_cast<char*>(&address_);
    list_[1] = nullptr;
    host_.h_addr_list = list_;
    ws()->HostEntity = &host_;
    ws()->AdapterCount = 1;
    ws()->DiscoveryGroup = groups_;
    ws()->DiscoveryInterval = intervals_;
    ASSERT_TRUE(DiscoveryAllocate(ws()));
  }
  WorkingSet* ws() { return inst.ws; }
  // Builds a full 212-byte announcement whatever the kind; a short one is made by passing on just
  // its first 12 bytes.
  std::vector<uint8_t> Datagram(uint32_t role, uint32_t kind, uint32_t interval, const char* id,
                                const char* server = "", const char* serverAddress = "0.0.0.0", uint16_t port = 0) {
    DiscoveryPacket p;
    // The shift binds before the or: kind 2 with role 0x30 gives 0x30000002.
    p.Type = kind | role << 24;
    p.StartTime = 1000;
    p.Interval = interval;
    CopyText(p.DevID, sizeof p.DevID, id);
    CopyText(p.DevName, sizeof p.DevName, id);
    CopyText(p.ServerName, sizeof p.ServerName, server);
    p.ServerAddress = Ip(serverAddress);
    p.ServerPort = port;
    std::vector<uint8_t> d(kDiscoveryFull);
    EncodeDiscoveryPacket(p, d.data());
    return d;
  }
  uint8_t* Entry(uint32_t host) { return DiscoveryEntry(ws(), 0, host); }
  // Makes a host seem heard from the given number of seconds ago.
  // A zero time means "never heard": a machine up for exactly `seconds` ages the
  // entry one second less instead.
  void Age(uint32_t host, uint32_t seconds) {
    // With the clock at 241 and 241 seconds asked for, the difference is 0, so 1 is stored and the
    // host seems 240 seconds silent.
    const uint32_t heard = DiscoveryNow() - seconds;
    PutLe32(Entry(host) + kEntBroadcast, heard != 0 ? heard : 1);
  }

  // Members are constructed in this order and destroyed in reverse, so the temporary root is there
  // before the instance is made and outlasts it.
  torvex::testing::TempRoot root;
  testing::TestInstance inst{"disc", 2301};
  uint32_t address_ = 0;
  char* list_[2] = {};
  hostent host_{};
  uint32_t groups_[1] = {0};
  uint32_t intervals_[1] = {1};
};

TEST_F(Discovery, DatagramLayoutIsLittleEndianWithTheServerAddressInNetworkOrder) {
  auto d = Datagram(0x30, 2, 900, "dev-1", "console", "198.51.100.77", 2381);
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ(d[3], 0x30);
  // 900 is 0x0384, so byte 8 holds 0x84 and byte 9 holds 0x03.
  EXPECT_EQ(d[8] | d[9] << 8, 900);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&d[12])), "dev-1");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&d[140])), "console");
  EXPECT_EQ(d[204], 198);
  EXPECT_EQ(d[207], 77);
  EXPECT_EQ(d[208] | d[209] << 8, 2381);
  // Names fill their whole 64-byte fields without running into the next.
  std::vector<uint8_t> full(kDiscoveryFull, 'x');
  DiscoveryPacket p = DecodeDiscoveryPacket(full.data(), full.size());
  // The 64th byte is kept for the terminator, so a field filled with 64 characters yields 63.
  EXPECT_EQ(strlen(p.DevID), 63u);
  // Four bytes hold just the type word; the interval starts at byte 8 and so decodes as zero,
  // though the datagram had 900.
  DiscoveryPacket shortOne = DecodeDiscoveryPacket(d.data(), 4);
  EXPECT_EQ(shortOne.Type, 2u | 0x30u << 24);
  EXPECT_EQ(shortOne.Interval, 0u);
}

TEST_F(Discovery, DatagramsFromTheSegmentAreStoredWhenTheyFitTheEntry) {
  struct Row {
    const char* name;
    size_t length;
    bool stored;
  } rows[] = {{"four bytes", 4, true}, {"short", 12, true}, {"full", 212, true},
              {"221 bytes", 221, true}, {"222 bytes", 222, false}, {"256 bytes", 256, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> d = Datagram(0x10, 2, 60, "peer");
    // Lengths above 212 are filled up with 0xEE. At 221 bytes the filler reaches byte 220, the
    // threshold, which is what the later check for 5 guards.
    d.resize(r.length, 0xEE);
    memset(Entry(9), 0, kDiscoveryEntrySize);
    Entry(9)[kEntThreshold] = 5;
    EXPECT_EQ(DiscoveryReceive(ws(), d.data(), d.size(), Ip("198.51.100.9")), r.stored ? 1 : 0);
    EXPECT_EQ(Entry(9)[kEntState], r.stored ? kHostValid : kHostNone);
    if (r.stored) {
      // Bytes not received are zero; the entry's own words are not taken from the datagram.
      if (r.length == 4) {
        EXPECT_EQ(GetLe32(Entry(9) + kEntInterval), 0u);
      }
      EXPECT_EQ(Entry(9)[kEntThreshold], 5);
      EXPECT_NE(GetLe32(Entry(9) + kEntBroadcast), 0u);
    }
  }
  EXPECT_EQ(GetLe32(Entry(9) + kEntInterval), 0u) << "a 256-byte datagram left the entry alone";
}

TEST_F(Discovery, AnnouncementsSettleOnShortOnes) {
  // A short announcement keeps the names of the full one before it, so the
  // host is not asked again and again for full ones.
  auto full = Datagram(0x10, 2, 60, "peer");
  auto brief = Datagram(0x10, 1, 60, "");
  DiscoveryReceive(ws(), full.data(), full.size(), Ip("198.51.100.9"));
  for (int pass = 0; pass < 3; pass++) {
    DiscoveryReceive(ws(), brief.data(), kDiscoveryShort, Ip("198.51.100.9"));
    // The pass may raise kind to 2, so it starts at 1 again each time; a carried-over value would
    // hide what this pass decided.
    uint32_t kind = 1;
    DiscoveryPassTables(ws(), 0, &kind);
    EXPECT_EQ(kind, pass == 0 ? 2u : 1u) << "pass " << pass << ": only the newcomer's full announcement is answered";
  }
  // The short datagram ends just before byte 12, where the device id begins, so the stored id has
  // to survive it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Entry(9) + kEntDevId)), "peer");
  // Full announcements sent as answers ask for no answer.
  auto answer = Datagram(0x10 | kRoleAnswer, 2, 60, "peer");
  DiscoveryReceive(ws(), answer.data(), answer.size(), Ip("198.51.100.9"));
  uint32_t kind = 1;
  DiscoveryPassTables(ws(), 0, &kind);
  // The answer bit 0x80 is all that sets this datagram apart from the first one, which did raise
  // kind to 2.
  EXPECT_EQ(kind, 1u);
}

TEST_F(Discovery, OutsideEverySegmentOnlyWithFullDiscoveryAndOneRecordPerSender) {
  std::string file = ws()->Wbem() + "/DISCOVER.DAT";
  std::vector<uint8_t> d = Datagram(0x10, 2, 60, "far");
  d.resize(300, 'z');
  // The 256 bytes passed are more than the 222 of an entry. Without WS_FULL_DISCOVERY a sender in
  // no segment is ignored and no file appears.
  EXPECT_EQ(DiscoveryReceive(ws(), d.data(), 256, Ip("203.0.113.7")), 0);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  ws()->Flags.fetch_or(WS_FULL_DISCOVERY);
  EXPECT_EQ(DiscoveryReceive(ws(), d.data(), 256, Ip("203.0.113.7")), 2);
  EXPECT_EQ(DiscoveryReceive(ws(), d.data(), 256, Ip("203.0.113.7")), 2);
  std::string data = ReadFile(file);
  ASSERT_EQ(data.size(), kDiscoveryRecordSize);
  EXPECT_EQ(memcmp(data.data(), "\xCB\x00\x71\x07", 4), 0);
  // The datagram is bounded to the entry: the entry's own words follow it.
  EXPECT_EQ(static_cast<uint8_t>(data[4 + kEntState]), kHostValid);
  // Had the filler been copied past the announcement's 212 bytes, this byte would be 'z' and not
  // 0.
  EXPECT_EQ(static_cast<uint8_t>(data[4 + kEntThreshold]), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The discovery tag reads the record back.
  auto rows = DiscoveryRows(ws());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].address, Ip("203.0.113.7"));
}

TEST_F(Discovery, RecordFileKeepsAtMostItsLimitReplacingTheOldest) {
  std::string file = ws()->Wbem() + "/DISCOVER.DAT";
  std::vector<uint8_t> d = Datagram(0x10, 2, 60, "spoofed");
  for (uint32_t i = 0; i < 2000; i++)
    ASSERT_TRUE(WriteDiscoverRecord(file, htonl(0xCB007100u + i), d.data(), d.size(), 100 + i));
  std::string data = ReadFile(file);
  ASSERT_EQ(data.size(), kDiscoverRecordLimit * kDiscoveryRecordSize);
  auto rows = ReadDiscoverRecords(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // The newest 1024 senders are the ones kept.
  uint32_t oldest = UINT32_MAX;
  for (const auto& r : rows) oldest = std::min(oldest, GetLe32(r.entry + kEntBroadcast));
  // 2000 senders less 1024 kept means the first 976 were replaced, which leaves 1076 as the
  // earliest time.
  EXPECT_EQ(oldest, 100u + 2000 - kDiscoverRecordLimit);
  // A partial record left at the end is cut off, not written after.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(kDiscoveryRecordSize + 10, 'q'); }
  ASSERT_TRUE(WriteDiscoverRecord(file, Ip("203.0.113.1"), d.data(), d.size(), 5));
  // The file held 236 bytes, one whole record and 10 over; the new record starts at 226 and ends
  // the file at 452.
  EXPECT_EQ(ReadFile(file).size(), 2 * kDiscoveryRecordSize);
}

TEST_F(Discovery, SilentHostsGoOfflineThenAreClearedAndBadIntervalsNeverAge) {
  struct Row {
    const char* name;
    uint32_t interval;
    uint32_t silentFor;
    uint8_t state;   // after the pass; kHostNone: cleared
  } rows[] = {
      {"heard recently", 60, 30, kHostValid},
      {"five intervals missed", 60, 5 * 60 + 1, kHostOffline},
      {"ten intervals missed", 60, 10 * 60 + 1, kHostOffline},
      {"eleven intervals missed", 60, 11 * 60 + 1, kHostNone},
      {"interval zero", 0, 100000, kHostValid},
      {"interval minus one", 0xFFFFFFFFu, 100000, kHostValid},
      {"interval one second counts as a minute", 1, 4 * 60, kHostValid},
      {"huge interval counts as an hour", 0x7FFFFFFFu, 5 * 3600 + 5, kHostOffline},
  };
  // With an interval of 60 a host is offline at 301 silent seconds, still offline at 601 and
  // cleared at 661. An interval of 1 is taken as 60, so 240 seconds are four intervals and the
  // host stays valid; 0x7FFFFFFF is taken as 3600, so 18005 seconds are just over five.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = Datagram(0x10, 1, r.interval, "peer");
    // Receiving stamps the entry with the present time, so Age has to come after it. It also makes
    // the host valid again, whatever the row before left.
    ASSERT_EQ(DiscoveryReceive(ws(), d.data(), kDiscoveryShort, Ip("198.51.100.9")), 1);
    Age(9, r.silentFor);
    uint32_t kind = 1;
    DiscoveryPassTables(ws(), 0, &kind);
    EXPECT_EQ(Entry(9)[kEntState], r.state);
    if (r.state == kHostNone) {
      EXPECT_EQ(GetLe32(Entry(9)), 0u);
      EXPECT_EQ(Entry(9)[kEntThreshold], 5);
    }
  }
}

TEST_F(Discovery, LowestWillingHostIsMasterAndOnlyIt) {
  struct Row {
    const char* own;
    uint32_t role;
  } rows[] = {{"198.51.100.5", kRoleMaster}, {"198.51.100.9", kRoleWilling}, {"198.51.100.20", kRoleWilling}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.own);
    UseAddress(r.own);
    for (const char* host : {"198.51.100.5", "198.51.100.9", "198.51.100.20"}) {
      auto d = Datagram(0x10, 2, 60, host);
      DiscoveryReceive(ws(), d.data(), d.size(), Ip(host));
    }
    uint32_t kind = 1;
    // The mask drops the answer bit 0x80, so just the role is compared.
    EXPECT_EQ(DiscoveryPassTables(ws(), 0, &kind) & 0x7F, r.role);
    EXPECT_EQ((ws()->Discovery->adapterFlags[0] & kAdapterMaster) != 0, r.role == kRoleMaster);
    // A full announcement set this host's bit: it answers with a full one.
    EXPECT_EQ(kind, 2u);
  }
  // A host that never wants to be master does not take the role.
  ws()->Flags.fetch_or(WS_NO_DISCOVERY_MASTER);
  UseAddress("198.51.100.5");
  auto d = Datagram(0x10, 1, 60, "x");
  DiscoveryReceive(ws(), d.data(), kDiscoveryShort, Ip("198.51.100.5"));
  uint32_t kind = 1;
  // This host is the only one heard and would win as the lowest, yet it reports 0x40.
  EXPECT_EQ(DiscoveryPassTables(ws(), 0, &kind) & 0x7F, kRoleNever);
}

TEST_F(Discovery, AnnouncedConsoleIsListedPendingAndTheFormNamesEveryHost) {
  auto d = Datagram(0x10, 2, 120, "peer-9", "console", "198.51.100.77", 8080);
  ASSERT_EQ(DiscoveryReceive(ws(), d.data(), d.size(), Ip("198.51.100.9")), 1);
  ASSERT_EQ(ws()->ManagementServers.size(), 1u);
  EXPECT_STREQ(ws()->ManagementServers[0].registration, "server=pending");
  EXPECT_EQ(ws()->ManagementServers[0].port, 8080);
  // A short announcement or another group names nothing.
  ws()->DiscoveryGroup[0] = 7;
  auto other = Datagram(0x10, 2, 120, "peer-10", "other", "198.51.100.78", 8080);
  // The group became 7 after the first console was listed. This host still gets its table entry,
  // as the form below shows, but its console is not added to the list.
  DiscoveryReceive(ws(), other.data(), other.size(), Ip("198.51.100.10"));
  EXPECT_EQ(ws()->ManagementServers.size(), 1u);
  std::string form = DiscoveryNotifyForm(ws(), 0, 120);
  // Searching backwards from position 0 tests for a prefix. The start time 1000 shows as hex
  // 000003E8, key 3 carries the sender's address and not the console's, and the second host starts
  // over at key 0.
  EXPECT_EQ(form.rfind("0=peer-9&1=000003E8&2=1&3=198.51.100.9&5=peer-9&6=2&0=peer-10", 0), 0u) << form;
  EXPECT_EQ(form.substr(form.size() - 2), "\r\n");
}

// ------------------------------------------------------------ file search

struct Seen {
  // Callbacks run on the caller's thread as well as on the search thread, so both vectors are
  // guarded.
  std::mutex lock;
  std::vector<std::string> found;
  std::vector<uint32_t> statuses;
};
// A callback is handed just the WorkingSet, so it reaches its record through this pointer, which
// has to be set before VEZOCheckList is called.
Seen* g_seen = nullptr;
std::atomic<int> g_abortAfter{-1};

int Record(WorkingSet* ws) {
  std::lock_guard<std::mutex> g(g_seen->lock);
  uint32_t status = FileSearchRequestStatus(ws);
  g_seen->statuses.push_back(status);
  if (status == kSearchFound) {
    std::string path;
    EXPECT_TRUE(VEZOGetFileInfo(ws, 3, &path));
    g_seen->found.push_back(path + "#" + std::to_string(FileSearchNameValue(ws)) + "#" +
                            std::to_string(FileSearchRequestValue(ws)));
  }
  return 1;
}

// The walk takes 0 from a match callback as an abort.
int AbortAtFirst(WorkingSet* ws) { return FileSearchRequestStatus(ws) == kSearchFound ? 0 : 1; }

TEST(FileSearch, ReportsEveryMatchThenCompletionAndAnAbortEndsOnlyItsOwnRequest) {
  torvex::testing::TempRoot root;
  root.write_file("/srv/a/Report.TXT", "12345");
  root.write_file("/srv/b/c/report.txt", "1");
  root.write_file("/srv/b/other.txt", "");
  ASSERT_EQ(symlink("/srv/b", root.path("/srv/loop").c_str()), 0);
  testing::TestInstance inst{"search", 2301};
  Seen seen;
  g_seen = &seen;
  // A name that matches nothing is no error: the call still ends as complete.
  uint32_t status = VEZOCheckList(inst.ws, {{"report.txt", 11}, {"missing.bin", 12}}, Record, 99);
  EXPECT_EQ(status, kSearchComplete);
  std::sort(seen.found.begin(), seen.found.end());
  // Paths are given as seen from the system root, so the temporary directory does not show in
  // them.
  EXPECT_EQ(seen.found, (std::vector<std::string>{"/srv/a/Report.TXT#11#99", "/srv/b/c/report.txt#11#99"}))
      << "links are not followed, case does not matter";
  ASSERT_FALSE(seen.statuses.empty());
  EXPECT_EQ(seen.statuses.back(), kSearchComplete);
  std::string size;
  VEZOGetFileInfo(inst.ws, 1, &size);
  std::string unused;
  EXPECT_FALSE(VEZOGetFileInfo(inst.ws, 15, &unused));

  // Two callers at once: the one that aborts ends, the other still completes.
  seen.found.clear();
  uint32_t other = 0;
  std::thread second([&] { other = VEZOCheckList(inst.ws, {{"other.txt", 1}}, Record, 5); });
  EXPECT_EQ(VEZOCheckList(inst.ws, {{"report.txt", 2}}, AbortAtFirst, 6), kSearchAborted);
  // The second thread writes other, so it may be read only after the join.
  second.join();
  EXPECT_EQ(other, kSearchComplete);
  EXPECT_EQ(seen.found, (std::vector<std::string>{"/srv/b/other.txt#1#5"}));
  StopFileSearch(inst.ws);
  g_seen = nullptr;
}

}  // namespace
}  // namespace vezo
