// The record builders.
#include "server/agents/zagrackd/rack_records.h"

#include <cstdio>

namespace zagrackd {
namespace {

// Copies at most 32 bytes and stops at the first NUL, so a payload that fills all 32 without a
// terminator is still read within bounds. An invalid block gives an empty text.
std::string block_text(const RackObject& block) {
  if (!block.valid()) return {};
  const char* s = reinterpret_cast<const char*>(block.payload());
  std::size_t n = 0;
  while (n < 32 && s[n]) ++n;
  return std::string(s, n);
}

// The rack-list entry of an address (-1 when not listed).
int entry_of(const RackView& view, std::uint16_t address) {
  if (!view.rack_list.valid()) return -1;
  const int n = view.rack_list.count();
  // The count is read from the object itself, so the walk is capped at eight entries whatever it
  // says.
  for (int i = 0; i < n && i < 8; ++i)
    if (entry_word(view.rack_list, i, 7) == address) return i;
  return -1;
}

// Gives 0 without a valid block; otherwise a nonzero first byte gives 3 and a zero one 4.
int mgmt_uid(const RackObject& block6) {
  if (!block6.valid()) return 0;
  return block6.payload()[0] ? 3 : 4;
}

// Fills the enclosure fields that both kinds of record share. Fields not written here keep the
// zeroes of the record's initialiser unless the caller sets them, as server_record does with
// kName.
void common_row(Bytes<enclosure::kSize>& e, const RackView& view, int chassis, std::uint16_t address,
                const std::string& serial, const Neighbours& n, const RackObject& block6) {
  using namespace enclosure;
  put_int(e, kRack, 1);
  put_int(e, kIndex, chassis);
  // Stands only until close_record writes the final condition, so that call has to come after this
  // one.
  put_int(e, kCondition, 1);
  put_int(e, kTrapSeq, -1);
  put_text(e, kRackName, 32, block_text(view.local.info[2]));
  put_text(e, kRackUid, 32, block_text(view.local.info[5]));
  const int entry = entry_of(view, address);
  // An address missing from the rack list leaves the firmware text empty rather than failing the
  // record.
  if (entry >= 0) {
    // Entries follow a 4-byte head of the payload. Entry bytes 13 and 14 hold the revision, so
    // 0x82 and 0x05 become "2.05".
    const std::uint8_t* p = view.rack_list.payload() + 4 + entry * kEntry;
    put_text(e, kFwRev, 32, firmware_text(p[13], p[14]));
  }
  put_int(e, kMgmtUid, mgmt_uid(block6));
  put_int(e, kAddress, address);
  put_int(e, kHeight, -1);
  put_int(e, kWidth, -1);
  put_int(e, kDepth, -1);
  put_text(e, kSerial, 32, serial);
  put_text(e, kSerialPrev, 32, n.serial_a);
  put_text(e, kSerialNext, 32, n.serial_b);
}

// All six flags are plain ints, so a swapped pair compiles unnoticed; keep the calls in parameter
// order. The server enclosure passes 2 for blades, connectors and fuses, a power enclosure for
// supplies alone.
void has_flags(Bytes<enclosure::kSize>& e, int blades, int supplies, int connectors, int temps, int fans, int fuses) {
  using namespace enclosure;
  put_int(e, kHasBlades, blades);
  put_int(e, kHasSupplies, supplies);
  put_int(e, kHasConnectors, connectors);
  put_int(e, kHasTemps, temps);
  put_int(e, kHasFans, fans);
  put_int(e, kHasFuses, fuses);
}

// Failed (4) wins over degraded (3), and neither gives 2. The two seen flags are only ever OR-ed,
// so one bad enclosure stays visible after good ones are closed.
void close_record(EnclosureRecord& r, bool failed, bool degraded, RackRecords& out) {
  put_int(r.enclosure, enclosure::kCondition, failed ? 4 : degraded ? 3 : 2);
  out.failed_seen |= failed;
  out.degraded_seen |= degraded;
}

EnclosureRecord server_record(const RackView& view) {
  EnclosureRecord r;
  r.server = true;
  const LocalController& local = view.local;
  common_row(r.enclosure, view, 1, view.rack_address, local.serial, local.neighbours, local.info[6]);
  has_flags(r.enclosure, 2, 1, 2, 1, 1, 2);
  const std::string name = block_text(local.info[3]);
  put_text(r.enclosure, enclosure::kName, 32, name);
  bool failed = false;

  if (local.health.valid()) {
    const std::uint8_t* h = local.health.payload();
    // The index is the number of rows so far plus one, so the order of the calls below fixes each
    // fuse's number. Reordering the loops would renumber the rows.
    auto add = [&](const std::string& location, bool open) {
      Bytes<fuse::kSize> f{};
      put_int(f, fuse::kRack, 1);
      put_int(f, fuse::kChassis, 1);
      put_int(f, fuse::kIndex, static_cast<int>(r.fuses.size()) + 1);
      put_int(f, fuse::kPresent, 3);
      put_int(f, fuse::kTrapSeq, -1);
      put_int(f, fuse::kCondition, open ? 4 : 2);
      failed |= open;
      put_text(f, fuse::kLocation, 64, location);
      put_text(f, fuse::kEnclosureName, 32, name);
      put_text(f, fuse::kSparePart, 32, get_text(r.enclosure, enclosure::kSparePart, 32));
      put_text(f, fuse::kSerial, 32, local.serial);
      put_text(f, fuse::kRackName, 32, block_text(local.info[2]));
      put_text(f, fuse::kRackUid, 32, block_text(local.info[5]));
      r.fuses.push_back(f);
    };
    char text[64];
    // Byte 3 covers the A fuses of slots 1 to 8 (indexes 1 to 8) and byte 4 the B fuses (9 to 16).
    // A set bit means open: byte 4 = 0x04 is bit 2, so slot 3 Fuse B, index 11, gets condition 4.
    for (int byte : {3, 4}) {
      for (int bit = 0; bit < 8; ++bit) {
        std::snprintf(text, sizeof text, byte == 3 ? "Server Blade Slot %d - Fuse A" : "Server Blade Slot %d - Fuse B",
                      bit + 1);
        add(text, (h[byte] >> bit) & 1);
      }
    }
    // Side B comes first with indexes 17 and 18, then side A with 19 and 20. Only the low two bits
    // of each byte are used.
    for (int byte : {5, 6}) {
      const char* side = byte == 5 ? "Network Side B" : "Network Side A";
      for (int bit = 0; bit < 2; ++bit) {
        std::snprintf(text, sizeof text, bit == 0 ? "%s - Fuse A" : "%s - Fuse B", side);
        add(text, (h[byte] >> bit) & 1);
      }
    }
  }

  put_int(r.server_row, server_enclosure::kRack, 1);
  put_int(r.server_row, server_enclosure::kIndex, 1);
  put_int(r.server_row, server_enclosure::kMaxBlades, 8);
  put_text(r.server_row, server_enclosure::kName, 32, name);

  using namespace blade;
  // Slots lie two addresses apart from 176: 0xB4 is 180, and (180 - 176) / 2 + 1 gives position 3.
  const int position = (static_cast<int>(view.own_address) - 176) / 2 + 1;
  put_int(r.blade, kRack, 1);
  put_int(r.blade, kChassis, 1);
  put_int(r.blade, kIndex, position);
  put_int(r.blade, kPosition, position);
  put_int(r.blade, kSlotsUsed, 1);
  put_int(r.blade, kPresent, 3);
  put_int(r.blade, kHasFuses, 2);
  for (std::size_t at : {kHeight, kWidth, kDepth, kTrapSeq}) put_int(r.blade, at, -1);
  put_text(r.blade, kName, 32, block_text(local.info[4]));
  put_text(r.blade, kEnclosureName, 32, name);
  put_text(r.blade, kEnclosureSerial, 32, local.serial);
  put_text(r.blade, kRackName, 32, block_text(local.info[2]));
  put_text(r.blade, kRackUid, 32, block_text(local.info[5]));

  // Both connector rows are built even without a health object; only their type then stays at 1.
  for (int index = 1; index <= 2; ++index) {
    Bytes<connector::kSize> c{};
    put_int(c, connector::kRack, 1);
    put_int(c, connector::kChassis, 1);
    put_int(c, connector::kIndex, index);
    put_text(c, connector::kLocation, 64, index == 1 ? "Network Side B" : "Network Side A");
    int type = 1;
    // Bit 0 of byte 7 belongs to connector 1 and bit 1 to connector 2, set giving 3 and clear 2. A
    // byte of 0x02 therefore yields types 2 and 3.
    if (local.health.valid()) type = (local.health.payload()[7] >> (index - 1)) & 1 ? 3 : 2;
    put_int(c, connector::kType, type);
    put_int(c, connector::kPresent, 2);
    put_int(c, connector::kHasFuses, 2);
    put_text(c, connector::kEnclosureName, 32, name);
    put_text(c, connector::kEnclosureSerial, 32, local.serial);
    r.connectors.push_back(c);
  }
  r.second_condition.clear();
  return r;
}

// failed and degraded are only raised here, never cleared, so the caller must pass them in as
// false. The enclosure's own condition is left for close_record.
EnclosureRecord power_record(const RackView& view, const Component& c, int chassis, bool& failed, bool& degraded) {
  EnclosureRecord r;
  r.power = true;
  common_row(r.enclosure, view, chassis, c.address, c.serial, c.neighbours, c.info6);
  has_flags(r.enclosure, 1, 2, 1, 1, 1, 1);

  put_int(r.power_row, power_enclosure::kRack, 1);
  put_int(r.power_row, power_enclosure::kIndex, chassis);
  put_int(r.power_row, power_enclosure::kRedundant, 1);
  put_int(r.power_row, power_enclosure::kLoadBalanced, 1);
  put_int(r.power_row, power_enclosure::kInputPwrType, 1);
  // Starts at 1 and is raised by the bays below; it stays 1 if no bay delivers a reading.
  put_int(r.power_row, power_enclosure::kCondition, 1);
  if (c.health.valid()) {
    const std::uint8_t* p = c.health.payload();
    put_int(r.power_row, power_enclosure::kLoadBalanced, (p[3] & 1) ? 3 : 2);
    // Two bytes, low one first. Either bit of the mask 0x12 (bit 1 or bit 4) gives 2, neither
    // gives 3.
    const int status2 = p[4] | (p[5] << 8);
    put_int(r.power_row, power_enclosure::kRedundant, (status2 & 0x12) ? 2 : 3);
  }
  bool fed = false;
  // Six rows are always written, whatever the enclosure holds. An empty bay, or one without valid
  // health, keeps the defaults set first: present 2, condition 1 and readings of -1.
  for (int bay = 1; bay <= 6; ++bay) {
    Bytes<supply::kSize> s{};
    put_int(s, supply::kRack, 1);
    put_int(s, supply::kChassis, chassis);
    put_int(s, supply::kIndex, bay);
    put_int(s, supply::kPosition, bay);
    put_int(s, supply::kStatus, 1);
    put_int(s, supply::kInputLine, 1);
    put_int(s, supply::kPresent, 2);
    put_int(s, supply::kCondition, 1);
    for (std::size_t at : {supply::kMaxOutput, supply::kCurOutput, supply::kIntakeTemp, supply::kExhaustTemp, supply::kTrapSeq}) put_int(s, at, -1);
    put_text(s, supply::kEnclosureSerial, 32, c.serial);
    put_text(s, supply::kEnclosureName, 32, get_text(r.enclosure, enclosure::kName, 32));
    put_text(s, supply::kRackName, 32, block_text(view.local.info[2]));
    put_text(s, supply::kRackUid, 32, block_text(view.local.info[5]));
    // Each bay has 5 bytes after a 4-byte head, so bay 3 starts at 14. The pointer is formed
    // before the checks but read only after valid() and the bay count have passed, so the order of
    // the tests in the next line matters.
    const std::uint8_t* e = c.chassis.payload() + 4 + 5 * (bay - 1);
    const bool occupied = c.chassis.valid() && bay <= c.bays && (e[3] | e[4]) != 0;
    if (occupied && c.bay_health[bay - 1].valid()) {
      const std::uint8_t* h = c.bay_health[bay - 1].payload();
      put_int(s, supply::kPresent, 3);
      put_text(s, supply::kFwRev, 32, firmware_text(h[19], h[20]));
      // A 24-bit value, low byte first. It is kept undivided and in 64 bits because the feed
      // calculation below multiplies it.
      const std::int64_t max = h[4] + 256 * h[5] + 65536 * h[6];
      put_int(s, supply::kMaxOutput, static_cast<std::int32_t>(max / 1000));
      put_int(s, supply::kCurOutput, (h[1] + 256 * h[2] + 65536 * h[3]) / 1000);
      put_int(s, supply::kIntakeTemp, h[12]);
      put_int(s, supply::kExhaustTemp, h[15]);
      const int condition = supply_condition(h);
      put_int(s, supply::kCondition, condition);
      if (condition == 4) put_int(s, supply::kStatus, 2);
      failed |= condition == 4;
      degraded |= condition == 3;
      // The row takes the worst supply: conditions 2, 3 and 4 rise in severity, so the maximum is
      // enough.
      if (condition > get_int(r.power_row, power_enclosure::kCondition))
        put_int(r.power_row, power_enclosure::kCondition, condition);
      // Only the first occupied bay with valid health sets the feed; later bays don't change it.
      // With 0x1000 and 0xE6 it is 4096 * 230 / 10000 = 94.
      if (!fed) {
        fed = true;
        // Computed in 64 bits and wrapped to 32 explicitly.
        const std::int64_t feed = max * (h[10] + 256 * h[11]) / 10000;
        put_int(r.power_row, power_enclosure::kPwrFeedMax, static_cast<std::int32_t>(static_cast<std::uint32_t>(feed)));
      }
    }
    r.supplies.push_back(s);
    // Kept in step with supplies, one entry for each row at the same position.
    r.second_condition.push_back(0);
  }
  return r;
}

}  // namespace

// Each nibble is printed in decimal, not hex, so a minor byte of 0xFF gives "1515". The longest
// result, "127.1515", fits the buffer.
std::string firmware_text(int major, int minor) {
  char b[16];
  std::snprintf(b, sizeof b, "%d.%d%d", major & 0x7F, (minor >> 4) & 0xF, minor & 0xF);
  return b;
}

// Reads h[12] to h[18]. Failure is tested first: bit 2 of h[18], or either reading at or above its
// upper limit, gives 4 whatever the other reading says.
int supply_condition(const std::uint8_t* h) {
  if ((h[18] & 4) || h[12] >= h[14] || h[15] >= h[17]) return 4;
  // Both readings must be strictly below their lower limits; an intake of 40 against a limit of 40
  // already falls through to 3.
  if (h[12] < h[13] && h[15] < h[16]) return 2;
  return 3;
}

std::vector<int> chassis_numbers(const RackView& view) {
  std::vector<int> out;
  const int n = view.component_count;
  // Positions count only when there are exactly two components and they differ. Otherwise numbers
  // run on from 2, so a single component at position 4 still gets 2.
  const bool by_position = n == 2 && view.components[0].position != view.components[1].position;
  int c = 1;
  for (int k = 0; k < n; ++k) {
    int next = by_position ? view.components[k].position + 1 : c + 1;
    // Chassis 1 is the server enclosure's and numbers never repeat: such a
    // component takes the next free number from 2.
    bool clash = next <= 1;
    for (int used : out) clash |= used == next;
    if (clash) {
      next = 2;
      // Rescans the numbers given so far after each step until a pass finds no match. Positions 0
      // and 1 show it: the first wants 1 and gets 2, the second then wants 2 and moves to 3.
      for (bool taken = true; taken;) {
        taken = false;
        for (int used : out) taken |= used == next;
        if (taken) ++next;
      }
    }
    out.push_back(next);
    c = next;
  }
  return out;
}

void build_records(const RackView& view, RackRecords& out) {
  // Clears rows and seen flags of an earlier build, so the same object can be filled again.
  out = RackRecords{};
  EnclosureRecord server = server_record(view);
  bool failed = false;
  // The server enclosure's state is read back from its fuse rows. Without valid health there are
  // no rows, and it closes with condition 2.
  for (const auto& f : server.fuses) failed |= get_int(f, fuse::kCondition) == 4;
  close_record(server, failed, false, out);
  // The server record must be closed before this move and pushed before any power enclosure, since
  // readers rely on it being first.
  out.records.push_back(std::move(server));
  const std::vector<int> numbers = chassis_numbers(view);
  for (int k = 0; k < view.component_count; ++k) {
    bool f = false, d = false;
    EnclosureRecord r = power_record(view, view.components[k], numbers[static_cast<std::size_t>(k)], f, d);
    close_record(r, f, d, out);
    out.records.push_back(std::move(r));
  }
  using namespace asset;
  put_int(out.asset, kIndex, 1);
  for (std::size_t at : {kTrapSeq, kHeight, kWidth, kDepth}) put_int(out.asset, at, -1);
  put_text(out.asset, kName, 32, block_text(view.local.info[2]));
  put_text(out.asset, kUid, 32, block_text(view.local.info[5]));
  // Either text block is enough. With neither, the asset row is still filled but marked as not
  // valid.
  out.asset_valid = view.local.info[2].valid() || view.local.info[5].valid();
}

}  // namespace zagrackd
