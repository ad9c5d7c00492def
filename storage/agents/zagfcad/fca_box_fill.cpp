// The box record filled and refreshed through the box's route: subsystem
// information, controller parameters, storage-system information per bus and
// the enclosure pages.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_box.h"
#include "storage/agents/zagfcad/fca_bytes.h"

namespace {

// Fills one box record over a controller handle in two stages: a first fill that copies identity
// texts, picks the model and sizes the buses, and a refresh that replaces the parts' states. The
// first fill notes in the shape which buses carry new-style backplanes, and the refresh reads
// those bits to decide whether enclosure pages are asked for. The box must therefore come with its
// chassis index and defaults set, and the refresh needs the shape its first fill wrote.
constexpr int kBackplanes = 4;

using fcabytes::le32;
using fcabytes::text_at;

// Three revision bytes as six hexadecimal digits.
template <std::size_t N>
void revision_at(char (&field)[N], const uint8_t* from) {
  static_assert(N >= 7);
  HexArrayToString(field, from, 3);
}

}  // namespace

int InitSs2Box(UW_FCA_HANDLE* h, LL_SS2_BOX* box, const uint8_t* ssi, int is_backup, const uint8_t* identify,
               FcaBoxShape* shape) {
  VQX_SS2_CHASSIS& c = box->ChassisReg;
  text_at(c.chassisSerialNumber, ssi + 4, 32);
  // Each board's revision follows its 23 serial bytes directly: 180 + 23 = 203, 212 + 23 = 235,
  // 244 + 23 = 267.
  text_at(c.chassisSysBrdSerialNumber, ssi + 180, 23);
  revision_at(c.chassisSysBrdRev, ssi + 203);
  text_at(c.chassisPowerBrdSerialNumber, ssi + 212, 23);
  revision_at(c.chassisPowerBrdRev, ssi + 235);
  text_at(c.chassisScsiBrdSerialNumber, ssi + 244, 23);
  revision_at(c.chassisScsiBrdRev, ssi + 267);
  HexArrayToString(c.chassisWorldWideNodeName, ssi + 420, 8);
  c.chassisRsoStatus = 2;
  c.chassisRsoCondition = 1;

  const uint32_t board = le32(identify + 26);
  VQX_SS2_IO_SLOT& slot = box->IoSlotReg[ssi[0] == 1 ? 1 : 0];
  // An id outside these three leaves model, connection type and slot type as the caller set them.
  // InitBackplane later branches on the model, so this comes first.
  if (board == 0xE0010E11u)
    c.chassisModel = 2, c.chassisConnectionType = 2, slot.ioSlotControllerType = 4;
  else if (board == 0xE0100E11u)
    c.chassisModel = 3, c.chassisConnectionType = 2, slot.ioSlotControllerType = 4;
  else if (board == 0xE0110E11u)
    c.chassisModel = 4, c.chassisConnectionType = 3, slot.ioSlotControllerType = 5;

  shape->big_map = (identify[41] & 0x80) != 0;
  shape->buses = shape->big_map ? identify[44] : 2;
  shape->drives_per_bus = shape->big_map ? identify[53] : 7;

  uint8_t params[512] = {};
  // A failure returns with the board texts and the shape already written, but with no name,
  // supplies, fan, sensors or backplanes filled.
  if (const int r = SenseControllerParameters(h, params); r != 0) return r;
  if (params[82] != '\0')
    text_at(c.chassisName, params + 82, 32);
  else
    std::memcpy(c.chassisName, c.chassisSerialNumber, sizeof c.chassisName);

  for (int i = 0; i < 2; ++i) {
    VQX_SS2_PWR& p = box->PwrBayReg[i];
    const uint8_t* at = ssi + (i == 0 ? 308 : 340);
    p.powerSupplyChassisIndex = c.chassisIndex;
    p.powerSupplyIndex = static_cast<uint8_t>(i + 1);
    std::memcpy(p.powerSupplySsBoxName, c.chassisName, sizeof p.powerSupplySsBoxName);
    text_at(p.powerSupplySerialNumber, at, 23);
    revision_at(p.powerSupplyBrdRev, at + 23);
    // Bytes 2 and 5 read as 2.05; the longest result, 255.255, just fits the eight characters with
    // its terminator.
    if (at[26] != 0 || at[27] != 0)
      std::snprintf(p.powerSupplyFirmwareRev, sizeof p.powerSupplyFirmwareRev, "%u.%02u", at[26], at[27]);
  }
  VQX_SS2_FAN& f = box->FanReg[0];
  f.fanModuleChassisIndex = c.chassisIndex;
  f.fanModuleIndex = 1;
  std::memcpy(f.fanModuleSsBoxName, c.chassisName, sizeof f.fanModuleSsBoxName);
  text_at(f.fanModuleSerialNumber, ssi + 276, 23);
  revision_at(f.fanModuleBrdRev, ssi + 299);
  for (int i = 0; i < 3; ++i) {
    VQX_SS2_TEMP& t = box->TempReg[i];
    t.tempSensorChassisIndex = c.chassisIndex;
    t.tempSensorIndex = static_cast<uint8_t>(i + 1);
    std::memcpy(t.tempSensorSsBoxName, c.chassisName, sizeof t.tempSensorSsBoxName);
  }
  if (is_backup) return 0;
  // Bounded by the box's four backplane records, whatever the bus count says.
  for (int bus = 0; bus < std::min(shape->buses, kBackplanes); ++bus) {
    box->BackplaneReg[bus].backplaneChassisIndex = c.chassisIndex;
    box->BackplaneReg[bus].backplaneIndex = static_cast<uint8_t>(bus + 1);
    // A failed read ends the walk, yet the fill still reports 0: this bus keeps its number, and
    // later ones stay at their defaults.
    if (InitBackplane(h, box, bus, shape) != 0) break;
  }
  return 0;
}

int InitBackplane(UW_FCA_HANDLE* h, LL_SS2_BOX* box, int bus, FcaBoxShape* shape) {
  if (bus < 0 || bus >= kBackplanes) return -1;
  uint8_t info[512] = {};
  if (const int r = GetStorageSystemInfo(h, static_cast<uint8_t>(bus), info); r != 0) return r;
  VQX_SS2_BACKPLANE& bp = box->BackplaneReg[bus];
  const bool present = info[36] != 0;
  if (present) {
    bp.backplaneIsNotPresent = 0;
    if (info[265] & 0x04) shape->new_style_buses = static_cast<uint8_t>(shape->new_style_buses | 1u << bus);
  }
  if (box->ChassisReg.chassisModel != 2) {
    if (present) {
      InitNewSs2Backplane(&bp, info, box->ChassisReg.chassisName);
      shape->is_dumb_backplane = 1;
    }
    return 0;
  }
  uint8_t page[252] = {};
  // Enclosure pages are addressed from 1, so bus 0 asks backplane 1. A box of model 2 gets here
  // even when byte 36 is zero.
  if (const int r = GetSsPage(h, static_cast<uint8_t>(bus + 1), 135, sizeof page, page); r != 0) return r;
  UpdateSs2Backplane(box, page, bus, info + 32);
  return 0;
}

void UpdateBoxEnvironment(UW_FCA_HANDLE* h, LL_SS2_BOX* box, const FcaBoxShape& shape) {
  if (shape.new_style_buses == 0) {
    uint8_t p1[252] = {}, p2[252] = {}, page[252] = {};
    const bool ok1 = GetSsPage(h, 1, 132, sizeof p1, p1) == 0;
    const bool ok2 = GetSsPage(h, 2, 132, sizeof p2, p2) == 0;
    // One page is enough: the side that failed goes in as null, and with both missing the last
    // states stay.
    if (ok1 || ok2) UpdateSs2PowerSupply(box, ok1 ? p1 : nullptr, ok2 ? p2 : nullptr);
    if (GetSsPage(h, 1, 131, sizeof page, page) == 0) UpdateSs2Fan(box, page);
    if (GetSsPage(h, 1, 133, sizeof page, page) == 0) UpdateSs2Temp(box, page);
  }
  // Conditions grow with severity, so 2 and 4 give 4; with no present backplane the chassis gets
  // 1.
  uint8_t worst = 1;
  for (int bus = 0; bus < std::min(shape.buses, kBackplanes); ++bus) {
    VQX_SS2_BACKPLANE& bp = box->BackplaneReg[bus];
    if (bp.backplaneIsNotPresent) continue;
    bp.backplaneSsBoxTime = box->ChassisReg.chassisTime;
    uint8_t info[512] = {};
    // After a failed read the record keeps its last condition, which still counts below.
    if (GetStorageSystemInfo(h, static_cast<uint8_t>(bus), info) == 0 && info[36] != 0)
      UpdateNewSs2Backplane(&bp, info[109], info[107], info[108], info[131]);
    worst = std::max(worst, bp.backplaneCondition);
  }
  box->ChassisReg.chassisBackplaneCondition = worst;
}
