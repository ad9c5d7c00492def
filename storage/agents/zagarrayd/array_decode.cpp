/*
 * Turns raw bytes, flag words and board identifiers from disk array controllers into small integer
 * codes, short texts and plain records, and also holds the polling schedule and the trap wording.
 * A reading usually passes through two steps: one function maps the raw value to a status code,
 * then a condition function folds several such codes into one severity, where 2 is good, 3
 * degraded, 4 failed and 1 unknown. The functions keep no global mutable state; what persists
 * lives in PairTable, in Stages and in the counter the caller hands to poll_step. Mixing up a raw
 * code with its mapped value is the easiest mistake here, because both are plain ints with
 * overlapping ranges.
 */
#include "storage/agents/zagarrayd/array_decode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "framework/lib.h"

namespace zagarrayd {

namespace {

bool in(std::uint32_t v, std::initializer_list<std::uint32_t> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Only the low four bits count, so stray higher bits in a battery mask cannot push the total above
// four.
int popcount4(std::uint16_t bits) { return __builtin_popcount(bits & 0x0F); }

}  // namespace

// Swaps the two 16-bit halves of the word while keeping the byte order inside each half. For
// example 0x40300E11 becomes 0x0E114030, and applying the function twice gives back the input.
std::uint32_t board_id_number(std::uint32_t w) {
  const std::uint32_t b1 = (w >> 8) & 0xFF, b2 = w & 0xFF, b3 = w >> 24, b4 = (w >> 16) & 0xFF;
  return b1 << 24 | b2 << 16 | b3 << 8 | b4;
}

// Being listed here does not imply a model number: 0x0E11E001, 0x0E114060 and 0x10110046 are
// listed, yet controller_model gives 1 for them. In the other direction, 0x0E114001, 0x0E114002
// and 0x0E114010 have model numbers but are not listed.
bool is_known_model(std::uint32_t b) {
  return in(b, {0x0E114020, 0x0E114030, 0x40300E11, 0x0E11AE10, 0x0E114031, 0x0E114033, 0x0E114032,
                0x0E114034, 0x0E11E001, 0x0E114040, 0x0E114058, 0x0E114060, 0x0E114048, 0x0E114070,
                0x0E114080, 0x0E114083, 0x0E114082, 0x0E114051, 0x0E114050, 0x10110046});
}

// A strict subset of the is_known_model list, leaving out 0x0E114020, 0x0E11E001, 0x0E114060 and
// 0x10110046. A new board has to be added to each of these lists separately, since none is derived
// from another.
bool is_monitor_capable(std::uint32_t b) {
  return in(b, {0x0E114030, 0x40300E11, 0x0E11AE10, 0x0E114031, 0x0E114034, 0x0E114032, 0x0E114040,
                0x0E114058, 0x0E114048, 0x0E114070, 0x0E114080, 0x0E114083, 0x0E114082, 0x0E114050,
                0x0E114051, 0x0E114033});
}

bool has_subsystem_info(std::uint32_t b) {
  return in(b, {0x0E114032, 0x0E114051, 0x0E114050, 0x0E114040, 0x0E114058, 0x0E114048, 0x0E114070,
                0x0E114080, 0x0E114083, 0x0E114082, 0x0E114033});
}

// Holds the same boards as has_subsystem_info plus 0x0E114030.
bool has_controller_serial(std::uint32_t b) {
  return in(b, {0x0E114032, 0x0E114040, 0x0E114058, 0x0E114048, 0x0E114070, 0x0E114080, 0x0E114083,
                0x0E114082, 0x0E114050, 0x0E114051, 0x0E114030, 0x0E114033});
}

// Holds the has_subsystem_info boards except 0x0E114058 and 0x0E114048, so a board can report a
// controller serial without an accelerator serial.
bool has_accel_serial(std::uint32_t b) {
  return in(b, {0x0E114032, 0x0E114040, 0x0E114070, 0x0E114080, 0x0E114083, 0x0E114082, 0x0E114050,
                0x0E114051, 0x0E114033});
}

// The board number alone settles the model except for three identifiers, where a letter 'C'
// selects 11. Two of them look at the marketing letter and 0x40300E11 looks at the first product
// revision letter instead. An unlisted board gives 1.
int controller_model(std::uint32_t b, char marketing, char product_rev_first) {
  switch (b) {
    case 0x0E114001: return 2;
    case 0x0E114002: return 4;
    case 0x0E114010: return 3;
    case 0x0E114020: return 5;
    case 0x0E114030:
    case 0x0E11AE10: return marketing == 'C' ? 11 : 7;
    case 0x40300E11: return product_rev_first == 'C' ? 11 : 6;
    case 0x0E114031: return 8;
    case 0x0E114032: return 10;
    case 0x0E114033: return 9;
    case 0x0E114034: return 12;
    case 0x0E114040: return 15;
    case 0x0E114048: return 18;
    case 0x0E114050: return 14;
    case 0x0E114051: return 13;
    case 0x0E114058: return 16;
    case 0x0E114070: return 17;
    case 0x0E114080: return 19;
    case 0x0E114082: return 20;
    case 0x0E114083: return 21;
    default: return 1;
  }
}

int standard_interface(std::uint32_t b, int compat_port) {
  int v;
  switch (compat_port) {
    case 1: v = 3; break;
    case 0: v = 2; break;
    case 2: v = 4; break;
    default: v = 1;
  }
  // Any board with a model number reports 5 whatever its port value, apart from the two excluded
  // here, which keep the result of the switch. Zero letters are enough for the call because they
  // only choose between models that are both different from 1.
  if (b != 0x0E114001 && b != 0x0E114002 && controller_model(b, 0, 0) != 1) v = 5;
  return v;
}

int redundancy_type_value(int type) {
  switch (type) {
    case 1: return 4;
    case 2: return 5;
    case 0:
    case -1: return 2;
    default: return 1;
  }
}

// Expects the output of redundancy_type_value, not the raw type. When that is 2, the error is
// ignored and 3 is returned. Otherwise errors 0 to 8 shift up by two, so 0 gives 2 and 8 gives 10,
// and anything outside that range gives 1.
int redundancy_error_value(int error, int type_value) {
  if (type_value == 2) return 3;
  return error >= 0 && error <= 8 ? error + 2 : 1;
}

// The first clear bit decides, so the order of the tests matters: bit 0, bit 2, then bit 1 of b74,
// and last bit 6 of b75. With b74 at 0x05 the answer is 5 whatever b75 holds; with 0x07 and b75 at
// 0x40 it is 6.
int access_module_status(std::uint8_t b74, std::uint8_t b75) {
  if (!(b74 & 0x01)) return 3;
  if (!(b74 & 0x04)) return 4;
  if (!(b74 & 0x02)) return 5;
  if (!(b75 & 0x40)) return 7;
  return 6;
}

int daughter_board_type(std::uint8_t b71) {
  switch (b71) {
    case 1: return 4;
    case 0: return 3;
    case 2: return 5;
    default: return 1;
  }
}

const char* board_status_text(int status) {
  switch (status) {
    case 2: return "OK";
    case 3: return "having general failure";
    case 4: return "having cable problem";
    case 5: return "powered off";
    default: return "unknown";
  }
}

// ------------------------------------------------------------- pairs

bool PairTable::add(std::uint8_t* own, bool active, std::uint8_t p, std::uint8_t q) {
  // Slots at or beyond kSlots are refused before the table or *own is touched.
  if (p >= kSlots || q >= kSlots) return false;
  Pair* e = nullptr;
  for (int i = 0; i < kMaxPairs; ++i)
    if (pairs_[i].first == p && p != 0) {
      e = &pairs_[i];
      break;
    }
  // With no entry matching p, the one at index count_ is filled. count_ moves on only when both
  // first and second are set, so a half-filled entry stays the one in use.
  if (e == nullptr) {
    if (count_ >= kMaxPairs) return false;
    e = &pairs_[count_];
    if (*own == p)
      e->first = p;
    else if (*own == q)
      e->second = q;
    if (e->first != 0 && e->second != 0) ++count_;
  }
  // slot_a holds the active controller's slot and slot_b the standby's. If *own matches neither p
  // nor q, the slot is worked out from the half already recorded: with p 1, q 2 and slot_a 1, a
  // standby controller must be in slot 2, so slot_b and *own both become 2. If the other half is
  // not recorded yet, *own is left as it was.
  if (!active) {
    if (*own == p || *own == q) {
      e->slot_b = *own;
    } else if (e->slot_a == p) {
      e->slot_b = q;
      *own = q;
    } else if (e->slot_a == q) {
      e->slot_b = p;
      *own = p;
    }
  } else {
    if (*own == p || *own == q) {
      e->slot_a = *own;
      // An active controller that knows its own slot also fixes its partner's, while a standby one
      // records only itself.
      e->slot_b = *own == p ? q : p;
    } else if (e->slot_b == p) {
      e->slot_a = q;
      *own = q;
    } else if (e->slot_b == q) {
      e->slot_a = p;
      *own = p;
    }
  }
  return true;
}

Pair* PairTable::find(std::uint8_t slot) {
  // Zero stands for a slot not filled in, so searching for it would match entries that are still
  // incomplete.
  if (slot == 0) return nullptr;
  for (auto& e : pairs_)
    if (e.slot_a == slot || e.slot_b == slot) return &e;
  return nullptr;
}
// The cast is sound because the non-const search only reads the table, and the result goes back to
// pointing at const.
const Pair* PairTable::find(std::uint8_t slot) const { return const_cast<PairTable*>(this)->find(slot); }

bool PairTable::is_standby(std::uint8_t slot) const {
  if (slot == 0) return false;
  for (const auto& e : pairs_)
    if (e.slot_b == slot) return true;
  return false;
}

// Gives both halves of a pair one shared key, the lower slot number: with slots 3 and 1 recorded,
// either one yields 1. A slot without a complete pair stands for itself.
std::uint8_t PairTable::canonical(std::uint8_t slot) const {
  const Pair* e = find(slot);
  if (e == nullptr || e->slot_a == 0 || e->slot_b == 0) return slot;
  return std::min(e->slot_a, e->slot_b);
}

// ------------------------------------------------------------- accelerator

Coded accel_status(std::uint32_t flags, std::uint8_t disabled) {
  if (flags & 0x1) return {3, "Enabled."};
  if (flags & 0x2) return {4, "Temporarily disabled."};
  if (flags & 0x4) return {5, "Permanently Disabled."};
  if (flags == 0 && disabled == 1) return {2, "Disabled."};
  return {2, "Unknown Status."};
}

// The unit acts as a power-of-two exponent, with 0 and 10 accepted. A value of 4 with unit 10
// gives 4096, and any other unit gives 0. The largest 16-bit value shifted by 10 still fits in an
// int.
int accel_memory(std::uint16_t value, std::uint8_t unit) {
  if (unit == 0) return value;
  if (unit == 10) return static_cast<int>(static_cast<std::uint32_t>(value) << 10);
  return 0;
}

int accel_error_code(std::uint32_t flags, std::uint16_t code) {
  // Bits 1 and 2 are the two disabled states in accel_status. Without either of them the code is
  // not looked at and 2 is returned.
  if (!(flags & 0x6)) return 2;
  switch (code) {
    case 0: return 3;
    case 1: return 4;
    case 2: return 5;
    case 3: return 6;
    case 4: return 7;
    case 5: return 12;
    case 0x10: return 8;
    case 0x11: return 9;
    case 0x12: return 10;
    case 0x13: return 11;
    default: return 1;
  }
}

// Takes the battery count and two bit masks with one bit per battery. The zero test must come
// first because n is used as a divisor below.
Coded accel_battery(unsigned n, std::uint16_t problem, std::uint16_t recharging) {
  if (n == 0) return {6, "NotPresent"};
  const unsigned f = static_cast<unsigned>(popcount4(problem));
  const unsigned r = static_cast<unsigned>(popcount4(recharging));
  // Integer percentages set the limits: one bad battery out of four is 25 and passes this test,
  // while two out of four is 50 and counts as failed. One out of three is 33 and fails as well.
  if (f * 100 / n >= 26) return {4, "Failed."};
  if (f == 0) return {2, "OK."};
  // Reached only when some batteries have a problem but too few to fail. With four batteries, one
  // problem bit and three recharging bits give 75 and the answer 5; two recharging bits give 50
  // and the answer 3.
  if (r * 100 / n >= 75) return {5, "Degraded."};
  return {3, "Recharging."};
}

int accel_condition(int status, int battery, int bad_data) {
  // An accelerator with status 2 is reported as unknown before its battery is considered, so a
  // failed battery does not raise the condition in that state.
  if (status == 2) return 1;
  if (battery == 4 || status == 5) return 4;
  if (battery == 3 || battery == 5 || bad_data == 3 || status == 4) return 3;
  return 2;
}

// ------------------------------------------------------------- logical drives

int fault_tolerance_value(int mode) {
  switch (mode) {
    case 5: return 7;
    case 3: return 5;
    case 2: return 3;
    case 1: return 4;
    case 0: return 2;
    default: return 1;
  }
}

// The code is the raw status plus two, so raw 0 becomes 2 and raw 12 becomes 14. The range check
// also guards the index into texts, so a new text needs the limit raised with it.
Coded logdrv_status(int s) {
  static const char* const texts[] = {"OK.", "Failed.", "Unconfigured.", "Recovering.",
                                      "Ready for rebuilt.", "Rebuilding.", "Wrong drive.",
                                      "Bad connect.", "Overheating.", "Shutdown.", "Expanding.",
                                      "NotAvailable.", "QueuedForExpansion."};
  if (s >= 0 && s <= 12) return {s + 2, texts[s]};
  return {1, "Unknown status."};
}

// Takes the shifted code from logdrv_status, not the raw status: 3 here is a failed drive, while
// raw 3 is a recovering one.
int logdrv_condition(int v) {
  switch (v) {
    case 2: return 2;
    case 3: case 4: case 8: case 9: case 11: return 4;
    case 5: case 6: case 7: case 10: case 12: case 13: case 14: return 3;
    default: return 1;
  }
}

// Works on the raw status, where 5 is rebuilding and 10 is expanding. A rebuild is measured
// against one drive's blocks and an expansion against blocks; 0 means no progress figure applies.
std::uint32_t rebuild_divisor(int status, std::uint32_t per_drive, std::uint32_t blocks) {
  return status == 5 ? per_drive : status == 10 ? blocks : 0;
}

int percent_rebuilt(int status, std::uint32_t left, std::uint32_t per_drive, std::uint32_t blocks) {
  const std::uint32_t divisor = rebuild_divisor(status, per_drive, blocks);
  // More blocks left than the divisor gives no percentage: unknown, not a
  // wrapped-around figure.
  if (divisor == 0 || left > divisor) return -1;
  // The product is formed in 64 bits because a block count times 100 can exceed 32. With 250 of
  // 1000 blocks left the result is 75. The remaining share is rounded down, so 100 can appear
  // while a few blocks are still left, for example 5 of 1000.
  return 100 - static_cast<int>(static_cast<std::uint64_t>(left) * 100u / divisor);
}

std::int32_t per_ten_ticks(std::uint32_t counter, std::uint32_t ticks) {
  if (ticks == 0) return 0;
  // Multiplying before dividing keeps the fraction that a plain division would lose: 7 counts in 4
  // ticks give 17. The product needs 64 bits to hold ten times a full 32-bit counter.
  return static_cast<std::int32_t>(static_cast<std::uint64_t>(counter) * 10u / ticks);
}

int logdrv_size_mb(unsigned heads, unsigned cylinders, unsigned sectors) {
  // Dividing by 2048 gives megabytes for 512-byte sectors. The first operand is widened so that
  // the whole product is computed in 64 bits.
  return static_cast<int>(static_cast<std::uint64_t>(heads) * cylinders * sectors / 2048u);
}

// ------------------------------------------------------------- spares

int spare_state(const std::vector<std::uint8_t>& bytes) {
  bool active = false;
  for (std::uint8_t b : bytes) {
    // One rebuilding byte settles the answer even if an active byte was seen earlier, which is why
    // activity is only remembered until the loop ends. An empty list gives 4, the inactive state.
    if (b == 0x11 || b == 0x13) return 5;
    if (b == 0x15) active = true;
  }
  return active ? 6 : 4;
}

const char* spare_status_text(int s) {
  switch (s) {
    case 3: return "Failed.";
    case 5: return "Building.";
    case 6: return "Active.";
    default: return "Inactive.";
  }
}

// ------------------------------------------------------------- physical drives

int functional_test(std::uint16_t flags, std::uint16_t b, std::uint16_t a) {
  if (!(flags & 0x2000) || b == 0) return -1;
  // Returning for b of 80 or more keeps the divisor below positive.
  if (a == 0 || b >= 80) return 100;
  const float fb = b, fa = a, div = 80.0f - fb;
  // This reduces to 100 + 20 * (b - a) / (80 - b). It is 100 when a equals b and falls to 80 when
  // a reaches 80: with b 40 and a 60 it gives 90. The clamp covers values of a below b or above
  // 80.
  const float v = ((640.0f / div) * fb + (-640.0f / div) * fa) / 32.0f + 100.0f;
  int r = static_cast<int>(v);
  return std::clamp(r, 80, 100);
}

const char* phys_status_text(int status) {
  switch (status) {
    case 3: return "Failed.";
    case 4: return "Predictive Failure Occurred.";
    case 1: return "Unconfigured.";
    default: return "OK.";
  }
}

int phys_condition(int status, int thresh_passed) {
  int c = status == 3 ? 4 : status == 4 ? 3 : status == 1 ? 1 : 2;
  // A passed threshold degrades a drive; it never makes a failed one better.
  if (thresh_passed == 2 && c < 3) c = 3;
  return c;
}

// The low values 1, 2 and an unknown 0x10 are settled before the box is considered. For a known
// drive, external overrides the box letter, and box_on_bus affects only the hot-plug field.
Placement drive_placement(std::uint8_t low, bool known, bool external, char box_place, bool box_on_bus) {
  Placement p;
  if (low == 1 || low == 2) return {2, 2, 3};
  if (low == 0x10 && !known) return {3, 3, 3};
  if (!known) return p;
  if (external) return {3, 3, 3};
  p.location = p.placement = box_place == 'I' ? 2 : box_place == 'E' ? 3 : 1;
  if (box_on_bus) p.hot_plug = 2;
  return p;
}

int drive_size_mb(std::uint16_t block_size, std::uint32_t blocks) {
  // The division by 1048576 is split into shifts of 7 and 13 bits. A 512-byte block becomes 4, so
  // 2097152 blocks give 8388608 >> 13, which is 1024 MB. Block sizes under 128 bytes come out as
  // 0.
  const std::uint64_t mb = (static_cast<std::uint64_t>(block_size >> 7) * blocks) >> 13;
  return static_cast<int>(std::min<std::uint64_t>(mb, 0x7FFFFFFF));
}

int current_width(std::uint8_t t) { return (t & 0x04) ? 3 : 2; }

// Bit 0 of t2 outranks everything in t. Within t, bit 3 has to be set before the two top bits mean
// anything: 0x88 gives 5, but 0x80 alone gives 2.
int current_speed(std::uint8_t t, std::uint8_t t2) {
  if (t2 & 0x01) return 6;
  if (!(t & 0x08)) return 2;
  if (t & 0x80) return 5;
  if (t & 0x40) return 4;
  return 3;
}

int prefail_monitoring(std::uint8_t m) { return (m & 0x05) == 0x05 ? 3 : 2; }

// ------------------------------------------------------------- storage boxes

BoxState box_state(std::uint8_t status, std::uint8_t temperature, std::uint8_t presence, std::uint8_t fan_degraded) {
  BoxState b;
  if (!(presence & 0x01))
    b.fan = 4, b.fan_text = "noFan.";
  else if (status & 0x01)
    b.fan = 3, b.fan_text = "Failed.";
  else if (fan_degraded & 0x01)
    b.fan = 5, b.fan_text = "degraded.";
  if (!(presence & 0x02))
    b.temperature = 5;
  else if (temperature & 0x01)
    b.temperature = 3;
  else if (temperature & 0x02)
    b.temperature = 4;
  b.panel = !(presence & 0x04) ? 4 : !(status & 0x04) ? 2 : 3;
  b.power = !(presence & 0x08) ? 5 : !(status & 0x08) ? 2 : 3;
  return b;
}

// The worst reading wins, and unknown counts only when nothing is degraded or failed. The codes
// for absent parts, fan 4, temperature 5, panel 4 and power 5, are not tested here, so a box
// without a sensor is not marked down for it.
int box_condition(const BoxState& b) {
  if (b.temperature == 4 || b.fan == 3) return 4;
  if (b.temperature == 3 || b.power == 3 || b.panel == 3 || b.fan == 5) return 3;
  if (b.temperature == 1 || b.fan == 1 || b.panel == 1 || b.power == 1) return 1;
  return 2;
}

BoxId box_id(const std::string& t) {
  BoxId id;
  // Positions past the end read as a zero character, so a short string falls through to the
  // fallback values instead of being read out of bounds.
  const auto at = [&](std::size_t i) { return i < t.size() ? t[i] : '\0'; };
  id.backplane = static_cast<unsigned char>(at(0)) - 0x2F;
  const char bays = static_cast<char>(std::toupper(static_cast<unsigned char>(at(2))));
  // The bay count is a single hexadecimal digit, already upper-cased: '8' gives 8 and 'e' gives
  // 14. Any other character gives 0.
  id.bays = bays >= '0' && bays <= '9' ? bays - '0' : bays >= 'A' && bays <= 'F' ? bays - 'A' + 10 : 0;
  id.placement = at(3) == 'I' ? 2 : at(3) == 'E' ? 3 : 1;
  if (at(5) == 'D' && at(6) == 'T')
    id.duplex = 3;
  else if (at(5) == 'D' && at(6) == 'B')
    id.duplex = 4;
  else if (at(6) == ' ')
    id.duplex = 2;
  return id;
}

// ------------------------------------------------------------- tapes

bool log_parameter(const std::uint8_t* page, std::size_t received, int code, int* value) {
  *value = -1;
  if (page == nullptr || received < 4) return false;
  // The page length is big-endian and does not count the four header bytes. The end of the walk is
  // the smaller of that length plus 4 and the bytes actually received, so a page announcing more
  // than arrived is not read past its data.
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(page[2] << 8 | page[3]), 1024);
  const std::size_t end = std::min(received, length + 4);
  // Each parameter starts with a four-byte header: two for the code, one control byte, which is
  // skipped, and one for the data length. A zero-length parameter still moves the walk forward by
  // four.
  for (std::size_t at = 4; at + 4 <= end;) {
    const int c = page[at] << 8 | page[at + 1];
    const std::size_t len = page[at + 3];
    if (at + 4 + len > end) return false;  // the parameter does not fit
    const std::uint8_t* v = page + at + 4;
    if (c == code) {
      if (len == 1) {
        *value = static_cast<std::int8_t>(v[0]);
      } else if (len >= 2 && len <= 4) {
        // Bytes are combined big-endian and not sign-extended, so a two-byte 0xFFFF becomes 65535,
        // unlike the one-byte case. For eight bytes only the low four are kept.
        std::uint32_t x = 0;
        for (std::size_t i = 0; i < len; ++i) x = x << 8 | v[i];
        *value = static_cast<int>(x);
      } else if (len == 8) {
        *value = static_cast<int>(static_cast<std::uint32_t>(v[4]) << 24 | v[5] << 16 | v[6] << 8 | v[7]);
      } else {
        return false;
      }
      return true;
    }
    at += 4 + len;
  }
  return false;
}

Cleaning tape_cleaning(int parameter1) {
  // The flags sit in the first byte of a four-byte parameter, which log_parameter places in the
  // top bits. The value 0x02000000 sets clean_req to 2 and leaves clean_replace at 3. Passing the
  // -1 of a failed lookup would set both to 2.
  const std::uint8_t b = static_cast<std::uint8_t>(static_cast<std::uint32_t>(parameter1) >> 24);
  Cleaning c;
  c.clean_replace = (b & 0x01) ? 2 : 3;
  c.clean_req = (b & 0x06) ? 2 : 3;
  return c;
}

// Failed, offline and missing tapes outrank cleaning needs, and a cleaning need outranks an
// unknown status.
int tape_condition(int status, int clean_req, int clean_replace) {
  if (status >= 4 && status <= 7) return 4;
  if (clean_req == 2 || clean_replace == 2) return 3;
  if (status == 1) return 1;
  return 2;
}

const char* tape_status_text(int s) {
  switch (s) {
    case 2: return "OK";
    case 3: return "DEGRADED";
    case 4: return "FAILED";
    case 5: return "OFFLINE";
    case 6: return "MISSING WAS OK";
    case 7: return "MISSING WAS OFFLINE";
    default: return "UNKNOWN";
  }
}

// Reads the vendor field at bytes 8 to 15 and the product field at 16 to 31 of SCSI INQUIRY data,
// so q must hold at least 32 bytes. Each field is cut at the first zero byte and stripped of
// trailing blanks. A blank vendor leaves a leading space in the result.
std::string inquiry_name(const std::uint8_t* q) {
  auto trimmed = [](const std::uint8_t* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    const auto nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  std::string name = trimmed(q + 8, 8) + " " + trimmed(q + 16, 16);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// The comparison is exact, so it relies on inquiry_name's trimming and on the single space it puts
// between the two fields.
int tape_type(const std::string& name) { return name == "TORVEX AIT 50" ? 15 : 1; }

// ------------------------------------------------------------- blink

std::array<std::uint8_t, 512> blink_buffer(std::uint32_t duration, const std::vector<int>& drives) {
  std::array<std::uint8_t, 512> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(duration >> (8 * i));
  for (int d : drives)
    if (d >= 0 && 136 + d < 8 + 256) b[136 + static_cast<std::size_t>(d)] = 1;
  return b;
}

std::uint32_t blink_countdown_step(std::uint32_t remaining, int period) {
  const std::uint32_t step = static_cast<std::uint32_t>(period) * 150u;
  // The comparison keeps the unsigned subtraction from wrapping. With period 2 the step is 300, so
  // 1000 goes to 700, 400 and 100, and then stays at 100.
  return remaining >= step ? remaining - step : remaining;
}

// ------------------------------------------------------------- schedule

void Stages::end_pass() {
  if (pass < 9) ++pass;
  // The pass that brings the number to 2 ends without touching the controller index or the stages.
  // Later passes reset the index and advance each stage up to its limit.
  if (pass == 2) return;
  controller = 0;
  auto step = [](std::uint8_t& s, std::uint8_t max) {
    if (s < max) ++s;
  };
  step(accel, 9);
  step(phys, 9);
  step(threshold, 9);
  step(logical, 9);
  step(spare, 9);
  step(storage, 9);
  step(tape, 3);
}

// Decides what the current wake-up does and how long to wait for the next. The counter belongs to
// the caller and must be kept between calls.
PollStep poll_step(unsigned* counter, int period, unsigned poll_time, unsigned quick_minimum) {
  PollStep s;
  // Restarting from zero also brings back the five quick polls below.
  if (*counter == 0xFFFFFFFFu) *counter = 0;
  if (*counter < 5) {
    ++*counter;
    s.qdx = true;
    // The first five polls come at a fifth of the normal interval, but not below the minimum: a
    // poll_time of 15 with a minimum of 5 gives 5, while 60 gives 12.
    s.alarm = std::max(poll_time / 5, quick_minimum);
    return s;
  }
  // The test on period avoids a modulo by zero. The counter is tested before it is incremented, so
  // period 10 triggers at counter values 10, 20 and so on.
  if (period > 0 && *counter % static_cast<unsigned>(period) == 0) {
    ++*counter;
    s.qdx = s.misc = true;
    s.alarm = poll_time;
    return s;
  }
  ++*counter;
  s.alarm = poll_time;
  return s;
}

// ------------------------------------------------------------- traps

TrapMessage build_trap(TrapKind kind, const TrapArgs& g) {
  // Both pointers refer to strings inside g and are used only while it is alive, during this call.
  const char* dev = g.device.c_str();
  const char* txt = g.text.c_str();
  switch (kind) {
    case TrapKind::kLogDrvStatus:
      return {kTrapLogDrvStatus,
              format_trap_text("Logical Drive Status Change, device: %s, slot number: %d, drive: %d.\nStatus is now %s\n",
                     dev, g.slot, g.a, txt),
              {3}};
    case TrapKind::kAccelStatus:
      return {kTrapAccelStatus,
              format_trap_text("Accelerator Board Status Change for device: %s, slot number: %d.\nStatus is now %s\n", dev,
                     g.slot, txt),
              {1}};
    case TrapKind::kAccelBadData:
      return {kTrapAccelBadData,
              format_trap_text("Accelerator Board Bad Data, device: %s, slot number : %d.\nAccelerator lost battery power. "
                     "Data Loss possible.\n",
                     dev, g.slot),
              {3}};
    case TrapKind::kAccelBattery:
      return {kTrapAccelBattery,
              format_trap_text("Accelerator Board Battery status change, device: %s, slot number: %d.\nBattery failed. "
                     "Status: %s.\n",
                     dev, g.slot, txt),
              {5}};
    case TrapKind::kBoardStatus:
      // The text comes from g.a through board_status_text, and g.text is not used.
      return {kTrapBoardStatus,
              format_trap_text("Controller Status Changes:  slot number: %d.\nStatus is now %s\n", g.slot,
                     board_status_text(g.a)),
              {4, 9}};
    case TrapKind::kRole: {
      const std::string inner = format_trap_text("Controller in slot %d is now active", g.slot);
      return {kTrapRole, format_trap_text("Controller Role Changes : %s\n", inner.c_str()), {4, 7}};
    }
    case TrapKind::kSpareStatus:
      // A known model is located by bus and drive, taken from a and b; otherwise the message gives
      // the slot and the number in c. The physical drive and threshold branches make the same
      // choice.
      if (g.known_model)
        return {kTrapSpareStatus,
                format_trap_text("Spare Drive Status Change, device: %s, bus number: %d, drive: %d.\nStatus is now %s\n", dev,
                       g.a, g.b, txt),
                {2, 0, 6, 7}};
      return {kTrapSpareStatus,
              format_trap_text("Spare Drive Status Change, device: %s, slot number: %d, drive: %d.\nStatus is now %s\n", dev,
                     g.slot, g.c, txt),
              {2, 0, 6, 7}};
    case TrapKind::kPhysStatus:
      if (g.known_model)
        return {kTrapPhysStatus,
                format_trap_text("Physical Drive Status Change, device: %s, bus number: %d, drive: %d.\nStatus is now %s\n",
                       dev, g.a, g.b, txt),
                {5, 0, 49, 4}};
      return {kTrapPhysStatus,
              format_trap_text("Physical Drive Status Change, device: %s, slot number: %d, drive: %d.\nStatus is now %s\n", dev,
                     g.slot, g.c, txt),
              {5, 0, 49, 4}};
    // Shares its trap number and list with kPhysStatus, but the word failed is fixed, so g.text
    // has no effect.
    case TrapKind::kPhysFailed:
      if (g.known_model)
        return {kTrapPhysStatus,
                format_trap_text("Physical Drive Status Change, device: %s, bus number: %d, drive: %d.\nStatus is now failed\n",
                       dev, g.a, g.b),
                {5, 0, 49, 4}};
      return {kTrapPhysStatus,
              format_trap_text("Physical Drive Status Change, device: %s, slot number: %d, drive: %d.\nStatus is now failed\n",
                     dev, g.slot, g.c),
              {5, 0, 49, 4}};
    case TrapKind::kThresholdPassed:
    case TrapKind::kThresholdReset: {
      const char* word = kind == TrapKind::kThresholdPassed ? "passed" : "reset";
      if (g.known_model)
        return {kTrapThreshold,
                format_trap_text("Physical Drive Threshold %s for device: %s, \nslot number: %d, bus number : %d, drive: %d\n",
                       word, dev, g.slot, g.a, g.b),
                {0, 49, 4}};
      return {kTrapThreshold,
              format_trap_text("Physical Drive Threshold %s for device: %s, \nslot number: %d, drive: %d\n", word, dev, g.slot,
                     g.c),
              {0, 49, 4}};
    }
    case TrapKind::kTapeStatus:
      return {kTrapTapeStatus,
              format_trap_text("Tape Drive Status Change, slot number: %d, bus numner: %d, drive ID: %d.\nStatus is now %s\n",
                     g.slot, g.a, g.b, txt),
              {0, 1, 2, 3, 7}};
    case TrapKind::kTapeCleaning:
      return {kTrapTapeCleaning,
              format_trap_text("Tape Drive Cleaning Required, slot number: %d, bus number: %d, drive ID: %d\n", g.slot, g.a,
                     g.b),
              {0, 1, 2, 3}};
    case TrapKind::kTapeCleanReplace:
      return {kTrapTapeCleanReplace,
              format_trap_text("Tape Drive Cleaning Tape Needs Replacing, slot number: %d, bus number: %d, drive ID: %d\n",
                     g.slot, g.a, g.b),
              {0, 1, 2, 3}};
    case TrapKind::kBoxFan:
      return {kTrapBoxFan,
              format_trap_text("Fan Status Change, device: %s, slot number: %d, bus number: %d.\nStorage system fan status "
                     "changed to %s\n",
                     dev, g.slot, g.a, txt),
              {2}};
    case TrapKind::kBoxTempFailed:
      return {kTrapBoxTempFailed,
              format_trap_text("Storage System Temperature Failure, device: %s, slot number: %d, bus number: %d.\nStorage "
                     "system will be shut down.\n",
                     dev, g.slot, g.a),
              {4}};
    case TrapKind::kBoxTempDegraded:
      return {kTrapBoxTempDegraded,
              format_trap_text("Storage System Temperature Degraded, device: %s, slot number : %d, bus number: "
                     "%d.\nTemperature is outside of normal range.\n",
                     dev, g.slot, g.a),
              {4}};
    case TrapKind::kBoxTempOk:
      return {kTrapBoxTempOk,
              format_trap_text("Torvex Storage System, device: %s, slot number: %d, bus number: %d.\nStorage system "
                     "temperature OK.\n",
                     dev, g.slot, g.a),
              {4}};
    case TrapKind::kBoxPanelIn:
      return {kTrapBoxPanelIn,
              format_trap_text("Storage System side panel is in place, device: %s, slot number : %d, bus number: %d.\n", dev,
                     g.slot, g.a),
              {5}};
    case TrapKind::kBoxPanelOut:
      return {kTrapBoxPanelOut,
              format_trap_text("Storage System side panel is removed, device: %s, slot number: %d, bus number: %d.\n", dev,
                     g.slot, g.a),
              {5}};
    case TrapKind::kBoxPowerDegraded:
      return {kTrapBoxPowerDegraded,
              format_trap_text("Storage System power supply condition has been set to degraded,\ndevice: %s, slot number: %d, "
                     "bus number: %d.\n",
                     dev, g.slot, g.a),
              {6}};
  }
  // Reached only if kind matches none of the cases, and then yields a value-initialised message.
  return {};
}

}  // namespace zagarrayd
