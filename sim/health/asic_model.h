// The simulated management ASIC's register file: GPI levels with their
// configuration and interrupt mapping (select protocol at 0x4C/0x4E), enable
// and write-1-to-clear status registers with a level interrupt output, the
// first generation's special lines (0xC4) and routing registers (0xC0/0xC8),
// the scan chain (in at 0xB8, out at 0xB0+n), the hardware semaphores, the
// built-in IIC controller on a bus of register devices, and 64 KiB of event-log
// memory seen 32 bytes at a time at 0x80-0x9F (page register 0xA6).
//
// The recovery timer's registers: 0x5B control (1 stops the timer and starts
// a reload), 0x58 the reload in 128 ms units (low byte, then high byte; the
// high byte starts the count), 0x5C NMI control (bit 2 set: an NMI before the
// reset; bit 3 set: none). The count itself runs in the health module.
//
// The model is plain state behind one mutex; the health module maps it into
// the I/O and memory windows and drives the interrupt line from irq().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace torvex::sim::health {

// How a device answers on the bus. kRegisters: byte registers, the pointer
// advancing with each byte read or written. kLm75: registers 0 (temperature),
// 2 (T_HYST) and 3 (T_OS) are 16 bits (high byte first, `low` the second), 1
// is the configuration byte; the pointer stays put. kMax1617: temperatures
// local (0) and remote (1), status (2, worked out on each read), configuration
// and limits read at 3-8 and written at 9-14; the pointer stays put. kRuxt:
// a Ruxt fan controller, byte registers with its fan data block at the data
// offset (driver/include/vqxfanctl_regs.h; `health ruxt` changes its fans).
// kPemu: a Pemu chip, byte registers whose status latches a reading that
// changes to a value outside its limit window until the status is read; while an unmasked bit stands and interrupts are on, its
// alert line (a GPI line) is high.
// kAdm1029: an ADM1029, byte registers whose fan and thermal channel status
// keep their latched bits until written back cleared (the live bits stay)
// and whose main status shows high speed while the alarm speed is 0xFF.
// kLunvPs: an intelligent power supply (driver/include/vqxlunv_regs.h): the
// first byte written is a command, the reads that follow answer it from the
// supply's state below; it also takes the general calls written to address 0.
enum class IicChip { kRegisters, kLm75, kMax1617, kRuxt, kPemu, kAdm1029, kLunvPs };

// What an intelligent supply holds: its configuration memory and its raw
// readings, the values written to it, and the general calls it received.
struct LunvState {
  std::uint8_t memory[256] = {};
  std::uint8_t status[8] = {}, irq[2] = {}, firmware[2] = {};
  std::uint8_t volts[4] = {}, currents[4] = {}, calibration[8] = {}, temps[4] = {}, line[3] = {};
  std::uint8_t duty = 0, runtime = 0, mask[2] = {}, delay = 0, levels[4] = {};
  std::uint8_t offset = 0;    // command 31's next byte
  unsigned at = 0;            // byte of the current command's answer or data
  bool input_lost = false;    // AC lost: the supply does not answer
  bool off = false;           // switched off by the general call 4
  std::uint8_t off_delay = 0;  // the power-off delay in force when it was switched off
  std::vector<std::uint8_t> general;  // general-call commands received
  std::uint8_t answer(std::uint8_t command, unsigned i);
  void take(std::uint8_t command, unsigned i, std::uint8_t v);
};


// One device on the IIC bus: registers by number, a register pointer that a
// written first byte sets, and scripted answers that the next reads return
// before the registers.
struct IicDevice {
  IicChip chip = IicChip::kRegisters;
  std::uint8_t reg[256] = {};
  std::uint8_t low[4] = {};    // kLm75: the second byte of the 16-bit registers
  std::uint8_t pointer = 0;
  std::uint8_t half = 0;       // kLm75: the byte of a 16-bit register read or written next
  bool present = true;
  bool diode_open = false;     // kMax1617: the remote diode disconnected; kPemu: remote diode 1
  bool diode2_open = false;    // kPemu: remote diode 2 disconnected
  std::uint8_t latched = 0;    // kPemu: the latched interrupt bits
  int alert_line = -1;         // kPemu: the GPI line of its interrupt output
  // kPemu: latches the readings outside their window; the alert output.
  void pemu_convert();
  bool pemu_alert() const;
  std::deque<std::uint8_t> script;
  std::vector<std::uint8_t> writes;  // every byte written after the pointer byte
  // kRuxt: the last speed pairs written to its speed register, oldest first.
  static constexpr std::size_t kSpeedHistory = 16;
  std::deque<std::pair<std::uint8_t, std::uint8_t>> speed_writes;
  LunvState lunv;                     // kLunvPs

  // The byte at the pointer for a read, the pointer moved as the chip moves it.
  std::uint8_t next_read();
  // A byte written after the pointer byte.
  void write(std::uint8_t v);
  // kMax1617: the status register from the temperatures and limits.
  std::uint8_t max1617_status() const;
};

enum class IicFault { kNone, kHung, kBusError, kLostArbitration };

class AsicModel {
 public:
  explicit AsicModel(int generation) : generation_(generation) {}

  std::uint32_t read(std::uint32_t offset, int width);
  void write(std::uint32_t offset, int width, std::uint32_t value);

  // The interrupt output: some status bit with its enable bit, or an enabled
  // special line raised, and (first generation) the output not masked at 0xC8.
  bool irq() const;
  // Called (outside the lock) whenever irq() may have changed.
  void on_irq_change(std::function<void(bool)> fn) { irq_fn_ = std::move(fn); }

  // Control.
  void set_gpi(unsigned line, bool level);
  void preset_levels(std::uint64_t levels);  // the power-on levels: no status bit latched
  void preset_enable(std::uint64_t lines);   // interrupt enables as the ROM left them  // 0-63 (32 and 33: the first generation's special lines)
  void set_scan(std::uint8_t index, std::uint8_t value);
  void add_iic_device(std::uint8_t address, IicDevice device);  // 8-bit address, bit 0 clear
  bool iic_device(std::uint8_t address, const std::function<void(IicDevice&)>& fn);
  // One line per IIC device (a temperature chip with its readings and limits).
  std::string iic_devices();
  void set_iic_fault(IicFault fault);
  std::string describe();  // the state as text lines
  std::vector<std::string> notes();  // unbalanced semaphore use and the like
  std::vector<std::pair<std::uint8_t, std::uint8_t>> scan_writes();  // (register, value) of 0xB0+n
  // The recovery timer: whether it counts, its reload, NMI control, and a
  // number that changes with every (re)start.
  struct Timer {
    bool running = false;
    std::uint16_t reload = 0;
    bool nmi = false;
    std::uint64_t starts = 0;
  };
  Timer timer();
  void stop_timer();  // it ran out
  void on_timer_change(std::function<void()> fn) { timer_fn_ = std::move(fn); }
  // Called (outside the lock) after each scan-chain output write (register, value).
  void on_scan_write(std::function<void(std::uint8_t, std::uint8_t)> fn) { scan_fn_ = std::move(fn); }
  // The event-log memory by log address.
  std::uint8_t log_byte(std::uint16_t address);
  void set_log_byte(std::uint16_t address, std::uint8_t value);

 private:
  std::uint32_t read_locked(std::uint32_t offset, int width);
  void write_locked(std::uint32_t offset, int width, std::uint32_t value);
  void write_byte(std::uint32_t offset, std::uint8_t v);
  std::uint8_t read_byte(std::uint32_t offset);
  bool irq_locked() const;
  std::size_t log_address(std::uint32_t offset) const;
  void changed(bool before);
  void set_level(unsigned line, bool level);
  // IIC controller.
  void s1_write(std::uint8_t v);
  void s0_write(std::uint8_t v);
  std::uint8_t s0_read();
  std::uint8_t s1_status() const;
  void address_phase(std::uint8_t address);
  void update_alerts();  // the alert lines of the devices that have one
  // A byte written to address 0 (-1: only whether anyone answers); whether
  // an intelligent supply took it.
  bool general_call(int command);

  mutable std::mutex mu_;
  const int generation_;
  std::uint8_t regs_[256] = {};  // registers without behaviour of their own
  std::uint64_t levels_ = 0;
  std::uint32_t enable_[2] = {}, status_[2] = {};
  std::uint8_t config_[64] = {}, mapping_[64] = {};
  std::uint8_t config_sel_ = 0, mapping_sel_ = 0;
  bool special_enabled_[2] = {};  // lines 32 and 33 (first generation)
  std::uint16_t routing_select_ = 0, routing_mask_ = 0x2000;
  std::uint8_t scan_[256] = {};
  std::size_t scan_at_ = 0;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> scan_out_;
  bool sem_taken_[2] = {};
  std::vector<std::string> notes_;
  std::function<void(bool)> irq_fn_;
  std::mutex irq_order_mu_;     // taken before mu_: one irq() change handed on at a time
  bool irq_delivered_ = false;  // the level last handed to irq_fn_ (guarded by irq_order_mu_)
  // IIC controller and bus.
  std::uint8_t s0_ = 0, control_ = 0, own_ = 0, clock_ = 0, select_ = 0;
  bool busy_ = false, reading_ = false, repeated_start_ = false, nak_ = false, bus_error_ = false, lost_ = false;
  std::uint8_t rx_ = 0xFF;
  int bytes_in_transfer_ = 0;
  std::uint8_t current_ = 0;  // addressed device
  std::string iic_devices_locked() const;
  std::map<std::uint8_t, IicDevice> devices_;
  IicFault fault_ = IicFault::kNone;
  unsigned resets_ = 0;
  bool reset_high_ = false;
  std::vector<std::uint8_t> log_ = std::vector<std::uint8_t>(0x10000, 0);
  Timer timer_;
  bool reload_low_pending_ = false;
  std::uint8_t reload_low_ = 0;
  bool timer_changed_ = false;
  std::function<void()> timer_fn_;
  std::function<void(std::uint8_t, std::uint8_t)> scan_fn_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> scan_pending_;
};

}  // namespace torvex::sim::health
