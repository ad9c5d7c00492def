/*
 * Copies the BIOS area and the structure table out of /dev/mem, indexes the structures by type and
 * answers lookups from those copies. The lookups by type and get_smbios_base run setup first,
 * which does its work once per reset when /dev/mem opens. Returned pointers lead into the shared
 * Reader's buffers and hold until smbios_reset.
 */
#include "deploy/smbios.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/root.h"

namespace torvex::deploy {
namespace {

constexpr std::uint64_t kAreaBase = 0xF0000;
constexpr std::size_t kAreaSize = 0x10000;

struct Reader {
  bool area_read = false;  // once read, never set up again
  bool ready = false;
  std::vector<std::uint8_t> area;
  std::vector<std::uint8_t> table;
  // Points into area, so area must stay unchanged while this is set.
  const SmbiosEntry* entry = nullptr;
  // Indexed by the structure's type byte; the pointers lead into table, in table order.
  std::vector<const std::uint8_t*> chains[256];
};

Reader& r() {
  static Reader reader;
  return reader;
}

// pread may return less than asked, so it is repeated; an error or the end of the file before n
// bytes is a failure.
bool read_at(int fd, std::uint64_t off, std::size_t n, std::vector<std::uint8_t>& out) {
  out.assign(n, 0);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, out.data() + done, n - done, static_cast<off_t>(off + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The structure after s, or null when it would leave the table.
const std::uint8_t* next_struct(const std::uint8_t* s, const std::uint8_t* end) {
  // Byte 1 counts the 4-byte header too, so less than 4 is malformed. The strings end at two zero
  // bytes: a bare 4-byte structure has them at 4 and 5, and the next one starts at 6.
  if (end - s < 4 || s[1] < 4 || end - s < s[1]) return nullptr;
  const std::uint8_t* p = s + s[1];
  while (end - p >= 2) {
    if (p[0] == 0 && p[1] == 0) return p + 2;
    ++p;
  }
  return nullptr;
}

void setup() {
  Reader& rd = r();
  if (rd.area_read) return;
  const std::string mem = torvex::root_path("/dev/mem");
  const int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // tried again by the next lookup
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0;
  const auto mem_size = static_cast<std::uint64_t>(st.st_size);
  // Only a regular file's size is a usable bound; it must reach 0x100000, the end of the area. For
  // a device the read itself decides.
  if (!sized || (S_ISREG(st.st_mode) && mem_size < kAreaBase + kAreaSize) ||
      !read_at(fd, kAreaBase, kAreaSize, rd.area)) {
    close(fd);
    rd.area_read = true;
    rd.area.clear();
    return;
  }
  rd.area_read = true;
  // Entry points lie on 16-byte boundaries; the last offset with room for 31 bytes is 0xFFE0.
  for (std::size_t off = 0; off + sizeof(SmbiosEntry) <= kAreaSize; off += 16) {
    const std::uint8_t* c = rd.area.data() + off;
    if (std::memcmp(c, "_SM_", 4) != 0) continue;
    const unsigned len = c[5];
    if (len < sizeof(SmbiosEntry) || off + len > kAreaSize || smbios_verify(c, len) != 0) continue;
    const auto* e = reinterpret_cast<const SmbiosEntry*>(c);
    // The table must lie inside /dev/mem.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(e->tabaddr) + e->tablen > mem_size) break;
    if (!read_at(fd, e->tabaddr, e->tablen, rd.table)) break;
    rd.entry = e;
    break;
  }
  close(fd);
  if (rd.entry == nullptr) {
    // area_read stays true, so later lookups answer from the empty index without searching again.
    rd.area.clear();
    return;
  }
  const std::uint8_t* s = rd.table.data();
  const std::uint8_t* end = s + rd.table.size();
  for (unsigned i = 0; i < rd.entry->count && s != nullptr && end - s >= 4; ++i) {
    const std::uint8_t* next = next_struct(s, end);
    if (next == nullptr) break;  // a structure running past the table is not indexed
    rd.chains[s[0]].push_back(s);
    s = next;
  }
  rd.ready = true;
}

}  // namespace

std::uint8_t smbios_verify(const std::uint8_t* entry, unsigned length) {
  std::uint8_t sum = 0;
  for (unsigned i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + entry[i]);
  return sum;
}

const SmbiosEntry* get_smbios_base() {
  setup();
  return r().entry;
}

int smbios_get_count(int type) {
  setup();
  if (!r().ready || type < 0 || type > 255) return 0;
  return static_cast<int>(r().chains[type].size());
}

const std::uint8_t* smbios_get_struct(int type, int n) {
  if (n < 0 || n >= smbios_get_count(type)) return nullptr;
  return r().chains[type][static_cast<std::size_t>(n)];
}

// Does not run setup itself: set has to come from an earlier structure lookup.
const char* smbios_get_string(const std::uint8_t* set, int number) {
  const Reader& rd = r();
  if (set == nullptr || number <= 0 || rd.table.empty()) return nullptr;
  const std::uint8_t* begin = rd.table.data();
  const std::uint8_t* end = begin + rd.table.size();
  if (set < begin || end - set < 2 || (set[0] == 0 && set[1] == 0)) return nullptr;
  const std::uint8_t* p = set;
  // Walks string by string. In "Torvex", "P24" number 2 starts at byte 7; number 3 meets the
  // closing zero at byte 11 and gets null.
  for (int k = 1; p < end && *p != 0; ++k) {
    const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    if (nul == nullptr) return nullptr;
    if (k == number) return reinterpret_cast<const char*>(p);
    p = static_cast<const std::uint8_t*>(nul) + 1;
  }
  return nullptr;
}

void smbios_reset() {
  Reader& rd = r();
  rd = Reader{};
}

}  // namespace torvex::deploy
