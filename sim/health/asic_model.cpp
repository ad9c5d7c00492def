/*
 * Answers register reads and writes for GPI lines with enable and status bits, a timer, scan
 * registers, a paged log memory and an IIC controller with simulated devices behind it. Public
 * calls take mu_; the _locked functions and the byte and bus helpers expect it to be held. Calls
 * that can move the interrupt line release mu_ and then run changed, and write also hands timer
 * and scan events to their callbacks outside the lock. On the bus, control bytes at 0x51 start and
 * stop transfers, and bytes at 0x50 go to or come from the addressed IicDevice.
 */
#include "sim/health/asic_model.h"

#include "sim/health/fan_controllers.h"
#include "sim/health/intelligent_supply.h"
#include "driver/include/vqxfanctl_regs.h"
#include "driver/include/vqxlunv_regs.h"

#include <cstdio>
#include <sstream>

namespace torvex::sim::health {

namespace {
// What a byte written at 0x50 is meant for; s1_write chooses and s0_write obeys.
constexpr std::uint8_t kSelectData = 0, kSelectOwn = 1, kSelectClock = 2;
}

bool AsicModel::irq_locked() const {
  bool any = (status_[0] & enable_[0]) != 0;
  if (generation_ == 2) {
    any = any || (status_[1] & enable_[1]) != 0;
    return any;
  }
  any = any || (special_enabled_[0] && (levels_ >> 32 & 1)) || (special_enabled_[1] && (levels_ >> 33 & 1));
  return any && (routing_mask_ & 0x2000) == 0;
}

bool AsicModel::irq() const {
  std::lock_guard<std::mutex> g(mu_);
  return irq_locked();
}

// The interrupt line follows irq() in the order its changes happen: the level
// is taken and handed on under one lock of its own, so a change computed by one
// thread (a control command setting a GPI line) cannot be overtaken by another's
// (the driver clearing a status bit) and leave the line at a stale level, which
// would lose every later interrupt while irq() stays high.
void AsicModel::changed(bool) {
  // The lock order is irq_order_mu_ before mu_, so callers must have released mu_. The handler
  // runs with irq_order_mu_ still held: it may ask irq(), but a read or write from it on the same
  // thread would come back here and lock this mutex again.
  std::lock_guard<std::mutex> order(irq_order_mu_);
  bool now;
  std::function<void(bool)> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    now = irq_locked();
    fn = irq_fn_;
  }
  // Without a handler the delivered level stays as it was, so a line that is already high is
  // reported by the first change after a handler is set.
  if (now == irq_delivered_ || !fn) return;
  irq_delivered_ = now;
  fn(now);
}

// Reads go through changed as well, because some have effects: a byte fetched at 0x50 can clear a
// device's latched alert and lower the line.
std::uint32_t AsicModel::read(std::uint32_t offset, int width) {
  bool before;
  std::uint32_t v;
  {
    std::lock_guard<std::mutex> g(mu_);
    before = irq_locked();
    v = read_locked(offset, width);
  }
  changed(before);
  return v;
}

void AsicModel::write(std::uint32_t offset, int width, std::uint32_t value) {
  bool before;
  {
    std::lock_guard<std::mutex> g(mu_);
    before = irq_locked();
    write_locked(offset, width, value);
  }
  changed(before);
  // Events gathered under the lock are swapped out, so each is handed on once and the callbacks
  // run with mu_ free and may call the model again.
  bool timer = false;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> scans;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::swap(timer, timer_changed_);
    scans.swap(scan_pending_);
  }
  if (timer && timer_fn_) timer_fn_();
  if (scan_fn_)
    for (auto& [reg, v] : scans) scan_fn_(reg, v);
}

AsicModel::Timer AsicModel::timer() {
  std::lock_guard<std::mutex> g(mu_);
  return timer_;
}

// Clears only the running flag; the reload value and the count of starts stay readable through
// timer().
void AsicModel::stop_timer() {
  std::lock_guard<std::mutex> g(mu_);
  timer_.running = false;
}

// Registers with a meaning of their own as a whole are answered here. The rest are put together
// from single bytes, lowest offset in the lowest bits, so 0x34 followed by 0x12 reads as 0x1234.
std::uint32_t AsicModel::read_locked(std::uint32_t off, int width) {
  const int bank = off >= 0x60 && off < 0x6C ? 1 : 0;
  switch (off) {
    case 0x40:
    case 0x60:
      return static_cast<std::uint32_t>(levels_ >> (32 * bank));
    case 0x44:
    case 0x64:
      return enable_[bank];
    case 0x48:
    case 0x68:
      return status_[bank];
    case 0x4C:
      // The selector is in the low byte and the selected entry in the high byte: entry 5 holding
      // 0x12 reads as 0x1205.
      return static_cast<std::uint32_t>(config_[config_sel_] << 8 | config_sel_);
    case 0x4E:
      return static_cast<std::uint32_t>(mapping_[mapping_sel_] << 8 | mapping_sel_);
    case 0xB8: {
      // Each read moves on by one and reads past the end give 0xFF; writing 0 to this offset
      // starts over.
      const std::uint8_t b = scan_at_ < sizeof scan_ ? scan_[scan_at_] : 0xFF;
      ++scan_at_;
      return b;
    }
    case 0xC0:
      if (generation_ == 1) return routing_select_;
      break;
    case 0xC8:
      if (generation_ == 1) return routing_mask_;
      break;
    default:
      break;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(read_byte(off + static_cast<std::uint32_t>(i))) << (8 * i);
  return v;
}

std::uint8_t AsicModel::read_byte(std::uint32_t off) {
  if (off >= 256) return 0xFF;
  if (off >= 0x80 && off < 0xA0) return log_[log_address(off)];
  switch (off) {
    case 0x50: {
      const std::uint8_t v = s0_read();
      // Fetching a byte may have cleared a device's latched bits, so its alert line is worked out
      // again.
      update_alerts();
      return v;
    }
    case 0x51:
      return s1_status();
    case 0x55:
      return control_;
    case 0xC4:
      if (generation_ == 1)
        return static_cast<std::uint8_t>((special_enabled_[0] && (levels_ >> 32 & 1) ? 0x30 : 0) |
                                         (special_enabled_[1] && (levels_ >> 33 & 1) ? 0x03 : 0));
      break;
    case 0xE0:
    case 0xE3: {
      const int s = off == 0xE0 ? 0 : 1;
      // The read itself takes the semaphore. It returns 0 even when the semaphore was already
      // held, and the note is the trace of that case.
      if (sem_taken_[s]) notes_.push_back(std::string("semaphore ") + (s == 0 ? "A" : "B") + " taken while held");
      sem_taken_[s] = true;
      return 0;
    }
    default:
      break;
  }
  return regs_[off];
}

// Offsets handled here return at once; a break sends the write on to the byte registers, as
// happens for the second bank when the generation is not 2.
void AsicModel::write_locked(std::uint32_t off, int width, std::uint32_t v) {
  const int bank = off >= 0x60 && off < 0x6C ? 1 : 0;
  switch (off) {
    case 0x44:
    case 0x64:
      if (bank == 1 && generation_ != 2) break;
      // A narrow write replaces only the low bytes: 0x1122 written with width 2 over 0xAABBCCDD
      // gives 0xAABB1122. Width 4 is kept apart because shifting a 32-bit value by 32 is
      // undefined.
      enable_[bank] = width == 4 ? v : (enable_[bank] & ~((1u << (8 * width)) - 1)) | v;
      return;
    case 0x48:
    case 0x68:
      if (bank == 1 && generation_ != 2) break;
      status_[bank] &= ~v;  // write 1 to clear
      return;
    case 0x4C:
      // A one-byte write only moves the selector. With two bytes, 0x1205 selects entry 5 and
      // stores 0x12 in it.
      config_sel_ = static_cast<std::uint8_t>(v & 0x3F);
      if (width >= 2) config_[config_sel_] = static_cast<std::uint8_t>(v >> 8);
      return;
    case 0x4E:
      mapping_sel_ = static_cast<std::uint8_t>(v & 0x3F);
      if (width >= 2) mapping_[mapping_sel_] = static_cast<std::uint8_t>(v >> 8);
      return;
    case 0xB8:
      if (v == 0) scan_at_ = 0;
      return;
    case 0xC0:
      if (generation_ == 1) {
        routing_select_ = static_cast<std::uint16_t>(v);
        return;
      }
      break;
    case 0xC8:
      if (generation_ == 1) {
        routing_mask_ = static_cast<std::uint16_t>(v);
        return;
      }
      break;
    default:
      break;
  }
  for (int i = 0; i < width; ++i) write_byte(off + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(v >> (8 * i)));
}

void AsicModel::write_byte(std::uint32_t off, std::uint8_t v) {
  if (off >= 256) return;
  if (off >= 0x80 && off < 0xA0) {
    log_[log_address(off)] = v;
    return;
  }
  if (off >= 0xB0 && off < 0xB8) {
    // scan_out_ keeps the full history for scan_writes and describe, while scan_pending_ holds
    // what write has yet to pass to the callback.
    scan_out_.emplace_back(static_cast<std::uint8_t>(off - 0xB0), v);
    scan_pending_.emplace_back(static_cast<std::uint8_t>(off - 0xB0), v);
  }
  switch (off) {
    case 0x5B:
      // Stops the timer and makes the next byte at 0x58 the low half of the reload value.
      if (v == 1) {
        timer_.running = false;
        reload_low_pending_ = true;
        timer_changed_ = true;
      }
      break;
    case 0x58:
      // After 1 at 0x5B, the bytes 0x34 and 0x12 give a reload of 0x1234, and the second one
      // starts the timer. A further byte without a new 1 at 0x5B replaces the high half and counts
      // as another start.
      if (reload_low_pending_) {
        reload_low_ = v;
        reload_low_pending_ = false;
      } else {
        timer_.reload = static_cast<std::uint16_t>(reload_low_ | v << 8);
        timer_.running = true;
        ++timer_.starts;
        timer_changed_ = true;
      }
      break;
    case 0x5C:
      // Bit 0x08 wins over 0x04. A value with neither, other than 0, leaves the setting alone; the
      // register reads back as 4 or 0 and not as written.
      if (v & 0x08)
        timer_.nmi = false;
      else if (v & 0x04)
        timer_.nmi = true;
      else if (v == 0)
        timer_.nmi = false;
      regs_[off] = timer_.nmi ? 4 : 0;
      timer_changed_ = true;
      return;
    case 0x50:
      // The byte may change a limit, a mask or a configuration that the alert depends on.
      s0_write(v);
      update_alerts();
      return;
    case 0x51:
      s1_write(v);
      return;
    case 0xC4:
      if (generation_ == 1) {
        // Each line has an on bit and an off bit. Off is tested last and wins when both are set,
        // and a line with neither bit keeps its setting.
        if (v & 0x10) special_enabled_[0] = true;
        if (v & 0x20) special_enabled_[0] = false;
        if (v & 0x01) special_enabled_[1] = true;
        if (v & 0x02) special_enabled_[1] = false;
        return;
      }
      break;
    case 0xE0:
    case 0xE3: {
      const int s = off == 0xE0 ? 0 : 1;
      if (v == 0) {
        // A release at start-up (both free) is how drivers reset them.
        sem_taken_[s] = false;
        return;
      }
      break;
    }
    case 0xE6:
      // The reset acts when bit 0 returns to 0 after a 1; a 0 without an earlier 1 does nothing
      // here.
      if (v & 1) {
        reset_high_ = true;
      } else if (reset_high_) {
        // The reset pulse: the controller and a hung bus are free again.
        reset_high_ = false;
        ++resets_;
        busy_ = reading_ = repeated_start_ = nak_ = bus_error_ = lost_ = false;
        if (fault_ == IicFault::kHung) fault_ = IicFault::kNone;
      }
      break;
    default:
      break;
  }
  regs_[off] = v;
}

// Needs mu_ and a line below 64. Only a real change latches a status bit, in either direction.
// Lines from 48 on, and those from 32 on outside generation 2, change their level without
// latching.
void AsicModel::set_level(unsigned line, bool level) {
  const std::uint64_t bit = 1ull << line;
  const bool was = (levels_ & bit) != 0;
  levels_ = level ? (levels_ | bit) : (levels_ & ~bit);
  if (was == level) return;
  // Ordinary lines latch a change in their status bit.
  if (line < 32)
    status_[0] |= 1u << line;
  else if (generation_ == 2 && line < 48)
    status_[1] |= 1u << (line - 32);
}

void AsicModel::set_gpi(unsigned line, bool level) {
  if (line > 63) return;
  bool before;
  {
    std::lock_guard<std::mutex> g(mu_);
    before = irq_locked();
    set_level(line, level);
  }
  changed(before);
}

// Unlike set_gpi, this latches no status bit and does not bring the interrupt line up to date.
void AsicModel::preset_levels(std::uint64_t levels) {
  std::lock_guard<std::mutex> g(mu_);
  levels_ = levels;
}

void AsicModel::preset_enable(std::uint64_t lines) {
  std::lock_guard<std::mutex> g(mu_);
  enable_[0] = static_cast<std::uint32_t>(lines);
  enable_[1] = static_cast<std::uint32_t>(lines >> 32);
}

void AsicModel::set_scan(std::uint8_t index, std::uint8_t value) {
  std::lock_guard<std::mutex> g(mu_);
  scan_[index] = value;
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> AsicModel::scan_writes() {
  std::lock_guard<std::mutex> g(mu_);
  return scan_out_;
}

std::vector<std::string> AsicModel::notes() {
  std::lock_guard<std::mutex> g(mu_);
  return notes_;
}

void AsicModel::add_iic_device(std::uint8_t address, IicDevice device) {
  std::lock_guard<std::mutex> g(mu_);
  // The lowest address bit is the read/write flag, so 0x91 and 0x90 name the same device. A device
  // already at the address is replaced.
  devices_[static_cast<std::uint8_t>(address & 0xFE)] = std::move(device);
}

// The function runs with mu_ held, so it must not call the model's public methods. An unknown
// address gives false and the function is not run.
bool AsicModel::iic_device(std::uint8_t address, const std::function<void(IicDevice&)>& fn) {
  bool before;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = devices_.find(static_cast<std::uint8_t>(address & 0xFE));
    if (it == devices_.end()) return false;
    before = irq_locked();
    fn(it->second);
    update_alerts();
  }
  changed(before);
  return true;
}

// Needs mu_. Copies each device's alert onto its GPI line, where a change latches like that of any
// other line; a negative alert_line means the device has none.
void AsicModel::update_alerts() {
  for (auto& [addr, d] : devices_)
    if (d.alert_line >= 0 && d.alert_line < 64) set_level(static_cast<unsigned>(d.alert_line), d.pemu_alert());
}

// Compares each channel with its limits as signed degrees. Both limits are still allowed: with a
// high limit of 80, 80 latches nothing and 81 does. Bits add up until the status register is read,
// and channels with an open diode are left out.
void IicDevice::pemu_convert() {
  for (const auto& c : vqxfanctl::kPemuChannels) {
    if ((c.interrupt == vqxfanctl::kPemuRemote1Int && diode_open) ||
        (c.interrupt == vqxfanctl::kPemuRemote2Int && diode2_open))
      continue;
    const auto t = static_cast<std::int8_t>(reg[c.temperature]);
    if (t > static_cast<std::int8_t>(reg[c.high]) || t < static_cast<std::int8_t>(reg[c.low])) latched |= c.interrupt;
  }
}

// A latched bit raises the alert only while interrupts are on and the mask does not cover it;
// masking hides the bit without clearing it.
bool IicDevice::pemu_alert() const {
  return chip == IicChip::kPemu && (reg[vqxfanctl::kPemuConfig] & vqxfanctl::kPemuInterruptsOn) != 0 &&
         (latched & ~reg[vqxfanctl::kPemuMask]) != 0;
}

// Lost arbitration is used up by the next start and a bus error by the next address phase, while a
// hung bus lasts until the reset pulse or another call here.
void AsicModel::set_iic_fault(IicFault fault) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = fault;
}

// ---- the devices on the IIC bus ----

namespace {
// Registers 0, 2 and 3 are two bytes long, kept in reg and low; register 1 has a single byte.
bool lm75_wide(std::uint8_t reg) { return reg == 0 || reg == 2 || reg == 3; }
}  // namespace

// Gives the byte at the pointer. Only kRegisters and kRuxt devices step the pointer, so the others
// with a plain register file repeat the same register.
std::uint8_t IicDevice::next_read() {
  switch (chip) {
    case IicChip::kLm75: {
      const std::uint8_t r = pointer & 3;
      if (!lm75_wide(r)) return reg[r];
      // The high byte comes first. half is set back by each address phase and each pointer byte,
      // so a transfer starts on a high byte.
      const std::uint8_t v = half == 0 ? reg[r] : low[r];
      half ^= 1;
      return v;
    }
    case IicChip::kMax1617:
      if (pointer == 1 && diode_open) return 127;
      if (pointer == 2) return max1617_status();
      return reg[pointer];
    case IicChip::kPemu:
      if (pointer == vqxfanctl::kPemuStatus) {
        // Open-diode bits show the present state and are added at each read; reading clears only
        // the latched limit bits.
        const std::uint8_t v = static_cast<std::uint8_t>(latched | (diode2_open ? vqxfanctl::kPemuRemote2Open : 0) |
                                                         (diode_open ? vqxfanctl::kPemuRemote1Open : 0));
        latched = 0;
        return v;
      }
      return reg[pointer];
    case IicChip::kAdm1029:
      if (pointer == vqxfanctl::kAdmMainStatus)
        return static_cast<std::uint8_t>(reg[0] | (reg[vqxfanctl::kAdmAlarmSpeed] == 0xFF ? vqxfanctl::kAdmMainHighSpeed : 0));
      return reg[pointer];
    case IicChip::kLunvPs:
      return lunv.answer(pointer, lunv.at++);
    case IicChip::kRegisters:
    case IicChip::kRuxt:
      break;
  }
  return reg[pointer++];
}

// Takes the data bytes after the pointer byte. Each one is logged in writes, even when the device
// then ignores it.
void IicDevice::write(std::uint8_t v) {
  writes.push_back(v);
  switch (chip) {
    case IicChip::kLm75: {
      const std::uint8_t r = pointer & 3;
      if (!lm75_wide(r)) {
        reg[r] = v;
      } else if (r != 0) {  // the temperature register is read-only
        (half == 0 ? reg[r] : low[r]) = v;
        half ^= 1;
      }
      return;
    }
    // Pointer 9 lands in register 3 and pointer 14 in register 8; writes at other pointers are
    // dropped.
    case IicChip::kMax1617:
      // Configuration, conversion rate and the four limits: written at 9-14,
      // read back at 3-8.
      if (pointer >= 9 && pointer <= 14) reg[pointer - 6] = v;
      return;
    case IicChip::kPemu:
      if (pointer == vqxfanctl::kPemuStatus || pointer == vqxfanctl::kPemuLocal ||
          pointer == vqxfanctl::kPemuRemote1 || pointer == vqxfanctl::kPemuRemote2)
        return;  // read-only
      reg[pointer] = v;
      return;
    case IicChip::kAdm1029: {
      std::uint8_t keep = 0;  // the bits a write leaves alone
      if (pointer >= vqxfanctl::kAdmFanStatus && pointer < vqxfanctl::kAdmFanStatus + 8)
        keep = static_cast<std::uint8_t>(~vqxfanctl::kAdmFanLatches);
      else if (pointer >= vqxfanctl::kAdmThermalStatus && pointer < vqxfanctl::kAdmThermalStatus + 8)
        keep = static_cast<std::uint8_t>(~vqxfanctl::kAdmThermalLatch);
      // Bits in keep hold their old value and the rest come from v. With keep 0xF0, 0xA5
      // overwritten by 0x3C becomes 0xAC. Outside the two status ranges keep is 0 and the whole
      // byte is stored.
      reg[pointer] = static_cast<std::uint8_t>((reg[pointer] & keep) | (v & ~keep));
      return;
    }
    case IicChip::kLunvPs:
      lunv.take(pointer, lunv.at++, v);
      return;
    case IicChip::kRuxt:
      // The second byte of a speed write completes the pair.
      if (pointer == vqxfanctl::kRuxtSpeed + 1) {
        // The first byte of the pair was stored by the code below the switch, which also moved the
        // pointer here.
        speed_writes.emplace_back(reg[vqxfanctl::kRuxtSpeed], v);
        if (speed_writes.size() > kSpeedHistory) speed_writes.pop_front();
      }
      break;
    case IicChip::kRegisters:
      break;
  }
  reg[pointer++] = v;
}

// Worked out at each read from the signed readings. A reading equal to its high limit counts as
// high, one equal to its low limit does not count as low, and an open diode replaces both remote
// checks.
std::uint8_t IicDevice::max1617_status() const {
  const auto s = [](std::uint8_t v) { return static_cast<std::int8_t>(v); };
  std::uint8_t st = 0;
  if (s(reg[0]) >= s(reg[5])) st |= 0x40;  // local high
  if (s(reg[0]) < s(reg[6])) st |= 0x20;   // local low
  if (diode_open) {
    st |= 0x04;
  } else {
    if (s(reg[1]) >= s(reg[7])) st |= 0x10;  // remote high
    if (s(reg[1]) < s(reg[8])) st |= 0x08;   // remote low
  }
  return st;
}

// ---- the IIC controller ----

std::uint8_t AsicModel::s1_status() const {
  std::uint8_t s = 0;
  if (fault_ == IicFault::kHung) return 0x80;  // a byte that never ends, the bus never free
  // This bit is set while the bus is free, so an idle controller without errors reads 0x01. Bit
  // 0x80 shows only for a hung bus, because transfers finish at once.
  if (!busy_) s |= 0x01;
  if (lost_) s |= 0x02;
  if (nak_) s |= 0x08;
  if (bus_error_) s |= 0x10;
  return s;
}

// Acts only on these exact values; any other is just kept for reading back at 0x55.
void AsicModel::s1_write(std::uint8_t v) {
  control_ = v;
  switch (v) {
    case 0x89:
      select_ = kSelectOwn;
      return;
    case 0xA9:
      select_ = kSelectClock;
      return;
    case 0x00:
      select_ = kSelectData;
      bus_error_ = false;
      return;
    case 0x80:
      lost_ = false;
      return;
    case 0xC1:
      select_ = kSelectData;
      return;
    case 0x45:
      select_ = kSelectData;
      // The start is dropped before any device is addressed, and the fault is used up, so a later
      // start can succeed.
      if (fault_ == IicFault::kLostArbitration) {
        fault_ = IicFault::kNone;
        lost_ = true;
        return;
      }
      // On a free bus the address was already left in s0_ by an earlier write. On a busy one it
      // has yet to come.
      if (busy_)
        repeated_start_ = true;  // the next S0 byte is the address
      else
        address_phase(s0_);
      return;
    case 0x43:
      busy_ = reading_ = repeated_start_ = false;
      return;
    default:
      return;
  }
}

// 0x91 addresses device 0x90 for reading. The byte count starts again, so the first byte of a
// write transfer is taken as the pointer.
void AsicModel::address_phase(std::uint8_t address) {
  repeated_start_ = false;
  busy_ = true;
  current_ = static_cast<std::uint8_t>(address & 0xFE);
  reading_ = (address & 1) != 0;
  bytes_in_transfer_ = 0;
  auto it = devices_.find(current_);
  nak_ = it == devices_.end() || !it->second.present;  // a supply without input power is not present
  if (!nak_) {
    it->second.half = 0;
    it->second.lunv.at = 0;
  }
  // Address 0 for writing is a general call when no device sits there; -1 only asks whether a
  // supply would answer.
  if (it == devices_.end() && current_ == 0 && !reading_) nak_ = !general_call(-1);
  if (fault_ == IicFault::kBusError) {
    fault_ = IicFault::kNone;
    bus_error_ = true;
  }
}

void AsicModel::s0_write(std::uint8_t v) {
  if (select_ == kSelectOwn) {
    own_ = v;
    return;
  }
  if (select_ == kSelectClock) {
    clock_ = v;
    return;
  }
  if (repeated_start_) {
    address_phase(v);
    return;
  }
  // With no write transfer open the byte is only held, and becomes the address if a start on a
  // free bus follows.
  if (!busy_ || reading_) {
    s0_ = v;
    return;
  }
  auto it = devices_.find(current_);
  if (it == devices_.end() && current_ == 0) {
    // A general call: every answering intelligent supply takes the byte.
    nak_ = !general_call(bytes_in_transfer_++ == 0 ? v : -1);
    return;
  }
  if (it == devices_.end() || !it->second.present) {
    nak_ = true;
    return;
  }
  IicDevice& d = it->second;
  // The first byte sets the register pointer and the following ones are data for it.
  if (bytes_in_transfer_++ == 0) {
    d.pointer = v;
    d.half = 0;
    d.lunv.at = 0;
  } else {
    d.write(v);
  }
  nak_ = false;
}

// Returns whether any present supply with input power took the call, which decides the
// acknowledge. A negative command changes nothing in the supplies.
bool AsicModel::general_call(int command) {
  bool taken = false;
  for (auto& [address, d] : devices_) {
    if (d.chip != IicChip::kLunvPs || !d.present || d.lunv.input_lost) continue;
    taken = true;
    if (command < 0) continue;
    d.lunv.general.push_back(static_cast<std::uint8_t>(command));
    if (command == vqxlunv::kCmdAllOff) {
      d.lunv.off = true;
      d.lunv.off_delay = d.lunv.delay;
    }
  }
  return taken;
}

std::uint8_t AsicModel::s0_read() {
  // Returns the byte fetched earlier and fetches the next, so the first read after an address
  // gives a stale byte and the second the device's first. Effects such as clearing a latch thus
  // happen one read ahead. After a stop, the last byte can still be collected without fetching
  // another.
  const std::uint8_t out = rx_;
  if (busy_ && reading_) {
    auto it = devices_.find(current_);
    if (it == devices_.end() || !it->second.present) {
      rx_ = 0xFF;
    } else if (!it->second.script.empty()) {
      // Scripted bytes go out before the device's own answers and leave its pointer and latches
      // alone.
      rx_ = it->second.script.front();
      it->second.script.pop_front();
    } else {
      rx_ = it->second.next_read();
    }
  }
  return out;
}

std::string AsicModel::iic_devices() {
  std::lock_guard<std::mutex> g(mu_);
  return iic_devices_locked();
}

// Kept apart from iic_devices because describe already holds mu_, which cannot be locked twice by
// one thread.
std::string AsicModel::iic_devices_locked() const {
  std::ostringstream o;
  char b[200];
  // Temperatures are signed bytes, so 0xFB prints as -5.
  const auto c = [](std::uint8_t v) { return static_cast<int>(static_cast<std::int8_t>(v)); };
  for (auto& [addr, d] : devices_) {
    std::snprintf(b, sizeof b, "iic 0x%02x %s pointer 0x%02x written %zu", addr, d.present ? "present" : "absent",
                  d.pointer, d.writes.size());
    o << b;
    if (d.chip == IicChip::kLm75) {
      std::snprintf(b, sizeof b, " lm75 temperature %dC T_OS %dC T_HYST %dC", c(d.reg[0]), c(d.reg[3]), c(d.reg[2]));
      o << b;
    } else if (d.chip == IicChip::kMax1617) {
      std::snprintf(b, sizeof b, " max1617 local %dC high %dC low %dC remote %dC high %dC low %dC diode %s status 0x%02x",
                    c(d.reg[0]), c(d.reg[5]), c(d.reg[6]), c(d.reg[1]), c(d.reg[7]), c(d.reg[8]),
                    d.diode_open ? "off" : "on", d.max1617_status());
      o << b;
    } else if (d.chip == IicChip::kRuxt) {
      o << ruxt_text(d);
    } else if (d.chip == IicChip::kPemu) {
      o << pemu_text(d);
    } else if (d.chip == IicChip::kAdm1029) {
      o << adm1029_text(d);
    } else if (d.chip == IicChip::kLunvPs) {
      o << lunv_text(d);
    }
    o << "\n";
  }
  return o.str();
}

std::string AsicModel::describe() {
  std::lock_guard<std::mutex> g(mu_);
  std::ostringstream o;
  char b[160];
  std::snprintf(b, sizeof b, "gpi 0x%016llx enable 0x%08x 0x%08x status 0x%08x 0x%08x irq %d\n",
                static_cast<unsigned long long>(levels_), enable_[0], enable_[1], status_[0], status_[1],
                irq_locked() ? 1 : 0);
  o << b;
  if (generation_ == 1) {
    std::snprintf(b, sizeof b, "special 32 %s 33 %s routing 0x%04x mask 0x%04x\n", special_enabled_[0] ? "on" : "off",
                  special_enabled_[1] ? "on" : "off", routing_select_, routing_mask_);
    o << b;
  }
  std::snprintf(b, sizeof b, "iic own 0x%02x clock 0x%02x resets %u%s\n", own_, clock_, resets_,
                fault_ == IicFault::kHung ? " hung" : "");
  o << b;
  o << iic_devices_locked();
  for (auto& [reg, v] : scan_out_) {
    std::snprintf(b, sizeof b, "scan out %u 0x%02x\n", reg, v);
    o << b;
  }
  for (auto& n : notes_) o << "note " << n << "\n";
  return o.str();
}

std::size_t AsicModel::log_address(std::uint32_t off) const {
  // Page register 0xA6 (11 bits) selects which 32 bytes the window shows.
  const std::uint32_t page = (regs_[0xA6] | regs_[0xA7] << 8) & 0x7FF;
  // Page 3 at offset 0x85 gives 3 * 32 + 5 = 101. The last page ends at 2047 * 32 + 31 = 65535.
  return (page * 32 + (off - 0x80)) & 0xFFFF;
}

// Takes the address in the log memory itself, whatever page the window shows.
std::uint8_t AsicModel::log_byte(std::uint16_t address) {
  std::lock_guard<std::mutex> g(mu_);
  return log_[address];
}

void AsicModel::set_log_byte(std::uint16_t address, std::uint8_t value) {
  std::lock_guard<std::mutex> g(mu_);
  log_[address] = value;
}

}  // namespace torvex::sim::health
