// Fuzz target: the discovery tag's reading of DISCOVER.DAT. The input is the
// file; the tag's rows are built from it, then one record is written into it
// and the file is read again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/http_fixture.h"
#include "httpserver/discovery.h"

using namespace vezo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  static testing::TestInstance* inst = new testing::TestInstance("fuzzfile", 2301);
  WorkingSet* ws = inst->ws;
  ws->Discovery = nullptr;
  ws->AdapterCount = 0;
  std::string path = ws->Wbem() + "/DISCOVER.DAT";
  unlink(path.c_str());
  torvex::fuzz::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
  chmod(path.c_str(), 0600);
  std::vector<DiscoveryRow> rows = DiscoveryRows(ws);
  FUZZ_CHECK(rows.size() == size / kDiscoveryRecordSize);
  for (size_t i = 0; i < rows.size(); i++)
    FUZZ_CHECK(memcmp(&rows[i].address, data + i * kDiscoveryRecordSize, 4) == 0);
  uint8_t datagram[kDiscoveryFull] = {1};
  uint32_t sender = size >= 4 ? *reinterpret_cast<const uint32_t*>(data) : inet_addr("203.0.113.1");
  FUZZ_CHECK(WriteDiscoverRecord(path, sender, datagram, sizeof datagram, 77));
  struct stat st {};
  FUZZ_CHECK(stat(path.c_str(), &st) == 0);
  FUZZ_CHECK(st.st_size % kDiscoveryRecordSize == 0);
  size_t before = std::min<size_t>(size / kDiscoveryRecordSize, kDiscoverRecordLimit);
  size_t after = static_cast<size_t>(st.st_size) / kDiscoveryRecordSize;
  FUZZ_CHECK(after >= before && after <= std::max<size_t>(before + 1, size / kDiscoveryRecordSize));
  return 0;
}
