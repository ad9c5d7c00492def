/*
 * Reads a SHAFT image, a little-endian block of regions made of records, into the data table,
 * feature records and ASIC settings of an AsmData, and applies patches to such an image.
 * ParseSHAFT checks the frame and sends each region through one record walker, which calls the SSR
 * or the feature parser. The feature parser is driven by a table of families and may call an
 * insertion function registered for the feature and device type, so those functions must be
 * registered before parsing. Section counts live in the data table itself and choose the slot of
 * the next record. Environment regions are read by a separate entry point that needs no AsmData.
 */
#include "driver/common/shaft.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "driver/common/osc.h"

namespace vqxasm {

namespace {

// ---- bounded reading of the copy ----

struct Bytes {
  const std::uint8_t* p;
  std::size_t size;
  // Written as a subtraction after the first test so that a huge at or n cannot wrap around and
  // pass. With size 10, at 8 and n 3 the second test is 3 <= 2, so it fails.
  bool has(std::size_t at, std::size_t n) const { return at <= size && n <= size - at; }
  // Reading past the end yields 0 instead of failing, so callers that must tell a missing byte
  // from a zero one have to call has() themselves.
  std::uint8_t u8(std::size_t at) const { return has(at, 1) ? p[at] : 0; }
  // Low byte first; bytes 34 12 give 0x1234. Each half is checked on its own, so a value cut by
  // the end of the copy keeps its low byte and gets 0 as its high byte.
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(u8(at) | u8(at + 1) << 8); }
};

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) {
  // Longer messages are cut to 255 characters. The finished text goes out through "%s", so a
  // percent sign in it is not interpreted a second time.
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OSC_OutErr(kMsgWarning, "%s", line);
}

// The top two bits choose a multiplier of 1, 1000 or 1000000 for the low six bits. 0x45 has
// selector 1 and value 5, giving 5000; selector 3 gives 0.
std::uint32_t time_code(std::uint8_t code) {
  const std::uint32_t v = code & 0x3F;
  switch (code >> 6) {
    case 0:
      return v;
    case 1:
      return v * 1000;
    case 2:
      return v * 1000000;
    default:
      return 0;
  }
}

// ---- families ----

struct Family {
  std::uint8_t type;
  FeatureClass cls;
  std::size_t header;  // section header (count, present flag ...)
  std::size_t records;  // first data-table record (0: none)
  std::size_t record_size;
  std::uint8_t highest_at;  // header byte of the highest ID (0xFF: none)
  bool duplicates;
  // Searched with strchr, so the order of the codes does not matter, but a device type of 0 would
  // match the terminator and has to be excluded by the caller.
  const char* devices;  // accepted device types
  // The message texts are passed to warn as formats from a variable, so their conversions must fit
  // the call: maximum takes two integers, the new count and the limit, while the others take just
  // the ID.
  const char* maximum;
  const char* length;
  const char* duplicate;
  const char* handler_error;
  const char* unknown;
};

// One row per supported feature type. Rows with 0 for the record offset and size have no
// per-feature record in the data table, and parse_feature skips the record writes for them.
const Family kFamilies[] = {
    {0x30, kClassSensor, kDtTempHeader, kDtTempRecords, kDtTempRecordSize, 2, true, "\x01\x02\x03\x0c\x04\x05\x07\x0b",
     "The number of Sensors present: %d is more than the maximum allowed: %d\n",
     "The record length for Temperature Sensor #%d is invalid\n",
     "Duplicate Temperature IDs: Two Temperature Sensors have ID #%d\n",
     "Handler for temperature sensor ID %d returned an error\n", "Unknown Temperature Sensor Type: Sensor #%d\n"},
    {0x20, kClassFan, kDtFanHeader, kDtFanRecords, kDtFanRecordSize, 3, true, "\x01\x07\x03\x02\x04\x06",
     "The number of fans present: %d is more than the maximum allowed: %d\n", "The record length for Fan #%d is invalid\n",
     "Duplicate Fan IDs: Two Fans have ID #%d\n", "Handler for fan ID %d returned an error\n",
     "Unknown Fan Type: Fan #%d\n"},
    {0xB0, kClassFanController, kDtFanHeader, 0, 0, 0xFF, true, "\x02\x04\x06",
     "The number of Fan Controllers present: %d is more than the maximum allowed: %d\n",
     "The record length for Fan Controller #%d is invalid\n",
     "Duplicate Fan Controller IDs: Two Fan Controllers have ID #%d\n",
     "Handler for fan controller ID %d returned an error\n", "Unknown Fan Controller Type: Fan Controller #%d\n"},
    {0x40, kClassPowerSupply, kDtPowerHeader, kDtPowerRecords, kDtPowerRecordSize, 4, true, "\x01\x04\x02\x05\x03",
     "The number of Power Supplies present: %d is more than the maximum allowed: %d\n",
     "The record length for Power Supply #%d is invalid\n",
     "Duplicate Power Supply IDs: Two Power Supplies have ID #%d\n",
     "Handler for power supply ID %d returned an error\n", "Unknown Power Supply Type: Power Supply #%d\n"},
    {0x42, kClassVrm, kDtVrmHeader, kDtVrmRecords, kDtVrmRecordSize, 2, false, "\x01\x03",
     "The number of VRMs present: %d is more than the maximum allowed: %d\n", "The record length for VRM #%d is invalid\n",
     "", "Handler for VRM ID %d returned an error\n", "Unknown VRM Type: VRM #%d\n"},
    {0x43, kClassPowerSwitch, kDtPowerSwitchHeader, 0, 0, 0xFF, false, "\x02",
     "The number of Power Switches present: %d is more than the maximum allowed: %d\n",
     "The record length for Power Switch #%d is invalid\n", "", "Handler for power switch ID %d returned an error\n",
     "Unknown Power Switch Type: Power Switch #%d\n"},
    {0x90, kClassAsr, kDtAsrHeader, kDtAsrRecord, 15, 2, true, "\x01\x02",
     "The number of ASRs present: %d is more than the maximum allowed: %d\n", "The record length for ASR #%d is invalid\n",
     "Duplicate Asr IDs: Two Asr's have ID #%d\n", "Handler for ASR ID %d returned an error\n",
     "Unknown ASR Type: ASR #%d\n"},
    {0xA0, kClassEcc, kDtEccHeader, kDtEccRecord, 16, 2, true, "\x01",
     "The number of ECCs present: %d is more than the maximum allowed: %d\n", "The record length for ECC #%d is invalid\n",
     "Duplicate Ecc IDs: Two Ecc's have ID #%d\n", "Handler for ECC ID %d returned an error\n",
     "Unknown ECC Type: ECC #%d\n"},
    {0xA1, kClassResMem, kDtResMemHeader, kDtResMemRecord, 14, 0xFF, false, "\x01",
     "The number of ResMems present: %d is more than the maximum allowed: %d\n",
     "The record length for ResMem #%d is invalid\n", "", "Handler for resilient memory ID %d returned an error\n",
     "Unknown Resilient Memory Type: ResMem #%d\n"},
    {0xD0, kClassIndicator, kDtIndcHeader, kDtIndcRecords, kDtIndcRecordSize, 0xFF, true, "\x01\x02",
     "The number of Indicators present: %d is more than the maximum allowed: %d\n",
     "The record length for Indicator #%d is invalid\n", "Duplicate Indicator IDs: Two Indicators have ID #%d\n",
     "Handler for indicator ID %d returned an error\n", "Unknown Indicator Type: Indicator #%d\n"},
    {0xE0, kClassShutdown, kDtShutdownHeader, kDtShutdownRecord, 16, 0xFF, true, "\x01",
     "The number of Shut Down features present: %d is more than the maximum allowed: %d\n",
     "The record length for Shut Down #%d is invalid\n", "Duplicate Shut Down IDs: Two Shut Down features have ID #%d\n",
     "Handler for shut down ID %d returned an error\n", "Unknown Shut Down Type: Shut Down #%d\n"},
    {0xE1, kClassPowerState, kDtPowerStateHeader, kDtPowerStateRecord, 13, 0xFF, true, "\x01",
     "The number of PowerState features present: %d is more than the maximum allowed: %d\n",
     "The record length for PowerState #%d is invalid\n",
     "Duplicate PowerState IDs: Two PowerState features have ID #%d\n",
     "Handler for power state ID %d returned an error\n", "Unknown PowerState Type: PowerState #%d\n"},
    {0xE2, kClassHealthRequest, kDtHealthReqHeader, kDtHealthReqRecord, 13, 0xFF, true, "\x01",
     "The number of HealthRequest features present: %d is more than the maximum allowed: %d\n",
     "The record length for HealthRequest #%d is invalid\n",
     "Duplicate HealthRequest IDs: Two HealthRequest features have ID #%d\n",
     "Handler for health request ID %d returned an error\n", "Unknown HealthRequest Type: HealthRequest #%d\n"},
    {0xE3, kClassCrashCart, kDtCrashCartHeader, kDtCrashCartRecord, 13, 0xFF, true, "\x01",
     "The number of Crash Cart features present: %d is more than the maximum allowed: %d\n",
     "The record length for Crash Cart #%d is invalid\n",
     "Duplicate Crash Cart IDs: Two Crash Cart features have ID #%d\n",
     "Handler for crash cart ID %d returned an error\n", "Unknown Crash Cart Type: Crash Cart #%d\n"},
};

const Family* family_of(std::uint8_t type) {
  for (auto& f : kFamilies)
    if (f.type == type) return &f;
  return nullptr;
}

// The map is a function-local static, built on first use, so a registration made while other
// static objects are still being initialised finds it ready.
std::map<std::uint16_t, FamilyInsertFn>& handlers() {
  static std::map<std::uint16_t, FamilyInsertFn> h;
  return h;
}

// Section count byte of a class.
std::size_t count_at(const Family& f) {
  // Fan controllers share the fan section header: byte 0 counts fans, byte 1 is the common present
  // flag and byte 2 counts controllers. The other families keep their count in the first header
  // byte.
  return f.cls == kClassFanController ? kDtFanHeader + 2 : f.header;
}

// The fixed part: fields are read while both L and F have room.
struct Fixed {
  Bytes b;
  std::size_t at;
  // L is what is left of the whole record after its 4-byte header, F what is left of the fixed
  // part inside it. Both shrink together, and after finish() L is the length of the mechanism
  // list.
  std::size_t L, F;
  bool invalid = false;
  // Running out of L marks the record invalid, while running out of F merely means that the field
  // is absent: out keeps its old value and the record stays good. This lets shorter fixed parts be
  // accepted with zero defaults.
  bool read(std::uint8_t* out, std::size_t n) {
    if (L < n) {
      invalid = true;
      return false;
    }
    if (F < n) return false;
    for (std::size_t i = 0; i < n; ++i) out[i] = b.u8(at + i);
    at += n;
    L -= n;
    F -= n;
    return true;
  }
  // Steps over fixed bytes that nobody read, so that at lands on the first mechanism even if the
  // fixed part is longer than the known fields. With L 12 and F 2 left, at moves by 2 and 10
  // mechanism bytes remain.
  void finish() {
    if (L < F) {
      invalid = true;
      return;
    }
    at += F;
    L -= F;
    F = 0;
  }
};

// A mechanism list into the item; false on a mechanism error.
bool parse_mechanisms(const Bytes& b, std::size_t at, std::size_t n, HealthItem* item) {
  // Maps the record's slot codes 1 to 8 to positions in HealthItem::slot. The order differs in the
  // middle: code 4 goes to slot 5, code 5 to slot 3 and code 6 to slot 4. Entry 0 is a filler, as
  // code 0 is refused below.
  static const int kSlot[9] = {-1, 0, 1, 2, 5, 3, 4, 6, 7};
  const std::size_t end = at + n;
  while (at < end) {
    // Each mechanism starts with three bytes: slot code in the low four bits, kind, and subtype.
    // The data bytes that follow have no length of their own; their number comes from kind and
    // subtype, so an unknown kind cannot be skipped and fails the whole list.
    if (end - at < 3) return false;
    const int slot_code = b.u8(at) & 0x0F;
    const std::uint8_t kind = b.u8(at + 1), sub = b.u8(at + 2);
    at += 3;
    if (slot_code < 1 || slot_code > 8) return false;
    AccessDescriptor& d = item->slot[kSlot[slot_code]];
    struct Part {
      std::size_t bytes, to;
    };
    Part parts[2] = {{0, 0}, {0, 0}};
    int count = 1;
    if (kind == 0x20) {
      // Indexed by subtype: how many bytes follow and where they go in the descriptor. Each
      // subtype has its own range, for example subtype 3 fills bytes 9 to 14 and subtype 4 bytes
      // 15 to 19, so a reader must pick the range by the subtype in byte 1.
      static const Part kAsic[8] = {{0, 0}, {2, 7}, {5, 2}, {6, 9}, {5, 15}, {3, 20}, {1, 23}, {7, 24}};
      if (sub < 1 || sub > 7) return false;
      parts[0] = kAsic[sub];
    } else if (kind == 0x22) {
      if (sub == 1)
        parts[0] = {2, 2};
      else if (sub == 2 || sub == 3)
        parts[0] = {5, 2};
      else
        return false;
    } else if (kind == 0x24 || kind == 0x25) {
      if (sub != 1) return false;
      parts[0] = {1, 2};
    } else if (kind == 0x26) {
      if (sub != 1) return false;
      parts[0] = {4, 2};
    } else if (kind == 0x27) {
      // This kind has two parts: a head of 2 or 6 bytes at offset 2, then five bytes at offset 8.
      // Another subtype is not refused here; it has no head and just the five bytes.
      parts[0] = sub == 1 ? Part{2, 2} : sub == 2 ? Part{6, 2} : Part{0, 0};
      parts[1] = {5, 8};
      count = 2;
    } else if (kind == 0x28) {
      if (sub != 1) return false;
      parts[0] = {3, 2};
    } else {
      return false;
    }
    // Clearing first means that a second mechanism for the same slot replaces the earlier one
    // completely instead of mixing with it.
    d = AccessDescriptor();
    d.b[0] = kind;
    d.b[1] = sub;
    for (int i = 0; i < count; ++i) {
      // A part cut off by the end of the list fails the parse. The item may be partly filled by
      // then, which is why parse_feature works on a local item and copies it only after success.
      if (end - at < parts[i].bytes) return false;
      for (std::size_t k = 0; k < parts[i].bytes; ++k) d.b[parts[i].to + k] = b.u8(at + k);
      at += parts[i].bytes;
    }
  }
  return true;
}

// A descriptor turned into the ASIC blowout kind (20h subtype 6), keeping
// only bit 7 of its byte 23.
void make_asic_blowout(AccessDescriptor& d) {
  // Byte 23 is where subtype 6 keeps its single data byte, so it must be saved before the reset
  // wipes the descriptor.
  const std::uint8_t keep = d.b[23] & 0x80;
  d = AccessDescriptor();
  d.b[0] = kKindAsic;
  d.b[1] = 6;
  d.b[23] = keep;
}

// One feature record: 0 success (or ignored), 1 failure.
int parse_feature(const Bytes& b, std::size_t rec, AsmData* data) {
  // A return of 1 ends the region walk and makes ParseSHAFT report failure, while 0 lets the walk
  // go on with the next record. Unknown feature types, full sections and unknown device types
  // therefore cost only that record; bad lengths, duplicate IDs, mechanism errors and handler
  // errors stop everything.
  const std::uint8_t type = b.u8(rec);
  const Family* fam = family_of(type);
  if (type == 0x50) return 0;
  if (fam == nullptr) {
    warn("Unknown Feature Type: 0x%x\n", type);
    return 0;
  }
  DataTable& t = data->table;
  ShaftInfo& s = data->shaft;
  const int cls = fam->cls;
  const std::size_t count_byte = count_at(*fam);
  // The count already in the data table is the next free index. It is raised only at the end of
  // this function, so a record dropped on the way leaves its index to the next one.
  const unsigned count = t.u8(count_byte);
  FtrEntry entry;
  // Keeps the index below the class capacity before it is used on data->records. The message shows
  // the number there would have been, hence count + 1.
  if (count >= static_cast<unsigned>(kClassCapacity[cls])) {
    warn(fam->maximum, count + 1, kClassCapacity[cls]);
    return 0;
  }
  const std::size_t L = b.u8(rec + 2), F = b.u8(rec + 3);
  const std::uint8_t id = b.u8(rec + 4);
  if (L == 0) {
    warn(fam->length, id);
    return 1;
  }
  if (fam->duplicates) {
    // The parsed counter differs from the section count: it also rises for records rejected
    // further down, so their IDs still count as taken. At most 32 IDs are remembered per class;
    // beyond that the counter goes on but no more IDs are stored or compared.
    for (std::uint32_t i = 0; i < data->parsed[cls] && i < 32; ++i)
      if (s.seen_ids[cls][i] == id) {
        warn(fam->duplicate, id);
        if (data->parsed[cls] < 32) s.seen_ids[cls][data->parsed[cls]] = id;
        ++data->parsed[cls];
        return 1;
      }
  }
  if (data->parsed[cls] < 32) s.seen_ids[cls][data->parsed[cls]] = id;
  ++data->parsed[cls];

  const unsigned index = count;
  FeatureRecord& fr = data->records[cls][index];
  // The slot may hold leftovers of a record that was dropped after this point, because its index
  // is then used again.
  fr = FeatureRecord();
  // Starts at the ID byte, just after the 4-byte header. With L 30 and F 20 the common data takes
  // 16 bytes, the family fields 4, and the last 10 bytes are mechanisms.
  Fixed x{b, rec + 4, L, F};
  std::uint8_t common[16] = {};
  // Reads byte by byte so that a fixed part shorter than 16 bytes fills what it has and leaves the
  // rest 0. Once F is used up the remaining rounds do nothing.
  for (int i = 0; i < 16 && !x.invalid; ++i) x.read(&common[i], 1);
  // Position of this feature's record in the data table. For families without table records it has
  // no meaning, so code using r must be guarded by fam->records or sit in the case of a class that
  // has them.
  const std::size_t r = fam->records + index * fam->record_size;
  std::uint8_t fields[32] = {};
  std::size_t nfields = 0;
  // Family fields after the common data, while the fixed part has room.
  while (!x.invalid && x.F > 0 && nfields < sizeof fields) {
    if (!x.read(&fields[nfields], 1)) break;
    ++nfields;
  }
  x.finish();
  if (x.invalid) {
    warn(fam->length, id);
    return 1;
  }
  HealthItem item;
  if (!parse_mechanisms(b, x.at, x.L, &item)) {
    warn("Mechanism error in the record of feature type 0x%x ID %d\n", type, id);
    return 1;
  }
  const std::uint8_t device = common[1];
  // The test for 0 is needed because strchr also finds the terminating zero. The ID has been noted
  // as seen by now, but nothing has been counted or written to the data table.
  if (std::strchr(fam->devices, device) == nullptr || device == 0) {
    warn(fam->unknown, id);
    return 0;
  }
  // The record.
  fr.item = item;
  fr.base_reaction = static_cast<std::uint16_t>(common[10] | common[11] << 8);
  fr.redundant_reaction = static_cast<std::uint16_t>(common[12] | common[13] << 8);
  fr.events.limit = common[14];
  fr.events.window = common[15];
  // The delays are packed bytes of a 6-bit value and a unit selector; entry carries them unpacked
  // to the insertion function.
  entry.read_delay = time_code(common[4]);
  entry.verify_delay = time_code(common[5]);
  entry.set_delay = time_code(common[6]);
  entry.flags = common[7];
  if (fam->records != 0) {
    t.set_u8(r + 5, id);
    t.set_u8(r + 6, device);
    t.set_u8(r + 7, common[2]);
    t.set_u8(r + 8, common[3]);
    t.set_u8(r + 9, common[8]);
    t.set_u8(r + 10, common[9]);
    t.set_u8(r + 11, common[10]);
    t.set_u8(r + 12, common[11]);
  }
  std::memcpy(fr.family, fields, nfields);
  // Family fields into the data table.
  auto has = [nfields](std::size_t off, std::size_t n) { return off + n <= nfields; };
  switch (cls) {
    case kClassSensor:
      if (has(0, 2)) t.set_u16(r + 14, static_cast<std::uint16_t>(fields[0] | fields[1] << 8));
      if (has(2, 1)) {
        // The byte at +20 records that this optional value was given; the sensor defaults after
        // the insertion depend on it.
        t.set_u8(r + 21, fields[2]);
        t.set_u8(r + 20, 1);
      }
      break;
    case kClassFan:
      if (has(0, 2)) t.set_u16(r + 14, static_cast<std::uint16_t>(fields[0] | fields[1] << 8));
      if (has(3, 2)) t.set_u16(r + 22, static_cast<std::uint16_t>(fields[3] | fields[4] << 8));
      break;
    case kClassFanController: {
      // +22 block length B, +25 the block's offset from the record start: the
      // block is copied only when it lies inside the record and fits the area.
      std::size_t len = has(2, 2) ? static_cast<std::size_t>(fields[2] | fields[3] << 8) : 0;
      const std::size_t off = has(5, 1) ? fields[5] : 0;
      if (len > sizeof data->controller_area[0] || !b.has(rec + off, len) || off + len > L + 4) len = 0;
      std::memset(data->controller_area[index], 0, sizeof data->controller_area[0]);
      if (len > 0) std::memcpy(data->controller_area[index], b.p + rec + off, len);
      // The accepted length replaces whatever the record held in these two bytes. It is 0 if the
      // block was refused, so readers should take the length from here and not from the raw
      // fields.
      fr.family[8] = static_cast<std::uint8_t>(len);
      fr.family[9] = static_cast<std::uint8_t>(len >> 8);
      if (device == 2) make_asic_blowout(fr.item.slot[kSlotBlowout]);
      fr.chassis[0] = id;
      fr.chassis[1] = device;
      fr.chassis[2] = common[2];
      break;
    }
    case kClassPowerSupply:
      if (has(0, 2)) t.set_u16(r + 14, static_cast<std::uint16_t>(fields[0] | fields[1] << 8));
      if (device == 2) {
        make_asic_blowout(fr.item.slot[kSlotMonitor]);
        // This device type also fills in the power switch section by itself, with a fixed count of
        // 1 rather than an increment. That byte is also the count that power switch feature
        // records use as their next index.
        t.set_u8(kDtPowerSwitchHeader, 1);
        t.set_u8(kDtPowerSwitchHeader + 1, 1);
        t.set_u8(kDtPowerSwitchEntry, 1);
        t.set_u32(kDtPowerSwitchEntry + 1, 1);
        t.set_u32(kDtPowerSwitchEntry + 5, 0);
        t.set_u8(kDtPowerSwitchEntry + 9, 1);
      }
      break;
    case kClassVrm:
      if (has(0, 2)) t.set_u16(r + 14, static_cast<std::uint16_t>(fields[0] | fields[1] << 8));
      if (has(2, 1)) t.set_u8(r + 17, fields[2]);
      if (has(3, 1)) t.set_u8(r + 18, fields[3]);
      if (has(4, 1)) t.set_u8(r + 16, fields[4]);
      break;
    case kClassEcc:
    case kClassIndicator:
      if (has(0, 2)) t.set_u16(r + 14, static_cast<std::uint16_t>(fields[0] | fields[1] << 8));
      break;
    case kClassPowerSwitch:
      // Recorded only with a front-panel display service (OSPtrs slot 30).
      if (OSPtrs.DisplayOne == nullptr) return 0;
      break;
    default:
      break;
  }
  // The family's insertion, when it has one.
  entry.index = static_cast<std::uint8_t>(index);
  // The insertion function runs when the table fields and the feature record are filled in but
  // before the section count and present flags are set. Having no function is fine; a nonzero
  // result keeps the feature uncounted and fails the parse.
  if (FamilyInsertFn fn = FamilyHandler(type, device); fn != nullptr && fn(data, entry.index, &entry) != 0) {
    warn(fam->handler_error, id);
    return 1;
  }
  // From here on the feature counts as present. Nothing after this line can fail, which keeps the
  // count in step with the accepted records.
  t.set_u8(count_byte, static_cast<std::uint8_t>(count + 1));
  // Fans and fan controllers both set the one present flag in the fan header, since their count
  // bytes are different but the header is shared.
  t.set_u8(count_byte == kDtFanHeader + 2 ? kDtFanHeader + 1 : fam->header + 1, 1);
  if (fam->records != 0) {
    t.set_u8(r, 1);
    // Sets just bit 0 so that other bits already in this byte survive.
    t.set_u8(r + 3, t.u8(r + 3) | 1);
    // The listed marker at byte 13 exists only in records longer than 13
    // bytes (the 13-byte system-feature records end before it).
    if (fam->record_size > 13) t.set_u8(r + 13, 1);
  }
  switch (cls) {
    case kClassSensor:
      t.set_u8(r + 17, 1);
      // Without the optional value the sensor gets 0xFF at +19 and 0 at +18. This has to come
      // before chassis[2] is filled, which copies the byte at +19.
      if (t.u8(r + 20) == 0) {
        t.set_u8(r + 19, 0xFF);
        t.set_u8(r + 18, 0);
      }
      fr.chassis[0] = id;
      fr.chassis[1] = common[2] & 0x1F;
      fr.chassis[2] = t.u8(r + 19);
      break;
    case kClassFan:
      t.set_u8(r + 16, 1);
      t.set_u8(r + 17, 2);
      t.set_u8(r + 18, 1);
      t.set_u8(r + 19, 1);
      fr.chassis[0] = id;
      fr.chassis[1] = common[2];
      fr.chassis[2] = common[3];
      break;
    case kClassVrm:
    case kClassPowerSupply:
      fr.chassis[0] = id;
      fr.chassis[1] = common[2];
      fr.chassis[2] = common[3];
      break;
    case kClassShutdown:
    case kClassPowerState:
    case kClassHealthRequest:
    case kClassCrashCart:
      t.set_u8(kDtSysFeatHeader, 1);
      // The system-feature header holds the largest count among these four classes, not their sum.
      // One shutdown and one crash cart feature leave it at 1.
      if (t.u8(kDtSysFeatHeader + 1) < count + 1) t.set_u8(kDtSysFeatHeader + 1, static_cast<std::uint8_t>(count + 1));
      break;
    default:
      break;
  }
  return 0;
}

// One SSR record.
int parse_ssr(const Bytes& b, std::size_t rec, AsmData* data) {
  const std::uint8_t type = b.u8(rec);
  const std::size_t len = b.u8(rec + 2);
  // Record layout: type, flags, data length, then the data. len counts from d, so a field at rec +
  // n is present only when len is at least n - 2; reading up to rec + 9 needs len 7.
  const std::size_t d = rec + 3;  // data: subtype first
  ShaftInfo& s = data->shaft;
  AsicRecord& asic = data->asic;
  DataTable& t = data->table;
  if (type >= 2 && type <= 5) {
    static const char* const kTwice[6] = {"", "", "Attempting to parse the SHAFT Revision Info Record in SSR twice\n",
                                          "Attempting to parse the NMI Info Record in SSR twice\n",
                                          "Attempting to parse the MCA Info Record in SSR twice\n",
                                          "Attempting to parse the Blowout Info Record in SSR twice\n"};
    // These types may appear once in the region. Type 1 is exempt because its settings are spread
    // over several records with different subtypes.
    if (s.seen[type]) {
      warn("%s", kTwice[type]);
      return 1;
    }
    s.seen[type] = 1;
  }
  switch (type) {
    case 1: {
      const std::uint8_t sub = b.u8(d);
      // True when the low three bits of the given record byte are all 0. If not, the record is
      // passed over without a message and without failing the parse; which byte is tested depends
      // on the subtype.
      auto unchecked = [&](std::size_t byte) { return (b.u8(rec + byte) & 7) == 0; };
      if (sub == 1) {
        if (len < 7) return warn("ASIC Info record length incorrect: %d\n", static_cast<int>(len)), 1;
        if (!unchecked(5)) return 0;
        asic.flags = b.u8(rec + 4);
        asic.config0 = b.u8(rec + 5);
        for (int i = 0; i < 4; ++i) asic.config[i] = b.u8(rec + 6 + i);
        asic.filled = 1;
      } else if (sub == 2) {
        if (len < 4) return warn("ASIC Info record length incorrect: %d\n", static_cast<int>(len)), 1;
        if (!unchecked(6)) return 0;
        asic.interrupt_mask = b.u16(rec + 4);
        asic.config[4] = b.u8(rec + 6);
      } else if (sub == 3) {
        if (len < 4) return warn("ASIC Info record length incorrect: %d\n", static_cast<int>(len)), 1;
        if (!unchecked(6)) return 0;
        asic.irq_routing_present = 1;
        asic.routing_select = b.u16(rec + 4);
        asic.routing_bit = b.u8(rec + 6);
        if (len >= 5) asic.routing_enable = b.u8(rec + 7);
      } else if (sub == 4) {
        if (len < 8) return warn("ASIC Info record length incorrect: %d\n", static_cast<int>(len)), 1;
        // The first record of this subtype wins; later ones are ignored, so the log range and the
        // entry in data->iml[0] are set from the same record.
        if (!unchecked(10) || asic.vbus_features) return 0;
        asic.vbus_features = 1;
        asic.vbus_slot = 0;
        asic.vbus_bytes[0] = b.u8(rec + 4);
        asic.vbus_bytes[1] = b.u8(rec + 5);
        asic.log_start = b.u16(rec + 6);
        asic.log_end = b.u16(rec + 8);
        asic.log_config = b.u8(rec + 10);
        ImlRecord& log = data->iml[0];
        log.present = 1;
        log.state |= kImlConfigured;
        log.interface_type = 1;
        log.config[0] = asic.vbus_bytes[0];
        log.config[1] = asic.vbus_bytes[1];
      } else {
        warn("Unknown ASIC Info subtype: 0x%x\n", sub);
      }
      return 0;
    }
    case 2: {
      if (len < 4) return warn("SHAFT Revision Info record length incorrect: %d\n", static_cast<int>(len)), 1;
      if (b.u8(d) != 1) return warn("Unknown SHAFT Revision Info subtype: 0x%x\n", b.u8(d)), 1;
      t.set_u8(kDtShaftRevision + 3, 1);
      t.set_u8(kDtShaftRevision + 4, b.u8(d + 1));
      t.set_u8(kDtShaftRevision + 5, b.u8(d + 2));
      t.set_u8(kDtShaftRevision + 6, 1);
      // The text starts at the fourth data byte, hence i + 3 < len: a length of 10 allows 7
      // characters. At most 31 are copied, and no terminator is written, so the table bytes after
      // the text keep their former content.
      for (std::size_t i = 0; i < 31 && i + 3 < len; ++i) {
        const std::uint8_t c = b.u8(d + 3 + i);
        if (c == 0) break;
        t.set_u8(kDtShaftRevision + 7 + i, c);
      }
      return 0;
    }
    case 3: {
      if (len < 2) return warn("NMI Info record length incorrect: %d\n", static_cast<int>(len)), 1;
      s.nmi_subtype_byte = b.u8(d + 1);
      if (len >= 6) {
        const std::size_t count = b.u8(d + 2), size = b.u8(d + 3), table = b.u8(d + 5);
        // The table offset counts from the start of the record, header included, so the record
        // ends at len + 3. With len 14 and table 9 there are 8 bytes left, room for two 4-byte
        // entries.
        const std::size_t left = len + 3 > table ? len + 3 - table : 0;
        // The table must hold its entries and lie inside the record.
        if (size != 0 && 4 * count <= size && size <= left && count <= 64) {
          for (std::size_t i = 0; i < count; ++i)
            for (int k = 0; k < 4; ++k) s.nmi_table[i][k] = b.u8(rec + table + 4 * i + static_cast<std::size_t>(k));
          s.nmi_count = static_cast<std::uint8_t>(count);
          s.nmi_valid = 1;
        }
      }
      return 0;
    }
    case 4:
      s.mca_present = 1;
      // The subtype byte is not stored, hence len - 1, and data beyond the buffer is cut.
      // GetMCAInfo decodes these bytes later and relies on mca_length for its bounds.
      s.mca_length = len > 1 ? std::min<std::size_t>(len - 1, sizeof s.mca_data) : 0;
      for (std::size_t i = 0; i < s.mca_length; ++i) s.mca_data[i] = b.u8(d + 1 + i);
      return 0;
    case 5:
      if (len >= 2) data->blowout.restore = b.u8(d + 1);
      return 0;
    default:
      warn("Unknown SSR Record Type: 0x%x\n", type);
      return 0;
  }
}

// Walks the records of a region; header: 3 bytes (SSR, environment) or 4 (features).
template <typename Fn>
int walk(const Bytes& b, std::size_t at, std::size_t length, std::size_t header, const char* invalid, Fn fn) {
  std::size_t remaining = length;
  while (remaining > 0) {
    if (remaining < header) return warn(invalid, static_cast<int>(remaining)), 1;
    // The length byte counts what follows the header, so a feature record with 30 there takes 34
    // bytes. As header is above 0, at moves forward on each round and the loop ends even on
    // zero-length records.
    const std::size_t rl = header + b.u8(at + 2);
    if (rl > remaining) return warn(invalid, static_cast<int>(remaining)), 1;
    // Records whose flag bit 0 is clear are skipped but still measured, so a bad length in one of
    // them stops the walk too. The first nonzero result of fn ends it.
    if ((b.u8(at + 1) & 1) != 0 && fn(at) != 0) return 1;
    at += rl;
    remaining -= rl;
  }
  return 0;
}

// Scans the ID byte at +5 of the full table capacity, not just the counted records, so IDs placed
// there by other means are included. Unused records with ID 0 do not affect the maximum.
void fill_highest_ids(AsmData* data) {
  DataTable& t = data->table;
  auto highest = [&](std::size_t records, std::size_t size, std::size_t n) {
    std::uint8_t best = 0;
    for (std::size_t i = 0; i < n; ++i) best = std::max(best, t.u8(records + i * size + 5));
    return best;
  };
  t.set_u8(kDtPowerHeader + 4, highest(kDtPowerRecords, kDtPowerRecordSize, kDtPowerCount));
  t.set_u8(kDtTempHeader + 2, highest(kDtTempRecords, kDtTempRecordSize, kDtTempCount));
  t.set_u8(kDtFanHeader + 3, highest(kDtFanRecords, kDtFanRecordSize, kDtFanCount));
  t.set_u8(kDtVrmHeader + 2, highest(kDtVrmRecords, kDtVrmRecordSize, kDtVrmCount));
  t.set_u8(kDtNvramHeader + 2, highest(kDtNvramRecords, kDtNvramRecordSize, 2));
  // These sections have a single record here, so its ID is the highest.
  t.set_u8(kDtEccHeader + 2, t.u8(kDtEccRecord + 5));
  t.set_u8(kDtAsrHeader + 2, t.u8(kDtAsrRecord + 5));
}

// Header checks shared by the table and its patch: N regions, L, signatures.
struct Header {
  std::uint16_t L;
  std::uint8_t N;
};

}  // namespace

void RegisterFamilyHandler(std::uint8_t feature_type, std::uint8_t device_type, FamilyInsertFn fn) {
  // The key is the feature type in the high byte and the device type in the low one: types 0x20
  // and 3 give 0x2003. Registering the same pair again replaces the earlier function.
  handlers()[static_cast<std::uint16_t>(feature_type << 8 | device_type)] = fn;
}

FamilyInsertFn FamilyHandler(std::uint8_t feature_type, std::uint8_t device_type) {
  auto it = handlers().find(static_cast<std::uint16_t>(feature_type << 8 | device_type));
  // Null means that no insertion is registered, which parse_feature takes as nothing to do rather
  // than as an error.
  return it == handlers().end() ? nullptr : it->second;
}

void ClearFamilyHandlers() { handlers().clear(); }

std::uint8_t ParseSHAFT(const std::uint8_t* shaft, std::size_t size, AsmData* data) {
  const Bytes b{shaft, size};
  // Nine bytes are the fixed header: signature, two version bytes, the u16 offset L of the end
  // signature, and the region count N. N region offsets of two bytes each follow.
  if (shaft == nullptr || data == nullptr || size < 9) return 0;
  const std::uint16_t L = b.u16(6);
  const std::uint8_t N = b.u8(8);
  // Checked before anything is written to data, so a wrong end signature or region count leaves it
  // untouched. Later failures keep what has been parsed up to then.
  if (!b.has(L, 7) || std::memcmp(shaft + L, "$ENDSHF", 7) != 0) {
    warn("SHAFT end signature is incorrect\n");
    return 0;
  }
  if (N > 3) {
    warn("Number of Region IDs %d is more than maximum allowed\n", N);
    return 0;
  }
  DataTable& t = data->table;
  t.set_u8(kDtShaftRevision, 1);
  t.set_u8(kDtShaftRevision + 1, b.u8(5));
  t.set_u8(kDtShaftRevision + 2, b.u8(4));
  data->shaft.present = 1;
  bool ok = true;
  if (std::memcmp(shaft, "$SHF", 4) != 0 || b.u8(5) >= 2) {
    warn("SHAFT identifier or version incorrect\n");
    // Does not return: the revision bytes are already stored, the region loop is skipped because
    // of ok, and the highest IDs are still computed at the end.
    ok = false;
  }
  // Bytes that the regions must account for. With L 113 and N 2 this is 100, and regions with data
  // lengths 40 and 54 use 43 and 57 bytes, which leaves exactly 0.
  std::uint16_t remaining = static_cast<std::uint16_t>(L - 2 * N - 9);
  bool ssr_done = false, features_done = false;
  for (int i = 0; i < N && ok; ++i) {
    const std::size_t off = b.u16(9 + 2 * static_cast<std::size_t>(i));
    const std::uint8_t type = b.u8(off);
    const std::uint16_t len = b.u16(off + 1);
    // The region must lie before the end signature.
    if (len > remaining || off + 3 + len > L) {
      warn("Region length: %d greater than remaining SHAFT length: %d\n", len, remaining);
      ok = false;
      break;
    }
    int r = 0;
    if (type == 1) {
      if (ssr_done) {
        warn("Attempting to parse the SSR Region twice\n");
        r = 1;
      } else {
        ssr_done = true;
        r = walk(b, off + 3, len, 3, "SSR Region length invalid: %d\n",
                 [&](std::size_t rec) { return parse_ssr(b, rec, data); });
      }
    } else if (type == 2) {
      if (features_done) {
        warn("Attempting to parse the Feature Region twice\n");
        r = 1;
      } else {
        features_done = true;
        r = walk(b, off + 3, len, 4, "Feature Region length invalid: %d\n",
                 [&](std::size_t rec) { return parse_feature(b, rec, data); });
      }
    } else if (type != 3) {
      warn("Unknown Region ID: 0x%x\n", type);
      r = 1;
    }
    if (r != 0) {
      ok = false;
      break;
    }
    // Each region uses its data plus a 3-byte header of type and u16 length. Type 3 is counted
    // here too, although its content is left to ParseSHAFTEnv.
    remaining = static_cast<std::uint16_t>(remaining - (len + 3));
  }
  if (!ok || remaining != 0) {
    warn("Parsing of SHAFT incomplete. Remaining SHAFT length: %d\n", remaining);
    ok = false;
  }
  // Runs after a failed parse as well, so the highest IDs match whatever records did get into the
  // table.
  fill_highest_ids(data);
  return ok ? 1 : 0;
}

// Fills 30 bytes of out: a present flag and 4 data bytes at 0, then a present flag and 24 data
// bytes at 5. The flags are only set, not cleared, so the caller has to zero the buffer first.
// Unlike ParseSHAFT this does not look at the end signature.
std::uint8_t ParseSHAFTEnv(const std::uint8_t* shaft, std::size_t size, std::uint8_t* out) {
  const Bytes b{shaft, size};
  if (shaft == nullptr || out == nullptr || size < 9 || std::memcmp(shaft, "$SHF", 4) != 0 || b.u8(5) >= 2) return 0;
  const std::uint16_t L = b.u16(6);
  const std::uint8_t N = b.u8(8);
  // With no regions the header must end right where the end signature is due, at offset 9.
  if (N == 0) return L - 9 == 0 ? 1 : 0;
  std::uint16_t remaining = static_cast<std::uint16_t>(L - 2 * N - 9);
  for (int i = 0; i < N && i < 3; ++i) {
    const std::size_t off = b.u16(9 + 2 * static_cast<std::size_t>(i));
    const std::uint16_t len = b.u16(off + 1);
    if (!b.has(off, 3u + len)) return 0;
    if (b.u8(off) == 3) {
      const int r = walk(b, off + 3, len, 3, "Environment Region length invalid: %d\n", [&](std::size_t rec) {
        const std::uint8_t type = b.u8(rec), rl = b.u8(rec + 2);
        if (type == 1) {
          // The subtype byte plus 4 data bytes make 5. A short record or another subtype fails the
          // whole call, while other record types are simply passed over.
          if (rl < 5 || b.u8(rec + 3) != 1) return 1;
          out[0] = 1;
          for (int k = 0; k < 4; ++k) out[1 + k] = b.u8(rec + 4 + static_cast<std::size_t>(k));
        } else if (type == 2) {
          if (rl < 25 || b.u8(rec + 3) != 1) return 1;
          out[5] = 1;
          for (int k = 0; k < 24; ++k) out[6 + k] = b.u8(rec + 4 + static_cast<std::size_t>(k));
        }
        return 0;
      });
      if (r != 0) return 0;
    }
    remaining = static_cast<std::uint16_t>(remaining - (len + 3));
  }
  return remaining == 0 ? 1 : 0;
}

namespace {

// Replaces n bytes at offset if the present ones equal old_bytes, and returns 1 at the first that
// does not. Bytes before that one have already been replaced and stay so. form selects the message
// only: 1, 2 and 3 for one, two and four bytes, others for variable length.
int patch_bytes(std::uint8_t* shaft, std::size_t size, std::size_t offset, const std::uint8_t* old_bytes,
                const std::uint8_t* new_bytes, std::size_t n, int form) {
  for (std::size_t i = 0; i < n; ++i) {
    // A patch that reaches beyond the copy is refused like a mismatch.
    if (offset + i >= size || shaft[offset + i] != old_bytes[i]) {
      std::uint32_t expect = 0, actual = 0;
      // Goes from the last byte to the first to build the little-endian value for the message: 34
      // 12 shows as 0x1234. Positions beyond the image count as 0.
      for (std::size_t k = n; k-- > 0;) {
        expect = expect << 8 | old_bytes[k];
        actual = actual << 8 | (offset + k < size ? shaft[offset + k] : 0);
      }
      if (form == 1) {
        warn("Single byte patch mis-match at offset %d in the SHAFT", static_cast<int>(offset));
        warn("Expected SHAFT data in the Patch: 0x%02x did not match the actual data: 0x%02x", expect, actual);
      } else if (form == 2) {
        warn("Two byte patch mis-match beginning at offset %d in the SHAFT", static_cast<int>(offset));
        warn("Expected SHAFT data in the Patch is: 0x%04x", expect);
        warn("Actual SHAFT data is: 0x%04x", actual);
      } else if (form == 3) {
        warn("Four byte patch mis-match beginning at offset %d in the SHAFT", static_cast<int>(offset));
        warn("Expected SHAFT data in the Patch is: 0x%08x", expect);
        warn("Actual SHAFT data is: 0x%08x", actual);
      } else {
        warn("Variable byte patch mis-match for data beginning at offset %d in the SHAFT", static_cast<int>(offset));
      }
      return 1;
    }
    shaft[offset + i] = new_bytes[i];
  }
  return 0;
}

}  // namespace

// Returns 1 when the whole patch was consumed, else 0. Records are applied as they are read, so a
// failure in a later record leaves the changes of earlier ones in the image.
std::uint8_t PatchSHAFT(std::uint8_t* shaft, std::size_t shaft_size, const std::uint8_t* patch, std::size_t size) {
  if (shaft == nullptr || patch == nullptr) {
    warn("Incorrect SHAFT or Patch pointer");
    return 0;
  }
  const Bytes p{patch, size};
  // These reads come before the size test and rely on Bytes giving 0 past the end.
  const std::uint16_t L = p.u16(6);
  const std::uint8_t N = p.u8(8);
  if (N > 2) {
    warn("Number of Region IDs %d is more than the maximum allowed", N);
    return 0;
  }
  if (!p.has(L, 7) || std::memcmp(patch + L, "$ENDSHP", 7) != 0) {
    char found[8] = {};
    for (int i = 0; i < 7; ++i) found[i] = static_cast<char>(p.u8(L + static_cast<std::size_t>(i)));
    warn("Patch end signature is incorrect: %s instead of %s", found, "$ENDSHP");
    return 0;
  }
  if (size < 9 || std::memcmp(patch, "$SHP", 4) != 0 || p.u8(5) >= 2) {
    warn("Patch Identifier/Version incorrect");
    return 0;
  }
  std::uint16_t remaining = static_cast<std::uint16_t>(L - 2 * N - 9);
  bool ssr_done = false, data_done = false;
  const Bytes s{shaft, shaft_size};
  for (int i = 0; i < N; ++i) {
    const std::size_t off = p.u16(9 + 2 * static_cast<std::size_t>(i));
    const std::uint8_t type = p.u8(off);
    const std::uint16_t len = p.u16(off + 1);
    if (len > remaining || off + 3 + len > L) {
      warn("Region length %d is greater than the remaining Patch length", len);
      return 0;
    }
    const std::size_t at = off + 3;
    if (type == 1) {
      if (ssr_done) return warn("Attempting to parse the Patch SSR region twice"), 0;
      ssr_done = true;
      // The region must consist of exactly one record, so its 3-byte header plus the record's
      // length has to equal the region length.
      if (len < 3 || 3u + p.u8(at + 2) != len) return warn("SSR Region length %d is not as expected", len), 0;
      if ((p.u8(at + 1) & 1) != 0) {
        if (p.u8(at) != 2) {
          warn("SSR record type 0x%x unknown", p.u8(at));
        } else {
          const std::uint8_t rl = p.u8(at + 2);
          if (rl == 0) return warn("SSR record length %d is zero", rl), 0;
          if (rl == 1) return warn("Record length %d less than or equal to one byte", rl), 0;
          if (rl <= 3) return warn("Record length %d incorrect", rl), 0;
          if (p.u8(at + 3) != 1) {
            warn("Patch revision subtype 0x%x unknown", p.u8(at + 3));
          } else {
            // The SHAFT's revision text: the first record of its first region.
            const std::size_t region = s.u16(9);
            // Skips the 3-byte region header, then the 3-byte record header and the three data
            // bytes before the text. In the patch the text has the same place in its record, hence
            // at + 6 below.
            const std::size_t text = region + 3 + 6;
            for (std::size_t k = 0; k < 31 && 3 + k < rl; ++k) {
              const std::uint8_t pc = p.u8(at + 6 + k), sc = s.u8(text + k);
              if (pc != sc) {
                // A different revision text gives a warning but does not stop the patch. Whether
                // data is replaced is decided by comparing the old bytes of each patch record.
                warn("SHAFT and Patch signature strings do not match at byte #%d", static_cast<int>(k));
                break;
              }
              if (pc == 0) break;
            }
          }
        }
      }
    } else if (type == 2) {
      if (data_done) return warn("Attempting to parse the Patch Data region twice"), 0;
      data_done = true;
      std::size_t left = len, rec = at;
      while (left > 0) {
        // Together with the region check against L and the end signature test, this keeps the
        // record inside the patch, which the raw pointers handed to patch_bytes depend on.
        if (left < 3 || 3u + p.u8(rec + 2) > left) return warn("Patch Data Region length %d invalid", static_cast<int>(left)), 0;
        const std::uint8_t ptype = p.u8(rec), rl = p.u8(rec + 2), sub = p.u8(rec + 3);
        const std::size_t offset = p.u16(rec + 4);
        if ((p.u8(rec + 1) & 1) != 0) {
          if (ptype == 1) {
            const int width = sub == 1 ? 1 : sub == 2 ? 2 : sub == 3 ? 4 : 0;
            if (width == 0) return warn("Unknown fixed length patch subtype: 0x%x", sub), 0;
            // One subtype byte, two offset bytes, then old and new data of equal width. A
            // four-byte patch therefore has length 3 + 8 = 11.
            if (rl != 3 + 2 * width) return warn("Fixed patch data length %d not as expected", rl), 0;
            if (patch_bytes(shaft, shaft_size, offset, patch + rec + 6, patch + rec + 6 + width, static_cast<std::size_t>(width),
                            sub) != 0)
              return 0;
          } else if (ptype == 2) {
            const std::size_t k = p.u16(rec + 6);
            // As for fixed patches, plus a u16 count: 5 bytes and two blocks of k. With k 10 the
            // length must be 25; as rl is one byte, k cannot exceed 125.
            if (rl != 2 * k + 5) return warn("Variable patch data length %d not as expected", rl), 0;
            if (sub != 1) return warn("Unknown variable patch subtype: 0x%x", sub), 0;
            if (patch_bytes(shaft, shaft_size, offset, patch + rec + 8, patch + rec + 8 + k, k, 4) != 0) return 0;
          } else {
            return warn("Unknown patch type: 0x%x", ptype), 0;
          }
        }
        // Also reached for records whose flag bit 0 is clear; they are stepped over without being
        // applied.
        rec += 3u + rl;
        left -= 3u + rl;
      }
    } else {
      warn("Unknown Patch Region ID: 0x%x", type);
      return 0;
    }
    remaining = static_cast<std::uint16_t>(remaining - (len + 3));
  }
  if (remaining != 0) {
    warn("End of the Patch Record was not reached. Remaining patch length: %d", remaining);
    return 0;
  }
  return 1;
}

// Leaves both outputs unchanged if there is no stored record or it is shorter than its 4-byte
// head. The number of bytes copied is not returned.
void GetMCAInfo(AsmData* data, std::uint16_t* threshold, std::uint8_t* buffer, std::size_t size) {
  if (data == nullptr || threshold == nullptr || buffer == nullptr || !data->shaft.mca_present) return;
  const ShaftInfo& s = data->shaft;
  // After the subtype: one byte, the u16 threshold, the count P, P entries.
  if (s.mca_length < 4) return;
  *threshold = static_cast<std::uint16_t>(s.mca_data[1] | s.mca_data[2] << 8);
  const std::size_t p = s.mca_data[3];
  // Entries are 13 bytes each, and the smallest limit wins, even if that cuts an entry. With 3
  // entries, a buffer of 100 and 30 stored bytes it is the smallest of 39, 100 and 26, so 26 bytes
  // are copied.
  const std::size_t n = std::min({p * 13, size, s.mca_length - 4});
  std::memcpy(buffer, s.mca_data + 4, n);
}

}  // namespace vqxasm
