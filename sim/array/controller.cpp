/*
 * Keeps the state of a simulated array controller, turns it into BMIC replies, changes it on
 * control commands, and builds the controllers from the profile. bmic() clears the caller's
 * buffer, picks the reply by command and lets helpers fill in the fields. Units, drives, boxes and
 * tapes live in a Storage that redundant partners share, and its mutex also covers the
 * controller's own changing state. Entry points such as bmic, scsi, control and show take that
 * mutex; the helpers they call must not take it again. The profile is read in passes: controllers,
 * storage, the sections that fill it, and at the end the Controller objects.
 */
#include "sim/array/controller.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/array/bmic.h"
#include "platform/array/notify_event.h"
#include "sim/array/box.h"
#include "sim/pci.h"
#include "sim/simulator.h"

namespace torvex::sim::array {

using bmic::get16;
using bmic::get32;
using bmic::put16;
using bmic::put32;

namespace {

// Pads the whole field first, then copies over it, so a short text leaves padding and a long one
// is cut without a terminator. The caller guarantees len bytes at off.
void put_text(std::uint8_t* b, std::size_t off, std::size_t len, const std::string& s, char pad = ' ') {
  std::memset(b + off, pad, len);
  std::memcpy(b + off, s.data(), std::min(len, s.size()));
}

// width is a minimum number of digits: 5 prints as 0x05, and with width 8 as 0x00000005. Even a
// full 32-bit value fits the 16-byte buffer.
std::string hex(std::uint32_t v, int width = 2) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*x", width, v);
  return buf;
}

// The numbers are what sense configuration reports as fault tolerance. A word missing here is
// refused when the profile is read.
const std::map<std::string, int> kModes = {{"none", 0}, {"raid4", 1}, {"raid1", 2}, {"raid5", 3}, {"adg", 5}};

const std::map<std::string, std::uint8_t> kUnitStatus = {
    {"ok", 0},           {"failed", 1},     {"unconfigured", 2}, {"recovering", 3},    {"ready", 4},
    {"rebuilding", 5},   {"wrong-drive", 6}, {"bad-connect", 7}, {"overheating", 8},   {"shutdown", 9},
    {"expanding", 10},   {"not-available", 11}, {"queued", 12}};

// Takes a word from the table or a number from 0 to 255, so status values without a word can be
// tried too. fail is expected to throw; value_or keeps the result defined as 0 if it returned.
std::uint8_t unit_status(const std::string& word, const std::function<void()>& fail) {
  auto it = kUnitStatus.find(word);
  if (it != kUnitStatus.end()) return it->second;
  auto n = parse_uint(word, 255);
  if (!n) fail();
  return static_cast<std::uint8_t>(n.value_or(0));
}

}  // namespace

// The storage pointer may be shared with a partner controller, in which case both lock the same
// mutex and see the same units and drives. The identity and the accelerator are this controller's
// own.
Controller::Controller(Identity id, std::shared_ptr<Storage> storage, std::optional<Accelerator> accel)
    : id_(std::move(id)), storage_(std::move(storage)), accel_(accel) {}

// The one numbering used for map bits, the drives map and unit members. Drive 1.3 is 1 x 7 + 3 =
// 10 on the small map and 19 with 16 drives per bus. It checks no range, so callers must.
int Controller::drive_index(int bus, int pos) const {
  return bus * (id_.large_map ? id_.drives_per_bus : 7) + pos;
}

std::optional<int> Controller::parse_drive(const std::string& text) const {
  unsigned b, p;
  char extra;
  // The third conversion catches trailing text: "1.0" converts two items, "1.0x" three, and the
  // latter is refused.
  if (std::sscanf(text.c_str(), "%u.%u%c", &b, &p, &extra) != 2) return std::nullopt;
  const int per_bus = id_.large_map ? id_.drives_per_bus : 7;
  if (static_cast<int>(b) >= id_.buses || static_cast<int>(p) >= per_bus) return std::nullopt;
  // The small map has 2 x 7 drives, so 13 is its highest index.
  if (!id_.large_map && drive_index(static_cast<int>(b), static_cast<int>(p)) >= 14) return std::nullopt;
  return drive_index(static_cast<int>(b), static_cast<int>(p));
}

// Locks, because a failover changes the role while commands are being answered. Code that already
// holds the storage mutex reads id_.redundancy directly.
int Controller::redundancy() const {
  std::lock_guard<std::mutex> g(storage_->mu);
  return id_.redundancy;
}

// Partners share the mutex but each has its own role, so a failover calls this once per
// controller, and a command between the two calls sees one changed and the other not.
void Controller::set_redundancy(int r) {
  std::lock_guard<std::mutex> g(storage_->mu);
  id_.redundancy = r;
}

// Adds bits to what the buffer holds, so it must start zeroed, as bmic leaves it. The large map
// has a 16-bit word per bus: with 16 drives per bus, drive 19 is bit 3 of word 1. The small map is
// one 32-bit word where drive 10 is bit 10. Drives past bus 7 or bit 31 are left out.
void Controller::set_map(std::uint8_t* d, std::size_t small_off, std::size_t large_off,
                         const std::vector<int>& drives) const {
  for (int i : drives) {
    if (id_.large_map) {
      const int b = i / id_.drives_per_bus;
      if (b < 8) put16(d, large_off + 2 * b, static_cast<std::uint16_t>(get16(d, large_off + 2 * b) | 1u << (i % id_.drives_per_bus)));
    } else if (i < 32) {
      put32(d, small_off, get32(d, small_off) | 1u << i);
    }
  }
}

void Controller::identify(std::uint8_t* d) const {
  // The units configured: a deleted one leaves a gap in the numbers.
  d[bmic::idc::kLogicalDrives] = static_cast<std::uint8_t>(
      std::count_if(storage_->units.begin(), storage_->units.end(), [](const Unit& u) { return !u.deleted; }));
  put_text(d, bmic::idc::kFirmware, 4, id_.firmware);
  // Absent drives stay in the storage with present off, so they have to be filtered here; a pulled
  // drive leaves the map without losing its description.
  std::vector<int> present, external;
  for (const auto& [i, dr] : storage_->drives)
    if (dr.present) {
      present.push_back(i);
      if (dr.external) external.push_back(i);
    }
  set_map(d, bmic::idc::kDrivePresent, bmic::idc::kLargePresent, present);
  // Reported with the small map alone, which is why one offset serves for both arguments.
  if (!id_.large_map) set_map(d, bmic::idc::kExternalDrives, bmic::idc::kExternalDrives, external);
  for (const Tape& t : storage_->tapes) {
    if (!t.present) continue;
    if (id_.large_map) {
      // With the large map, tapes get a 16-bit word per bus with the SCSI id as bit: id 5 on bus 1
      // sets 0x20 in the second word. The small map has a single word indexed by the id.
      const std::size_t w = bmic::idc::kLargeNonDisk + 2 * static_cast<std::size_t>(t.bus);
      put16(d, w, static_cast<std::uint16_t>(get16(d, w) | 1u << t.target));
    } else {
      put32(d, bmic::idc::kNonDisk, get32(d, bmic::idc::kNonDisk) | 1u << t.target);
    }
  }
  put32(d, bmic::idc::kBoardId, id_.board);
  d[bmic::idc::kMarketingRev] = static_cast<std::uint8_t>(id_.marketing);
  d[bmic::idc::kFlags] = id_.large_map ? bmic::idc::kFlagLargeMap | bmic::idc::kFlagPerBusMaps : 0;
  d[bmic::idc::kBuses] = static_cast<std::uint8_t>(id_.buses);
  d[bmic::idc::kDrivesPerBus] = static_cast<std::uint8_t>(id_.large_map ? id_.drives_per_bus : 0);
  // Without redundancy these fields stay zero from the cleared buffer.
  if (id_.redundancy != 0) {
    d[bmic::idc::kRedModes] = 0x01;
    d[bmic::idc::kRedCurrentMode] = id_.red_mode;
    // A standby controller reports a current mode but not the active bit; that bit tells the two
    // partners apart.
    d[bmic::idc::kRedStatus] = id_.redundancy == 1 ? bmic::idc::kRedActive : 0;
    d[bmic::idc::kRedFailure] = id_.failure;
  }
  d[bmic::idc::kDaughterBoard] = id_.daughter;
  put32(d, bmic::idc::kClock, id_.clock);
  d[bmic::idc::kAccessModule] = id_.access_module[0];
  d[bmic::idc::kAccessModule2] = id_.access_module[1];
}

// u counts from 0. The caller holds the lock and has cleared the buffer, so a unit that does not
// exist or was deleted reads as zeros apart from the port word.
void Controller::sense_config(int u, std::uint8_t* d) const {
  put16(d, bmic::cfg::kCompatPort, id_.compat_port);
  if (u < 0 || static_cast<std::size_t>(u) >= storage_->units.size()) return;
  const Unit& un = storage_->units[static_cast<std::size_t>(u)];
  if (un.deleted) return;
  put32(d, bmic::cfg::kSignature, un.signature);
  put16(d, bmic::cfg::kFaultTolerance, static_cast<std::uint16_t>(un.mode));
  put16(d, bmic::cfg::kDriveCount, static_cast<std::uint16_t>(un.drives.size()));
  // 128 heads of 32 sectors are 4096 blocks of 512 bytes, or 2 MB a cylinder: 8678 MB gives 4339
  // cylinders. Keep the divisor in step with the heads and sectors below.
  put16(d, bmic::cfg::kCylinders, static_cast<std::uint16_t>(std::min<std::uint32_t>(un.size_mb / 2, 0xFFFF)));
  d[bmic::cfg::kHeads] = 128;
  d[bmic::cfg::kSectors] = 32;
  set_map(d, bmic::cfg::kDriveMap, bmic::cfg::kLargeDriveMap, un.drives);
  // Kilobytes to 512-byte blocks: a 16 KB stripe is reported as 32.
  put16(d, bmic::cfg::kDistribution, static_cast<std::uint16_t>(un.stripe_kb * 2));
  set_map(d, bmic::cfg::kSpareMap, bmic::cfg::kLargeSpareMap, un.spares);
  put32(d, bmic::cfg::kBlocksPerDrive, un.blocks_per_drive);
}

// Unlike sense_config, a missing or deleted unit has a status of its own here, because zero would
// read as ok.
void Controller::sense_status(int u, std::uint8_t* d) const {
  if (u < 0 || static_cast<std::size_t>(u) >= storage_->units.size() || storage_->units[static_cast<std::size_t>(u)].deleted) {
    d[bmic::lds::kStatus] = bmic::lds::kUnconfigured;
    return;
  }
  const Unit& un = storage_->units[static_cast<std::size_t>(u)];
  d[bmic::lds::kStatus] = un.status;
  // The failed members are kept as a set; set_map wants a vector.
  const std::vector<int> failed(un.failed.begin(), un.failed.end());
  set_map(d, bmic::lds::kFailedMap, bmic::lds::kLargeFailedMap, failed);
  // How far a rebuild or expansion has to go. Nothing counts it down; it keeps the value given by
  // the profile or the control command.
  put32(d, bmic::lds::kBlocksLeft, un.blocks_left);
  d[bmic::lds::kSpareStatus] = un.spare_status;
  // Spares building or active are in use.
  if (un.spare_status == 0x11 || un.spare_status == 0x13 || un.spare_status == 0x15)
    set_map(d, bmic::lds::kActiveSpareMap, bmic::lds::kLargeActiveSpareMap, un.spares);
  // Each pair is spare and replaced drive. Spare 7 standing in for drive 2 puts 2 at entry 7 of
  // the small table, 0x82 at entry 7 of the large one, and 0x87 as the rebuilding drive.
  for (const auto& [spare, replaced] : un.replacing) {
    if (spare < 32) d[bmic::lds::kSpareReplace + spare] = static_cast<std::uint8_t>(replaced);
    // Bit 7 marks an entry as used; without it, replacing drive 0 would look like an empty entry.
    if (spare < 128) d[bmic::lds::kLargeSpareReplace + spare] = static_cast<std::uint8_t>(replaced | 0x80);
    d[bmic::lds::kRebuildingDrive] = static_cast<std::uint8_t>(spare | 0x80);
  }
}

// False means an empty bay or an unknown index, and bmic turns it into result 3. Expects the lock
// held and d cleared.
bool Controller::identify_drive(int drive, std::uint8_t* d) const {
  auto it = storage_->drives.find(drive);
  if (it == storage_->drives.end() || !it->second.present) return false;
  const Drive& dr = it->second;
  d[bmic::idp::kBus] = static_cast<std::uint8_t>(dr.bus);
  d[bmic::idp::kTarget] = static_cast<std::uint8_t>(dr.pos);
  d[bmic::idp::kLun] = 0;
  put16(d, bmic::idp::kBlockSize, dr.block_size);
  put32(d, bmic::idp::kBlocks, dr.blocks);
  // Padded with zeros, not blanks; a text of full length has no terminator.
  put_text(d, bmic::idp::kModel, 40, dr.model, '\0');
  put_text(d, bmic::idp::kSerial, 40, dr.serial, '\0');
  put_text(d, bmic::idp::kFirmware, 8, dr.firmware, '\0');
  d[bmic::idp::kTransfer] = dr.transfer;
  // A predicted failure is bit 1, added to the profile's monitoring bits: 0x05 becomes 0x07.
  // Switching the prediction off brings 0x05 back, since the stored value is not changed.
  d[bmic::idp::kMonitoring] = static_cast<std::uint8_t>(dr.monitoring | (dr.predictive ? 0x02 : 0));
  d[bmic::idp::kTransfer2] = dr.transfer2;
  // A new-style backplane numbers its box and bays itself: the one box on the
  // bus, the bays from 1 in position order.
  auto box = storage_->boxes.find(dr.bus);
  // Other backplanes leave box and bay at zero.
  if (box != storage_->boxes.end() && box->second.new_style) {
    d[bmic::idp::kBoxOnBus] = 1;
    d[bmic::idp::kBayInBox] = static_cast<std::uint8_t>(dr.pos + 1);
  }
  return true;
}

// Dereferences the accelerator, so the caller must have checked that there is one; bmic does and
// answers 3 otherwise.
void Controller::posted_write(std::uint8_t* d) const {
  const Accelerator& a = *accel_;
  std::uint32_t map = 0;
  // One bit per logical drive from 0, hence the stop at 32. A deleted unit must not show as
  // accelerated.
  for (std::size_t u = 0; u < storage_->units.size() && u < 32; ++u)
    if (storage_->units[u].accelerated && !storage_->units[u].deleted) map |= 1u << u;
  put32(d, bmic::pws::kUnitMap, map);
  put16(d, bmic::pws::kReadMemory, a.read_memory);
  put16(d, bmic::pws::kMemory, a.memory);
  d[bmic::pws::kDisabled] = a.disabled;
  put32(d, bmic::pws::kFlags, a.flags);
  put16(d, bmic::pws::kErrorCode, a.error_code);
  put16(d, bmic::pws::kTotalMemory, a.total_memory);
  put16(d, bmic::pws::kBatteries, a.batteries);
  put16(d, bmic::pws::kRecharging, a.recharging);
  put16(d, bmic::pws::kReadErrors, a.read_errors);
  put16(d, bmic::pws::kWriteErrors, a.write_errors);
  put16(d, bmic::pws::kBatteryFail, a.battery_failed);
  d[bmic::pws::kMemoryUnit] = a.memory_unit;
}

// The five controller counters and the units' eight are fixed numbers from the profile, so reading
// them twice gives the same reply.
void Controller::performance(std::uint8_t* d) const {
  put32(d, bmic::perf::kTicks, id_.perf[0]);
  put32(d, bmic::perf::kVersion, id_.perf[1]);
  put32(d, bmic::perf::kBusy, id_.perf[2]);
  put32(d, bmic::perf::kCommands, id_.perf[3]);
  put32(d, bmic::perf::kLatency, id_.perf[4]);
  for (std::size_t u = 0; u < storage_->units.size() && u < 32; ++u) {
    // Skipped, not closed up: the block of a deleted unit stays zero and the later units keep
    // their places.
    if (storage_->units[u].deleted) continue;
    std::uint8_t* b = d + bmic::perf::kUnits + bmic::perf::kUnitSize * u;
    for (std::size_t k = 0; k < 8; ++k) put32(b, 4 * k, storage_->units[u].perf[k]);
  }
}

namespace {

// Counters of the monitor page (0x200): u32 ones read o * 100 + drive, u16
// ones o + drive; the functional-test words come from the profile.
constexpr std::size_t kMonitor32[] = {0x44, 0x48, 0x4C, 0x50, 0x54, 0x60, 0x64, 0x68, 0x6C, 0x70,
                                      0x74, 0x78, 0x7C, 0x8E, 0x92, 0xA6, 0xAA, 0xAE, 0xB2, 0xB6};
constexpr std::size_t kMonitor16[] = {0x96, 0x98, 0x9C, 0x9E, 0xA0, 0xA2, 0xA4, 0xC6, 0xC8, 0xCA, 0xCC, 0xCE};
// Threshold page: u32 ones read 1000 + o, u16 ones 100 + o.
constexpr std::size_t kThreshold32[] = {0x02, 0x06, 0x0A, 0x16, 0x1A, 0x1E, 0x22, 0x48, 0x4C, 0x50, 0x54, 0x58};
constexpr std::size_t kThreshold16[] = {0x38, 0x3A, 0x3E, 0x40, 0x42, 0x44, 0x46, 0x60, 0x62, 0x64, 0x66, 0x68};

// A steady clock, so changing the system time cannot lengthen or shorten a blink.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The values are made from offset and drive so that a reader can check it picked the right field:
// on the normal page drive 3 has 68 x 100 + 3 = 6803 at 0x44 and 150 + 3 = 153 at 0x96. The
// alternate page carries the spin-up time and the functional tests.
void Controller::monitor_page(const Drive& dr, int d, bool alternate, std::uint8_t* out) const {
  if (!alternate) {
    for (std::size_t o : kMonitor32) put32(out, o, static_cast<std::uint32_t>(o * 100 + static_cast<std::size_t>(d)));
    for (std::size_t o : kMonitor16) put16(out, o, static_cast<std::uint16_t>(o + static_cast<std::size_t>(d)));
  } else {
    put16(out, bmic::mon::kSpinupTime, static_cast<std::uint16_t>(bmic::mon::kSpinupTime + static_cast<std::size_t>(d)));
  }
  // funct holds a pair per test, normal page first. From 60 70 40 20 0 0 the normal page gets 60,
  // 40, 0 and the alternate page 70, 20, 0.
  for (int i = 0; i < 3; ++i)
    put16(out, bmic::mon::kFunctTest1 + 2 * static_cast<std::size_t>(i), dr.funct[2 * i + (alternate ? 1 : 0)]);
}

// False stands for a bus the controller does not have. A bus without a box is a success with a
// zeroed reply, so its box-present byte reads 0.
bool Controller::bus_parameters(int bus, std::uint8_t* d) const {
  if (bus < 0 || bus >= id_.buses) return false;
  auto it = storage_->boxes.find(bus);
  if (it == storage_->boxes.end()) return true;
  const Box& b = it->second;
  put_text(d, bmic::bus::kVendor, 8, b.vendor, '\0');
  // The model text runs on into the box id, whose fourth character is the
  // placement ('E' external, 'I' internal).
  put_text(d, bmic::bus::kModel, 16, b.model);
  // Goes in after the model, whose blank padding would otherwise wipe it out: 9 characters of
  // model and 7 of id make up the 16.
  put_text(d, bmic::bus::kBoxId, 7, b.id);
  put_text(d, bmic::bus::kFirmware, 4, b.firmware, '\0');
  d[bmic::bus::kBoxPresent] = 1;
  // The four parts start out present and lose their bit when absent: fan 0x01, temperature 0x02,
  // panel 0x04, power 0x08. Trouble goes into separate bytes, so a failed fan with the panel
  // removed gives status 0x05 while presence stays 0x0F.
  std::uint8_t presence = 0x0F, status = 0, temperature = 0, degraded = 0;
  if (b.fan == "absent") presence &= ~0x01;
  if (b.fan == "failed") status |= 0x01;
  if (b.fan == "degraded") degraded |= 0x01;
  if (b.temperature == "absent") presence &= ~0x02;
  if (b.temperature == "degraded") temperature |= 0x01;
  if (b.temperature == "failed") temperature |= 0x02;
  if (b.panel == "absent") presence &= ~0x04;
  if (b.panel == "removed") status |= 0x04;
  if (b.power == "absent") presence &= ~0x08;
  if (b.power == "degraded") status |= 0x08;
  d[bmic::bus::kStatus] = status;
  d[bmic::bus::kTemperature] = temperature;
  d[bmic::bus::kPresence] = presence;
  d[bmic::bus::kFanDegraded] = degraded;
  d[bmic::bus::kBoardRevision] = static_cast<std::uint8_t>(b.board_revision);
  // The hot-plug words form a table by bus, and just the word of the bus asked about is filled.
  put16(d, bmic::bus::kHotPlug + 2 * static_cast<std::size_t>(bus), b.hot_plug);
  put_text(d, bmic::bus::kSerial, 24, b.serial, '\0');
  if (b.new_style) d[bmic::bus::kMoreConnection] |= 0x04;
  return true;
}

// Does not lock: box_command calls it with the storage mutex held, and locking here would
// deadlock. A bus without a box, a short buffer or an unknown page returns false; in the last case
// the buffer has already been written to.
bool Controller::enclosure_page(int bus, std::uint8_t page, std::uint8_t* d, std::size_t length) const {
  auto it = storage_->boxes.find(bus);
  if (it == storage_->boxes.end() || length < bmic::ses::kPageSize) return false;
  const Box& b = it->second;
  std::memset(d, 0, bmic::ses::kPageSize);
  d[0] = page;
  // The length byte counts what follows the two header bytes.
  d[1] = static_cast<std::uint8_t>(bmic::ses::kPageSize - 2);
  switch (page) {
    case bmic::ses::kFanPage:
      // Low three bits all set: the fan module sits outside the drive cage.
      d[4] = b.fan == "absent" ? 0 : b.fan == "failed" ? 0xC8 : b.fan == "degraded" ? 0xC0 : 0x40;
      // Sets one of the low three bits, so they are never all set and the fan reads as inside the
      // cage. A good fan gives 0x41, an absent one 0x01.
      d[4] |= 0x01;
      return true;
    case bmic::ses::kPowerPage:
      // Two entries of two bytes, at offsets 2 and 4. They come from the supplies list, not from
      // the power word that bus_parameters reports.
      for (int i = 0; i < 2; ++i) {
        const std::string& st = b.supplies[static_cast<std::size_t>(i)];
        std::uint8_t e = st == "absent" ? 0 : st == "failed" ? bmic::ses::kInstalled | bmic::ses::kFault
                                                              : bmic::ses::kInstalled;
        e |= i == 0 ? 0x02 : 0x00;  // bay: supply 1 in bay 1 (bit 1), supply 2 in bay 2
        d[2 + 2 * i] = e;
      }
      return true;
    case bmic::ses::kTemperaturePage:
      // Four bytes per sensor: state, degrees, limit, hysteresis. The box's one temperature state
      // applies to all three.
      for (std::size_t i = 0; i < 3; ++i) {
        std::uint8_t* t = d + 2 + 4 * i;
        t[0] = b.temperature == "absent" ? 0 : b.temperature == "failed" ? 0xC4 : 0x44;
        // A degraded state needs a reading to match, so it is raised to at least the hysteresis:
        // 30 becomes 50 with the default, while 60 stays 60. The stored reading does not change.
        t[1] = b.temperature == "degraded" ? std::max(b.temperatures[i], b.temp_hysteresis) : b.temperatures[i];
        t[2] = b.temp_limit;
        t[3] = b.temp_hysteresis;
      }
      return true;
    case bmic::ses::kBackplanePage: {
      // From the box id: total bays (hex, third character), duplex (sixth, seventh: DT, DB).
      const char bays = b.id.size() > 2 ? b.id[2] : '0';
      // Capital hex digits only; anything else counts as 0 bays. The id "1XEE DT" has E in third
      // place, so 14 bays.
      d[4] = static_cast<std::uint8_t>(bays >= 'A' && bays <= 'F' ? bays - 'A' + 10 : bays >= '0' && bays <= '9' ? bays - '0' : 0);
      // Seven characters are needed before the sixth and seventh may be read. In "1XEE DT" they
      // are D and T: duplex, top half.
      if (b.id.size() > 6 && b.id[5] == 'D')
        d[6] = static_cast<std::uint8_t>(bmic::ses::kDuplex | (b.id[6] == 'T' ? bmic::ses::kDuplexTop : b.id[6] == 'B' ? bmic::ses::kDuplexBottom : 0));
      return true;
    }
    default:
      return false;
  }
}

// Finds the tape by SCSI id alone and answers for the first one present, so the bus plays no part.
// No match returns false, which bmic reports as 3.
bool Controller::non_disk(int target, std::uint8_t* d) const {
  for (const Tape& t : storage_->tapes) {
    if (!t.present || t.target != target) continue;
    std::uint8_t* q = d + bmic::ndi::kInquiry;
    q[bmic::ndi::kType] = 0x01;
    put_text(q, bmic::ndi::kVendor, 8, t.vendor);
    put_text(q, bmic::ndi::kProduct, 16, t.product);
    q[bmic::ndi::kSubtype] = t.subtype;
    // Page code and length of a serial-number page, 40 being the size of the zero-padded serial
    // that follows.
    d[bmic::ndi::kSerialPage + 1] = 0x80;
    d[bmic::ndi::kSerialPage + 3] = 40;
    put_text(d, bmic::ndi::kSerial, 40, t.serial, '\0');
    // The second copy of the inquiry data also carries the firmware revision.
    std::uint8_t* q2 = d + bmic::ndi::kInquiry2;
    q2[bmic::ndi::kType] = 0x01;
    put_text(q2, bmic::ndi::kVendor, 8, t.vendor);
    put_text(q2, bmic::ndi::kProduct, 16, t.product);
    put_text(q2, bmic::ndi::kRevision, 4, t.revision, '\0');
    return true;
  }
  return false;
}

// Results: 0 done, 1 failure forced by a control command, 2 unknown command or buffer too short, 3
// no such drive, bus, tape or accelerator, 4 counters read while monitoring is stopped. Takes the
// storage mutex, so the caller must not hold it.
int Controller::bmic(std::uint8_t command, std::uint8_t unit, std::uint32_t block, std::uint8_t* data,
                     std::size_t length) {
  std::lock_guard<std::mutex> g(storage_->mu);
  // Entry 0 stands for all commands. The check comes before anything else, so a forced failure
  // leaves buffer and state alone.
  if (failing_.count(0) || failing_.count(command)) return 1;
  const std::size_t need = bmic::transfer_length(command);
  if (need == 0 || length < need) return 2;
  // The reply helpers set just the fields they know and OR bits into maps, so they depend on this.
  // Blinking is the exception because its buffer is input.
  if (command != bmic::kBlinkDriveLeds) std::memset(data, 0, length);
  // The drive index is the top byte without bit 7. Commands that carry a bus or a target use the
  // whole block value instead.
  const int drive = static_cast<int>((block >> 24) & 0x7F);
  switch (command) {
    case bmic::kIdentifyController:
      identify(data);
      return 0;
    case bmic::kIdentifyLogicalDrive:
      // A missing unit is a success with zero blocks, not an error, so a reader can probe unit
      // numbers.
      if (unit < storage_->units.size() && !storage_->units[unit].deleted) {
        put16(data, bmic::idl::kBlockSize, 512);
        // Megabytes to 512-byte blocks: 8678 x 2048 = 17772544.
        put32(data, bmic::idl::kBlocks, storage_->units[unit].size_mb * 2048u);
      }
      return 0;
    case bmic::kSenseLogicalDriveStatus:
      sense_status(unit, data);
      return 0;
    case bmic::kSenseConfiguration:
      sense_config(unit, data);
      return 0;
    case bmic::kIdentifyPhysicalDrive:
      return identify_drive(drive, data) ? 0 : 3;
    case bmic::kBlinkDriveLeds:
      // Duration and start time are kept for the status read, which works out the time left from
      // them; no timer runs.
      blink_duration_ = get32(data, bmic::blink::kDuration);
      blink_start_ms_ = now_ms();
      // The whole record as sent (drive bits), for the status read.
      std::memcpy(blink_.data(), data, std::min(length, blink_.size()));
      return 0;
    case bmic::kNotifyOnEvent:
      // Events come out oldest first, one per command, and are gone once read. With none waiting
      // the command succeeds at once with a zeroed record.
      if (!events_.empty()) {
        std::memcpy(data, events_.front().data(), std::min(length, events_.front().size()));
        events_.pop_front();
      }
      return 0;
    case bmic::kSenseBlinkStatus: {
      // The record as sent, with the time left in place of the duration and
      // the seconds since it came after it.
      std::memcpy(data, blink_.data(), std::min(length, blink_.size()));
      // The time left falls by blink_rate units per second. At 150, two seconds after a blink of
      // 1000 this is 300 and 700 is left; once it reaches the duration, 0 is reported.
      const std::int64_t gone = (now_ms() - blink_start_ms_) * id_.blink_rate / 1000;
      put32(data, bmic::blink::kDuration,
            gone >= blink_duration_ ? 0 : static_cast<std::uint32_t>(blink_duration_ - gone));
      // Start 0 means no blink was ever sent; without the test the clock's own value would be
      // reported as elapsed seconds.
      put32(data, 4, blink_start_ms_ == 0 ? 0 : static_cast<std::uint32_t>((now_ms() - blink_start_ms_) / 1000));
      return 0;
    }
    case bmic::kSenseBusParameters:
      // The whole block number is the bus, so a value past the last bus ends in result 3.
      return bus_parameters(static_cast<int>(block), data) ? 0 : 3;
    case bmic::kSenseControllerParams:
      put_text(data, bmic::cp::kHardwareName, 32, id_.box_name, '\0');
      data[bmic::cp::kTempWarning] = id_.temp_levels[0];
      data[bmic::cp::kTempShutdown] = id_.temp_levels[1];
      data[bmic::cp::kTempReset] = id_.temp_levels[2];
      return 0;
    case bmic::kSurfaceStatus:
      put16(data, bmic::surf::kSurfaceDelay, id_.surface_delay);
      return 0;
    case bmic::kSenseSubsystemInfo:
      data[bmic::ssi::kSlot] = id_.redundancy == 2 ? 1 : 0;  // a standby partner sits in the second slot
      put_text(data, bmic::ssi::kChassisSerial, 32, id_.chassis_serial, '\0');
      // Each text is followed by one blank the reader drops.
      put_text(data, bmic::ssi::kControllerSerial, std::min<std::size_t>(id_.serial.size() + 1, 31),
               id_.serial + " ", '\0');
      put_text(data, bmic::ssi::kAccelSerial, std::min<std::size_t>(id_.accel_serial.size() + 1, 64),
               id_.accel_serial + " ", '\0');
      std::memcpy(data + bmic::ssi::kNodeName, id_.wwnn.data(), id_.wwnn.size());
      return 0;
    case bmic::kSenseRedundantParams:
      if (id_.redundancy != 0) {
        // The pair's slots below are sent even without redundancy, while the modes and the active
        // bit are not.
        data[bmic::rcp::kModesSupported] = 0x01;
        data[bmic::rcp::kCurrentMode] = id_.red_mode;
        data[bmic::rcp::kStatus] = id_.redundancy == 1 ? bmic::idc::kRedActive : 0;
      }
      data[bmic::rcp::kSlotP] = id_.pair_p;
      data[bmic::rcp::kSlotQ] = id_.pair_q;
      return 0;
    case bmic::kNonDiskInfo:
      return non_disk(static_cast<int>(block), data) ? 0 : 3;
    case bmic::kDriveMonitorData:
    case bmic::kDriveThresholds:
    case bmic::kMonitoredFlags:
    case bmic::kReturnErrorLog: {
      // The four drive commands share this check. The error log has no branch of its own below, so
      // its reply for a present drive is all zeros.
      auto it = storage_->drives.find(drive);
      if (it == storage_->drives.end() || !it->second.present) return 3;
      const Drive& dr = it->second;
      if (command == bmic::kDriveMonitorData) {
        // The low 24 bits of the block choose the page. Any value other than the alternate page's
        // number gives the normal page.
        monitor_page(dr, drive, (block & 0xFFFFFF) == bmic::kMonitorPageAlt, data);
      } else if (command == bmic::kDriveThresholds) {
        // Values follow the offset, as on the monitor page but without the drive: 1000 + 2 = 1002
        // at 0x02 and 100 + 56 = 156 at 0x38.
        for (std::size_t o : kThreshold32) put32(data, o, static_cast<std::uint32_t>(1000 + o));
        for (std::size_t o : kThreshold16) put16(data, o, static_cast<std::uint16_t>(100 + o));
        put16(data, bmic::mon::kMaxSpinupTime, 100 + bmic::mon::kMaxSpinupTime);
        put16(data, bmic::mon::kMaxFunctTest1, dr.funct_thresholds[0]);
        put16(data, bmic::mon::kMaxFunctTest2, dr.funct_thresholds[1]);
        put16(data, bmic::mon::kMaxFunctTest3, dr.funct_thresholds[2]);
        put32(data, bmic::mon::kMaxUsedReallocs, 1000 + bmic::mon::kMaxUsedReallocs);
      } else if (command == bmic::kMonitoredFlags) {
        // Every word from 0x06 to 0x52 is marked monitored first; the exceeded mark is then added
        // to it, so both are set. An exceeded offset outside that range gets the exceeded mark
        // alone.
        for (std::size_t o = 0x06; o <= 0x52; o += 2)
          put16(data, o, bmic::mon::kFlagMonitored);
        for (int o : dr.exceeded) put16(data, static_cast<std::size_t>(o), get16(data, static_cast<std::size_t>(o)) | bmic::mon::kFlagExceeded);
      }
      return 0;
    }
    case bmic::kThresholdViolation:
      // One byte per drive index, bit 0 set for a drive over its threshold. A pulled drive is not
      // reported even with its threshold flag on.
      for (const auto& [i, dr] : storage_->drives)
        if (dr.present && dr.threshold && i < 256) data[i] |= 1;
      return 0;
    case bmic::kStartPerfMonitor:
      perf_running_ = true;
      return 0;
    case bmic::kStopPerfMonitor:
      perf_running_ = false;
      return 0;
    case bmic::kReadPerf:
      // The counters can be read between a start and a stop; outside that the command fails with
      // 4.
      if (!perf_running_) return 4;
      performance(data);
      return 0;
    case bmic::kPostedWriteStatus:
      // A controller without an accelerator section in the profile ends here.
      if (!accel_) return 3;
      posted_write(data);
      return 0;
    default:
      return 2;
  }
}

// Here bus counts from 1, as in a device address, while tapes store it from 0. Returns 1 without
// touching data for anything but LOG SENSE of pages 2, 3 and 3Eh on a tape that is present. Takes
// the mutex itself.
int Controller::scsi(int bus, int target, const std::uint8_t* cdb, std::size_t cdb_len, std::uint8_t* data,
                     std::size_t length) {
  std::lock_guard<std::mutex> g(storage_->mu);
  if (cdb_len < 10 || cdb[0] != 0x4D) return 1;  // LOG SENSE only
  const Tape* tape = nullptr;
  for (const Tape& t : storage_->tapes)
    if (t.present && t.bus == bus - 1 && t.target == target) tape = &t;
  if (tape == nullptr) return 1;
  // The top two bits of this byte are the page control; they are dropped, so current, default and
  // threshold values are all the same.
  const int page = cdb[2] & 0x3F;
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(page), 0, 0, 0};
  // Appends one log parameter: two bytes of code, a zero control byte, the length, then the value
  // high byte first. param(6, 1, 2) adds 00 06 00 02 00 01.
  auto param = [&](int code, std::uint32_t value, int len) {
    p.push_back(static_cast<std::uint8_t>(code >> 8));
    p.push_back(static_cast<std::uint8_t>(code));
    p.push_back(0);
    p.push_back(static_cast<std::uint8_t>(len));
    for (int i = len - 1; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  if (page == 2 || page == 3) {
    param(2, page == 2 ? tape->rewrites : tape->rereads, 4);
    param(3, tape->errors, 4);
    param(5, tape->bytes, 4);
    param(6, 1, 2);
  } else if (page == 0x3E) {
    // With length 1 the top byte is sent: 0x05000000 becomes the single byte 05. With length 4
    // that byte comes first too, so a reader finds the flags in the same place.
    param(1, tape->cleaning_length == 1 ? tape->cleaning >> 24 : tape->cleaning, tape->cleaning_length);
    param(3, tape->clean_count, 4);
  } else {
    return 1;
  }
  put16(p.data(), 2, 0);
  // The page length leaves out the 4-byte header. Page 2 has three parameters of 8 bytes and one
  // of 6, so 30.
  p[2] = static_cast<std::uint8_t>((p.size() - 4) >> 8);
  p[3] = static_cast<std::uint8_t>(p.size() - 4);
  std::memset(data, 0, length);
  std::memcpy(data, p.data(), std::min(length, p.size()));
  return 0;
}

// Text for the request logs. It needs no controller state and takes no lock. The drive is printed
// as the raw top byte, so a bus-and-drive id with bit 7 shows as sent, for instance 0x93.
std::string Controller::describe(std::uint8_t command, std::uint8_t unit, std::uint32_t block) {
  static const std::map<std::uint8_t, const char*> names = {
      {0x10, "identify logical drive"}, {0x11, "identify controller"},   {0x12, "sense logical drive status"},
      {0x15, "identify physical drive"}, {0x16, "blink drive LEDs"},     {0x17, "sense blink status"},
      {0x50, "sense configuration"},     {0x65, "sense bus parameters"}, {0x66, "sense subsystem information"},
      {0x82, "sense redundant controller parameters"}, {0x92, "non-disk device information"},
      {0xA0, "drive monitor data"},      {0xA2, "drive thresholds"},     {0xA3, "threshold violation status"},
      {0xA4, "monitored-attribute flags"}, {0xA6, "return error log"},   {0xA7, "start performance monitoring"},
      {0xA8, "read performance"},        {0xA9, "stop performance monitoring"},
      {0xC1, "posted-write status"}, {0xD0, "notify on event"}};
  auto it = names.find(command);
  std::string s = hex(command) + " " + (it != names.end() ? it->second : "unknown command");
  if (bmic::carries_unit(command)) s += " unit " + std::to_string(unit);
  if (command == bmic::kIdentifyPhysicalDrive || command == bmic::kDriveThresholds ||
      command == bmic::kMonitoredFlags || command == bmic::kReturnErrorLog)
    s += " drive " + hex(block >> 24);
  else if (command == bmic::kDriveMonitorData)
    s += " drive " + hex(block >> 24) + " page " + hex(block & 0xFFFFFF, 5);
  else if (command == bmic::kSenseBusParameters)
    s += " bus " + std::to_string(block);
  else if (command == bmic::kNonDiskInfo)
    s += " target " + std::to_string(block);
  return s;
}

namespace {

// Builds the record through its structure and copies it out as bytes, which the assertion on 512
// makes exact. Longer data and text are cut, and the message keeps a zero at its end.
std::array<std::uint8_t, 512> event_record(std::uint32_t time, std::uint16_t cls, std::uint16_t subclass,
                                           std::uint16_t detail, const std::vector<std::uint8_t>& bytes,
                                           const std::string& text) {
  static_assert(sizeof(ID_NOTIFY_EVENT_DATA) == 512);
  ID_NOTIFY_EVENT_DATA rec{};
  rec.ulRelativeCtrlTime = time;
  rec.usEventClass = cls;
  rec.usEventSubClass = subclass;
  rec.usEventDetail = detail;
  if (!bytes.empty()) std::memcpy(rec.bEventData, bytes.data(), std::min(bytes.size(), sizeof rec.bEventData));
  std::memcpy(rec.szMessage, text.data(), std::min(text.size(), sizeof rec.szMessage - 1));
  std::array<std::uint8_t, 512> e{};
  std::memcpy(e.data(), &rec, sizeof rec);
  return e;
}

}  // namespace

void Controller::push_event(std::uint16_t cls, std::uint16_t subclass, std::uint16_t detail,
                            const std::vector<std::uint8_t>& bytes, const std::string& text) {
  std::lock_guard<std::mutex> g(storage_->mu);
  // The time is made up from the queue length: 1000 for an event queued alone, 1001 for the next.
  // It starts over once the queue has been read empty, so it is no unique key.
  events_.push_back(event_record(static_cast<std::uint32_t>(1000 + events_.size()), cls, subclass, detail, bytes, text));
}

std::size_t Controller::pending_events() const {
  std::lock_guard<std::mutex> g(storage_->mu);
  return events_.size();
}

bool Controller::pending_sense(std::uint8_t& key, std::uint8_t& asc, std::uint8_t& ascq) {
  std::lock_guard<std::mutex> g(storage_->mu);
  // A reset is reported once and then forgotten, and it goes ahead of not-ready. With both set,
  // the first command gets 6/29 and the following ones 2/04/01 until not-ready is switched off.
  // The three outputs are left alone when false is returned.
  if (reset_) {
    reset_ = false;
    key = 6, asc = 0x29, ascq = 0;
    return true;
  }
  if (not_ready_) {
    key = 2, asc = 0x04, ascq = 0x01;
    return true;
  }
  return false;
}

// ------------------------------------------------------------ control

std::string Controller::control(const std::vector<std::string>& a) {
  // Held for the whole command, so drive_control, box_control and tape_control run under it and
  // must not lock, and push_event cannot be used from here. The guard also releases it when a
  // CommandError is thrown.
  std::lock_guard<std::mutex> g(storage_->mu);
  const std::string what = a.empty() ? "" : a[0];
  if (what == "unit") {
    const char* usage = "unit U status S [left N] | unit U spare building|active|inactive [replacing B.P] | unit U delete";
    // "unit U delete" is complete with three words; the other forms read a[3], so they need four.
    if (a.size() < 3 || (a.size() < 4 && a[2] != "delete")) throw CommandError(usage);
    const auto u = parse_uint(a[1], 32);
    // Units are numbered from 1 here and stored from 0, so 0 has to be refused before the
    // subtraction.
    if (!u || *u == 0 || *u > storage_->units.size()) throw CommandError("no unit " + a[1]);
    Unit& un = storage_->units[*u - 1];
    if (un.deleted) throw CommandError("unit " + a[1] + " is deleted");
    if (a[2] == "delete") {
      // Its configuration goes; the other units keep their numbers, its
      // drives stay in their bays unassigned.
      un = Unit{};
      // Set after the unit was reset, which would have cleared it. The slot stays in the list:
      // removing it would renumber the units behind it.
      un.deleted = true;
      un.status = bmic::lds::kUnconfigured;
      return "unit " + a[1] + " deleted\n";
    }
    if (a[2] == "status") {
      un.status = unit_status(a[3], [&] { throw CommandError("status: a number or ok failed rebuilding expanding ..."); });
      if (a.size() >= 6 && a[4] == "left") {
        const auto n = parse_uint(a[5], 0xFFFFFFFF);
        if (!n) throw CommandError("left: a block count");
        un.blocks_left = static_cast<std::uint32_t>(*n);
      }
      return "unit " + a[1] + " status " + std::to_string(un.status) + "\n";
    }
    if (a[2] == "spare") {
      // The codes for building and active are among those for which sense_status reports the
      // unit's spares as in use; the inactive one is not.
      if (a[3] == "building")
        un.spare_status = 0x11;
      else if (a[3] == "active")
        un.spare_status = 0x15;
      else if (a[3] == "inactive")
        un.spare_status = 0x01;
      else
        throw CommandError("spare building|active|inactive");
      // An earlier replacement is dropped whatever the new state is, so one that should go on has
      // to be named again.
      un.replacing.clear();
      if (a.size() >= 6 && a[4] == "replacing") {
        // The pair is stored under the unit's first spare, so without a spare there is nothing to
        // record it under.
        const auto d = parse_drive(a[5]);
        if (!d || un.spares.empty()) throw CommandError("replacing B.P (the unit needs a spare)");
        un.replacing[un.spares.front()] = *d;
      }
      return "unit " + a[1] + " spare " + a[3] + "\n";
    }
    throw CommandError(usage);
  }
  if (what == "accel") {
    if (!accel_) throw CommandError("no accelerator on " + id_.name);
    Accelerator& ac = *accel_;
    if (a.size() >= 3 && a[1] == "status") {
      // Bit 3 is the bad-data mark and the low three bits are the state. It is carried over so
      // that a status change does not clear it.
      const std::uint32_t bad = ac.flags & 0x8;
      if (a[2] == "enabled")
        ac.flags = 0x1 | bad;
      else if (a[2] == "temporary")
        ac.flags = 0x2 | bad;
      else if (a[2] == "permanent")
        ac.flags = 0x4 | bad;
      else if (a[2] == "disabled")
        ac.flags = bad, ac.disabled = 1;
      else
        throw CommandError("accel status enabled|temporary|permanent|disabled");
      return "accel status " + a[2] + "\n";
    }
    if (a.size() >= 3 && a[1] == "bad-data") {
      ac.flags = a[2] == "on" ? ac.flags | 0x8 : ac.flags & ~0x8u;
      return "accel bad-data " + a[2] + "\n";
    }
    if (a.size() >= 4 && a[1] == "battery") {
      // One bit per battery, up to four: 0x3 means the first two.
      const auto f = parse_uint(a[2], 0xF), r = parse_uint(a[3], 0xF);
      if (!f || !r) throw CommandError("accel battery FAILED-BITS RECHARGING-BITS (0-0xF each)");
      ac.battery_failed = static_cast<std::uint16_t>(*f);
      ac.recharging = static_cast<std::uint16_t>(*r);
      return "accel battery " + a[2] + " " + a[3] + "\n";
    }
    throw CommandError("accel status|bad-data|battery ...");
  }
  if (what == "failure" && a.size() == 2) {
    const auto n = parse_uint(a[1], 255);
    if (!n) throw CommandError("failure N (redundancy failure reason)");
    id_.failure = static_cast<std::uint8_t>(*n);
    return "failure " + a[1] + "\n";
  }
  if (what == "fail" && a.size() == 2) {
    if (a[1] == "off") {
      failing_.clear();
    } else if (a[1] == "all") {
      // 0 is the entry bmic checks for every command, which is why the number 0 is not accepted
      // below.
      failing_.insert(0);
    } else {
      const auto c = parse_uint(a[1], 0xFF);
      if (!c || *c == 0) throw CommandError("fail CMD|all|off");
      // Commands add up: "fail 0x11" and then "fail 0x50" makes both fail. They are taken back
      // together with "off".
      failing_.insert(static_cast<std::uint8_t>(*c));
    }
    return "fail " + a[1] + "\n";
  }
  if (what == "event" && a.size() >= 4) {
    const auto cls = parse_uint(a[1], 0xFFFF), sub = parse_uint(a[2], 0xFFFF), det = parse_uint(a[3], 0xFFFF);
    if (!cls || !sub || !det) throw CommandError("event CLASS SUBCLASS DETAIL [TEXT...]");
    std::string text;
    for (std::size_t i = 4; i < a.size(); ++i) text += (i > 4 ? " " : "") + a[i];
    // Queues directly instead of through push_event, which would lock the mutex this function
    // already holds.
    events_.push_back(event_record(static_cast<std::uint32_t>(1000 + events_.size()), static_cast<std::uint16_t>(*cls),
                                   static_cast<std::uint16_t>(*sub), static_cast<std::uint16_t>(*det), {}, text));
    return "event queued (" + std::to_string(events_.size()) + " pending)\n";
  }
  if (what == "not-ready" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
    not_ready_ = a[1] == "on";
    return "not-ready " + a[1] + "\n";
  }
  if (what == "reset" && a.size() == 1) {
    // Waits until pending_sense is asked, which box_command does before it runs a BMIC command.
    reset_ = true;
    return "reset: the next command reports it\n";
  }
  if (what == "clock" && a.size() == 2) {
    const auto n = parse_uint(a[1], 0xFFFFFFFF);
    if (!n) throw CommandError("clock SECONDS");
    id_.clock = static_cast<std::uint32_t>(*n);
    return "clock " + a[1] + "\n";
  }
  if (what == "box-name" && a.size() >= 1) {
    std::string text;
    // Joins the words with single blanks. Without any, the name becomes empty.
    for (std::size_t i = 1; i < a.size(); ++i) text += (i > 1 ? " " : "") + a[i];
    // 32 is the size of the name field in the reply; a longer name would be cut there.
    if (text.size() > 32) throw CommandError("box-name [TEXT] (at most 32 characters)");
    id_.box_name = text;
    return "box name [" + text + "]\n";
  }
  if (what == "drive") return drive_control(a);
  if (what == "box") return box_control(a);
  if (what == "tape") return tape_control(a);
  throw CommandError("array NAME unit|accel|failure|fail|drive|box|tape|event|not-ready|reset ...");
}

// Runs under control's lock. The drive must be known from the profile, described or created as a
// member or spare; a command cannot add a bay.
std::string Controller::drive_control(const std::vector<std::string>& a) {
  const auto d = a.size() >= 3 ? parse_drive(a[1]) : std::nullopt;
  if (!d || !storage_->drives.count(*d))
    throw CommandError("drive B.P pull|insert | predict on|off | threshold on|off");
  Drive& dr = storage_->drives[*d];
  const bool on = a.size() > 3 && a[3] == "on";
  if (a[2] == "pull" || a[2] == "insert") {
    // The description stays in the map, so an insert brings back the same drive with its model,
    // serial and counters.
    dr.present = a[2] == "insert";
    // A member that went fails in its logical drives.
    for (Unit& u : storage_->units)
      if (std::find(u.drives.begin(), u.drives.end(), *d) != u.drives.end()) {
        // An insert also takes the drive off a failed list set by the profile. The unit's status
        // is not touched; set it with "unit U status".
        if (dr.present)
          u.failed.erase(*d);
        else
          u.failed.insert(*d);
      }
  } else if (a[2] == "predict" && a.size() == 4) {
    dr.predictive = on;
  } else if (a[2] == "threshold" && a.size() == 4) {
    dr.threshold = on;
  } else if (a[2] == "exceeded" && a.size() >= 4) {
    // Collected apart and stored at the end, so one bad offset leaves the earlier set in place.
    // "none" skips the loop and stores an empty set.
    std::set<int> offsets;
    for (std::size_t i = 3; i < a.size() && a[3] != "none"; ++i) {
      const auto o = parse_uint(a[i], 126);
      if (!o || (*o & 1)) throw CommandError("drive B.P exceeded OFFSET... | none (even offsets 0-126)");
      offsets.insert(static_cast<int>(*o));
    }
    dr.exceeded = offsets;
  } else {
    throw CommandError("drive B.P pull|insert | predict on|off | threshold on|off | exceeded OFFSET...|none");
  }
  return "drive " + a[1] + " " + a[2] + (a.size() > 3 ? " " + a[3] : "") + "\n";
}

// Runs under control's lock. bus_parameters shows fan, temperature, panel and power, while the
// enclosure pages show fan, temperature, the two supplies and the sensors, so some changes appear
// in just one of them.
std::string Controller::box_control(const std::vector<std::string>& a) {
  const auto bus = a.size() >= 4 ? parse_uint(a[1], 7) : std::nullopt;
  if (!bus || !storage_->boxes.count(static_cast<int>(*bus)))
    throw CommandError("box BUS fan|temperature|panel|power STATE | supply 1|2 STATE | temp 1-3 DEGREES");
  Box& b = storage_->boxes[static_cast<int>(*bus)];
  if (a.size() == 5 && (a[2] == "supply" || a[2] == "temp")) {
    const auto i = parse_uint(a[3], 3);
    // Both forms share the number parsed up to 3, so a supply is checked against 2 here. Numbers
    // start at 1 and the arrays at 0.
    if (a[2] == "supply" && i && *i >= 1 && *i <= 2 && (a[4] == "ok" || a[4] == "failed" || a[4] == "absent")) {
      b.supplies[*i - 1] = a[4];
      return "box " + a[1] + " supply " + a[3] + " " + a[4] + "\n";
    }
    const auto t = parse_uint(a[4], 255);
    if (a[2] == "temp" && i && *i >= 1 && t) {
      b.temperatures[*i - 1] = static_cast<std::uint8_t>(*t);
      return "box " + a[1] + " temp " + a[3] + " " + a[4] + "\n";
    }
    throw CommandError("box BUS supply 1|2 ok|failed|absent | box BUS temp 1|2|3 DEGREES");
  }
  if (a.size() != 4) throw CommandError("box BUS fan|temperature|panel|power STATE");
  // Each part has a pointer to its field and the words allowed for it, so one check and one
  // assignment serve all four. The pointers refer to b, which lives on in the storage.
  const std::map<std::string, std::pair<std::string*, std::set<std::string>>> fields = {
      {"fan", {&b.fan, {"ok", "failed", "degraded", "absent"}}},
      {"temperature", {&b.temperature, {"ok", "degraded", "failed", "absent"}}},
      {"panel", {&b.panel, {"in", "removed", "absent"}}},
      {"power", {&b.power, {"ok", "degraded", "absent"}}}};
  auto it = fields.find(a[2]);
  if (it == fields.end() || !it->second.second.count(a[3]))
    throw CommandError("box BUS fan ok|failed|degraded|absent | temperature ok|degraded|failed|absent | "
                       "panel in|removed|absent | power ok|degraded|absent");
  *it->second.first = a[3];
  return "box " + a[1] + " " + a[2] + " " + a[3] + "\n";
}

// Runs under control's lock. A tape that was removed is still found, since an insert must be able
// to reach it.
std::string Controller::tape_control(const std::vector<std::string>& a) {
  unsigned bus = 0, target = 0;
  char extra;
  Tape* tape = nullptr;
  if (a.size() >= 3 && std::sscanf(a[1].c_str(), "%u.%u%c", &bus, &target, &extra) == 2)
    for (Tape& t : storage_->tapes)
      if (t.bus == static_cast<int>(bus) && t.target == static_cast<int>(target)) tape = &t;
  const char* usage =
      "tape B.T remove|insert | clean required|replace|both|off | sense ua N|not-ready|gone|no-answer|off"
      " | log rewrites|rereads|errors|bytes|clean_count N";
  if (tape == nullptr) throw CommandError(usage);
  if (a[2] == "remove" || a[2] == "insert") {
    tape->present = a[2] == "insert";
  } else if (a[2] == "sense" && a.size() >= 4) {
    if (a[3] == "ua" && a.size() == 5) {
      const auto n = parse_uint(a[4], 100);
      if (!n) throw CommandError(usage);
      // Attentions and the lasting sense are separate: the next N commands answer 6/29, and a
      // lasting sense set earlier shows again after them. "off" clears both.
      tape->unit_attentions = static_cast<int>(*n);
    } else if (a[3] == "not-ready" || a[3] == "gone" || a[3] == "no-answer") {
      tape->sense = a[3];
    } else if (a[3] == "off") {
      tape->sense.clear();
      tape->unit_attentions = 0;
    } else {
      throw CommandError(usage);
    }
  } else if (a[2] == "log" && a.size() == 5) {
    // Maps each counter's name to a member pointer, so one assignment covers all five.
    const std::map<std::string, std::uint32_t Tape::*> fields = {{"rewrites", &Tape::rewrites},
                                                                {"rereads", &Tape::rereads},
                                                                {"errors", &Tape::errors},
                                                                {"bytes", &Tape::bytes},
                                                                {"clean_count", &Tape::clean_count}};
    const auto it = fields.find(a[3]);
    const auto v = parse_uint(a[4], 0xFFFFFFFF);
    if (it == fields.end() || !v) throw CommandError(usage);
    tape->*(it->second) = static_cast<std::uint32_t>(*v);
  } else if (a[2] == "clean" && a.size() == 4) {
    // All flags sit in the top byte of the word, the byte that is sent even when the parameter is
    // a single byte long.
    const std::map<std::string, std::uint32_t> bits = {
        {"off", 0}, {"required", 0x02000000}, {"replace", 0x01000000}, {"both", 0x07000000}};
    auto it = bits.find(a[3]);
    if (it == bits.end()) throw CommandError(usage);
    tape->cleaning = it->second;
  } else {
    throw CommandError(usage);
  }
  return "tape " + a[1] + " " + a[2] + (a.size() > 3 ? " " + a[3] : "") + "\n";
}

// Units are printed from 1, as the control commands take them, and drives as plain indexes: 10 is
// drive 1.3 on the small map.
std::string Controller::show() const {
  std::lock_guard<std::mutex> g(storage_->mu);
  std::ostringstream o;
  o << id_.name << ": board " << hex(id_.board, 8) << " pci " << hex(id_.pci_bus) << ":" << hex(id_.pci_devfn)
    << (id_.large_map ? " large map" : " small map") << " buses " << id_.buses
    << (id_.redundancy == 0 ? "" : id_.redundancy == 1 ? " active" : " standby") << " failure "
    << static_cast<int>(id_.failure) << "\n";
  for (std::size_t u = 0; u < storage_->units.size(); ++u) {
    const Unit& un = storage_->units[u];
    if (un.deleted) {
      o << "  unit " << u + 1 << " deleted\n";
      continue;
    }
    o << "  unit " << u + 1 << " status " << static_cast<int>(un.status) << " left " << un.blocks_left
      << " spare status " << hex(un.spare_status) << " drives";
    for (int d : un.drives) o << " " << d;
    o << " spares";
    for (int d : un.spares) o << " " << d;
    o << "\n";
  }
  if (accel_)
    o << "  accel flags " << hex(accel_->flags) << " batteries " << accel_->batteries << " failed "
      << hex(accel_->battery_failed) << " recharging " << hex(accel_->recharging) << "\n";
  if (blink_start_ms_ != 0) {
    o << "  blink duration " << get32(blink_.data(), bmic::blink::kDuration) << " drives";
    // The drive bytes follow the first 8 bytes of the record. Bit 0 means blinking, so a set bit
    // in byte 11 prints drive 0x03.
    for (std::size_t i = 8; i < blink_.size(); ++i)
      if (blink_[i] & 1) o << " " << hex(static_cast<std::uint32_t>(i - 8));
    o << "\n";
  }
  return o.str();
}

// ------------------------------------------------------------ profile

namespace {

// Refuses a text too long for its reply field here, where the profile section can be named, so
// that it is not cut silently later.
std::string text_of(const Section& s, const std::string& key, std::size_t max, const std::string& def = "") {
  std::string v = s.get(key, def);
  if (v.size() > max) s.fail(key, "longer than " + std::to_string(max) + " characters");
  return v;
}

// An absent or empty key gives an empty list and the caller keeps its defaults; otherwise the
// count must match exactly. Each number may use 32 bits, so narrower fields are range-checked by
// the caller.
std::vector<std::uint32_t> numbers(const Section& s, const std::string& key, std::size_t count) {
  std::vector<std::uint32_t> out;
  std::istringstream in(s.get(key, ""));
  std::string w;
  while (in >> w) {
    auto v = parse_uint(w, 0xFFFFFFFF);
    if (!v) s.fail(key, "expected numbers");
    out.push_back(static_cast<std::uint32_t>(*v));
  }
  if (!out.empty() && out.size() != count) s.fail(key, "expected " + std::to_string(count) + " numbers");
  return out;
}

// "NAME" / "NAME.U" / "NAME.B.P" of an [array-...] section.
std::vector<std::string> split_arg(const Section& s, std::size_t parts) {
  // Splits at the dots: "A.0.3" gives A, 0 and 3. That works because controller names may not
  // contain dots. Empty parts after the name pass here and fail in the number checks that follow.
  std::vector<std::string> out;
  std::string cur;
  for (char c : s.arg) {
    if (c == '.') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  if (out.size() != parts || out[0].empty())
    s.fail("section", "expected a controller name" + std::string(parts == 2 ? " and a unit number (NAME.U)" :
                                                                 parts == 3 ? ", bus and position (NAME.B.P)" : ""));
  return out;
}

}  // namespace

// Works in passes because sections may refer to ones further down. Drives are read before units,
// so that a unit creates just the members nobody described. The result is in profile order, the
// order in which the module attaches controllers. The checks rely on Section::fail not returning.
std::vector<ControllerConfig> controllers_from_profile(const Profile& p) {
  // What is known of a controller before it can be built: the Controller object needs its storage,
  // which may be that of a partner read later.
  struct Pending {
    ControllerConfig cfg;
    Identity id;
    std::string partner;
    std::optional<Accelerator> accel;
    const Section* section;
  };
  std::vector<Pending> list;
  // Maps to positions in the list, not pointers, since the list moves its elements as it grows.
  std::map<std::string, std::size_t> by_name;
  const PciModel pci = PciModel::from_profile(p);
  for (const Section* s : p.of_type("array")) {
    Pending pe;
    pe.section = s;
    Identity& id = pe.id;
    id.name = s->arg;
    // A dot would break the NAME.U and NAME.B.P sections, and a blank would split the name in
    // control commands and box lists.
    if (id.name.empty() || id.name.find_first_of(". \t") != std::string::npos)
      s->fail("section", "[array NAME]: a name without dots or blanks");
    if (by_name.count(id.name)) s->fail("section", "controller " + id.name + " named twice");
    pe.cfg.driver = s->get("driver", "kdxis");
    if (pe.cfg.driver != "qdx" && pe.cfg.driver != "kdxis" && pe.cfg.driver != "vqxfc" && pe.cfg.driver != "none")
      s->fail("driver", "qdx, kdxis, vqxfc or none");
    {
      std::istringstream in(s->get("boxes", ""));
      std::string w;
      while (in >> w) pe.cfg.boxes.push_back(w);
      if (!pe.cfg.boxes.empty() && pe.cfg.driver != "kdxis") s->fail("boxes", "boxes sit behind a kdxis controller");
    }
    if (pe.cfg.driver == "vqxfc") {
      const std::string sd = s->get("sd", "");
      if (sd.size() != 1 || sd[0] < 'a' || sd[0] > 'z') s->fail("sd", "the node's letter a-z");
      pe.cfg.sd = sd[0];
    }
    // -1 lets the driver choose the node number.
    pe.cfg.node = s->has("node") ? static_cast<int>(s->get_uint("node", 31)) : -1;
    pe.cfg.driver_version = s->get("driver_version", "");
    if (s->has("pci")) {
      const auto bdf = parse_bdf(s->get("pci"));
      if (!bdf) s->fail("pci", "BB:DD.F of a [pci] section");
      id.pci_bus = bdf->first;
      id.pci_devfn = bdf->second;
      std::uint32_t sub = 0;
      // Offset 0x2C of PCI configuration space is the subsystem dword. All ones is what an absent
      // function reads as.
      if (!pci.read(bdf->first, bdf->second, 0x2C, 4, sub) || sub == 0xFFFFFFFF)
        s->fail("pci", "no [pci " + s->get("pci") + "] section");
      id.board = sub;
      id.adapter_board = sub;
    }
    // Overrides the controller's own board word while adapter_board keeps the one from pci, so a
    // box can differ from the host adapter in front of it.
    id.board = static_cast<std::uint32_t>(s->get_uint("board", id.board, 0xFFFFFFFF));
    id.pci_info = s->get("pci_info", "yes") != "fail";
    id.firmware = text_of(*s, "firmware", 4, "1.00");
    const std::string m = text_of(*s, "marketing", 1, "A");
    id.marketing = m.empty() ? '\0' : m[0];
    id.large_map = s->get_bool("large_map", false);
    id.buses = static_cast<int>(s->get_uint("buses", 2, 8));
    // Set to 7 for the small map as well, though index calculations test large_map and use 7
    // themselves.
    id.drives_per_bus = id.large_map ? static_cast<int>(s->get_uint("drives_per_bus", 16, 16)) : 7;
    if (id.drives_per_bus == 0) s->fail("drives_per_bus", "1 to 16");
    if (!id.large_map && id.buses > 2) s->fail("buses", "the small drive map has 2 buses of 7 drives");
    const std::string red = s->get("redundancy", "none");
    // -1 marks a word that is none of the three and is refused on the next line.
    id.redundancy = red == "none" ? 0 : red == "active" ? 1 : red == "standby" ? 2 : -1;
    if (id.redundancy < 0) s->fail("redundancy", "none, active or standby");
    id.red_mode = static_cast<std::uint8_t>(s->get_uint("redundant_mode", 1, 255));
    id.failure = static_cast<std::uint8_t>(s->get_uint("failure", 0, 255));
    const auto pair = numbers(*s, "pair", 2);
    if (!pair.empty()) {
      if (pair[0] > 255 || pair[1] > 255) s->fail("pair", "slots 0-255");
      id.pair_p = static_cast<std::uint8_t>(pair[0]);
      id.pair_q = static_cast<std::uint8_t>(pair[1]);
    }
    const auto am = numbers(*s, "access_module", 2);
    if (!am.empty()) {
      id.access_module[0] = static_cast<std::uint8_t>(am[0]);
      id.access_module[1] = static_cast<std::uint8_t>(am[1]);
    }
    id.daughter = static_cast<std::uint8_t>(s->get_uint("daughter", 1, 255));
    id.compat_port = static_cast<std::uint16_t>(s->get_uint("compat_port", 1, 0xFFFF));
    // The subsystem reply adds a blank to the serial and has at most 31 characters for it, so 29
    // plus the blank fits.
    id.serial = text_of(*s, "serial", 29);
    id.accel_serial = text_of(*s, "accel_serial", 40);
    id.chassis_serial = text_of(*s, "chassis_serial", 32);
    for (const char* key : {"wwnn", "wwpn"})
      if (s->has(key)) {
        const auto w = parse_wwn(s->get(key));
        if (!w) s->fail(key, "eight hexadecimal bytes");
        (std::string(key) == "wwnn" ? id.wwnn : id.wwpn) = *w;
      }
    const auto perf = numbers(*s, "perf", 5);
    // Without the key the identity's own initial counters stay.
    if (!perf.empty()) std::copy(perf.begin(), perf.end(), id.perf.begin());
    id.blink_rate = static_cast<std::uint32_t>(s->get_uint("blink_rate", 150, 1000000));
    id.box_name = text_of(*s, "box_name", 32);
    const auto levels = numbers(*s, "temp_levels", 3);
    // Runs zero times without the key; otherwise numbers has made sure there are exactly three.
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (levels[i] > 255) s->fail("temp_levels", "degrees 0-255");
      id.temp_levels[i] = static_cast<std::uint8_t>(levels[i]);
    }
    id.surface_delay = static_cast<std::uint16_t>(s->get_uint("surface_delay", 150, 0xFFFF));
    pe.partner = s->get("partner", "");
    // Records the position the entry is about to get, so it must come before the push.
    by_name[id.name] = list.size();
    list.push_back(std::move(pe));
  }

  // Storage: each controller's own, or its partner's.
  std::map<std::string, std::shared_ptr<Storage>> storage;
  // Storage owners come first, so a standby controller may stand above its partner in the profile.
  for (auto& pe : list)
    if (pe.partner.empty()) storage[pe.id.name] = std::make_shared<Storage>();
  for (auto& pe : list)
    if (!pe.partner.empty()) {
      auto it = storage.find(pe.partner);
      if (it == storage.end()) pe.section->fail("partner", "no controller " + pe.partner + " with storage of its own");
      // Copies the pointer, not the content: from here on both controllers see the same units,
      // drives and lock.
      storage[pe.id.name] = it->second;
    }
  // Finds the controller a section describes. Sections naming a controller that shares storage are
  // refused, so shared content is described in one place. The reference stays valid because the
  // list no longer grows.
  auto owner = [&](const Section& s, const std::string& name) -> Pending& {
    auto it = by_name.find(name);
    if (it == by_name.end()) s.fail("section", "no [array " + name + "]");
    Pending& pe = list[it->second];
    if (!pe.partner.empty()) s.fail("section", name + " shares the storage of " + pe.partner + ": describe it there");
    return pe;
  };
  // Must number drives exactly as Controller::drive_index does, since the results are keys and map
  // bits there. It works from the identity because no Controller exists yet.
  auto drive_of = [](const Identity& id, const Section& s, const std::string& key, const std::string& text) {
    unsigned b, q;
    char extra;
    const int per_bus = id.large_map ? id.drives_per_bus : 7;
    if (std::sscanf(text.c_str(), "%u.%u%c", &b, &q, &extra) != 2 || static_cast<int>(b) >= id.buses ||
        static_cast<int>(q) >= per_bus)
      s.fail(key, "drive " + text + ": BUS.POSITION within the controller's buses");
    return static_cast<int>(b) * per_bus + static_cast<int>(q);
  };

  for (const Section* s : p.of_type("array-drive")) {
    const auto parts = split_arg(*s, 3);
    Pending& pe = owner(*s, parts[0]);
    // Checks bus and position before the conversions below rely on them.
    const int d = drive_of(pe.id, *s, "section", parts[1] + "." + parts[2]);
    Drive dr;
    dr.bus = std::stoi(parts[1]);
    dr.pos = std::stoi(parts[2]);
    dr.present = s->get_bool("present", true);
    dr.external = s->get_bool("external", false);
    dr.model = text_of(*s, "model", 40, "TORVEX BD0366459B");
    // The default serial follows the index, so no two drives of a controller share it: drive 10
    // gets 3KQ01010. Units that create missing drives use the same rule.
    dr.serial = text_of(*s, "serial", 40, "3KQ0" + std::to_string(1000 + d));
    dr.firmware = text_of(*s, "firmware", 8, "B22D");
    dr.blocks = static_cast<std::uint32_t>(s->get_uint("blocks", 71132960, 0xFFFFFFFF));
    dr.block_size = static_cast<std::uint16_t>(s->get_uint("block_size", 512, 0xFFFF));
    dr.transfer = static_cast<std::uint8_t>(s->get_uint("transfer", 0x0C, 0xFF));
    dr.transfer2 = static_cast<std::uint8_t>(s->get_uint("transfer2", 0, 0xFF));
    dr.monitoring = static_cast<std::uint8_t>(s->get_uint("monitoring", 0x05, 0xFF));
    dr.predictive = s->get_bool("predictive", false);
    dr.threshold = s->get_bool("threshold", false);
    const auto funct = numbers(*s, "funct", 6);
    for (std::size_t i = 0; i < funct.size(); ++i) {
      if (funct[i] > 0xFFFF) s->fail("funct", "16-bit values");
      dr.funct[i] = static_cast<std::uint16_t>(funct[i]);
    }
    const auto ft = numbers(*s, "funct_thresholds", 3);
    for (std::size_t i = 0; i < ft.size(); ++i) {
      if (ft[i] > 0xFFFF) s->fail("funct_thresholds", "16-bit values");
      dr.funct_thresholds[i] = static_cast<std::uint16_t>(ft[i]);
    }
    std::istringstream ex(s->get("exceeded", ""));
    for (std::string w; ex >> w;) {
      const auto o = parse_uint(w, 126);
      // The flags are 16-bit words, so odd offsets are refused; 126 is the highest, as in the
      // control command.
      if (!o || (*o & 1)) s->fail("exceeded", "even offsets 0-126 of the flag words");
      dr.exceeded.insert(static_cast<int>(*o));
    }
    storage[pe.id.name]->drives[d] = dr;
  }
  for (const Section* s : p.of_type("array-unit")) {
    const auto parts = split_arg(*s, 2);
    Pending& pe = owner(*s, parts[0]);
    // 32 units at most, because the accelerator's unit map has one bit for each.
    const auto n = parse_uint(parts[1], 32);
    if (!n || *n == 0) s->fail("section", "unit numbers 1 to 32");
    auto& units = storage[pe.id.name]->units;
    // Without gaps, unit N is at position N - 1, which the control commands and replies count on.
    if (*n != units.size() + 1) s->fail("section", "units are numbered 1, 2, ... in order");
    Unit u;
    const auto mode = kModes.find(s->get("fault_tolerance", "raid5"));
    if (mode == kModes.end()) s->fail("fault_tolerance", "none raid4 raid1 raid5 adg");
    u.mode = mode->second;
    auto list_of = [&](const std::string& key) {
      std::vector<int> out;
      std::istringstream in(s->get(key, ""));
      std::string w;
      while (in >> w) out.push_back(drive_of(pe.id, *s, key, w));
      return out;
    };
    u.drives = list_of("drives");
    u.spares = list_of("spares");
    // Failed members go into a set, where naming a drive twice does no harm.
    for (int d : list_of("failed")) u.failed.insert(d);
    u.status = unit_status(s->get("status", "ok"), [&] { s->fail("status", "a number or ok failed rebuilding ..."); });
    // 131070 MB is 65535 cylinders of 2 MB, the most the 16-bit cylinder word can hold.
    u.size_mb = static_cast<std::uint32_t>(s->get_uint("size_mb", 8678, 131070));
    // A cylinder is 2 MB, so an odd size would lose a megabyte in the cylinder count.
    if (u.size_mb % 2 != 0) s->fail("size_mb", "an even number of megabytes");
    u.stripe_kb = static_cast<std::uint16_t>(s->get_uint("stripe", 16, 1024));
    u.blocks_per_drive = static_cast<std::uint32_t>(s->get_uint("blocks_per_drive", u.size_mb * 2048u, 0xFFFFFFFF));
    u.blocks_left = static_cast<std::uint32_t>(s->get_uint("blocks_left", 0, 0xFFFFFFFF));
    u.accelerated = s->get_bool("accelerated", true);
    // A unit with spares starts with status 1, the code the "spare inactive" command also sets.
    u.spare_status = static_cast<std::uint8_t>(s->get_uint("spare_status", u.spares.empty() ? 0 : 1, 0xFF));
    // A signature of its own for every unit unless the profile gives one.
    std::uint32_t sig = 0x811C9DC5;
    // Hashes the controller's name; the low byte is then replaced by the unit number, so units of
    // one controller differ. Unit 3 ends in 03. The result depends on the name alone and is the
    // same in every run.
    for (char ch : pe.id.name) sig = (sig ^ static_cast<std::uint8_t>(ch)) * 0x01000193;
    u.signature = static_cast<std::uint32_t>(s->get_uint("signature", (sig & 0xFFFFFF00u) | *n, 0xFFFFFFFF));
    // Without the key, unit N gets 100, 200 and so on up to 800, times N: the third counter of
    // unit 2 is 600. That makes it visible which unit and counter a reader picked.
    const auto perf = numbers(*s, "perf", 8);
    if (!perf.empty())
      std::copy(perf.begin(), perf.end(), u.perf.begin());
    else
      for (std::uint32_t k = 0; k < 8; ++k) u.perf[k] = (k + 1) * 100 * static_cast<std::uint32_t>(*n);
    for (const auto& key : {std::string("drives"), std::string("spares")})
      for (int d : key == "drives" ? u.drives : u.spares) {
        auto& drives = storage[pe.id.name]->drives;
        // A drive with a section of its own, or one already created for another unit, is kept.
        // Drives named just as failed are not created.
        if (!drives.count(d)) {
          Drive dr;
          const int per_bus = pe.id.large_map ? pe.id.drives_per_bus : 7;
          // Undoes the index: with 7 per bus, 10 is bus 1, position 3.
          dr.bus = d / per_bus;
          dr.pos = d % per_bus;
          dr.model = "TORVEX BD0366459B";
          dr.serial = "3KQ0" + std::to_string(1000 + d);
          dr.firmware = "B22D";
          dr.blocks = 71132960;
          drives[d] = dr;
        }
      }
    // Added last, so the number check for the next unit sees the new size.
    units.push_back(u);
  }
  for (const Section* s : p.of_type("array-box")) {
    const auto parts = split_arg(*s, 2);
    Pending& pe = owner(*s, parts[0]);
    const auto bus = parse_uint(parts[1], 7);
    if (!bus || static_cast<int>(*bus) >= pe.id.buses) s->fail("section", "a bus of the controller (from 0)");
    Box b;
    b.vendor = text_of(*s, "vendor", 8, b.vendor);
    // Nine characters here and seven for the id below share the 16-character model field of the
    // bus parameters.
    b.model = text_of(*s, "model", 9, b.model);
    b.id = text_of(*s, "id", 7, b.id);
    b.firmware = text_of(*s, "firmware", 4, b.firmware);
    b.serial = text_of(*s, "serial", 24, "B" + pe.id.name + std::to_string(*bus));
    b.board_revision = static_cast<std::int8_t>(s->get_uint("board_revision", 1, 127));
    b.fan = s->get("fan", "ok");
    b.temperature = s->get("temperature", "ok");
    b.panel = s->get("panel", "in");
    b.power = s->get("power", "ok");
    b.hot_plug = static_cast<std::uint16_t>(s->get_uint("hot_plug", 0, 0xFFFF));
    b.new_style = s->get_bool("new_style", false);
    std::istringstream sup(s->get("supplies", "ok ok"));
    for (std::size_t i = 0; i < 2; ++i) {
      // Both words must be there and valid, so a single "ok" is refused.
      if (!(sup >> b.supplies[i]) || (b.supplies[i] != "ok" && b.supplies[i] != "failed" && b.supplies[i] != "absent"))
        s->fail("supplies", "two of ok, failed, absent");
    }
    const auto temps = numbers(*s, "temperatures", 3);
    for (std::size_t i = 0; i < temps.size(); ++i) {
      if (temps[i] > 255) s->fail("temperatures", "degrees 0-255");
      b.temperatures[i] = static_cast<std::uint8_t>(temps[i]);
    }
    b.temp_limit = static_cast<std::uint8_t>(s->get_uint("temp_limit", 55, 255));
    b.temp_hysteresis = static_cast<std::uint8_t>(s->get_uint("temp_hysteresis", 50, 255));
    storage[pe.id.name]->boxes[static_cast<int>(*bus)] = b;
  }
  for (const Section* s : p.of_type("array-tape")) {
    const auto parts = split_arg(*s, 3);
    Pending& pe = owner(*s, parts[0]);
    const auto bus = parse_uint(parts[1], 7), target = parse_uint(parts[2], 15);
    // Target 7 is where a bus answers for its enclosure, so a tape may not sit there.
    if (!bus || !target || static_cast<int>(*bus) >= pe.id.buses || *target == 7)
      s->fail("section", "NAME.BUS.ID: a bus of the controller (from 0) and a SCSI id 0-15 other than 7");
    Tape t;
    t.bus = static_cast<int>(*bus);
    t.target = static_cast<int>(*target);
    t.vendor = text_of(*s, "vendor", 8, t.vendor);
    t.product = text_of(*s, "product", 16, t.product);
    t.serial = text_of(*s, "serial", 40, "T" + pe.id.name + parts[1] + parts[2]);
    t.revision = text_of(*s, "revision", 4, t.revision);
    t.subtype = static_cast<std::uint8_t>(s->get_uint("subtype", 0, 255));
    t.rewrites = static_cast<std::uint32_t>(s->get_uint("rewrites", 0, 0xFFFFFFFF));
    t.rereads = static_cast<std::uint32_t>(s->get_uint("rereads", 0, 0xFFFFFFFF));
    t.errors = static_cast<std::uint32_t>(s->get_uint("errors", 0, 0xFFFFFFFF));
    t.bytes = static_cast<std::uint32_t>(s->get_uint("bytes", 0, 0xFFFFFFFF));
    t.cleaning = static_cast<std::uint32_t>(s->get_uint("cleaning", 0, 0xFFFFFFFF));
    t.cleaning_length = static_cast<int>(s->get_uint("cleaning_length", 4, 4));
    // The two lengths the cleaning parameter is sent with; get_uint alone would let 0, 2 and 3
    // through.
    if (t.cleaning_length != 1 && t.cleaning_length != 4) s->fail("cleaning_length", "1 or 4");
    t.clean_count = static_cast<std::uint32_t>(s->get_uint("clean_count", 0, 0xFFFFFFFF));
    t.page_cc_product = text_of(*s, "page_cc_product", 16, "");
    t.page_cc_revision = text_of(*s, "page_cc_revision", 4, t.page_cc_revision);
    storage[pe.id.name]->tapes.push_back(t);
  }
  std::map<std::string, Accelerator> accels;
  for (const Section* s : p.of_type("array-accel")) {
    const auto parts = split_arg(*s, 1);
    // Checks the name only and does not refuse a controller that shares storage: the accelerator
    // belongs to the controller, so each partner can have its own.
    if (!by_name.count(parts[0])) s->fail("section", "no [array " + parts[0] + "]");
    Accelerator a;
    const std::string st = s->get("status", "enabled");
    if (st == "enabled") a.flags = 0x1;
    else if (st == "temporary") a.flags = 0x2;
    else if (st == "permanent") a.flags = 0x4;
    else if (st == "disabled") a.flags = 0, a.disabled = 1;
    else s->fail("status", "enabled temporary permanent disabled");
    // Added after the state, whose assignments would overwrite it.
    if (s->get_bool("bad_data", false)) a.flags |= 0x8;
    a.memory = static_cast<std::uint16_t>(s->get_uint("memory", 48, 0xFFFF));
    a.read_memory = static_cast<std::uint16_t>(s->get_uint("read_memory", 16, 0xFFFF));
    a.total_memory = static_cast<std::uint16_t>(s->get_uint("total_memory", 64, 0xFFFF));
    a.memory_unit = static_cast<std::uint8_t>(s->get_uint("memory_unit", 0, 255));
    a.batteries = static_cast<std::uint16_t>(s->get_uint("batteries", 2, 0xFFFF));
    a.battery_failed = static_cast<std::uint16_t>(s->get_uint("battery_failed", 0, 0xF));
    a.recharging = static_cast<std::uint16_t>(s->get_uint("recharging", 0, 0xF));
    a.error_code = static_cast<std::uint16_t>(s->get_uint("error_code", 0, 0xFFFF));
    a.read_errors = static_cast<std::uint16_t>(s->get_uint("read_errors", 0, 0xFFFF));
    a.write_errors = static_cast<std::uint16_t>(s->get_uint("write_errors", 0, 0xFFFF));
    accels[parts[0]] = a;
  }

  std::vector<ControllerConfig> out;
  // The controllers are built at the end, when the storage is filled. Partners receive the same
  // storage pointer, and one without an accelerator section gets none.
  for (auto& pe : list) {
    std::optional<Accelerator> a;
    if (accels.count(pe.id.name)) a = accels[pe.id.name];
    pe.cfg.controller = std::make_shared<Controller>(pe.id, storage[pe.id.name], a);
    out.push_back(pe.cfg);
  }
  return out;
}

}  // namespace torvex::sim::array
