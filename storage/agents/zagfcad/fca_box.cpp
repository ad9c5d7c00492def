/*
 * Keeps a linked list of storage boxes sorted by chassis index, and decodes raw page bytes into
 * the status and condition codes of a box. The list head, the box total and the index counter are
 * shared by the whole unit without a lock, so callers must serialise access. Boxes belong to the
 * caller; the list only links them. A box needs its chassis index before it gets defaults or is
 * inserted, and its chassis time before the supply, fan and temperature decoders copy it. Those
 * for supplies and temperatures also read the previous status, so they depend on earlier calls.
 */
#include "storage/agents/zagfcad/fca_box.h"

#include <algorithm>
#include <cstring>

namespace {

LL_SS2_BOX* g_head = nullptr;
// LlResetSs2List leaves this counter alone, so indexes keep rising after a reset.
uint16_t g_next_index = 0;
unsigned long g_total = 0;

// A text field from bytes: at most n - 1 characters, terminated.
template <std::size_t N>
void set_text(char (&field)[N], const void* from, std::size_t len) {
  const std::size_t n = std::min(len, N - 1);
  std::memcpy(field, from, n);
  field[n] = '\0';
}

template <std::size_t N>
void set_text(char (&field)[N], const char* text) {
  // The scan stops at N - 1 characters, so longer text is cut. The pointer must not be null.
  set_text(field, text, strnlen(text, N - 1));
}

bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }
// Null and an empty string count as equal.
bool same(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

void count_up(uint8_t& counter) {
  // Stays at 255, since wrapping to 0 would look like no errors at all.
  if (counter < 255) ++counter;
}

// Fan and temperature conditions of a status; power supplies have no 5.
uint8_t part_condition(uint8_t status) {
  // Higher conditions are worse, which lets callers combine parts with std::max. Status 6 shares
  // condition 2 with status 3, while 1 and 2 fall to the default.
  switch (status) {
    case 5: return 4;
    case 4: return 3;
    case 3: case 6: return 2;
    default: return 1;
  }
}

}  // namespace

// ------------------------------------------------------------- the list

LL_SS2_BOX* LlGetSs2Head(int list) { return list == 1 ? g_head : nullptr; }

void LlSetSs2Head(int list, LL_SS2_BOX* box) {
  if (list == 1) g_head = box;
}

// The first index is 1. Other lists get 0 and do not advance the counter.
uint16_t LlGetNextSs2Index(int list) { return list == 1 ? ++g_next_index : 0; }

// The box must not be linked already, because both of its links are overwritten.
void LlInsertSs2Box(int list, LL_SS2_BOX* box) {
  if (list != 1 || box == nullptr) return;
  LL_SS2_BOX* prev = nullptr;
  LL_SS2_BOX* at = g_head;
  // The strict comparison puts a new box ahead of one with the same index, so LlFindSs2BoxByIndex
  // then returns the newer one.
  while (at != nullptr && at->ChassisReg.chassisIndex < box->ChassisReg.chassisIndex) {
    prev = at;
    at = at->pNextSsBox;
  }
  box->pPrevSsBox = prev;
  box->pNextSsBox = at;
  if (at != nullptr) at->pPrevSsBox = box;
  if (prev != nullptr)
    prev->pNextSsBox = box;
  else
    g_head = box;
  ++g_total;
}

// Unlinks without freeing. The box must be on the list, as the total drops for any non-null box
// passed with list 1.
void LlRemoveSs2Box(int list, LL_SS2_BOX* box) {
  if (list != 1 || box == nullptr) return;
  if (box->pPrevSsBox != nullptr)
    box->pPrevSsBox->pNextSsBox = box->pNextSsBox;
  else if (g_head == box)
    g_head = box->pNextSsBox;
  if (box->pNextSsBox != nullptr) box->pNextSsBox->pPrevSsBox = box->pPrevSsBox;
  box->pNextSsBox = box->pPrevSsBox = nullptr;
  if (g_total > 0) --g_total;
}

unsigned long LlTotalSs2Boxes() { return g_total; }

// Returns 0 for a match and -1 otherwise; it gives no ordering. One non-empty serial is enough to
// make serials decide: "A1" against an empty serial is -1 even when the node names agree.
int LlCompareSs2Box(const char* serial_a, const char* serial_b, const char* scsi_a, const char* scsi_b,
                    const char* node_a, const char* node_b) {
  if (empty(serial_a) && empty(serial_b)) {
    if (!empty(scsi_a) || !empty(scsi_b)) return same(scsi_a, scsi_b) ? 0 : -1;
    if (!empty(node_a) || !empty(node_b)) return same(node_a, node_b) ? 0 : -1;
    // With no identity on either side the boxes count as different, so two unidentified boxes are
    // not taken for one.
    return -1;
  }
  return same(serial_a, serial_b) ? 0 : -1;
}

LL_SS2_BOX* LlFindSs2Box(int list, const char* serial, const char* scsi_serial, const char* node_name) {
  for (LL_SS2_BOX* b = LlGetSs2Head(list); b != nullptr; b = b->pNextSsBox)
    if (LlCompareSs2Box(serial, b->ChassisReg.chassisSerialNumber, scsi_serial, b->ChassisReg.chassisScsiBrdSerialNumber,
                        node_name, b->ChassisReg.chassisWorldWideNodeName) == 0)
      return b;
  return nullptr;
}

LL_SS2_BOX* LlFindSs2BoxByWwn(int list, const char* node_name) {
  for (LL_SS2_BOX* b = LlGetSs2Head(list); b != nullptr; b = b->pNextSsBox)
    if (same(node_name, b->ChassisReg.chassisWorldWideNodeName)) return b;
  return nullptr;
}

LL_SS2_BOX* LlFindSs2BoxByIndex(int list, uint16_t index) {
  for (LL_SS2_BOX* b = LlGetSs2Head(list); b != nullptr; b = b->pNextSsBox)
    if (b->ChassisReg.chassisIndex == index) return b;
  return nullptr;
}

// Forgets the boxes without freeing them or clearing their links, so the owner needs its own
// pointers to them.
void LlResetSs2List() {
  g_head = nullptr;
  g_total = 0;
}

// ------------------------------------------------------------- decoders

void DefaultSs2Box(LL_SS2_BOX* box) {
  VQX_SS2_CHASSIS& c = box->ChassisReg;
  // Copied into each part below, so it must be set beforehand. Fields not assigned here, such as
  // error counters and texts, keep their contents.
  const uint16_t index = c.chassisIndex;
  c.chassisConnectionType = c.chassisOverallCondition = c.chassisModel = 1;
  c.chassisPowerSupplyCondition = c.chassisFanCondition = c.chassisTemperatureCondition = 1;
  c.chassisFcaCntlrCondition = c.chassisFcaLogDrvCondition = c.chassisFcaPhysDrvCondition = 1;
  c.chassisBackplaneCondition = c.chassisFcaTapeDrvCondition = 1;
  for (uint8_t i = 0; i < 2; ++i) {
    box->IoSlotReg[i].ioSlotChassisIndex = index;
    box->IoSlotReg[i].ioSlotIndex = static_cast<uint8_t>(i + 1);
    box->IoSlotReg[i].ioSlotControllerType = 2;
    VQX_SS2_PWR& p = box->PwrBayReg[i];
    p.powerSupplyChassisIndex = index;
    p.powerSupplyIndex = static_cast<uint8_t>(i + 1);
    p.powerSupplyBay = 1;
    p.powerSupplyCondition = p.powerSupplyStatus = p.powerSupplyUpsStatus = 1;
  }
  VQX_SS2_FAN& f = box->FanReg[0];
  f.fanModuleChassisIndex = index;
  f.fanModuleIndex = 1;
  f.fanModuleCondition = f.fanModuleLocation = f.fanModuleStatus = 1;
  for (uint8_t i = 0; i < 3; ++i) {
    VQX_SS2_TEMP& t = box->TempReg[i];
    t.tempSensorChassisIndex = index;
    t.tempSensorIndex = static_cast<uint8_t>(i + 1);
    t.tempSensorCondition = t.tempSensorLocation = t.tempSensorStatus = 1;
  }
  for (uint8_t i = 0; i < 4; ++i) {
    VQX_SS2_BACKPLANE& b = box->BackplaneReg[i];
    b.backplaneChassisIndex = index;
    b.backplaneIndex = static_cast<uint8_t>(i + 1);
    b.backplaneDuplexOption = b.backplaneIsNotPresent = b.backplaneCondition = b.backplaneVersion = 1;
    b.backplaneFanStatus = b.backplaneTempStatus = b.backplaneFtpsStatus = b.backplanePlacement = 1;
  }
}

// Fills out only on success. With '3' at position 9, 'E' at 11, 'I' at 12 and "DB" at 14, the
// result is {1, 3, 14, 2}. In the last byte 1 stands for 'E' at position 12, 2 for 'D' at 14 and 4
// for 'T' at 15.
int StorBoxParseProductString(const char* text, unsigned char out[4]) {
  const std::size_t n = text == nullptr ? 0 : std::strlen(text);
  if (n <= 12) return 0;
  // Positions past the end read as a terminator, so a 13-character string passes the optional
  // check at position 14.
  auto at = [&](std::size_t i) { return i < n ? text[i] : '\0'; };
  unsigned char bits = 0, bays;
  const char b = at(11);
  if (b >= '1' && b <= '9')
    bays = static_cast<unsigned char>(b - '0');
  else if (b >= 'A' && b <= 'F')
    bays = static_cast<unsigned char>(b - 'A' + 10);
  else
    return 0;
  if (at(12) == 'E')
    bits |= 1;
  else if (at(12) != 'I')
    return 0;
  if (at(14) == 'D') {
    bits |= 2;
    if (at(15) == 'T')
      bits |= 4;
    else if (at(15) != 'B')
      return 0;
  }
  out[0] = 1;
  // Not checked to be a digit here; InitNewSs2Backplane tests the range before using it.
  out[1] = static_cast<unsigned char>(at(9) - '0');
  out[2] = bays;
  out[3] = bits;
  return 1;
}

void UpdateSs2PowerSupply(LL_SS2_BOX* box, const uint8_t* page1, const uint8_t* page2) {
  // A lone second page takes the place of the first, so the single-page rule below applies. With
  // neither page the box stays untouched.
  if (page1 == nullptr) std::swap(page1, page2);
  if (page1 == nullptr) return;
  uint8_t cond[2];
  for (int i = 0; i < 2; ++i) {
    VQX_SS2_PWR& p = box->PwrBayReg[i];
    const uint8_t e = page1[2 + 2 * i];
    const uint8_t before = p.powerSupplyStatus;
    p.powerSupplySsBoxTime = box->ChassisReg.chassisTime;
    // Bit 0x02 gives bay 1; otherwise low bits 0 and 1 give bays 2 and 3.
    p.powerSupplyBay = (e & 0x02) ? 1 : static_cast<uint8_t>((e & 3) + 2);
    if (e & 0x40) {
      p.powerSupplyStatus = 3;
      // With two pages, a supply gets status 4 only when both set bit 0x80. A report from one side
      // leaves status 3 and raises that side's counter on each call, whereas the shared counter
      // rises only on entering status 4.
      if (page2 != nullptr) {
        const uint8_t f = page2[2 + 2 * i];
        if (!(e & 0x80) && (f & 0x80)) count_up(p.powerSupplyErrorFromBackplane2);
        if ((e & 0x80) && !(f & 0x80)) count_up(p.powerSupplyErrorFromBackplane1);
        if ((e & 0x80) && (f & 0x80)) {
          p.powerSupplyStatus = 4;
          if (before != 4) count_up(p.powerSupplyErrorFromBothBackplanes);
        }
      } else if (e & 0x80) {
        p.powerSupplyStatus = 4;
      }
      p.powerSupplyUpsStatus = 1;
    } else {
      p.powerSupplyStatus = 2;
      p.powerSupplyUpsStatus = 1;
      p.powerSupplySerialNumber[0] = p.powerSupplyBrdRev[0] = p.powerSupplyFirmwareRev[0] = '\0';
    }
    const uint8_t s = p.powerSupplyStatus, u = p.powerSupplyUpsStatus;
    p.powerSupplyCondition = s == 4 ? 4 : (u == 4 || u == 5) ? 3 : ((s == 1 && u == 1) || s == 2) ? 1 : 2;
    cond[i] = p.powerSupplyCondition;
  }
  // One failed supply beside another is degraded, not failed.
  uint8_t c = std::max(cond[0], cond[1]);
  // Conditions 4 and 2 give 3; only 4 and 4 stay at 4.
  if (c == 4 && std::min(cond[0], cond[1]) != 4) c = 3;
  box->ChassisReg.chassisPowerSupplyCondition = c;
}

void UpdateSs2Fan(LL_SS2_BOX* box, const uint8_t* page) {
  VQX_SS2_FAN& f = box->FanReg[0];
  // Bit 0x40 marks the fan present, 0x80 a fault, and 0x08 selects status 5 over 4. The byte 0xC8
  // gives status 5 and condition 4; 0xC7 gives status 4 and condition 3.
  const uint8_t e = page[4];
  f.fanModuleSsBoxTime = box->ChassisReg.chassisTime;
  if (!(e & 0x40))
    f.fanModuleStatus = 2;
  else if (e & 0x80)
    f.fanModuleStatus = (e & 0x08) ? 5 : 4;
  else
    f.fanModuleStatus = 3;
  f.fanModuleLocation = (e & 7) == 7 ? 2 : 1;
  const uint8_t s = f.fanModuleStatus;
  f.fanModuleCondition = s == 5 ? 4 : s == 4 ? 3 : (s == 1 || s == 2) ? 1 : 2;
  box->ChassisReg.chassisFanCondition = f.fanModuleCondition;
}

void UpdateSs2Temp(LL_SS2_BOX* box, const uint8_t* page) {
  uint8_t worst = 1;
  for (int i = 0; i < 3; ++i) {
    VQX_SS2_TEMP& t = box->TempReg[i];
    // Each sensor takes four bytes starting at offset 2, so the page must hold at least 14 bytes.
    const uint8_t flags = page[2 + 4 * i], cur = page[3 + 4 * i], lim = page[4 + 4 * i], hys = page[5 + 4 * i];
    t.tempSensorSsBoxTime = box->ChassisReg.chassisTime;
    const uint8_t before = t.tempSensorStatus;
    if (!(flags & 0x40)) {
      t.tempSensorStatus = 1;
    } else if (flags & 0x80) {
      t.tempSensorStatus = 4;
    } else {
      // Warm until it falls below the hysteresis band (2 x hysteresis - limit).
      const uint8_t band = static_cast<uint8_t>(2 * hys - lim);
      // With limit 60 and hysteresis 50 the band is 40. A reading of 45 stays at 3 if the previous
      // status was above 2, but is 2 otherwise; 50 or more is always 3. The band is cut to one
      // byte, so the difference must lie within 0 to 255.
      t.tempSensorStatus = (cur >= hys || (cur > band && before > 2)) ? 3 : 2;
    }
    t.tempSensorLocation = !(flags & 0x04) ? 3 : (flags & 7) == 7 ? 2 : 1;
    t.tempSensorCurrentValue = cur;
    t.tempSensorLimitValue = lim;
    t.tempSensorHysteresisValue = hys;
    const uint8_t s = t.tempSensorStatus;
    t.tempSensorCondition = s == 4 ? 4 : s == 3 ? 3 : s == 1 ? 1 : 2;
    worst = std::max(worst, t.tempSensorCondition);
  }
  box->ChassisReg.chassisTemperatureCondition = worst;
}

void UpdateSs2Backplane(LL_SS2_BOX* box, const uint8_t* page, int bus, const uint8_t* fw_rev) {
  if (bus < 0 || bus >= 4) return;
  VQX_SS2_BACKPLANE& b = box->BackplaneReg[bus];
  b.backplaneDriveBays = page[4];
  const uint8_t d = page[6];
  // Without bit 0x40 the option is 2 whatever else is set; bit 0x04 is tested before 0x08, so 0x4C
  // gives 3.
  b.backplaneDuplexOption = !(d & 0x40) ? 2 : (d & 0x04) ? 3 : (d & 0x08) ? 4 : 1;
  set_text(b.backplaneFwRev, fw_rev, 4);
}

// Byte a holds the presence bits, and an absent part gets status 2 before its other bits are
// looked at. The backplane with index 2 ignores all four bytes: status 6 throughout yields
// condition 2.
void UpdateNewSs2Backplane(VQX_SS2_BACKPLANE* bp, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (bp->backplaneIndex == 2) {
    bp->backplaneFanStatus = bp->backplaneFtpsStatus = bp->backplaneTempStatus = 6;
  } else {
    bp->backplaneFanStatus = !(a & 0x01) ? 2 : (b & 0x01) ? 5 : (d & 0x01) ? 4 : 3;
    bp->backplaneFtpsStatus = !(a & 0x08) ? 2 : (b & 0x08) ? 4 : 3;
    bp->backplaneTempStatus = !(a & 0x02) ? 2 : (c & 0x02) ? 5 : (c & 0x01) ? 4 : 3;
  }
  // Status 4 of this part counts as 3, so it cannot raise the backplane to 4 by itself. With a =
  // 0x0B, b = 0x08 and c = d = 0, fan and temperature give 2, this gives 3, and the condition is
  // 3.
  const uint8_t ps = bp->backplaneFtpsStatus == 4 ? 3 : (bp->backplaneFtpsStatus == 3 || bp->backplaneFtpsStatus == 6) ? 2 : 1;
  bp->backplaneCondition =
      std::max({part_condition(bp->backplaneFanStatus), part_condition(bp->backplaneTempStatus), ps});
}

// The info block must have at least 308 readable bytes, as the serial number may fill all 40 from
// offset 268 without a terminator.
void InitNewSs2Backplane(VQX_SS2_BACKPLANE* bp, const uint8_t* info, const char* box_name) {
  set_text(bp->backplaneFwRev, info + 32, 4);
  set_text(bp->backplaneVendor, info + 8, 8);
  set_text(bp->backplaneModel, info + 16, 16);
  set_text(bp->backplaneSerialNumber, info + 268, strnlen(reinterpret_cast<const char*>(info + 268), 40));
  bp->backplaneBoardRevision = info[133];
  unsigned char parsed[4];
  // Parses the model copied above, so that copy must come first. On failure the bays, duplex
  // option, version, placement and box name keep their earlier values.
  if (!StorBoxParseProductString(bp->backplaneModel, parsed)) return;
  bp->backplaneDriveBays = parsed[2];
  bp->backplaneDuplexOption = !(parsed[3] & 2) ? 2 : (parsed[3] & 4) ? 3 : 4;
  // Digits 1 to 9 become 2 to 10, and anything else becomes 1.
  bp->backplaneVersion = parsed[1] >= 1 && parsed[1] <= 9 ? static_cast<uint8_t>(parsed[1] + 1) : 1;
  bp->backplanePlacement = (parsed[3] & 1) ? 3 : 2;
  set_text(bp->backplaneSsBoxName, box_name != nullptr ? box_name : "");
}

// The output needs max + 1 bytes: a count, then the set bits from the lowest up. Map 0x05 with
// first 1 and max 8 gives {2, 1, 3}; set bits beyond max are dropped.
void MapToOctet(unsigned char* out, uint32_t map, int max, int first) {
  int count = 0;
  for (int bit = 0; bit < 32 && count < max; ++bit)
    if (map & (1u << bit)) out[1 + count++] = static_cast<unsigned char>(first + bit);
  out[0] = static_cast<unsigned char>(count);
}

// Returns 255 when no percentage can be given. Otherwise the scale runs from 100 at base through
// 80 at threshold down to 0.
int CalcPerfTestPerCent(uint16_t current, uint16_t base, uint16_t threshold, int supported) {
  if (current == 0xFFFF || !supported || threshold == 0) return 255;
  int pct;
  if (base == threshold) {
    pct = 100;
  } else {
    const int b = base > threshold ? 0 : base;
    // With base 20, threshold 100 and current 60 this is -40 * 640 / 80 / 32 + 100 = 90. Replacing
    // a base above the threshold by 0 keeps the divisor positive.
    pct = (b - current) * 640 / (threshold - b) / 32 + 100;
  }
  pct = std::clamp(pct, 0, 100);
  // Integer division can blur the border, so the sides are forced apart. Base 0, threshold 1000
  // and current 1001 compute to 80 but return 79, leaving 80 for an exact match.
  if (current == threshold) return 80;
  if (current > threshold && pct > 79) return 79;
  if (current < threshold && pct <= 80) return 81;
  return pct;
}
