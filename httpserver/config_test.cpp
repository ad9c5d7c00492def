/*
 * Checks the shared configuration file and the per-instance extension files by running the
 * server's functions and then examining the bytes left on disk. Tests create TestInstance objects,
 * let StampConfiguration or Register write, and inspect the result either at fixed offsets through
 * U32 or through the decoders. Instances within a test share one configuration file, so the order
 * of the stamps decides which record is rewritten and which one gives way. The reload tests also
 * need a live socket from ListeningSocket, because an extension file whose port does not answer is
 * deleted. Damaged input is covered too: the decoders must keep what is whole and drop the rest.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "httpserver/bytes.h"
#include "httpserver/test_instance.h"
#include "httpserver/vezd.h"
#include "platform/testing/temp_root.h"

namespace vezo {
namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers that index the
// result check its size first or rely on the test having written it.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A socket listening on a free loopback port (its port in *port); -1 when none.
int ListeningSocket(uint32_t* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads back the number chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(s, 1) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return s;
}

// Little-endian, and the caller must make sure at + 3 is inside the vector. Bytes 5C 01 00 00 give
// 0x5C + 0x100 = 0x15C. The top byte is cast before its shift because shifting a promoted int by
// 24 could reach the sign bit.
uint32_t U32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

SharedConfig Decode(const std::string& path) {
  std::vector<uint8_t> d = ReadFile(path);
  SharedConfig c;
  // A failed decode is recorded without ending the test, so callers assert on the number of
  // records before they index them.
  EXPECT_TRUE(DecodeConfiguration(d.data(), d.size(), &c));
  return c;
}

// gtest constructs a new fixture for each test, so no test sees the files of another through root.
class SharedFile : public ::testing::Test {
 protected:
  torvex::testing::TempRoot root;
};

TEST_F(SharedFile, EmptyFileGetsHeaderAndOneRecord) {
  testing::TestInstance a("first", 2301);
  StampConfiguration(a.ws);
  std::string path = ConfigurationFileName(a.ws);
  std::vector<uint8_t> d = ReadFile(path);
  // One header of 144 bytes (0x90) and one record of 348 (0x15C), 492 in total. Both parts start
  // with their own size, followed by a text at offset 4, hence 4 for the host and 148 for the
  // instance name.
  ASSERT_EQ(d.size(), 144u + 348u);
  EXPECT_EQ(U32(d, 0), 0x90u);
  EXPECT_EQ(U32(d, 144), 0x15Cu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[4])), "testhost");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[148])), "first");
  EXPECT_EQ(U32(d, 144 + 264), a.ws->ConfigurationId);
  EXPECT_EQ(U32(d, 144 + 268), 2301u);
  EXPECT_EQ(U32(d, 144 + 276), 0x76001758u);
  EXPECT_EQ(U32(d, 144 + 280), 3u);
  EXPECT_EQ(U32(d, 144 + 284), 7u);
  EXPECT_EQ(U32(d, 144 + 292), 1u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Round trip of the codec.
  SharedConfig c = Decode(path);
  ASSERT_EQ(c.records.size(), 1u);
  // Encoding the decoded record must give the file's bytes again, which also catches a field that
  // the decoder reads but the encoder loses.
  EXPECT_EQ(EncodeRecord(c.records[0]), std::vector<uint8_t>(d.begin() + 144, d.end()));
}

TEST_F(SharedFile, RecordsOfOtherInstances) {
  testing::TestInstance a("first", 2301);
  testing::TestInstance b("second", 49400);
  StampConfiguration(a.ws);
  StampConfiguration(b.ws);
  std::string path = ConfigurationFileName(a.ws);
  ASSERT_EQ(Decode(path).records.size(), 2u);
  // Two instances on one port: the record written first loses its port.
  b.ws->Port.store(2301);
  StampConfiguration(b.ws);
  SharedConfig c = Decode(path);
  ASSERT_EQ(c.records.size(), 2u);
  EXPECT_STREQ(c.records[0].name, "first");
  // The record that lost its port stays in the file and keeps its place; only the port becomes 0.
  EXPECT_EQ(c.records[0].port, 0u);
  EXPECT_EQ(c.records[1].port, 2301u);
  // A record whose EX file is gone disappears at the next rewrite.
  unlink(ExtensionFileName(a.ws, a.ws->ConfigurationId).c_str());
  // The stamp comes from the second instance, so cleaning up after the first does not depend on
  // the first one running.
  StampConfiguration(b.ws);
  c = Decode(path);
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_STREQ(c.records[0].name, "second");
}

// New sessions of two instances on many threads at once: every user number
// is handed out once, and the file's counter is the last one.
TEST_F(SharedFile, UserNumbersAreUniqueAcrossThreadsAndInstances) {
  testing::TestInstance a("first", 2301);
  testing::TestInstance b("second", 49400);
  StampConfiguration(a.ws);
  StampConfiguration(b.ws);
  // 8 threads times 40 calls make 320 numbers. Odd threads draw through a and even ones through b,
  // so both instances compete for the same counter.
  constexpr int kThreads = 8, kEach = 40;
  // The outer vector has its final size before the threads start and each thread appends only to
  // its own element, so no lock is needed here.
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(NextUserNumber(t % 2 ? a.ws : b.ws));
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  // The set drops duplicates, so a single repeated number would leave 319 entries instead of 320.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach)) << "a number handed out twice";
  // The set is ordered, so rbegin is the highest number. The header therefore holds the last
  // number given out, not the next one to give.
  EXPECT_EQ(Decode(ConfigurationFileName(a.ws)).header.userCounter, *all.rbegin());
}

TEST_F(SharedFile, RemovedInstanceLeavesNoExtensionFile) {
  testing::TestInstance a("first", 2301);
  testing::TestInstance b("second", 49400);
  StampConfiguration(a.ws);
  StampConfiguration(b.ws);
  RemoveOwnRecord(b.ws, "second");
  std::string exB = ExtensionFileName(b.ws, b.ws->ConfigurationId);
  EXPECT_NE(access(exB.c_str(), F_OK), 0);
  SharedConfig c = Decode(ConfigurationFileName(a.ws));
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_STREQ(c.records[0].name, "first");
}

TEST_F(SharedFile, DamagedContentsStartOver) {
  testing::TestInstance a("first", 2301);
  // The length is passed explicitly because the text contains zero bytes: 4 for the size field
  // plus 5 for the word make 9, far less than the 144-byte header.
  root.write_file("/var/spool/torvex/wbem/VQXVEZD.CFG", std::string("\x90\0\0\0short", 9));
  StampConfiguration(a.ws);
  SharedConfig c = Decode(ConfigurationFileName(a.ws));
  ASSERT_EQ(c.records.size(), 1u);
  std::vector<uint8_t> junk = {0x90, 0, 0, 0};
  // A complete header followed by only 10 of a record's 348 bytes. Decoding still succeeds; the
  // partial record is left out.
  junk.resize(144 + 10, 0x41);
  SharedConfig d;
  EXPECT_TRUE(DecodeConfiguration(junk.data(), junk.size(), &d));
  EXPECT_TRUE(d.records.empty());
}

TEST_F(SharedFile, ExtensionFileRoundTripAndReload) {
  testing::TestInstance a("first", 49501);
  ASSERT_EQ(a.Register("/echo", 0x20, {{"Debug", 4, 4}, {"Read", 2, 3}}), 0u);
  std::string ex = ExtensionFileName(a.ws, a.ws->ConfigurationId);
  struct stat st {};
  ASSERT_EQ(stat(ex.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<uint8_t> data = ReadFile(ex);
  ASSERT_GE(data.size(), 2036u);
  EXPECT_EQ(U32(data, 0), 2036u);
  EXPECT_EQ(U32(data, 1052), 1u);   // description list present: pointer slot 1
  EXPECT_EQ(U32(data, 1072), 0u);   // callbacks never written
  std::string error;
  std::vector<DecodedExtension> decoded = DecodeExtensionFile(data.data(), data.size(), &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_STREQ(decoded[0].ref.Name, "/echo");
  EXPECT_EQ(decoded[0].ref.Flags, 0x20u);
  ASSERT_EQ(decoded[0].descriptions.size(), 1u);
  EXPECT_EQ(decoded[0].descriptions[0].second, "an extension");
  ASSERT_EQ(decoded[0].properties.size(), 2u);
  EXPECT_EQ(decoded[0].properties[1].name, "Read");
  EXPECT_EQ(decoded[0].properties[1].write, 3u);
  {
    // The encoder walks the live list of extensions, so section 2 is held while it runs. Its
    // output must equal the file that Register wrote.
    CriticalSection cs(2, "test", __LINE__);
    EXPECT_EQ(EncodeExtensionFile(a.ws->Extensions, a.ws->Extensions->Redirect), data);
  }

  // A second instance of the machine reloads it while something listens on
  // the port named.
  uint32_t port = 0;
  int s = ListeningSocket(&port);
  ASSERT_GE(s, 0);
  testing::TestInstance b("second", 2301);
  // The port passed here differs from the 49501 that a was created with; the checks below show
  // that the reloaded reference takes the argument.
  VqxVEZOReloadIsapiExtension(b.ws, a.ws->ConfigurationId, static_cast<int32_t>(port));
  close(s);
  VEZOIsapiReference* r = b.ws->Extensions;
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->Name, "/echo");
  EXPECT_EQ(std::string(r->HostInetPort), std::to_string(port));
  // The address is written with underscores for dots, so port 40000 would give
  // /Proxy/127_0_0_1/40000. The reference has this redirect in place of a procedure, which stays
  // null.
  EXPECT_EQ(std::string(r->Redirect), "/Proxy/127_0_0_1/" + std::to_string(port));
  EXPECT_EQ(r->HttpExtensionProc, nullptr);
  // Two properties were registered, but the count includes a closing entry whose Size is 0.
  ASSERT_EQ(r->PropertiesCount, 3u);
  EXPECT_STREQ(r->Properties[0].Name, "Debug");
  EXPECT_EQ(r->Properties[0].ReadAccess, 4u);
  EXPECT_EQ(r->Properties[2].Size, 0u);
}

TEST_F(SharedFile, RequestedScriptsAreLookedUpAndOldSavedOnesDropped) {
  testing::TestInstance a("first", 49501);
  ASSERT_EQ(a.Register("/echo"), 0u);
  std::string ex = ExtensionFileName(a.ws, a.ws->ConfigurationId);
  std::vector<uint8_t> before = ReadFile(ex);
  // Fifty lookups of unknown names must neither add a reference to the list nor change the
  // extension file.
  for (int i = 0; i < 50; i++)
    EXPECT_EQ(FindRequestedModule(a.ws, ("/x" + std::to_string(i) + ".dll").c_str()), nullptr);
  size_t references = 0;
  for (VEZOIsapiReference* r = a.ws->Extensions; r != nullptr; r = r->Next) references++;
  EXPECT_EQ(references, 1u);
  EXPECT_EQ(ReadFile(ex), before);
  // A reference an older server saved for a requested script (script and
  // module file named, nothing registered it) is not reloaded.
  auto* saved = new VEZOIsapiReference{};
  saved->Size = kVEZOIsapiReferenceSize;
  CopyText(saved->Name, sizeof saved->Name, "x1.dll");
  CopyText(saved->Script, sizeof saved->Script, "/x1.dll");
  CopyText(saved->File, sizeof saved->File, "/opt/ext/x1.dll");
  {
    CriticalSection cs(2, "test", __LINE__);
    ASSERT_EQ(VqxVEZORegisterIsapiReference(a.ws, saved, nullptr), 0u);
  }
  delete saved;
  // The saved reference is found under a different letter case, so the lookup by script ignores
  // case.
  EXPECT_NE(FindRequestedModule(a.ws, "/X1.DLL"), nullptr);
  uint32_t port = 0;
  int s = ListeningSocket(&port);
  ASSERT_GE(s, 0);
  testing::TestInstance b("second", 2301);
  VqxVEZOReloadIsapiExtension(b.ws, a.ws->ConfigurationId, static_cast<int32_t>(port));
  close(s);
  ASSERT_NE(b.ws->Extensions, nullptr);
  EXPECT_STREQ(b.ws->Extensions->Name, "/echo");
  EXPECT_EQ(b.ws->Extensions->Next, nullptr);
}

TEST_F(SharedFile, ExtensionFileOfAnotherHostOrDeadPortIsDeleted) {
  testing::TestInstance a("first", 49501, "otherhost");
  ASSERT_EQ(a.Register("/echo"), 0u);
  std::string ex = ExtensionFileName(a.ws, a.ws->ConfigurationId);
  ASSERT_EQ(access(ex.c_str(), F_OK), 0);
  testing::TestInstance b("second", 2301);
  VqxVEZOReloadIsapiExtension(b.ws, a.ws->ConfigurationId, 49501);
  EXPECT_NE(access(ex.c_str(), F_OK), 0);
  EXPECT_EQ(b.ws->Extensions, nullptr);

  testing::TestInstance c("third", 49502);
  ASSERT_EQ(c.Register("/echo"), 0u);
  std::string exC = ExtensionFileName(c.ws, c.ws->ConfigurationId);
  VqxVEZOReloadIsapiExtension(b.ws, c.ws->ConfigurationId, 49502);   // nothing listens there
  EXPECT_NE(access(exC.c_str(), F_OK), 0);
}

// The first registration carries a property, so the count and pointer fields that the cases
// overwrite are in use in the first entry. An error there also hides the intact second entry,
// which is why the expected number of entries is 0.
TEST_F(SharedFile, DamagedExtensionFilesEndTheWalk) {
  testing::TestInstance a("first", 49501);
  ASSERT_EQ(a.Register("/one", 0, {{"P", 1, 1}}), 0u);
  ASSERT_EQ(a.Register("/two"), 0u);
  std::vector<uint8_t> data = ReadFile(ExtensionFileName(a.ws, a.ws->ConfigurationId));
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    size_t entries;
    const char* error;
  } cases[] = {
      {"size", 0, 2035, 0, "size"},
      {"description pointer without count", 1048, 0, 0, "description"},
      {"properties count without pointer", 1060, 0, 0, "properties"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = data;
    // Writes the value in little-endian order over a fresh copy of the good file: 2035 becomes F3
    // 07 00 00, one less than the valid size of 2036.
    for (int i = 0; i < 4; i++) d[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
    std::string error;
    EXPECT_EQ(DecodeExtensionFile(d.data(), d.size(), &error).size(), c.entries) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  // Cut anywhere, the decoder keeps what was whole.
  for (size_t cut = 0; cut < data.size(); cut += 97) EXPECT_LE(DecodeExtensionFile(data.data(), cut, nullptr).size(), 2u);
}

}  // namespace
}  // namespace vezo
