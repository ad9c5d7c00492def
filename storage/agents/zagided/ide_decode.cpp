/*
 * Turns raw bytes and tool output about IDE disks, PCI controllers and a RAID driver into value
 * structs and numeric codes, and builds the SMART and RAID request buffers. Record decoders first
 * compare the length with a fixed record size, give an empty result when it is short, then read
 * constant offsets through le16 and le32, which check nothing themselves. RAID replies nest:
 * sub-spans whose sizes add up to the outer record go to parse_pd, so one outer check covers them.
 * Nothing is kept between calls; driver codes pass through the status mappings first and the
 * condition mappings after that.
 */
#include "storage/agents/zagided/ide_decode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace zagided {

// Reads off and off + 1 unchecked, so off + 2 must not exceed b.size(). Bytes 43 61 give 0x6143.
std::uint16_t le16(Bytes b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}

// Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t le32(Bytes b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) |
         (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

// Inverse of le32: each narrowing cast keeps the low 8 bits of the shifted value. Needs four
// writable bytes at off.
void put_le32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
  b[off + 2] = static_cast<std::uint8_t>(v >> 16);
  b[off + 3] = static_cast<std::uint8_t>(v >> 24);
}

std::string field_text(Bytes b, std::size_t off, std::size_t len, std::size_t max_chars) {
  // Must come before the clamp below: with off past the end, b.size() - off would wrap to a huge
  // unsigned length.
  if (off >= b.size()) return {};
  len = std::min({len, b.size() - off, max_chars});
  std::string s;
  for (std::size_t i = 0; i < len && b[off + i] != 0; ++i) s.push_back(static_cast<char>(b[off + i]));
  // Trimming starts after the cut at the NUL, so blanks standing just before a NUL go too. An
  // empty or all-blank text has no first non-blank and returns here, before the substr arithmetic
  // uses npos.
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// ------------------------------------------------------------------ IDENTIFY

int identify_transfer_mode(Bytes rec) {
  if (rec.size() < kIdentifySize) return 1;
  // Byte offsets are twice the ATA word number: 106 is word 53, 126 and 127 are the low and high
  // bytes of word 63, 176 and 177 those of word 88. The low byte lists supported modes, the high
  // byte the selected one.
  const std::uint16_t w53 = le16(rec, 106);
  const std::uint8_t udma_supported = rec[176], udma_selected = rec[177];
  const std::uint8_t mdma_supported = rec[126], mdma_selected = rec[127];
  const std::uint8_t pio_advanced = rec[128], pio_timing = rec[103];
  // Maps a byte with exactly one bit set to first plus the bit's position: 0x20 with first 10 is
  // bit 5, giving 15. A byte with several bits set, such as 0x03, or a bit beyond count gives 1.
  auto bit_code = [](std::uint8_t v, int first, int count) {
    for (int i = 0; i < count; ++i)
      if (v == (1u << i)) return first + i;
    return 1;
  };
  // Bit 2 of word 53 says that word 88 is valid. The fastest family is tried first, and a nonzero
  // Ultra DMA selection decides the result even when bit_code answers 1; the multiword DMA and PIO
  // tests are then not reached.
  if ((w53 & 0x4) && udma_supported && udma_selected) return bit_code(udma_selected, 10, 6);
  if (mdma_supported && mdma_selected) return bit_code(mdma_selected, 7, 3);
  if (pio_advanced && pio_timing) return bit_code(pio_timing, 2, 5);
  return 1;
}

std::optional<DiskIdentity> decode_identify(Bytes rec) {
  if (rec.size() < kIdentifySize) return std::nullopt;
  DiskIdentity id;
  // Words 60-61 count 512-byte sectors, and 2048 of them make a megabyte, hence the shift by 11.
  // The largest count, 0xFFFFFFFF, gives 0x1FFFFF, so the cast to int cannot turn negative.
  id.capacity_mb = static_cast<int>(le32(rec, 120) >> 11);
  id.serial = field_text(rec, 20, 20, 20);
  id.revision = field_text(rec, 46, 8, 8);
  id.model = field_text(rec, 54, 40, 40);
  id.transfer_mode = identify_transfer_mode(rec);
  // Bit 0 of word 82 reports SMART support and bit 0 of word 85 that it is enabled; both must be
  // set for 2.
  id.smart_enabled = ((le16(rec, 164) & 1) && (le16(rec, 170) & 1)) ? 2 : 3;
  return id;
}

// ------------------------------------------------------------------ S.M.A.R.T.

int smart_status(Bytes values, Bytes thresholds) {
  // This one check covers the loop below: the last entry starts at 2 + 29 * 12 = 350 and ends at
  // 362, well inside 512 bytes.
  if (values.size() < kSmartRecordSize || thresholds.size() < kSmartRecordSize) return 4;
  for (std::size_t i = 0; i < kSmartEntries; ++i) {
    const std::size_t off = 2 + i * kSmartEntrySize;
    const std::uint8_t vid = values[off], value = values[off + 3];
    const std::uint8_t tid = thresholds[off], threshold = thresholds[off + 1];
    // Values and thresholds are paired by position, and the ids must agree; a matching id in
    // another slot is not looked for. Id 0 marks an unused slot. Equality counts as tripped: value
    // 100 against threshold 100 returns 3.
    if (vid != 0 && tid != 0 && vid == tid && threshold >= value) return 3;
  }
  return 2;
}

// The 512 bytes behind the four command bytes start zeroed and are the room for the sector the
// drive returns.
std::array<std::uint8_t, kDriveCmdSize> make_smart_cmd(std::uint8_t feature) {
  std::array<std::uint8_t, kDriveCmdSize> a{};
  a[0] = kSmartCmd;
  a[1] = 0;
  a[2] = feature;
  // Sector count: one sector of 512 bytes, exactly the data area of the array. A larger count
  // would need a larger array.
  a[3] = 1;
  return a;
}

// ------------------------------------------------------------------ identify text

std::vector<std::uint8_t> decode_identify_text(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair until the second arrives; -1 means none is pending, since 0 is
  // a valid digit.
  int high = -1;
  for (char c : text) {
    // Separators do not reset the pending digit, so a pair may be split by a blank: "4 1" decodes
    // to 0x41.
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      break;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::optional<std::string> serial_from_identify_text(std::string_view text) {
  const auto bytes = decode_identify_text(text);
  // Byte 20 must exist, so 21 bytes are the minimum. From there on, a text cut inside the serial
  // gives the part that is present.
  if (bytes.size() <= 20) return std::nullopt;
  std::string s;
  for (std::size_t i = 20; i < 40 && i < bytes.size(); ++i) {
    const char c = static_cast<char>(bytes[i]);
    // Stops at the first blank or NUL even when more text follows, and a field that begins with a
    // blank gives an empty string rather than nullopt.
    if (c == ' ' || c == '\0') break;
    // std::isprint is undefined for negative values other than EOF, so bytes of 0x80 and up must
    // go through unsigned char.
    s.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : ' ');
  }
  return s;
}

std::optional<AtapiModel> atapi_model_from_identify_text(std::string_view text) {
  const auto bytes = decode_identify_text(text);
  // 70 is 54 + 16, the end of the model field, so neither call of printable can index past the
  // vector.
  if (bytes.size() < 70) return std::nullopt;
  auto printable = [&](std::size_t off, std::size_t len) {
    std::string s;
    for (std::size_t i = off; i < off + len; ++i) {
      const unsigned char c = bytes[i];
      s.push_back(std::isprint(c) ? static_cast<char>(c) : ' ');
    }
    // NULs have already become blanks, so NUL padding is trimmed as well. With no printable
    // character left, erase(0) empties the string.
    const auto last = s.find_last_not_of(' ');
    s.erase(last == std::string::npos ? 0 : last + 1);
    return s;
  };
  AtapiModel m;
  m.revision = printable(46, 8);
  m.model = printable(54, 16);
  return m;
}

// ------------------------------------------------------------------ lspci, vqxpci

namespace {

// The views point into the caller's text and must not outlive it. Empty lines are kept, so
// counting lines from an index stays exact; a final newline adds no extra empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Hex byte tokens of an "lspci -x" configuration line "NN: b0 b1 ...".
std::vector<int> config_bytes(std::string_view line) {
  std::vector<int> out;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  // strtol needs a terminating NUL, which a string_view does not promise, so the rest of the line
  // is copied.
  std::string rest(line.substr(colon + 1));
  const char* p = rest.c_str();
  while (*p) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 16);
    // No digits were consumed: end of line or a token that is not hex. Bytes read before a bad or
    // out-of-range token are kept, so callers must check the count.
    if (end == p) break;
    if (v < 0 || v > 0xff) break;
    out.push_back(static_cast<int>(v));
    p = end;
  }
  return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

std::vector<PciController> parse_lspci(std::string_view text,
                                       const std::function<int(int, int)>& slot_of) {
  std::vector<PciController> out;
  const auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    // Matching is case-sensitive. A line naming both words, such as "IDE RAID", counts as RAID and
    // must pass the subsystem test below.
    const bool raid = contains(line, "RAID");
    if (!raid && !contains(line, "IDE")) continue;
    PciController c;
    unsigned bus = 0, dev = 0, fn = 0;
    // A short NUL-terminated copy for sscanf; "01:03.0" fits easily. The limits below are the PCI
    // ranges of 8-bit bus, 5-bit device and 3-bit function.
    const std::string head(line.substr(0, 16));
    if (std::sscanf(head.c_str(), "%x:%x.%x", &bus, &dev, &fn) != 3 || bus > 0xff || dev > 0x1f ||
        fn > 7)
      continue;
    c.bus = static_cast<int>(bus);
    c.device = static_cast<int>(dev);
    c.func = static_cast<int>(fn);
    // The configuration lines that follow: "00:" (bytes 0-3) and "20:" (2Ch-2Fh).
    std::vector<int> b00, b20;
    // Lines are found by position: i + 1 is "00:", i + 2 "10:" and i + 3 "20:". Missing or short
    // ones leave the ids at 0, and the controller itself is still kept if it is not RAID.
    if (i + 1 < lines.size()) b00 = config_bytes(lines[i + 1]);
    if (i + 3 < lines.size()) b20 = config_bytes(lines[i + 3]);
    // Little-endian within the line: 66 11 12 02 becomes 0x02121166, device id in the upper half.
    if (b00.size() >= 4)
      c.board_id = static_cast<std::uint32_t>(b00[3]) << 24 | static_cast<std::uint32_t>(b00[2]) << 16 |
                   static_cast<std::uint32_t>(b00[1]) << 8 | static_cast<std::uint32_t>(b00[0]);
    // Bytes 12-13 hold the subsystem vendor and 14-15 the subsystem id. The vendor goes into the
    // upper half, the reverse of board_id: 11 0e 5d 00 becomes 0x0E11005D.
    if (b20.size() >= 16)
      c.subsystem_id = static_cast<std::uint32_t>(b20[13]) << 24 |
                       static_cast<std::uint32_t>(b20[12]) << 16 |
                       static_cast<std::uint32_t>(b20[15]) << 8 | static_cast<std::uint32_t>(b20[14]);
    if (raid) {
      if (c.subsystem_id != kRaidSubsystem) continue;
      c.raid = true;
    }
    // Tested before slot_of is called, so the callback runs just for entries that are stored. An
    // empty callback gives slot 0.
    if (out.size() >= kMaxControllers) break;
    c.slot = slot_of ? slot_of(c.bus, c.device) : 0;
    out.push_back(c);
  }
  return out;
}

ControllerText controller_text(std::uint32_t subsystem_id) {
  switch (subsystem_id) {
    case 0x0E110045:
      return {"Torvex ATA/100 IDE Controller", "v 02", false};
    case 0x0E11005D:
      // The full name has 52 characters; the cut to 49 drops the final "ler".
      return {std::string("Integrated Ultra ATA/100 Dual Channel IDE Controller").substr(0, 49), "",
              false};
    case kRaidSubsystem:
      return {"Integrated Ultra ATA/100 IDE Controller", "", true};
    default:
      return {"Standard IDE Controller", "", false};
  }
}

// ------------------------------------------------------------------ option ROM

std::optional<std::size_t> search_signature(Bytes buf, std::string_view sig) {
  if (sig.empty() || sig.size() > buf.size()) return std::nullopt;
  // Adding on the left avoids an unsigned subtraction and still tries the last possible start. The
  // result is the end of the match: "bc" in "abc" gives 3.
  for (std::size_t i = 0; i + sig.size() <= buf.size(); ++i)
    if (std::memcmp(buf.data() + i, sig.data(), sig.size()) == 0) return i + sig.size();
  return std::nullopt;
}

std::optional<std::string> scan_option_rom(Bytes chunk, std::size_t length,
                                           std::uint32_t subsystem_id) {
  if (subsystem_id != kRaidSubsystem) return std::nullopt;
  static constexpr std::string_view kName = "MegaRAID";
  static constexpr std::string_view kVersion = "IDE RAID BIOS Version ";
  const std::size_t max = std::min<std::size_t>(length, 13);
  // The bound covers the 6 bytes before the name and its 8 characters, so the reads of i, i + 1
  // and the name stay inside the chunk.
  for (std::size_t i = 0; i + 6 + kName.size() <= chunk.size(); i += 2048) {
    if (chunk[i] != 0x55 || chunk[i + 1] != 0xAA) continue;
    if (std::memcmp(chunk.data() + i + 6, kName.data(), kName.size()) != 0) continue;
    // The search covers the whole chunk from its start. Without a version text the loop goes on to
    // the next 2 KB boundary.
    const auto at = search_signature(chunk, kVersion);
    if (!at) continue;
    std::string v;
    for (std::size_t k = *at; k < chunk.size() && v.size() < max && chunk[k] != 0; ++k)
      v.push_back(static_cast<char>(chunk[k]));
    return v;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ RAID driver

RaidLayout raid_layout(RaidGen gen) {
  // Values follow the member order of RaidLayout. The old CDB has 12 bytes and the new one 10, so
  // offsets behind it differ by 2. Size is the data offset plus 4076: 40 + 4076 = 4116 and 38 +
  // 4076 = 4114.
  if (gen == RaidGen::kOld) return {kOldRequestSize, 12, 20, 24, 28, 32, 36, 40};
  return {kNewRequestSize, 10, 18, 22, 26, 30, 34, 38};
}

std::vector<std::uint8_t> make_raid_request(RaidGen gen, std::uint32_t opcode, std::uint32_t n) {
  const RaidLayout l = raid_layout(gen);
  std::vector<std::uint8_t> b(l.size, 0);
  // The 20 extra bytes are the five 32-bit header words from header_len to data_len. For n = 2579
  // both lengths become 2599.
  put_le32(b, 0, n + 20);
  put_le32(b, 4, n + 20);
  b[8] = gen == RaidGen::kOld ? kOldCdbOpcode : kNewCdbOpcode;
  put_le32(b, l.header_len, 20);
  put_le32(b, l.timeout, 0);
  put_le32(b, l.opcode, opcode);
  put_le32(b, l.data_len, n);
  return b;
}

std::optional<RaidGen> raid_request_gen(Bytes req) {
  if (req.size() < 9) return std::nullopt;
  if (req[8] == kOldCdbOpcode) return RaidGen::kOld;
  if (req[8] == kNewCdbOpcode) return RaidGen::kNew;
  return std::nullopt;
}

// The reply data offset, 28, is the same for both generations, unlike the data offset of a
// request. The first size test keeps the subtraction from wrapping. The result is a view into buf,
// so buf must outlive it.
std::optional<Bytes> raid_reply_data(Bytes buf, std::size_t want) {
  // The reply's data area is the agent's own fixed buffer: the record is read
  // from it whatever the reply header's length word holds (a driver may
  // leave it 0); the counts inside the record are bounded by their tables.
  if (buf.size() < kReplyDataOffset || buf.size() - kReplyDataOffset < want) return std::nullopt;
  return buf.subspan(kReplyDataOffset, want);
}

std::optional<Probe> parse_probe(Bytes b) {
  if (b.size() < kProbeSize) return std::nullopt;
  Probe p;
  for (std::size_t i = 0; i < 8 && b[i] != 0; ++i) p.data.push_back(static_cast<char>(b[i]));
  p.controller_id = le16(b, 8);
  return p;
}

std::optional<DriverVersion> parse_version(Bytes b) {
  if (b.size() < kVersionSize) return std::nullopt;
  return DriverVersion{le16(b, 0), le16(b, 2), le32(b, 4)};
}

std::optional<ControllerData> parse_controller_data(Bytes b) {
  if (b.size() < kControllerDataSize) return std::nullopt;
  ControllerData d;
  d.count = le32(b, 0);
  // Bounds the loop by the table: 4 + 4 * 39 = 160 is the record size. The count field itself
  // keeps the reported number.
  const std::size_t n = std::min<std::size_t>(d.count, kMaxRaidControllers);
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes e = b.subspan(kCtlrInfoOffset + i * kControllerInfoSize, kControllerInfoSize);
    RaidControllerInfo info;
    info.controller_id = le16(e, ci::kControllerId);
    info.primary_base = le32(e, ci::kPrimaryBase);
    info.fw = DriverVersion{le16(e, ci::kFwVersion), le16(e, ci::kFwVersion + 2),
                            le32(e, ci::kFwVersion + 4)};
    d.info.push_back(info);
  }
  return d;
}

namespace {
// RemoveTrailingBlanks of a fixed field: the field cut at its length, then trailing
// blanks and NULs dropped; the text also ends at its first NUL.
std::string raid_text(Bytes b, std::size_t off, std::size_t len) {
  std::string s(reinterpret_cast<const char*>(b.data() + off), len);
  // Cutting at the NUL comes first, so blanks before it become trailing and are dropped. Leading
  // blanks stay, unlike in field_text. No bounds check: parse_pd has checked the record.
  s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (auto& c : s)
    if (!std::isprint(static_cast<unsigned char>(c))) c = ' ';
  return s;
}
}  // namespace

std::optional<RaidPd> parse_pd(Bytes b) {
  if (b.size() < kPdSize) return std::nullopt;
  RaidPd p;
  // The record is packed, with 32-bit fields at odd offsets such as 137; le32 reads byte by byte
  // and needs no alignment.
  p.drive_id = le32(b, pd::kDriveId);
  p.model = raid_text(b, pd::kModel, pd::kModelLen);
  p.serial = raid_text(b, pd::kSerial, pd::kSerialLen);
  p.firmware = raid_text(b, pd::kFirmware, pd::kFirmwareLen);
  p.transfer_mode = le32(b, pd::kTransferMode);
  p.phy_status = le32(b, pd::kPhyStatus);
  p.phy_size = le32(b, pd::kPhySize);
  p.smart_enabled = b[pd::kSmartEnabled];
  return p;
}

// The raw counts may exceed the arrays, so loops over members, logical drives or spares should use
// these clamped counts.
std::size_t RaidLd::member_count() const { return std::min<std::size_t>(tot_drive_cnt, kMaxMembers); }
std::size_t RaidInfo::ld_count() const {
  return std::min<std::size_t>(num_logical_drives, kMaxLogicalDrives);
}
std::size_t SparePool::spare_count() const { return std::min<std::size_t>(count, kMaxSpares); }

std::optional<RaidInfo> parse_raid_info(Bytes b) {
  if (b.size() < kRaidInfoSize) return std::nullopt;
  RaidInfo r;
  r.num_logical_drives = b[0];
  r.major = b[1];
  r.minor = b[2];
  // All four slots are parsed whatever count is reported, and 3 + 4 * 644 = 2579 is the checked
  // size. Inside a slot 28 + 4 * 154 = 644, so parse_pd gets a full record and its result can be
  // dereferenced.
  for (std::size_t i = 0; i < kMaxLogicalDrives; ++i) {
    const Bytes e = b.subspan(kRaidInfoLdOffset + i * kLdSize, kLdSize);
    RaidLd& l = r.lds[i];
    l.mode = le32(e, ld::kMode);
    l.status = le32(e, ld::kStatus);
    l.stripe_size = le32(e, ld::kStripeSize);
    l.tot_drive_cnt = le32(e, ld::kTotDriveCnt);
    l.capacity = le32(e, ld::kCapacity);
    l.array_id = le32(e, ld::kArrayId);
    for (std::size_t m = 0; m < kMaxMembers; ++m)
      l.drives[m] = *parse_pd(e.subspan(ld::kPhyDrives + m * kPdSize, kPdSize));
  }
  return r;
}

std::optional<SparePool> parse_sparepool(Bytes b) {
  if (b.size() < kSparePoolSize) return std::nullopt;
  SparePool s;
  s.count = le32(b, 0);
  // 4 + 4 * 154 = 620, the checked size, so the dereference has a value here too.
  for (std::size_t i = 0; i < kMaxSpares; ++i)
    s.drives[i] = *parse_pd(b.subspan(kSpareInfoOffset + i * kPdSize, kPdSize));
  return s;
}

// ------------------------------------------------------------------ codes

int disk_status_at_discovery(std::uint32_t s) {
  // Driver code 1 gives 4 here but 3 in disk_status_from_driver; the two tables agree on the other
  // codes.
  switch (s) {
    case 0: case 13: case 14: return 2;
    case 1: case 2: case 15: return 4;
    default: return 1;
  }
}

int disk_status_from_driver(std::uint32_t s) {
  switch (s) {
    case 0: return 2;
    case 1: return 3;
    case 2: case 15: return 4;
    case 13: case 14: return 2;
    default: return 1;
  }
}

int disk_condition(int status) {
  switch (status) {
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    default: return 1;
  }
}

int logdrv_status_at_discovery(std::uint32_t s) {
  switch (s) {
    case 0: return 2;
    case 1: return 5;
    case 2: return 3;
    case 3: return 5;
    default: return 0;
  }
}

// Differs from the discovery table in two ways: code 14 gives 4, and an unknown code gives no
// value instead of 0.
std::optional<int> logdrv_status_from_driver(std::uint32_t s) {
  switch (s) {
    case 0: return 2;
    case 1: case 3: return 5;
    case 2: return 3;
    case 14: return 4;
    default: return std::nullopt;
  }
}

int logdrv_condition(int status) {
  switch (status) {
    case 2: return 2;
    case 3: case 4: return 3;
    case 5: return 4;
    default: return 1;
  }
}

int raid_condition_of(std::uint32_t s) {
  switch (s) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 3;
    case 3: return 4;
    // An unlisted code, 14 included, counts as 2 and so raises nothing.
    default: return 2;
  }
}

ChannelUnit raid_channel_unit(int n, ChannelUnit previous) {
  switch (n) {
    case 1: return {1, 1};
    case 2: return {1, 2};
    case 3: return {2, 1};
    case 4: return {2, 2};
    default: return previous;
  }
}

std::optional<LetterPlace> letter_place(char letter, bool raid_driver) {
  if (letter < 'a' || letter > 'h') return std::nullopt;
  const int k = letter - 'a';  // 0..7
  LetterPlace p;
  // Letters a-d belong to the first controller and e-h to the second; a RAID driver moves both up
  // by one. For 'e', k is 4, giving 2, or 3 with RAID. For 'd', k is 3, giving channel 2, unit 2,
  // index 4.
  p.controller = (k < 4 ? 1 : 2) + (raid_driver ? 1 : 0);
  p.channel = (k % 4) < 2 ? 1 : 2;
  p.unit = (k % 2) + 1;
  p.index = (k % 4) + 1;
  return p;
}

}  // namespace zagided
