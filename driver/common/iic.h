// The IIC master engine: byte-level master of the IIC controller inside the
// management ASIC (programmed like a PCF8584: data register S0, control and
// status register S1, own-address and clock registers behind S0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqxasm {

struct AsicRecord;

// S1 control values and status bits.
inline constexpr std::uint8_t kS1Idle = 0xC1;
inline constexpr std::uint8_t kS1Start = 0x45;
inline constexpr std::uint8_t kS1Stop = 0x43;
inline constexpr std::uint8_t kS1NoAck = 0x40;
inline constexpr std::uint8_t kS1OwnAddress = 0x89;
inline constexpr std::uint8_t kS1Clock = 0xA9;
inline constexpr std::uint8_t kS1Pending = 0x80;
inline constexpr std::uint8_t kS1BusError = 0x10;
inline constexpr std::uint8_t kS1NoAckBit = 0x08;
inline constexpr std::uint8_t kS1LostArbitration = 0x02;
inline constexpr std::uint8_t kS1BusFree = 0x01;

struct IicCounters {
  std::uint32_t bus_errors = 0;
  std::uint32_t lost_arbitration = 0;
  std::uint32_t wait_timeouts = 0;
  std::uint32_t bus_free_timeouts = 0;
  std::uint32_t control_mismatches = 0;
  std::uint32_t no_acknowledge = 0;
  std::uint32_t verify_mismatches = 0;
  std::uint32_t completed_waits = 0;
  std::uint32_t recoveries = 0;
};

// One master (the ASIC's built-in one is master 0).
struct IicMaster {
  std::uint8_t clock = 18;
  std::uint8_t own_address = 9;
  std::uint8_t speed = 30;
  std::uint8_t type = 0;  // 1 ASIC-integrated, 3 external
  std::uint8_t number = 0;
  // Register offsets in the ASIC window.
  std::uint32_t reg_data = 0x50, reg_status = 0x51, reg_engine[3] = {0x52, 0x53, 0x54}, reg_readback = 0x55,
                reg_reset = 0xE6;
  AsicRecord* asic = nullptr;  // the accessors and window
  std::uint32_t retry_before_delay = 250;
  std::uint8_t busy = 0;
  std::uint8_t integrated = 0;
  IicCounters counters;
  std::uint8_t saw_lost_arbitration = 0;
  std::uint8_t saw_bus_error = 0;
  std::uint8_t registered = 0;
};

// The transfer block is the master record itself here.
using IicBlock = IicMaster;

void InitIICMaster(IicMaster* master, AsicRecord* asic, std::uint8_t type, std::uint8_t number);
void IICSetClockandOwnAddress(IicBlock* block, bool with_own_address);
std::uint8_t WaitForBusToFree(IicBlock* block);
std::uint8_t WaitIIC(IicBlock* block, bool slow, bool check_ack);
std::uint8_t MaximWaitIIC(IicBlock* block, bool slow, bool check_ack);
std::uint8_t S0WriteIICAddress(IicBlock* block, std::uint8_t address, bool slow, bool maxim);
std::uint8_t PerformStop(IicBlock* block);
std::uint8_t CheckStop(IicBlock* block);
std::uint8_t ResetIICBlock(IicBlock* block);
void AttemptToFreeHungBus(IicBlock* block);
std::uint32_t IICGetTotalErrors(const IicBlock* block);

// Transfers: 0 = success. The device address is its 8-bit address byte.
std::uint8_t IICGenericRead(IicBlock* block, const std::uint8_t* address, std::uint8_t reg, std::uint8_t* out,
                            bool slow, bool verify, bool ack = true);
std::uint8_t IICSimpleRead(IicBlock* block, const std::uint8_t* address, std::uint8_t* out, bool slow, bool verify);
std::uint8_t IICMaximRead(IicBlock* block, const std::uint8_t* address, std::uint8_t* out, bool slow, bool verify);
std::uint8_t IICGenericReadOffset(IicBlock* block, const std::uint8_t* address, std::uint16_t reg, std::uint8_t* out,
                                  bool slow, bool verify);
std::uint8_t IICGenericReadN(IicBlock* block, const std::uint8_t* address, std::uint8_t reg, std::uint8_t* out,
                             std::size_t n, bool slow, bool verify);
std::uint8_t IICGenericReadBufferOffset(IicBlock* block, const std::uint8_t* address, std::uint16_t reg,
                                        std::uint8_t* out, std::size_t n, bool slow);
std::uint8_t IICGenericWrite(IicBlock* block, const std::uint8_t* address, std::uint8_t reg, std::uint8_t value,
                             bool slow);
std::uint8_t IICSimpleWrite(IicBlock* block, const std::uint8_t* address, std::uint8_t value, bool slow);
std::uint8_t IICMaximWrite(IicBlock* block, const std::uint8_t* address, std::uint8_t reg, std::uint8_t value,
                           bool slow);
std::uint8_t IICGenericWriteOffset(IicBlock* block, const std::uint8_t* address, std::uint16_t reg,
                                   std::uint8_t value, bool slow, bool verify);
std::uint8_t IICGenericWriteN(IicBlock* block, const std::uint8_t* address, std::uint8_t reg,
                              const std::uint8_t* data, std::size_t n, bool slow);
// A command device's read: the prefix bytes (a command and its arguments)
// written, then n bytes read in one transfer. Up to 4 attempts; with verify,
// until two reads in a row agree.
std::uint8_t IICCommandReadN(IicBlock* block, const std::uint8_t* address, const std::uint8_t* prefix, int prefix_bytes,
                             std::uint8_t* out, std::size_t n, bool slow, bool verify);
// A general call: the bytes written to address 0, which every device that
// takes general calls answers. Up to 3 attempts.
std::uint8_t IICGeneralCall(IicBlock* block, const std::uint8_t* data, std::size_t n, bool slow);
std::uint8_t IICGenericWriteBufferOffset(IicBlock* block, const std::uint8_t* address, std::uint16_t reg,
                                         const std::uint8_t* data, std::size_t n, bool slow, bool read_back);

}  // namespace vqxasm
