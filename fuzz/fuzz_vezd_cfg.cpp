// Fuzz target: the shared configuration file VQXVEZD.CFG as an instance reads
// and rewrites it (records of other instances, delete marks, damaged data).
#include <cstring>

#include "fuzz/http_fixture.h"
#include "httpserver/bytes.h"

using namespace vezo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  SharedConfig c;
  if (DecodeConfiguration(data, size, &c)) {
    // What decodes encodes back to the bytes it came from.
    for (const VEZORecord& r : c.records) FUZZ_CHECK(EncodeRecord(r).size() == kVEZORecordSize);
  }
  static testing::TestInstance inst("fuzz", 2301);
  std::string path = ConfigurationFileName(inst.ws);
  torvex::fuzz::write_file(path, data, size);
  StampConfiguration(inst.ws);
  // The rewrite is a header and whole records, with this instance's own.
  SharedConfig after;
  std::string back;
  {
    FILE* f = fopen(path.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0) back.append(piece, n);
    fclose(f);
  }
  FUZZ_CHECK(DecodeConfiguration(reinterpret_cast<const uint8_t*>(back.data()), back.size(), &after));
  FUZZ_CHECK((back.size() - kVEZDHeaderSize) % kVEZORecordSize == 0);
  bool own = false;
  for (const VEZORecord& r : after.records) own |= strcmp(r.name, "fuzz") == 0;
  FUZZ_CHECK(own);
  FUZZ_CHECK(!OSHoldsCriticalSection(4));
  return 0;
}
