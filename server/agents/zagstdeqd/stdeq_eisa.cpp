/*
 * Turns raw EISA configuration bytes and type texts into structs and strings, opening no device
 * and keeping no state between calls. A function record is decoded by its information byte: either
 * one free-form block, or lists of memory, interrupt, DMA and port entries that share one walker,
 * plus port initialisations of varying length. The slot map and the board revision tables come
 * with a length, and short input gives absent rows or an empty result.
 */
#include "server/agents/zagstdeqd/stdeq_eisa.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zagstdeqd {
namespace {

// Record areas of the entry lists: first byte, entry size, entries.
constexpr std::size_t kMemoryAt = 115, kIrqAt = 178, kDmaAt = 192, kPortAt = 200, kInitAt = 260, kFreeAt = 115;

int share(std::uint8_t b) { return (b & 0x40) ? 2 : 1; }

}  // namespace

std::string eisa_keyword_value(std::string_view text, std::string_view keyword) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  const std::size_t at = text.find(keyword);
  if (at == std::string_view::npos || keyword.empty()) return "";
  // For "SYS,ISA=MAP" and "ISA" the match is at 4, so p moves from 7 past the '=' to 8 and the
  // value is "MAP".
  std::size_t p = at + keyword.size();
  if (p < text.size() && (text[p] == ',' || text[p] == '=' || text[p] == ';')) ++p;
  std::size_t end = text.find_first_of(",;", p);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(p, std::min<std::size_t>(end - p, 14)));
}

std::optional<std::string> eisa_listed_name(std::string_view type_text) {
  type_text = type_text.substr(0, 79);
  const std::size_t at = type_text.find("->");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(type_text.substr(at + 2));
}

std::array<EisaSlotRow, 16> eisa_slot_table(const std::uint8_t* map, std::size_t length) {
  std::array<EisaSlotRow, 16> rows;
  rows[0] = {0, 6};
  for (int i = 1; i < 16; ++i) rows[static_cast<std::size_t>(i)] = {i, 255};
  for (std::size_t i = 1; map != nullptr && i <= 15 && i <= length; ++i) {
    const std::uint8_t b = map[i - 1];
    if (b >= 0xE0) continue;
    // The low five bits give the row, 0 keeping the slot's own number, and the top three bits plus
    // 2 give the type: 0x23 for slot 5 sets row 3 to {5, 3}. When two slots name one row, the
    // later one stays.
    const std::size_t position = (b & 0x1F) != 0 ? (b & 0x1F) : i;
    if (position > 15) continue;
    rows[position] = {static_cast<int>(i), ((b >> 5) & 7) + 2};
  }
  return rows;
}

std::optional<std::string> eisa_revision_text(int bx) {
  if (((bx >> 8) & 0xFF) != 1) return std::nullopt;
  char text[16];
  // 0x11F prints as hex, "1.1f"; 0x120 is 288, less 88 is 200, and prints as "2.00".
  if (bx <= 0x11F)
    std::snprintf(text, sizeof text, "%x.%02x", (bx >> 8) & 0xFF, bx & 0xFF);
  else
    std::snprintf(text, sizeof text, "%d.%02d", (bx - 88) / 100, (bx - 88) % 100);
  return std::string(text);
}

EisaFunction decode_eisa_function(const std::uint8_t* r) {
  EisaFunction f;
  f.info = r[34];
  if (f.info & 0x01) f.type_text.assign(reinterpret_cast<const char*>(r + 35), strnlen(reinterpret_cast<const char*>(r + 35), 80));
  if (f.info & 0x40) {
    // The length byte and its data, inside the record.
    const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(r[kFreeAt]) + 1, 206, kEisaRecordSize - kFreeAt});
    f.free_form.assign(r + kFreeAt, r + kFreeAt + n);
    // Free-form data starts at the same byte as the memory list, so the lists must not be decoded
    // from such a record.
    return f;
  }
  // Bit 7 of an entry's first byte says that another follows, so a selected list yields at least
  // one entry. The count stops a chain that never ends: nine memory entries of 7 bytes end at 178,
  // where the interrupts begin.
  auto walk = [&](std::size_t at, std::size_t size, std::size_t count, auto&& each) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = r + at + i * size;
      each(e);
      if (!(e[0] & 0x80)) break;
    }
  };
  if (f.info & 0x02)
    walk(kMemoryAt, 7, 9, [&](const std::uint8_t* e) {
      EisaMemory m;
      const std::uint32_t pages = e[2] | (e[3] << 8) | (e[4] << 16);
      m.start_kb = pages * 256u / 1024u;
      m.size_kb = static_cast<std::uint32_t>(e[5] | (e[6] << 8)) * 1024u;
      // Memory entries keep the share flag in bit 5, so share(), which tests bit 6, does not fit
      // here.
      m.share = (e[0] & 0x20) ? 2 : 1;
      m.type = ((e[0] >> 3) & 3) + 1;
      m.cache = (e[0] & 0x02) ? 2 : 1;
      m.access = (e[0] & 0x01) + 1;
      m.decode = (e[1] >> 2) & 3;
      m.data_size = e[1] & 3;
      f.memory.push_back(m);
    });
  if (f.info & 0x04)
    walk(kIrqAt, 2, 7, [&](const std::uint8_t* e) { f.irqs.push_back({e[0] & 0x0F, share(e[0]), (e[0] & 0x20) ? 2 : 1}); });
  if (f.info & 0x08)
    walk(kDmaAt, 2, 4, [&](const std::uint8_t* e) {
      // Codes 2 and 3 both give 32 bits; only transfer_count, 3 or 4, tells them apart.
      const int width = (e[1] >> 2) & 3;
      f.dmas.push_back({e[0] & 7, share(e[0]), ((e[1] >> 4) & 3) + 1, width == 0 ? 8 : width == 1 ? 16 : 32, width + 1});
    });
  if (f.info & 0x10)
    walk(kPortAt, 3, 20, [&](const std::uint8_t* e) { f.ports.push_back({e[1] | (e[2] << 8), share(e[0]), e[0] & 0x1F}); });
  if (f.info & 0x20) {
    std::size_t at = kInitAt;
    while (at < kEisaRecordSize) {
      const std::uint8_t head = r[at];
      const int width = head & 3;
      if (width == 3) break;
      const std::size_t bytes = width == 0 ? 1 : width == 1 ? 2 : 4;
      const bool masked = head & 0x04;
      // From 4 bytes for an unmasked byte to 11 for a masked 32-bit value; an entry that would
      // cross the record's end is dropped.
      const std::size_t length = 3 + bytes * (masked ? 2 : 1);
      if (at + length > kEisaRecordSize) break;
      EisaPortInit i;
      i.use_mask = masked ? 2 : 1;
      i.access = width + 1;
      i.address = r[at + 1] | (r[at + 2] << 8);
      // A narrow value fills only the first bytes; the others stay zero from the member
      // initialisers.
      std::memcpy(&i.value, r + at + 3, bytes);
      if (masked) std::memcpy(&i.mask, r + at + 3 + bytes, bytes);
      f.inits.push_back(i);
      at += length;
      if (!(head & 0x80)) break;
    }
  }
  return f;
}

std::vector<BoardRevision> board_revision_entries(const std::uint8_t* t, std::size_t length) {
  static constexpr const char* kLetters[32] = {" ",  "A",  "B",  "C",  "D",  "E",  "F",  "G",  "H",  "J",  "K",
                                               "L",  "M",  "N",  "P",  "R",  "T",  "W",  "X",  "Y",  "Z",  "AA",
                                               "AB", "AC", "AD", "AE", "AF", "AG", "AH", "AJ", "AK", "AL"};
  static constexpr char kDigits[8] = {'1', '5', '2', '6', '3', '7', '4', '8'};
  std::vector<BoardRevision> out;
  if (t == nullptr || length < 12) return out;
  const std::size_t total = std::min<std::size_t>(t[8], length);
  std::size_t at = 12;
  while (at < total) {
    const std::uint8_t n = t[at];
    // Byte 5 of the entry is read below, so 6 bytes must remain even when the entry claims fewer.
    // A zero length would never advance the loop.
    if (n == 0 || n > 127 || at + std::max<std::size_t>(n, 6) > total) break;
    const std::uint8_t* e = t + at;
    BoardRevision b;
    char name[32];
    const char kind = static_cast<char>(e[1]);
    if (kind == 'S' && e[2] == 'Y') {
      b.slot = 0;
      b.name = "System Board";
    } else if (kind == 'S') {
      b.slot = e[2];
      std::snprintf(name, sizeof name, "Slot %d", e[2]);
      b.name = name;
    } else if (kind == 'R') {
      b.slot = 0;
      b.name = "Riser Board";
    } else {
      // The slot is in the upper four bits: 0x35 is 53, and 53 / 16 gives 3. Bytes from 0x80 up
      // count as negative.
      b.slot = static_cast<std::int8_t>(e[4]) / 16;
      if (kind == 'P')
        std::snprintf(name, sizeof name, "Processor %d", e[2]);
      else if (kind == 'M')
        std::snprintf(name, sizeof name, "Memory %d", e[2]);
      else if (e[2] >= '0')
        std::snprintf(name, sizeof name, "%c%c", kind, static_cast<char>(e[2]));
      else
        std::snprintf(name, sizeof name, "%c%d", kind, e[2]);
      b.name = name;
    }
    char rev[16];
    std::snprintf(rev, sizeof rev, "%.2s ver %c", kLetters[e[5] & 0x1F], kDigits[(e[5] >> 5) & 7]);
    b.current = rev;
    out.push_back(b);
    at += n;
  }
  return out;
}

std::string board_revision_date(const std::uint8_t* t, std::size_t length) {
  if (t == nullptr || length < 12) return "";
  // Bits 5-9 are the day, 10-13 the month and 14-20 the year: bytes E0 F3 18 make 0x18F3E0, which
  // prints as "12/31/99".
  const std::uint32_t v = t[9] | (t[10] << 8) | (t[11] << 16);
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", static_cast<int>((v >> 10) & 0x0F), static_cast<int>((v >> 5) & 0x1F),
                static_cast<int>(((v >> 14) & 0x7F) % 100));
  return text;
}

}  // namespace zagstdeqd
