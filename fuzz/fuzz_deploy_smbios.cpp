// SMBIOS as the deployment agent reads it from /dev/mem: the input is the
// BIOS area's first bytes (where candidates may stand) and a structure table
// that a valid entry point names; counts, structures, strings and the
// summary lines stay inside what was read.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "deploy/smbios.h"
#include "deploy/syscfg.h"
#include "deploy/sysinfo.h"
#include "fuzz/deploy_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  if (size < 2 || size > 0x8000) return 0;
  // One sparse /dev/mem for the run; each input rewrites the area and the
  // table region (no flush: the reader only needs the bytes).
  static const int fd = [] {
    const std::string path = torvex::fuzz::deploy_root() + "/dev/mem";
    const int f = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(f >= 0 && ftruncate(f, 0x110000) == 0);
    return f;
  }();
  std::string area(0x10000, '\0'), tab(0x8000, '\0');
  // The input's first half is copied into the area from 0xF0000; a valid
  // entry point at the area's last paragraph names the second half as a table.
  const std::size_t half = size / 2;
  std::memcpy(area.data(), data, half);
  const std::size_t table = size - half;
  std::memcpy(tab.data(), data + half, table);
  std::uint8_t e[31] = {'_', 'S', 'M', '_', 0, 31, 2, 3, 0x40, 0, 0, 0, 0, 0, 0, 0, '_', 'D', 'M', 'I', '_'};
  e[22] = static_cast<std::uint8_t>(table), e[23] = static_cast<std::uint8_t>(table >> 8);
  e[26] = 0x10;  // 0x100000
  e[28] = data[0];
  std::uint8_t sum = 0;
  for (auto b : e) sum = static_cast<std::uint8_t>(sum + b);
  e[4] = static_cast<std::uint8_t>(-sum);
  std::memcpy(area.data() + 0xFFE0, e, sizeof e);
  FUZZ_CHECK(pwrite(fd, area.data(), area.size(), 0xF0000) == static_cast<ssize_t>(area.size()));
  FUZZ_CHECK(pwrite(fd, tab.data(), tab.size(), 0x100000) == static_cast<ssize_t>(tab.size()));

  smbios_reset();
  g_bGetSmbios = true;
  for (int type = 0; type < 256; ++type) {
    const int n = smbios_get_count(type);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* s = smbios_get_struct(type, i);
      FUZZ_CHECK(s != nullptr && s[0] == type);
      for (int k = 1; k < 4; ++k) {
        const char* t = smbios_get_string(s + smbios_struct_len(s), k);
        if (t != nullptr) FUZZ_CHECK(std::strlen(t) < 0x8000);
      }
    }
    FUZZ_CHECK(smbios_get_struct(type, n) == nullptr);
  }
  std::string out;
  GetSMBiosInfo(out);
  GetWakeOnLAN(out);
  return 0;
}
