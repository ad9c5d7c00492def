// The registers and records the IIC fan controllers speak: the Ruxt fan
// controller (its fan data block), read by the health driver and served by the
// simulated controller alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqxfanctl {

// ---- Ruxt fan controller ----
inline constexpr std::uint8_t kRuxtFirmware = 0x23;     // 2 bytes: major, minor
inline constexpr std::uint8_t kRuxtDataOffset = 0xF4;   // where the fan data block starts
inline constexpr std::uint8_t kRuxtAfterRead = 0xF5;    // command sent after the block is read
inline constexpr std::uint8_t kRuxtBeforeRead = 0xF6;   // command sent before the block is read
inline constexpr std::uint8_t kRuxtHeaderSize = 0xFA;
inline constexpr std::uint8_t kRuxtDeviceCount = 0xFB;
inline constexpr std::uint8_t kRuxtRecordSize = 0xFC;
inline constexpr std::uint8_t kRuxtSpeed = 0xFE;        // 2 bytes: slot 0's fan, slot 2's fan
inline constexpr std::uint8_t kRuxtFullSpeed = 0xFE;
inline constexpr std::uint8_t kRuxtDefaultSpeed = 0xBF;  // a slot without a fan or a level

// The block's header: the first record's offset, the number of records and
// the size of one record.
struct RuxtHeader {
  std::uint8_t header_size;
  std::uint8_t records;
  std::uint8_t record_size;
};
static_assert(sizeof(RuxtHeader) == 3);
static_assert(offsetof(RuxtHeader, record_size) == 2);

// The first three bytes of a record.
struct RuxtRecord {
  std::uint8_t status;  // bit 2 present, bits 3-5 faults, bit 6 sleeping, bit 7 see ruxt_faulty
  std::uint8_t kind;    // bits 0-3 kind (0 fan), bit 4 the buddy is the next record (else the previous)
  std::uint8_t duty;    // 0-255
};
static_assert(sizeof(RuxtRecord) == 3);
static_assert(offsetof(RuxtRecord, duty) == 2);

inline constexpr std::uint8_t kRuxtPresent = 0x04;
inline constexpr std::uint8_t kRuxtFaults = 0x38;
inline constexpr std::uint8_t kRuxtFault3 = 0x08;
inline constexpr std::uint8_t kRuxtSleeping = 0x40;
inline constexpr std::uint8_t kRuxtBit7 = 0x80;
inline constexpr std::uint8_t kRuxtBuddyNext = 0x10;

// Present and without a fault bit: status bits 2-5 read 0100.
constexpr bool ruxt_good(std::uint8_t status) { return (status & 0x3C) == kRuxtPresent; }
// A fault bit set; with bit 7 set only fault bit 3 alone counts.
constexpr bool ruxt_faulty(std::uint8_t status) {
  return (status & kRuxtBit7) != 0 ? (status & kRuxtFaults) == kRuxtFault3 : (status & kRuxtFaults) != 0;
}

// ---- Pemu temperature and fan-speed chip ----
inline constexpr std::uint8_t kPemuFanSpeed = 0x19;
inline constexpr std::uint8_t kPemuLocal = 0x27;
inline constexpr std::uint8_t kPemuRemote1 = 0x26;
inline constexpr std::uint8_t kPemuRemote2 = 0x20;
inline constexpr std::uint8_t kPemuLocalHigh = 0x39, kPemuLocalLow = 0x3A;
inline constexpr std::uint8_t kPemuRemote1High = 0x37, kPemuRemote1Low = 0x38;
inline constexpr std::uint8_t kPemuRemote2High = 0x2B, kPemuRemote2Low = 0x2C;
inline constexpr std::uint8_t kPemuConfig = 0x40;     // bit 1: interrupts enabled
inline constexpr std::uint8_t kPemuStatus = 0x41;     // interrupt bits latched until read
inline constexpr std::uint8_t kPemuMask = 0x43;       // a set bit masks
inline constexpr std::uint8_t kPemuInterruptsOn = 0x02;
// Status (and mask) bits.
inline constexpr std::uint8_t kPemuLocalInt = 0x01;
inline constexpr std::uint8_t kPemuRemote2Int = 0x02;
inline constexpr std::uint8_t kPemuRemote2Open = 0x04;
inline constexpr std::uint8_t kPemuRemote1Int = 0x20;
inline constexpr std::uint8_t kPemuTherm = 0x40;
inline constexpr std::uint8_t kPemuRemote1Open = 0x80;  // set: remote diode 1 missing

// The registers of one of the chip's three readings.
struct PemuChannel {
  std::uint8_t temperature, high, low, interrupt;
};
inline constexpr PemuChannel kPemuChannels[3] = {
    {kPemuLocal, kPemuLocalHigh, kPemuLocalLow, kPemuLocalInt},
    {kPemuRemote1, kPemuRemote1High, kPemuRemote1Low, kPemuRemote1Int},
    {kPemuRemote2, kPemuRemote2High, kPemuRemote2Low, kPemuRemote2Int},
};
static_assert(sizeof(PemuChannel) == 4);

// ---- ADM1029 fan and thermal controller ----
inline constexpr std::uint8_t kAdmMainStatus = 0x00;   // bit 3: the fans run at high speed
inline constexpr std::uint8_t kAdmControl = 0x01;      // bits 2 and 4 set at start-up
inline constexpr std::uint8_t kAdmInstalledThermal = 0x06;
inline constexpr std::uint8_t kAdmAlarmSpeed = 0x07;   // 0xFF during a blowout, else 0
inline constexpr std::uint8_t kAdmRevision = 0x0E;     // high nibble major, low minor
inline constexpr std::uint8_t kAdmFanStatus = 0x10;    // + channel
inline constexpr std::uint8_t kAdmThermalStatus = 0x40;  // + channel
inline constexpr std::uint8_t kAdmTach = 0x70;         // + channel
inline constexpr std::uint8_t kAdmTachLimit = 0x78;    // + channel
inline constexpr std::uint8_t kAdmTemperature = 0xA0;  // + channel
inline constexpr std::uint8_t kAdmMainHighSpeed = 0x08;
inline constexpr std::uint8_t kAdmControlStart = 0x14;
// Fan channel status: bit 0 absent, bit 2 fault, bit 6 tachometer below
// speed; bits 1, 3, 6 and 7 latched until written back cleared.
inline constexpr std::uint8_t kAdmFanAbsent = 0x01;
inline constexpr std::uint8_t kAdmFanFault = 0x04;
inline constexpr std::uint8_t kAdmFanSlow = 0x40;
inline constexpr std::uint8_t kAdmFanLatches = 0xCA;
inline constexpr std::uint8_t kAdmThermalLatch = 0x80;

}  // namespace vqxfanctl
