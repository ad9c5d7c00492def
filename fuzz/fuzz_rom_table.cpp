// The ROM's system-information table walk over arbitrary ROM bytes: the input
// is the F0000h-FFFFFh area of /dev/mem (its first two bytes also go to the
// pointer word at F8026h, so the table lands anywhere in the area). Every
// record type is looked up with buffers smaller and larger than a record:
// a found record reports its full length and fills at most the buffer, and
// whatever it leaves of the buffer stays zero; a failed walk leaves the
// buffer zeroed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "server/rom/rom.h"

namespace {
constexpr std::size_t kArea = 0x10000;
std::string g_mem;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = torvex::fuzz::scratch_dir() + "/root";
  mkdir(root.c_str(), 0700);
  mkdir((root + "/dev").c_str(), 0700);
  setenv("TORVEX_ROOT", root.c_str(), 1);
  setenv("TORVEX_ROM_RETRY_MS", "0", 1);
  g_mem = root + "/dev/mem";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> area(kArea, 0);
  std::memcpy(area.data(), data, size < kArea ? size : kArea);
  if (size >= 2) area[0x8026] = data[0], area[0x8027] = data[1];
  const int fd = open(g_mem.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(pwrite(fd, area.data(), kArea, 0xF0000) == static_cast<ssize_t>(kArea));
  close(fd);
  for (int type : {1, 12, 15, size > 2 ? data[2] : 0}) {
    for (unsigned room : {4u, 32u, 300u}) {
      std::vector<std::uint8_t> buffer(room, 0xEE);
      unsigned length = room;
      const int r = find_rom_record(type, buffer.data(), &length);
      FUZZ_CHECK(r == 0 || r == -1);
      const unsigned filled = r == 0 ? (length < room ? length : room) : 0;
      if (r == 0) FUZZ_CHECK(length <= 255);
      else FUZZ_CHECK(length == room);
      for (unsigned i = filled; i < room; ++i) FUZZ_CHECK(buffer[i] == 0);
    }
  }
  return 0;
}
