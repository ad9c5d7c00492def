/*
 * Drives byte transfers on an IIC bus through the controller registers that the block's ASIC
 * accessors reach, with retries, optional verification and recovery of a stuck controller. The
 * exported reads and writes pick a device form and pass through retry loops to single attempts,
 * which run address, start, data and stop phases in that order. Phases share the block and its
 * counters: some faults show only as a raised error total, so the retry loops compare it around an
 * attempt as well as testing the return code. A wait that times out resets an integrated
 * controller before it reports failure, so the next attempt begins from programmed clock and
 * address registers.
 */
#include "driver/common/iic.h"

#include <cstring>

#include "driver/common/asmdata.h"
#include "driver/common/osc.h"

namespace vqxasm {

namespace {

std::uint8_t rd(IicBlock* b, std::uint32_t reg) { return b->asic->rb(reg); }
// The 15 us pause after the write spaces it from the next register access, so callers need no
// delay of their own between two writes.
void wr(IicBlock* b, std::uint32_t reg, std::uint8_t v) {
  b->asic->wb(reg, v);
  OSC_MicroDelay(15);
}

// Writes S1 and checks the control read-back.
void control(IicBlock* b, std::uint8_t value) {
  // A mismatch is not returned. It raises a counter that is part of the error total, and the retry
  // loop then rejects the attempt even if its phases succeeded. Bit 7 is left out of the
  // comparison.
  wr(b, b->reg_status, value);
  if ((rd(b, b->reg_readback) & 0x7F) != (value & 0x7F)) ++b->counters.control_mismatches;
}

// Adds 10 ms for slow devices and nothing for others.
void slow_wait(bool slow) {
  if (slow) OSC_MicroDelay(10000);
}

// A failed phase: stop, check the stop, wait when slow.
void abandon(IicBlock* b, bool slow) {
  PerformStop(b);
  CheckStop(b);
  slow_wait(slow);
}

// True means the transfer is lost and the caller must leave its wait at once. The condition has
// then been counted, the controller written where needed and the bus waited for. A bus error is
// tested first, so when both bits are set only the bus error is counted here.
bool bus_error_or_arbitration(IicBlock* b, std::uint8_t s1, bool* failed) {
  if (s1 & kS1BusError) {
    ++b->counters.bus_errors;
    b->saw_bus_error = 1;
    wr(b, b->reg_status, 0);
    WaitForBusToFree(b);
    *failed = true;
    return true;
  }
  if (s1 & kS1LostArbitration) {
    ++b->counters.lost_arbitration;
    b->saw_lost_arbitration = 1;
    // S1 is written only if the read-back shows bit 7 clear.
    if ((rd(b, b->reg_readback) & 0x80) == 0) wr(b, b->reg_status, 0x80);
    WaitForBusToFree(b);
    *failed = true;
    return true;
  }
  return false;
}

// One read with the bit clear is enough for an acknowledge; failure needs the bit set in all the
// reads. The no_acknowledge counter is not in the error total, so the return value alone carries
// this failure.
std::uint8_t check_ack(IicBlock* b, int reads) {
  for (int i = 0; i < reads; ++i)
    if ((rd(b, b->reg_status) & kS1NoAckBit) == 0) return 0;
  ++b->counters.no_acknowledge;
  return 1;
}

// One read attempt: the address phase and the register bytes (none for the
// Maxim form), a repeated start with the read address, the last byte without
// acknowledge, the byte from the stop.
std::uint8_t read_attempt(IicBlock* b, std::uint8_t address, const std::uint8_t* reg, int reg_bytes,
                          std::uint8_t* out, bool slow, bool maxim) {
  auto wait = [&](bool ack) { return maxim ? MaximWaitIIC(b, slow, ack) : WaitIIC(b, slow, ack); };
  if (!maxim) {
    // S0WriteIICAddress has already cleaned up after its own failure, so abandon is not called
    // again here.
    if (S0WriteIICAddress(b, address, slow, false) != 0) return 1;
    for (int i = 0; i < reg_bytes; ++i) {
      wr(b, b->reg_data, reg[i]);
      if (wait(true) != 0) {
        abandon(b, slow);
        return 1;
      }
    }
    // The start is given without a stop before it, so the bus stays held between writing the
    // register number and reading its value. Bit 0 of the address byte selects the read: 0xA0 is
    // sent as 0xA1.
    control(b, kS1Start);
    wr(b, b->reg_data, static_cast<std::uint8_t>(address | 1));
  } else {
    // With no write phase before it, the read address is loaded while the controller is idle, and
    // the start that sends it waits for a free bus.
    control(b, kS1Idle);
    wr(b, b->reg_data, static_cast<std::uint8_t>(address | 1));
    if (WaitForBusToFree(b) != 0) return 1;
    control(b, kS1Start);
  }
  if (wait(true) != 0) {
    abandon(b, slow);
    return 1;
  }
  // Acknowledge must be off before the read of S0 below, because that read starts the byte that
  // has to go unacknowledged. The wait after it therefore skips the acknowledge check.
  control(b, kS1NoAck);
  rd(b, b->reg_data);  // starts the transfer of the last byte
  if (wait(false) != 0) {
    abandon(b, slow);
    return 1;
  }
  *out = PerformStop(b);
  return CheckStop(b) != 0 ? 1 : 0;
}

// One attempt of a read of n bytes in one transfer after the prefix bytes:
// every byte but the last acknowledged, the last one from the stop.
std::uint8_t read_n_attempt(IicBlock* b, std::uint8_t address, const std::uint8_t* prefix, int prefix_bytes,
                            std::uint8_t* out, std::size_t n, bool slow) {
  // n must be at least 1, since the last byte is stored at n - 1.
  if (S0WriteIICAddress(b, address, slow, false) != 0) return 1;
  for (int i = 0; i < prefix_bytes; ++i) {
    wr(b, b->reg_data, prefix[i]);
    if (WaitIIC(b, slow, true) != 0) {
      abandon(b, slow);
      return 1;
    }
  }
  control(b, kS1Start);
  wr(b, b->reg_data, static_cast<std::uint8_t>(address | 1));
  if (WaitIIC(b, slow, true) != 0) {
    abandon(b, slow);
    return 1;
  }
  // With a single byte, the first is also the last, so acknowledge goes off before the transfer
  // starts. Longer reads do this in the loop.
  if (n == 1) control(b, kS1NoAck);
  rd(b, b->reg_data);  // starts the transfer of the first byte
  if (WaitIIC(b, slow, false) != 0) {
    abandon(b, slow);
    return 1;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Reading byte n - 2 starts byte n - 1, so acknowledge goes off just before it. For n = 3: i =
    // 0 takes byte 0 and starts byte 1, i = 1 turns acknowledge off, takes byte 1 and starts byte
    // 2, and the stop delivers byte 2.
    if (i + 2 == n) control(b, kS1NoAck);
    out[i] = rd(b, b->reg_data);  // and starts the next one
    if (WaitIIC(b, slow, false) != 0) {
      abandon(b, slow);
      return 1;
    }
  }
  out[n - 1] = PerformStop(b);
  return CheckStop(b) != 0 ? 1 : 0;
}

// Makes up to 4 attempts and writes the output only on success. With verify, two good reads must
// agree, so at least two attempts are used.
std::uint8_t read_form(IicBlock* b, const std::uint8_t* address, const std::uint8_t* reg, int reg_bytes,
                       std::uint8_t* out, bool slow, bool verify, bool maxim) {
  if (address == nullptr || *address == 0) return 1;
  bool have_previous = false;
  std::uint8_t previous = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint32_t errors = IICGetTotalErrors(b);
    std::uint8_t byte = 0;
    // The error total catches what the return code misses, such as the 0 that PerformStop returns
    // on a bus error.
    if (read_attempt(b, *address, reg, reg_bytes, &byte, slow, maxim) != 0 || IICGetTotalErrors(b) != errors) {
      slow_wait(slow);
      continue;
    }
    if (!verify) {
      *out = byte;
      return 0;
    }
    if (have_previous && byte == previous) {
      *out = byte;
      return 0;
    }
    if (have_previous) ++b->counters.verify_mismatches;
    // A failed attempt leaves the previous value in place, so the comparison is between successive
    // good reads: 5, failure, 5 succeeds, while 5, 6, 5, 6 uses up the attempts and fails.
    previous = byte;
    have_previous = true;
  }
  return 1;
}

// The write of every form; address 0 is the general call.
std::uint8_t write_bytes(IicBlock* b, std::uint8_t address, const std::uint8_t* prefix, int prefix_bytes,
                         const std::uint8_t* data, std::size_t n, bool slow, bool maxim);

// Refuses address 0, so that an ordinary write with an unset address cannot become a general call
// to the whole bus.
std::uint8_t write_form(IicBlock* b, const std::uint8_t* address, const std::uint8_t* prefix, int prefix_bytes,
                        const std::uint8_t* data, std::size_t n, bool slow, bool maxim) {
  if (address == nullptr || *address == 0) return 1;
  return write_bytes(b, *address, prefix, prefix_bytes, data, n, slow, maxim);
}

// Each of the 3 attempts resends the whole transfer from the address on, so a device may receive
// the leading bytes more than once.
std::uint8_t write_bytes(IicBlock* b, std::uint8_t address, const std::uint8_t* prefix, int prefix_bytes,
                         const std::uint8_t* data, std::size_t n, bool slow, bool maxim) {
  auto wait = [&]() { return maxim ? MaximWaitIIC(b, slow, true) : WaitIIC(b, slow, true); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint32_t errors = IICGetTotalErrors(b);
    if (attempt > 0 && n > 1) OSC_MicroDelay(30);
    if (S0WriteIICAddress(b, address, slow, maxim) != 0) continue;
    bool failed = false;
    for (int i = 0; i < prefix_bytes && !failed; ++i) {
      wr(b, b->reg_data, prefix[i]);
      failed = wait() != 0;
    }
    for (std::size_t i = 0; i < n && !failed; ++i) {
      if (i > 0) OSC_MicroDelay(30);
      wr(b, b->reg_data, data[i]);
      failed = wait() != 0;
    }
    if (failed) {
      abandon(b, slow);
      continue;
    }
    PerformStop(b);
    OSC_MicroDelay(120);
    slow_wait(slow);
    // The stop's own errors count too, as the total is compared only after it. A bus that never
    // came free therefore causes a retry.
    if (IICGetTotalErrors(b) == errors) return 0;
  }
  return 1;
}

}  // namespace

// Any type but 1 and 3 leaves the record untouched. Otherwise the record is set back to its
// defaults, counters included, before the hardware is programmed. Numbers above 3 become 3, and
// the default clock of 18 gives own address 9.
void InitIICMaster(IicMaster* m, AsicRecord* asic, std::uint8_t type, std::uint8_t number) {
  if (type != 1 && type != 3) return;
  *m = IicMaster();
  m->type = type;
  m->number = number > 3 ? 3 : number;
  m->asic = asic;
  m->integrated = type == 1 ? 1 : 0;
  m->reg_reset = type == 1 ? 0xE6 : 0;
  if (m->clock == 0) m->clock = 18;
  m->own_address = static_cast<std::uint8_t>(m->clock / 2);
  m->registered = 1;
  IICSetClockandOwnAddress(m, true);
  wr(m, m->reg_status, kS1Idle);
}

// The value written to S1 selects which register behind S0 the next data write reaches, so each
// pair must stay together and in order. S1 is left at 0; a later transfer sets it to idle itself.
void IICSetClockandOwnAddress(IicBlock* b, bool with_own_address) {
  if (with_own_address) {
    wr(b, b->reg_status, kS1OwnAddress);
    wr(b, b->reg_data, b->own_address != 0 ? b->own_address : 9);
  }
  wr(b, b->reg_status, kS1Clock);
  wr(b, b->reg_data, b->clock);
  wr(b, b->reg_status, 0);
}

// Callers compare two totals for inequality only. Missing acknowledges and wait timeouts are left
// out because the waits report them by return code.
std::uint32_t IICGetTotalErrors(const IicBlock* b) {
  return b->counters.bus_errors + b->counters.lost_arbitration + b->counters.control_mismatches +
         b->counters.bus_free_timeouts;
}

// Needs two free readings in a row; a busy one starts the count again. With the default of 250
// quick polls, the first 250 pauses take 3.75 ms together and later ones 10 ms each, up to about 5
// s. On timeout the controller is reset before 1 is returned.
std::uint8_t WaitForBusToFree(IicBlock* b) {
  std::uint32_t waited = 0, polls = 0;
  int in_row = 0;
  while (waited < 5000000) {
    if (rd(b, b->reg_status) & kS1BusFree) {
      if (++in_row >= 2) return 0;
    } else {
      in_row = 0;
    }
    const std::uint32_t pause = ++polls <= b->retry_before_delay ? 15 : 10000;
    OSC_MicroDelay(pause);
    waited += pause;
  }
  wr(b, b->reg_readback, 1);
  ++b->counters.bus_free_timeouts;
  AttemptToFreeHungBus(b);
  return 1;
}

// Waits for the pending bit to clear, first with up to 100 short polls, then with growing pauses
// up to a limit. Returns 1 on a bus error, lost arbitration, timeout or, if asked for, a missing
// acknowledge.
std::uint8_t WaitIIC(IicBlock* b, bool slow, bool check_acknowledge) {
  bool failed = false;
  for (int i = 0; i < 100; ++i) {
    const std::uint8_t s1 = rd(b, b->reg_status);
    if (bus_error_or_arbitration(b, s1, &failed)) return 1;
    if ((s1 & kS1Pending) == 0) break;
    if (!b->busy) OSC_MicroDelay(15);
  }
  const std::uint32_t limit = slow ? 1000000 : 50000;
  std::uint32_t units = 0, polls = 0;
  for (;;) {
    const std::uint8_t s1 = rd(b, b->reg_status);
    if (bus_error_or_arbitration(b, s1, &failed)) return 1;
    if ((s1 & kS1Pending) == 0) break;
    ++polls;
    std::uint32_t pause = 0;
    if (polls > b->retry_before_delay)
      pause = slow ? 10000 : 75;
    else if (polls > b->retry_before_delay / 2)
      pause = 15;
    if (pause != 0) OSC_MicroDelay(pause);
    // The added 1 makes polls without a pause count towards the limit. With the default of 250,
    // polls 1 to 125 cost 1 unit each and 126 to 250 cost 16, giving 2125. Later ones cost 76, so
    // a normal wait ends after about 630 more polls.
    units += pause + 1;
    if (units >= limit) {
      ++b->counters.wait_timeouts;
      ResetIICBlock(b);
      return 1;
    }
  }
  OSC_MicroDelay(60);
  ++b->counters.completed_waits;
  return check_acknowledge ? check_ack(b, 30) : 0;
}

// Polls without any pause and gives up after 65536 reads, so the time limit depends on how long a
// register read takes. The slow flag does not change it.
std::uint8_t MaximWaitIIC(IicBlock* b, bool, bool check_acknowledge) {
  bool failed = false;
  for (std::uint32_t i = 0;; ++i) {
    if (i >= 65536) {
      ++b->counters.wait_timeouts;
      ResetIICBlock(b);
      return 1;
    }
    const std::uint8_t s1 = rd(b, b->reg_status);
    if (bus_error_or_arbitration(b, s1, &failed)) return 1;
    if ((s1 & kS1Pending) == 0) break;
  }
  OSC_MicroDelay(60);
  ++b->counters.completed_waits;
  return check_acknowledge ? check_ack(b, 31) : 0;
}

std::uint8_t S0WriteIICAddress(IicBlock* b, std::uint8_t address, bool slow, bool maxim) {
  control(b, kS1Idle);
  // The address is loaded before the start is given, because the start sends what S0 holds. Bit 0
  // is cleared to mark a write.
  wr(b, b->reg_data, static_cast<std::uint8_t>(address & 0xFE));
  if (WaitForBusToFree(b) != 0) return 1;
  control(b, kS1Start);
  const std::uint8_t r = maxim ? MaximWaitIIC(b, slow, true) : WaitIIC(b, slow, true);
  if (r != 0) abandon(b, slow);
  return r;
}

// Returns the last received byte. On a bus error no stop is sent and 0 is returned, which only the
// raised error total tells apart from data. Lost arbitration is counted, but the stop still goes
// out.
std::uint8_t PerformStop(IicBlock* b) {
  const std::uint8_t s1 = rd(b, b->reg_status);
  bool bus_error = false;
  if (s1 & kS1BusError) {
    b->saw_bus_error = 1;
    wr(b, b->reg_status, 0);
    ++b->counters.bus_errors;
    bus_error = true;
  }
  if (s1 & kS1LostArbitration) {
    wr(b, b->reg_status, 0x80);
    ++b->counters.lost_arbitration;
  }
  if (bus_error) return 0;
  control(b, kS1Stop);
  // S0 is read after the stop is requested, since during a running receive that read would start
  // another byte.
  const std::uint8_t last = rd(b, b->reg_data);
  WaitForBusToFree(b);
  return last;
}

// Polls every 1 ms for up to 500 ms of pauses. At 480 ms it sends one more stop, leaving the last
// 20 polls to see its effect.
std::uint8_t CheckStop(IicBlock* b) {
  std::uint32_t waited = 0;
  bool stopped_again = false;
  while (waited < 500000) {
    if (rd(b, b->reg_status) & kS1BusFree) return 0;
    OSC_MicroDelay(1000);
    waited += 1000;
    if (!stopped_again && waited >= 480000) {
      stopped_again = true;
      PerformStop(b);
    }
  }
  return 1;
}

// Returns 1 without touching the hardware unless the master is integrated. The three engine
// registers are saved before the reset pulse and written back after it, then clock and own address
// are programmed again. It must not wait on the bus, because the bus waits call it.
std::uint8_t ResetIICBlock(IicBlock* b) {
  if (!b->integrated) return 1;
  std::uint8_t saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = rd(b, b->reg_engine[i]);
  wr(b, b->reg_reset, 1);
  wr(b, b->reg_reset, 0);
  OSC_MicroDelay(1000);
  for (int i = 0; i < 3; ++i) wr(b, b->reg_engine[i], saved[i]);
  IICSetClockandOwnAddress(b, true);
  ++b->counters.recoveries;
  return 0;
}

void AttemptToFreeHungBus(IicBlock* b) { ResetIICBlock(b); }

std::uint8_t IICGenericRead(IicBlock* b, const std::uint8_t* address, std::uint8_t reg, std::uint8_t* out, bool slow,
                            bool verify, bool) {
  return read_form(b, address, &reg, 1, out, slow, verify, false);
}

std::uint8_t IICSimpleRead(IicBlock* b, const std::uint8_t* address, std::uint8_t* out, bool slow, bool verify) {
  return read_form(b, address, nullptr, 0, out, slow, verify, false);
}

std::uint8_t IICMaximRead(IicBlock* b, const std::uint8_t* address, std::uint8_t* out, bool slow, bool verify) {
  return read_form(b, address, nullptr, 0, out, slow, verify, true);
}

std::uint8_t IICGenericReadOffset(IicBlock* b, const std::uint8_t* address, std::uint16_t reg, std::uint8_t* out,
                                  bool slow, bool verify) {
  // The high byte goes first: register 0x1234 is sent as 0x12, 0x34.
  const std::uint8_t r[2] = {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
  return read_form(b, address, r, 2, out, slow, verify, false);
}

namespace {
// Up to 4 attempts of a read of n bytes (`attempt(k)`: false when attempt k
// failed); one that raised the error count fails too. With verify, until two
// reads in a row agree.
template <typename Attempt>
std::uint8_t read_n_tries(IicBlock* b, std::uint8_t* out, std::size_t n, bool slow, bool verify, Attempt attempt) {
  // Limits n to 256; callers must check this before the call.
  std::uint8_t previous[256];
  bool have_previous = false;
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t errors = IICGetTotalErrors(b);
    // Attempts write straight into the output, so after a failure it may hold partial or
    // unconfirmed data.
    if (!attempt(k) || IICGetTotalErrors(b) != errors) {
      slow_wait(slow);
      continue;
    }
    if (!verify) return 0;
    if (have_previous && std::memcmp(previous, out, n) == 0) return 0;
    if (have_previous) ++b->counters.verify_mismatches;
    std::memcpy(previous, out, n);
    have_previous = true;
  }
  return 1;
}
}  // namespace

// Reads each byte in its own transfer with its own register number. An error in one byte repeats
// the whole range, and verify compares whole ranges.
std::uint8_t IICGenericReadN(IicBlock* b, const std::uint8_t* address, std::uint8_t reg, std::uint8_t* out,
                             std::size_t n, bool slow, bool verify) {
  if (n == 0 || n > 256 || address == nullptr || *address == 0) return 1;
  return read_n_tries(b, out, n, slow, verify, [&](int attempt) {
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
      if (i > 0 || attempt > 0) OSC_MicroDelay(30);
      // The register number wraps at 8 bits: from 0xFE, four bytes come from 0xFE, 0xFF, 0x00 and
      // 0x01.
      const std::uint8_t r = static_cast<std::uint8_t>(reg + i);
      ok = read_attempt(b, *address, &r, 1, &out[i], slow, false) == 0;
    }
    return ok;
  });
}

std::uint8_t IICGenericReadBufferOffset(IicBlock* b, const std::uint8_t* address, std::uint16_t reg,
                                        std::uint8_t* out, std::size_t n, bool slow) {
  if (address == nullptr || *address == 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = false;
    for (int t = 0; t < 4 && !ok; ++t) {
      // Each try is itself a verified read of up to 4 attempts, so one byte can take 16 before the
      // call gives up. Bytes already read stay in the output.
      ok = IICGenericReadOffset(b, address, static_cast<std::uint16_t>(reg + i), &out[i], slow, true) == 0;
      if (!ok) slow_wait(slow);
    }
    if (!ok) return 1;
  }
  return 0;
}

std::uint8_t IICGenericWrite(IicBlock* b, const std::uint8_t* address, std::uint8_t reg, std::uint8_t value,
                             bool slow) {
  return write_form(b, address, &reg, 1, &value, 1, slow, false);
}

std::uint8_t IICSimpleWrite(IicBlock* b, const std::uint8_t* address, std::uint8_t value, bool slow) {
  return write_form(b, address, nullptr, 0, &value, 1, slow, false);
}

std::uint8_t IICMaximWrite(IicBlock* b, const std::uint8_t* address, std::uint8_t reg, std::uint8_t value,
                           bool slow) {
  return write_form(b, address, &reg, 1, &value, 1, slow, true);
}

std::uint8_t IICGenericWriteOffset(IicBlock* b, const std::uint8_t* address, std::uint16_t reg, std::uint8_t value,
                                   bool slow, bool verify) {
  const std::uint8_t r[2] = {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
  if (write_form(b, address, r, 2, &value, 1, slow, false) != 0) return 1;
  if (!verify) return 0;
  std::uint8_t back = 0;
  // A failed read-back counts as a mismatch as well. The value may still have reached the device
  // when 1 is returned.
  if (IICGenericReadOffset(b, address, reg, &back, slow, false) != 0 || back != value) {
    ++b->counters.verify_mismatches;
    return 1;
  }
  return 0;
}

std::uint8_t IICGenericWriteN(IicBlock* b, const std::uint8_t* address, std::uint8_t reg, const std::uint8_t* data,
                              std::size_t n, bool slow) {
  if (n == 0) return 1;
  return write_form(b, address, &reg, 1, data, n, slow, false);
}

// Writes byte by byte and stops at the first that cannot be written or confirmed, leaving the
// earlier ones changed in the device.
std::uint8_t IICGenericWriteBufferOffset(IicBlock* b, const std::uint8_t* address, std::uint16_t reg,
                                         const std::uint8_t* data, std::size_t n, bool slow, bool read_back) {
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = false;
    for (int t = 0; t < 3 && !ok; ++t) {
      if (IICGenericWriteOffset(b, address, static_cast<std::uint16_t>(reg + i), data[i], slow, false) != 0) continue;
      ok = !read_back;
      for (int r = 0; r < 4 && !ok; ++r) {
        // The device gets 10 ms before each repeated read-back, and before the first one too when
        // slow. Only after four failed comparisons is the byte written again.
        if (r > 0 || slow) OSC_MicroDelay(10000);
        std::uint8_t back = 0;
        ok = IICGenericReadOffset(b, address, static_cast<std::uint16_t>(reg + i), &back, slow, false) == 0 &&
             back == data[i];
      }
    }
    if (!ok) return 1;
  }
  return 0;
}

std::uint8_t IICCommandReadN(IicBlock* b, const std::uint8_t* address, const std::uint8_t* prefix, int prefix_bytes,
                             std::uint8_t* out, std::size_t n, bool slow, bool verify) {
  // Zero is refused because the attempt stores its last byte at n - 1, and more than 256 would
  // overrun the comparison buffer.
  if (address == nullptr || *address == 0 || n == 0 || n > 256) return 1;
  return read_n_tries(b, out, n, slow, verify, [&](int) {
    return read_n_attempt(b, *address, prefix, prefix_bytes, out, n, slow) == 0;
  });
}

std::uint8_t IICGeneralCall(IicBlock* b, const std::uint8_t* data, std::size_t n, bool slow) {
  if (n == 0) return 1;
  // Calls write_bytes directly, since write_form refuses address 0.
  return write_bytes(b, 0, nullptr, 0, data, n, slow, false);
}

}  // namespace vqxasm
