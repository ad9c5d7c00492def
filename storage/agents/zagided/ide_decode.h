// Decoders of the IDE agent: everything it takes from bytes or text the hardware,
// the drivers and the system tools hand it. Pure functions, no I/O, so that every
// layout can be checked against tables of cases and malformed input.
//
// Every decoder checks the length of what it is given before it takes a field:
// a short or malformed record gives an empty result (std::nullopt, empty texts,
// "unknown" codes), never a read past the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zagided {

using Bytes = std::span<const std::uint8_t>;

// Little-endian field readers; the caller has checked the length.
std::uint16_t le16(Bytes b, std::size_t off);
std::uint32_t le32(Bytes b, std::size_t off);
void put_le32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v);

// Text of a fixed-width field: stops at the first NUL, leading and trailing blanks
// removed, at most max_chars characters.
std::string field_text(Bytes b, std::size_t off, std::size_t len, std::size_t max_chars);

// ---------------------------------------------------------------------------------
// ATA IDENTIFY record (HDIO_GET_IDENTITY, 512 bytes, text fields in reading order
// as the IDE driver returns them).
// ---------------------------------------------------------------------------------
inline constexpr std::size_t kIdentifySize = 512;

struct DiskIdentity {
  std::string model;      // bytes 54-93, at most 40 characters
  std::string revision;   // bytes 46-53, at most 8
  std::string serial;     // bytes 20-39, at most 20
  int capacity_mb = -1;   // words 60-61 >> 11
  int transfer_mode = 1;  // vqxIdeAtaDiskTransferMode code
  int smart_enabled = 1;  // 2 yes, 3 no
};

// nullopt when the record is shorter than 512 bytes.
std::optional<DiskIdentity> decode_identify(Bytes rec);
// Transfer mode code of a full record: 10-15 Ultra DMA, 7-9 multiword DMA, 2-6 PIO,
// 1 other.
int identify_transfer_mode(Bytes rec);

// ---------------------------------------------------------------------------------
// S.M.A.R.T. attribute values and thresholds (HDIO_DRIVE_CMD, 512 bytes each).
// ---------------------------------------------------------------------------------
inline constexpr std::size_t kSmartRecordSize = 512;
inline constexpr std::size_t kSmartEntries = 30;
inline constexpr std::size_t kSmartEntrySize = 12;

// 2 when no attribute is at or below its threshold, 3 when one is, 4 when either
// record is short.
int smart_status(Bytes values, Bytes thresholds);

// The 4 command bytes + 512 data bytes argument of HDIO_DRIVE_CMD.
inline constexpr std::size_t kDriveCmdSize = 4 + kSmartRecordSize;
inline constexpr std::uint8_t kSmartCmd = 0xB0;
inline constexpr std::uint8_t kSmartReadValues = 0xD0;
inline constexpr std::uint8_t kSmartReadThresholds = 0xD1;
std::array<std::uint8_t, kDriveCmdSize> make_smart_cmd(std::uint8_t feature);

// ---------------------------------------------------------------------------------
// /proc/ide/hdX/identify: the IDENTIFY record as hexadecimal words separated by
// blanks and newlines. Every two hex digits (blanks and newlines removed) give one
// byte in reading order.
// ---------------------------------------------------------------------------------
// Bytes up to the first character that is neither a hex digit nor a separator (or
// a lone trailing digit).
std::vector<std::uint8_t> decode_identify_text(std::string_view text);
// The serial number (bytes 20-39) up to its first blank; nullopt when the text does
// not reach byte 20.
std::optional<std::string> serial_from_identify_text(std::string_view text);

struct AtapiModel {
  std::string model;     // 16 characters of the model (bytes 54-69)
  std::string revision;  // 8 characters of the firmware revision (bytes 46-53)
};
// nullopt when the text does not hold the model field; unprintable bytes become
// blanks.
std::optional<AtapiModel> atapi_model_from_identify_text(std::string_view text);

// ---------------------------------------------------------------------------------
// "lspci -x".
// ---------------------------------------------------------------------------------
inline constexpr std::uint32_t kRaidSubsystem = 0x0E11007E;
inline constexpr std::size_t kMaxControllers = 32;

struct PciController {
  int bus = 0, device = 0, func = 0, slot = 0;
  std::uint32_t board_id = 0;      // device id << 16 | vendor id
  std::uint32_t subsystem_id = 0;  // subsystem vendor id << 16 | subsystem id
  bool raid = false;               // the IDE RAID controller (subsystem 0E11007Eh)
};

// Controllers of an "lspci -x" listing: the device lines naming "IDE" or "RAID"
// with their configuration bytes; a "RAID" line is kept only for the IDE RAID
// controller. slot_of(bus, device) gives the slot. At most 32 entries.
std::vector<PciController> parse_lspci(std::string_view text,
                                       const std::function<int(int bus, int device)>& slot_of);

struct ControllerText {
  std::string model;
  std::string revision;
  bool rom_revision = false;  // revision comes from the option ROM
};
ControllerText controller_text(std::uint32_t subsystem_id);

// ---------------------------------------------------------------------------------
// Option ROM scan for the IDE RAID BIOS version.
// ---------------------------------------------------------------------------------
inline constexpr std::uint32_t kRomScanStart = 0xC0000;
inline constexpr std::uint32_t kRomScanEnd = 0xF0000;
inline constexpr std::size_t kRomChunk = 8192;
// Position just behind the first occurrence of sig in buf; nullopt when none.
std::optional<std::size_t> search_signature(Bytes buf, std::string_view sig);
// Version text (at most min(length, 13) characters) of an option ROM of that
// subsystem found at a 2 KB boundary of the chunk; nullopt when none.
std::optional<std::string> scan_option_rom(Bytes chunk, std::size_t length,
                                           std::uint32_t subsystem_id);

// ---------------------------------------------------------------------------------
// IDE RAID driver requests (SCSI_IOCTL_SEND_COMMAND on /dev/sda) in both driver
// generations, and their reply records.
// ---------------------------------------------------------------------------------
enum class RaidGen { kOld = 1, kNew = 2 };

inline constexpr std::size_t kRaidDataBuffer = 4076;
inline constexpr std::size_t kOldRequestSize = 4116;
inline constexpr std::size_t kNewRequestSize = 4114;
inline constexpr std::size_t kReplyHeaderOffset = 8;
inline constexpr std::size_t kReplyDataOffset = 28;
inline constexpr std::uint8_t kOldCdbOpcode = 0x80;
inline constexpr std::uint8_t kNewCdbOpcode = 0xE0;

enum RaidOpcode : std::uint32_t {
  kOpProbe = 1,
  kOpRaidInfo = 2,
  kOpControllerInfo = 18,
  kOpSparePool = 19,
  kOpVersion = 21,
};

// Request layout offsets of a generation.
struct RaidLayout {
  std::size_t size, cdb_len, header_len, timeout, opcode, return_code, data_len, data;
};
RaidLayout raid_layout(RaidGen gen);
// Zeroed request buffer with inlen, outlen, CDB opcode, header_len, opcode and
// data_len set (n = data length).
std::vector<std::uint8_t> make_raid_request(RaidGen gen, std::uint32_t opcode, std::uint32_t n);
// Which generation a request buffer belongs to (by its CDB byte); nullopt for
// neither. Used by the simulated driver.
std::optional<RaidGen> raid_request_gen(Bytes req);
// The reply data of a request buffer the driver answered: the `want` bytes of
// the record at the data offset; nullopt when the buffer cannot hold them.
// The reply header's data-length word is not relied on.
std::optional<Bytes> raid_reply_data(Bytes buf, std::size_t want);

inline constexpr std::size_t kProbeSize = 10;
inline constexpr std::size_t kVersionSize = 8;
inline constexpr std::size_t kControllerInfoSize = 39;
inline constexpr std::size_t kControllerDataSize = 160;
inline constexpr std::size_t kPdSize = 154;
inline constexpr std::size_t kLdSize = 644;
inline constexpr std::size_t kRaidInfoSize = 2579;
inline constexpr std::size_t kSparePoolSize = 620;
inline constexpr std::size_t kMaxRaidControllers = 4;
inline constexpr std::size_t kMaxLogicalDrives = 4;
inline constexpr std::size_t kMaxMembers = 4;
inline constexpr std::size_t kMaxSpares = 4;

// Offsets inside MP_RAID_INFO_PD.
namespace pd {
inline constexpr std::size_t kDriveId = 0, kModel = 4, kSerial = 85, kFirmware = 126,
                             kTransferMode = 137, kPhyStatus = 141, kPhySize = 145,
                             kIsPresent = 149, kIsPowerConnected = 150, kIs80Pin = 151,
                             kSmartCompliant = 152, kSmartEnabled = 153;
inline constexpr std::size_t kModelLen = 81, kSerialLen = 41, kFirmwareLen = 11;
}  // namespace pd
// Offsets inside MP_RAID_INFO_LD.
namespace ld {
inline constexpr std::size_t kMode = 0, kStatus = 4, kStripeSize = 8, kStripesPerRow = 12,
                             kTotDriveCnt = 16, kCapacity = 20, kArrayId = 24, kPhyDrives = 28;
}
// Offsets inside MP_IDE_CONTROLLER_INFO.
namespace ci {
inline constexpr std::size_t kControllerId = 0, kPrimaryBase = 2, kPrimaryControl = 6,
                             kSecondaryBase = 10, kSecondaryControl = 14, kBusMasterBase = 18,
                             kIrq = 22, kFwVersion = 24, kChipset = 32;
}
inline constexpr std::size_t kRaidInfoLdOffset = 3;  // LogDrives in MP_IDE_RAID_INFO
inline constexpr std::size_t kSpareInfoOffset = 4;   // Info in MP_SPAREPOOL_DATA
inline constexpr std::size_t kCtlrInfoOffset = 4;    // Info in MP_CONTROLLER_DATA

struct Probe {
  std::string data;  // acData, 8 characters
  std::uint16_t controller_id = 0;
};
struct DriverVersion {
  std::uint16_t major = 0, minor = 0;
  std::uint32_t build = 0;
};
struct RaidControllerInfo {
  std::uint16_t controller_id = 0;
  std::uint32_t primary_base = 0;
  DriverVersion fw;
};
struct ControllerData {
  std::uint32_t count = 0;                 // as reported
  std::vector<RaidControllerInfo> info;    // the first min(count, 4)
};
struct RaidPd {
  std::uint32_t drive_id = 255;
  std::string model, serial, firmware;  // trailing blanks and NULs removed
  std::uint32_t transfer_mode = 0, phy_status = 0, phy_size = 0;
  std::uint8_t smart_enabled = 0;
};
struct RaidLd {
  std::uint32_t mode = 0, status = 255, stripe_size = 0, tot_drive_cnt = 0, capacity = 0,
                array_id = 0;
  std::array<RaidPd, kMaxMembers> drives{};
  // Members in use: min(ulTotDriveCnt, 4).
  std::size_t member_count() const;
};
struct RaidInfo {
  std::uint8_t num_logical_drives = 0, major = 0, minor = 0;
  std::array<RaidLd, kMaxLogicalDrives> lds{};
  // Logical drives in use: min(ucNumLogicalDrives, 4).
  std::size_t ld_count() const;
};
struct SparePool {
  std::uint32_t count = 0;
  std::array<RaidPd, kMaxSpares> drives{};
  std::size_t spare_count() const;  // min(ulNumberOfDrives, 4)
};

std::optional<Probe> parse_probe(Bytes b);
std::optional<DriverVersion> parse_version(Bytes b);
std::optional<ControllerData> parse_controller_data(Bytes b);
std::optional<RaidPd> parse_pd(Bytes b);
std::optional<RaidInfo> parse_raid_info(Bytes b);
std::optional<SparePool> parse_sparepool(Bytes b);

// ---------------------------------------------------------------------------------
// Status and condition codes.
// ---------------------------------------------------------------------------------
// Disk status of a RAID member at discovery: 0, 13, 14 -> 2; 1, 2, 15 -> 4; else 1.
int disk_status_at_discovery(std::uint32_t phy_status);
// Disk status of a RAID member in the status pass: 0 -> 2, 1 -> 3, 2 and 15 -> 4,
// 13 and 14 -> 2, else 1.
int disk_status_from_driver(std::uint32_t phy_status);
// Condition of a disk status: 2 -> 2, 3 -> 3, 4 -> 4, else 1.
int disk_condition(int status);
// Logical-drive status at discovery: 0 -> 2, 1 -> 5, 2 -> 3, 3 -> 5, else 0.
int logdrv_status_at_discovery(std::uint32_t status);
// Logical-drive status in the status pass; nullopt leaves the item unchanged.
std::optional<int> logdrv_status_from_driver(std::uint32_t status);
// Condition of a logical-drive status: 2 -> 2, 3 and 4 -> 3, 5 -> 4, else 1.
int logdrv_condition(int status);
// Controller condition a logical drive's driver status raises: 0 -> 2, 1 -> 4,
// 2 -> 3, 3 -> 4, else 2.
int raid_condition_of(std::uint32_t ld_status);

// Channel and unit (1 or 2 each; the objects store them plus one) of a RAID member
// drive number n = drive id + 1; numbers above 4 keep the previous drive's.
struct ChannelUnit {
  int channel = 0, unit = 0;
};
ChannelUnit raid_channel_unit(int n, ChannelUnit previous);

// /proc/ide letter a..h: controller (with or without a RAID driver), channel, unit,
// device index.
struct LetterPlace {
  int controller = 0, channel = 0, unit = 0, index = 0;
};
std::optional<LetterPlace> letter_place(char letter, bool raid_driver);

}  // namespace zagided
