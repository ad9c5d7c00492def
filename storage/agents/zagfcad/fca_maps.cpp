/*
 * Reads, changes, walks and combines sets of drives that are stored either as one 32-bit map or as
 * 16-bit words per bus. Calls about a single drive turn its id into a word and a bit through split
 * and bit_of, while the two-operand calls share combine, which takes the bit operation as a
 * parameter. The kind and sizes kept in each record steer all of this, so a record has to be
 * filled by FcSetBothMaps, or as the output of another call, before it is used. Nothing is kept
 * between calls.
 */
#include "storage/agents/zagfcad/fca_maps.h"

#include <cstring>

namespace {

// Bit 7 is tested first because the bus-and-drive form reads the same for both kinds: 0x95 is bus
// 1, drive 5. A plain 12 is also bus 1, drive 5 in a per-bus map but stays bit 12 in a 32-bit map,
// where bus 0 is only a placeholder.
void split(const BOTH_MAPS* m, uint8_t id, int& bus, int& drive) {
  if (id & 0x80) {
    bus = (id >> 4) & 7;
    drive = id & 0x0F;
  } else if (m->bIsBigMap) {
    bus = id / 7;
    drive = id % 7;
  } else {
    bus = 0;
    drive = id & 0x1F;
  }
}

// The bit of an id: a pointer to its word (16-bit or 32-bit) and the mask.
bool bit_of(const BOTH_MAPS* m, uint8_t id, int& word, int& bit) {
  int bus, drive;
  split(m, id, bus, drive);
  if (m->bIsBigMap) {
    // An id can name more than the map holds: the plain id 56 gives bus 8, one past the last word.
    if (bus >= 8 || drive >= 16) return false;
    word = bus;
    bit = drive;
  } else {
    // Buses lie one after another, bMaxDrives bits each, so with 7 drives per bus 0x92 is 2 + 1 x
    // 7 = bit 9. Bus 5, drive 0 would be bit 35 and is refused, which keeps the callers' shifts
    // below 32.
    const int n = (id & 0x80) ? drive + bus * m->bMaxDrives : drive;
    if (n >= 32) return false;
    // -1 tells the callers that the bit is in the 32-bit map, not in a per-bus word.
    word = -1;
    bit = n;
  }
  return true;
}

uint16_t big_word(const BOTH_MAPS* m, int i) {
  uint16_t w;
  // Copying bytes reads the word whichever member of Map was written last.
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(&m->Map) + 2 * i, 2);
  return w;
}
void set_big_word(BOTH_MAPS* m, int i, uint16_t w) { std::memcpy(reinterpret_cast<uint8_t*>(&m->Map) + 2 * i, &w, 2); }
uint32_t small(const BOTH_MAPS* m) {
  uint32_t v;
  std::memcpy(&v, &m->Map, 4);
  return v;
}
void set_small(BOTH_MAPS* m, uint32_t v) { std::memcpy(&m->Map, &v, 4); }

int words(const BOTH_MAPS* m) { return m->bMaxBuses < 8 ? m->bMaxBuses : 8; }

template <typename Op>
BOTH_MAPS* combine(const BOTH_MAPS* a, const BOTH_MAPS* b, BOTH_MAPS* out, Op op) {
  if (a == nullptr || b == nullptr || out == nullptr || a->bIsBigMap != b->bIsBigMap) return nullptr;
  // Copying all of a first gives out its kind, its sizes and the words past the bus count, which
  // the loop below does not touch. out may be a itself.
  if (out != a) std::memcpy(out, a, sizeof *out);
  if (out->bIsBigMap) {
    for (int i = 0; i < words(out); ++i) set_big_word(out, i, static_cast<uint16_t>(op(big_word(out, i), big_word(b, i))));
  } else {
    set_small(out, static_cast<uint32_t>(op(small(out), small(b))));
  }
  return out;
}

}  // namespace

BOTH_MAPS* FcSetBothMaps(int big_flag, int buses, int drives_per_bus, uint32_t small_map, const BIG_MAP* big,
                         BOTH_MAPS* out) {
  if (out == nullptr) return nullptr;
  out->bIsBigMap = big_flag ? 1 : 0;
  out->bMaxBuses = static_cast<uint8_t>(buses);
  out->bMaxDrives = static_cast<uint8_t>(drives_per_bus);
  // Cleared as a whole because a 32-bit map then fills only the first four bytes.
  std::memset(&out->Map, 0, sizeof out->Map);
  if (!big_flag)
    set_small(out, small_map);
  else if (big != nullptr)
    std::memcpy(&out->Map, big, sizeof(BIG_MAP));
  return out;
}

int FcGetMapIdValue(const BOTH_MAPS* m, uint8_t id) {
  int w, b;
  if (m == nullptr || id == kNoMapId || !bit_of(m, id, w, b)) return 0;
  return w < 0 ? (small(m) >> b) & 1 : (big_word(m, w) >> b) & 1;
}

BOTH_MAPS* FcSetMapIdValue(BOTH_MAPS* m, uint8_t id) {
  int w, b;
  if (m == nullptr || id == kNoMapId || !bit_of(m, id, w, b)) return m;
  if (w < 0)
    set_small(m, small(m) | 1u << b);
  else
    set_big_word(m, w, static_cast<uint16_t>(big_word(m, w) | 1u << b));
  return m;
}

BOTH_MAPS* FcClearMapIdValue(BOTH_MAPS* m, uint8_t id) {
  int w, b;
  if (m == nullptr || id == kNoMapId || !bit_of(m, id, w, b)) return m;
  if (w < 0)
    set_small(m, small(m) & ~(1u << b));
  else
    set_big_word(m, w, static_cast<uint16_t>(big_word(m, w) & ~(1u << b)));
  return m;
}

uint8_t FcGetNextMapId(const BOTH_MAPS* m, uint8_t id) {
  if (m == nullptr || id == kNoMapId) return kNoMapId;
  int bus, drive;
  split(m, id, bus, drive);
  // A plain id of a 32-bit map is a bit number: start at its own bus and
  // drive, so that no id before it is returned.
  if (!m->bIsBigMap && !(id & 0x80) && m->bMaxDrives > 0) {
    bus = drive / m->bMaxDrives;
    drive %= m->bMaxDrives;
  }
  for (int b = bus; b < m->bMaxBuses; ++b) {
    // Only the first bus starts at the id's drive; later ones start at 0. A start past the bus's
    // last drive runs no step here and moves on to the next bus, so a walk can continue from the
    // last id plus one.
    for (int d = b == bus ? drive : 0; d < m->bMaxDrives; ++d) {
      if (m->bIsBigMap) {
        if (b < 8 && d < 16 && ((big_word(m, b) >> d) & 1)) return static_cast<uint8_t>(0x80 | b << 4 | d);
      } else {
        const int n = d + b * m->bMaxDrives;
        if (n < 32 && ((small(m) >> n) & 1)) return static_cast<uint8_t>(n);
      }
    }
  }
  return kNoMapId;
}

void FcBothMapsToOctet(uint8_t* octets, const BOTH_MAPS* m, int max_count, int base) {
  if (octets == nullptr || m == nullptr) return;
  int n = 0;
  if (m->bIsBigMap) {
    // Four buses of 16 drives give at most 64 ids. max_count does not include the count byte, so
    // octets needs max_count + 1 bytes; base plays no part for this kind.
    for (int b = 0; b < 4 && n < max_count; ++b)
      for (int d = 0; d < 16 && n < max_count; ++d)
        if ((big_word(m, b) >> d) & 1) octets[1 + n++] = static_cast<uint8_t>(0x80 | b << 4 | d);
  } else {
    const int limit = max_count < 32 ? max_count : 32;
    for (int bit = 0; bit < 32 && n < limit; ++bit)
      if ((small(m) >> bit) & 1) octets[1 + n++] = static_cast<uint8_t>(base + bit);
  }
  octets[0] = static_cast<uint8_t>(n);
}

BOTH_MAPS* FcOr2Maps(const BOTH_MAPS* a, const BOTH_MAPS* b, BOTH_MAPS* out) {
  return combine(a, b, out, [](uint32_t x, uint32_t y) { return x | y; });
}
BOTH_MAPS* FcAnd2Maps(const BOTH_MAPS* a, const BOTH_MAPS* b, BOTH_MAPS* out) {
  return combine(a, b, out, [](uint32_t x, uint32_t y) { return x & y; });
}
BOTH_MAPS* FcXor2Maps(const BOTH_MAPS* a, const BOTH_MAPS* b, BOTH_MAPS* out) {
  return combine(a, b, out, [](uint32_t x, uint32_t y) { return x ^ y; });
}

BOTH_MAPS* FcNegateMap(const BOTH_MAPS* src, BOTH_MAPS* out) {
  if (src == nullptr || out == nullptr) return nullptr;
  if (out != src) {
    out->bIsBigMap = src->bIsBigMap;
    out->bMaxBuses = src->bMaxBuses;
    out->bMaxDrives = src->bMaxDrives;
  }
  if (src->bIsBigMap) {
    // All 16 bits of a word are flipped, including those at or above bMaxDrives.
    for (int i = 0; i < words(src); ++i) set_big_word(out, i, static_cast<uint16_t>(~big_word(src, i)));
  } else {
    set_small(out, ~small(src));
  }
  return out;
}

int CompareBothMaps(const BOTH_MAPS* a, const BOTH_MAPS* b) {
  if (a == nullptr || b == nullptr || a->bIsBigMap != b->bIsBigMap) return -1;
  // Only zero or not zero is meaningful: the unsigned difference is cast to int, so its sign gives
  // no order.
  if (!a->bIsBigMap) return static_cast<int>(small(a) - small(b));
  for (int i = 0; i < words(a); ++i)
    if (big_word(a, i) != big_word(b, i)) return static_cast<int>(big_word(a, i)) - static_cast<int>(big_word(b, i));
  return 0;
}
