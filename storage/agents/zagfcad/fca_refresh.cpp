// The poll's refresh of the fibre-channel array agent's lists: host
// controllers, controllers and accelerators, logical, spare and physical
// drives, blink state, the boxes' environment and the condition roll-ups;
// and the reading of controller events. Device commands that fail leave the
// fields they would refresh as they were, and what is derived from them (a
// drive's failure from the failed-drive maps, its threshold and prediction
// marks, the spares in use) keeps what the last reading said: a poll that
// cannot read tells of no change.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/lib.h"
#include "storage/agents/zagfcad/fca_bytes.h"
#include "storage/agents/zagfcad/fca_lists.h"

namespace {

using fcabytes::le16;
using fcabytes::le32;
int popcount16(uint16_t v) { return __builtin_popcount(v); }

// Passes no ids, so the result has no drive set but already carries the box's shape. The reply
// maps OR-ed into it later need a map of that shape to start from.
BOTH_MAPS empty_map(const FCA_LL_FCA_BOX* box) {
  BOTH_MAPS m{};
  FcSetBothMaps(box->Shape.big_map, box->Shape.buses, box->Shape.drives_per_bus, 0, nullptr, &m);
  return m;
}

template <typename F>
void for_each_id(const BOTH_MAPS& m, F f) {
  for (uint8_t id = FcGetNextMapId(&m, 0); id != kNoMapId;
       id = id == 254 ? kNoMapId : FcGetNextMapId(&m, static_cast<uint8_t>(id + 1)))
    f(id);
}

// The drives whose failure a logical drive reports: its data drives and its
// configured spares.
BOTH_MAPS members_of(const FCA_LL_FCA_BOX* box, const FCA_LL_LOG_DRV* l) {
  BOTH_MAPS m = empty_map(box);
  const VQX_FCA_LOGICAL& r = l->LogDrvReg;
  // The id list is counted: byte 0 holds the number of ids and the ids follow from byte 1. A count
  // above 128 is taken as 128.
  for (int i = 0; i < std::min<int>(r.logDrvPhyDrvIDs[0], 128); ++i) FcSetMapIdValue(&m, r.logDrvPhyDrvIDs[1 + i]);
  FcOr2Maps(&m, &l->BothCfgSpareMap, &m);
  return m;
}

// Linear search by drive id, null when the box lists no such drive. The list keeps ownership, so
// the pointer must not outlive a rebuild of the list.
FCA_LL_PHYS_DRV* find_phys(FCA_LL_FCA_BOX* box, uint8_t id) {
  for (auto& p : *box->pPhysDrvList)
    if (p->PhysDrvReg.phyDrvIndex == id) return p.get();
  return nullptr;
}

// ------------------------------------------------------------- blink times

int32_t blink_all(const FCA_LL_FCA_BOX* box, const std::vector<uint8_t>& ids) {
  // -1 says the blink state is not known: the status was not read, or there is no drive to ask
  // about.
  if (box->BlinkResult != 0 || ids.empty()) return -1;
  // Bit 0 of byte 8 + id tells whether that drive blinks. A group has a blink time only when its
  // drives all blink; a mixed group and a dark one both give 0.
  const int first = box->BlinkStatus[8 + ids.front()] & 1;
  for (uint8_t id : ids)
    if ((box->BlinkStatus[8 + id] & 1) != first) return 0;
  return first ? fcadec::BlinkValue(box->BlinkStatus) : 0;
}

// The controller counts as blinking when every drive of the box does. update_box calls this last,
// and only for a controller that serves the drives; a backup keeps the -1 set in
// update_array_data.
void update_cntrl_blink(FCA_LL_FCA_BOX* box, FCA_LL_ARRAY_DATA* a) {
  std::vector<uint8_t> ids;
  for (auto& p : *box->pPhysDrvList) ids.push_back(p->PhysDrvReg.phyDrvIndex);
  a->ArrayReg.cntlrBlinkTime = blink_all(box, ids);
}

// A logical drive is reported as blinking only when the blinking drives are exactly its data
// drives plus its available spares. One more or one fewer gives 0. It reads logDrvAvailSpares, so
// that list must be refreshed first, as update_log_drv_2 does.
void update_log_blink(FCA_LL_FCA_BOX* box, FCA_LL_LOG_DRV* l) {
  VQX_FCA_LOGICAL& r = l->LogDrvReg;
  if (box->BlinkResult != 0) {
    r.logDrvBlinkTime = -1;
    return;
  }
  auto member = [&](int id) {
    for (int i = 0; i < r.logDrvPhyDrvIDs[0]; ++i)
      if (r.logDrvPhyDrvIDs[1 + i] == id) return true;
    for (int i = 0; i < r.logDrvAvailSpares[0]; ++i)
      if (r.logDrvAvailSpares[1 + i] == id) return true;
    return false;
  };
  const FcaBoxShape& s = box->Shape;
  int first = 0, last = 0;
  // Big-map ids are 0x80, the bus in bits 4 to 6 and the bay in the low four bits: 2 buses of 12
  // drives run from 128 to 16 + 128 + 11 = 155. Small ids are dense: 2 buses of 7 run from 0 to
  // 13.
  if (s.big_map) {
    first = 128;
    last = (s.buses - 1) << 4 | 0x80 | (s.drives_per_bus - 1);
  } else {
    last = s.buses * s.drives_per_bus - 1;
  }
  bool all_match = true;
  for (int id = first; id <= last && id < 504; ++id)
    if (((box->BlinkStatus[8 + id] & 1) != 0) != member(id)) all_match = false;
  // The count test keeps a logical drive without data drives at 0; with empty lists and nothing
  // blinking, the comparison alone would match.
  r.logDrvBlinkTime = all_match && r.logDrvPhyDrvIDs[0] > 0 ? fcadec::BlinkValue(box->BlinkStatus) : 0;
}

void update_phy_blink(FCA_LL_FCA_BOX* box, FCA_LL_PHYS_DRV* p) {
  VQX_FCA_PHYSICAL& r = p->PhysDrvReg;
  if (box->BlinkResult != 0 || r.phyDrvHotPlug != 2) {
    r.phyDrvBlinkTime = -1;
    return;
  }
  r.phyDrvBlinkTime = (box->BlinkStatus[8 + r.phyDrvIndex] & 1) ? fcadec::BlinkValue(box->BlinkStatus) : 0;
}

// ------------------------------------------------------------- controller

void update_rso(FCA_LL_FCA_BOX* box) {
  // Only chassis model 4 has the variable read. Other models get status 2, which RsoCondition
  // turns into condition 1, so they never worsen the box.
  VQX_SS2_CHASSIS& c = box->Box.ChassisReg;
  if (c.chassisModel != 4) {
    c.chassisRsoStatus = 2;
  } else {
    uint8_t value[128] = {};
    uint32_t size = sizeof value;
    const int r = FcReadEv("RHMAFW", value, &size);
    c.chassisRsoStatus = fcadec::RsoStatus(r, size, value);
  }
  c.chassisRsoCondition = fcadec::RsoCondition(c.chassisRsoStatus);
}

// Compares the name the controller holds with the one in the chassis record. An unnamed box is
// compared by its serial number, so a missing name is not itself a change. *changed is only ever
// set here, never cleared, so a change noted earlier in the poll survives; a failed read leaves it
// alone.
int check_box_name(UW_FCA_HANDLE* h, FCA_LL_FCA_BOX* box, uint8_t* changed) {
  uint8_t params[512] = {};
  const int r = SenseControllerParameters(h, params);
  if (r != 0) return r;
  char name[33];
  if (params[82] != 0) {
    const std::size_t n = strnlen(reinterpret_cast<const char*>(params + 82), 31);
    std::memcpy(name, params + 82, n);
    name[n] = 0;
  } else {
    std::snprintf(name, sizeof name, "%.31s", box->Box.ChassisReg.chassisSerialNumber);
  }
  if (std::strncmp(name, box->Box.ChassisReg.chassisName, 31) != 0) *changed = 1;
  return 0;
}

// Refreshes one controller and its accelerator. The three device reads are independent: a failure
// skips only the fields of that read, the others still run, and the first error is returned. It
// must run before the drives are refreshed, since they use the chassis time, the backup mark and
// the accelerator's drive map set here.
int update_array_data(UW_FCA_HANDLE* h, FCA_LL_FCA_BOX* box, FCA_LL_ARRAY_DATA* a, FCA_LL_HEAD* head) {
  VQX_FCA_CNTLR& c = a->ArrayReg;
  VQX_FCA_ACCEL& x = a->AccelReg;
  int result = 0;
  c.cntlrStatus = 2;
  uint8_t id[512] = {};
  if (const int r = IdentifyController(h, id); r != 0) {
    result = r;
  } else {
    // One clock reading stamps the controller, the accelerator and the chassis; the drive and
    // spare records later copy it from the chassis. When the identify command fails, the previous
    // time stays.
    const uint32_t clock = le32(id + 49);
    c.cntlrSsBoxTime = x.accelSsBoxTime = box->Box.ChassisReg.chassisTime = clock;
    c.cntlrRedundancyType = id[106] == 1 ? 3 : id[106] == 2 ? 4 : 2;
    // Codes 0 to 10 are shifted up by two, as 10 becomes 12; 11 and above become 1.
    c.cntlrRedundancyError = id[108] <= 10 ? static_cast<uint8_t>(id[108] + 2) : 1;
    // A backup controller has one of the low two bits of byte 105 set and bit 2 of byte 107 clear.
    // update_box then leaves the drives alone, and the non-disk maps are not touched here either.
    if ((id[105] & 3) != 0 && (id[107] & 4) == 0) {
      a->bIsBackup = 1;
      c.cntlrCurrentRole = 4;
    } else {
      a->bIsBackup = 0;
      c.cntlrCurrentRole = 3;
      // The current map must be saved before it is overwritten, so that the pair holds the last
      // two readings; in the other order both would be equal.
      std::memcpy(box->PrevNonDiskMap, box->CurNonDiskMap, 16);
      std::memcpy(box->CurNonDiskMap, id + 86, 16);
      update_rso(box);
    }
  }
  uint8_t pw[512] = {};
  if (const int r = GetPostedWriteStatus(h, pw); r != 0) {
    // The logical drives' accelerator map stays as last read, with the rest.
    if (result == 0) result = r;
  } else {
    const fcadec::Accel d = fcadec::DecodeAccel(pw);
    x.accelWriteCache = d.write_cache;
    x.accelReadCache = d.read_cache;
    c.cntlrAccelTotalMemory = x.accelTotalMemory = d.total_memory;
    x.accelStatus = d.status;
    box->ulAccelLogDrvMap = d.disabled_map;
    x.accelBadData = d.bad_data;
    x.accelErrCode = d.err_code;
    x.accelReadErrs = d.read_errs;
    x.accelWriteErrs = d.write_errs;
    x.accelBatteryStatus = d.battery;
    x.accelCondition = d.condition;
  }
  if (const int r = check_box_name(h, box, &head->bForceRecreate); r != 0 && result == 0) result = r;
  // Unknown until update_cntrl_blink sets it at the end of update_box.
  c.cntlrBlinkTime = -1;
  // A failed accelerator (condition 4) only degrades its controller to 3, because the controller
  // itself still works without it.
  if (c.cntlrStatus == 3 || c.cntlrStatus == 4)
    c.cntlrCondition = 4;
  else if (x.accelCondition == 3 || x.accelCondition == 4)
    c.cntlrCondition = 3;
  else if (c.cntlrStatus == 1 && x.accelCondition == 1)
    c.cntlrCondition = 1;
  else
    c.cntlrCondition = 2;
  // With both slots filled the chassis shows the pair's condition, the other controller counting
  // with the condition from its own last refresh. A single controller gives its condition
  // unchanged.
  FCA_LL_ARRAY_DATA* s0 = box->pArrayData[0];
  FCA_LL_ARRAY_DATA* s1 = box->pArrayData[1];
  if (s0 != nullptr && s1 != nullptr)
    box->Box.ChassisReg.chassisFcaCntlrCondition =
        fcadec::PairCondition(s0->ArrayReg.cntlrCondition, s1->ArrayReg.cntlrCondition);
  else
    box->Box.ChassisReg.chassisFcaCntlrCondition = c.cntlrCondition;
  return result;
}

// ------------------------------------------------------------- drives

void update_spare(FCA_LL_SPARE_DRV* sp, const uint8_t* st, FCA_LL_LOG_DRV* l, const BOTH_MAPS& failed,
                  FCA_LL_FCA_BOX* box) {
  // Works out the role of one spare as seen by one logical drive. It relies on the caller having
  // already stored that drive's active-spare map and rebuild percentage from the same reply, and
  // having reset its replacement count.
  VQX_FCA_SPARE& s = sp->SpareDrvReg;
  const uint8_t id = s.spareDrvIndex;
  uint8_t status = 1, percent = 255, rbus = 255, rbay = 255;
  const bool big = l->BothActiveSpareMap.bIsBigMap != 0;
  const BOTH_MAPS rebuilt = FcaReplyMap(box, st, 490, 811);
  // The order decides: a failed spare is 3 even if it is in use, a spare this logical drive does
  // not use is 2, and only then is the progress of an active one looked at.
  if (FcGetMapIdValue(&failed, id)) {
    status = 3;
  } else if (!FcGetMapIdValue(&l->BothActiveSpareMap, id)) {
    status = 2;
  } else {
    // The spare counts as rebuilding (4) only if the reply names it and the percentage is known. A
    // percentage of 255 falls through to the tests below.
    const uint8_t rebuilding = big ? st[987] : st[425];
    if (rebuilding == id && l->LogDrvReg.logDrvPercentRebuild != 255) {
      status = 4;
      percent = l->LogDrvReg.logDrvPercentRebuild;
    } else if (FcGetMapIdValue(&rebuilt, id)) {
      status = 2;
    } else {
      status = 5;
    }
    // The reply holds the replaced drive's id per spare. For big maps the index is the low seven
    // bits of the id: spare 0x83 is found at 843 + 3 = 846. The small form has room for ids below
    // 32, and a higher id gives 255.
    const uint8_t replaced = big ? st[843 + (id & 0x7F)] : (id < 32 ? st[499 + id] : 255);
    VQX_FCA_LOGICAL& r = l->LogDrvReg;
    // Pairs of spare and replaced drive are appended at 2n and 2n + 1. Once kMaxSparePairs are
    // held, further ones are dropped rather than written past the end.
    if (r.logDrvSpareReplaceCount < kMaxSparePairs) {
      r.logDrvSpareReplaceMap[2 * r.logDrvSpareReplaceCount] = id;
      r.logDrvSpareReplaceMap[2 * r.logDrvSpareReplaceCount + 1] = replaced;
      ++r.logDrvSpareReplaceCount;
    }
    // On a big-map box bus and bay come from the listed drive and stay 255 when it is not listed;
    // small ids are converted by arithmetic.
    if (big) {
      if (FCA_LL_PHYS_DRV* p = find_phys(box, replaced)) {
        rbus = p->PhysDrvReg.phyDrvBusNumber;
        rbay = p->PhysDrvReg.phyDrvBay;
      }
    } else {
      fcadec::DriveIdBusBay(replaced, &rbus, &rbay);
    }
  }
  // A spare can be configured for several logical drives, so this runs once for each of them and
  // the more important role wins: in use for one (5, rank 3) beats idle for another (2, rank 2).
  // On equal rank the earlier reading stays, with its percentage and replaced drive.
  if (sp->bDataStatus != 1 || fcadec::SpareStatusPriority(status) > fcadec::SpareStatusPriority(s.spareStatus)) {
    s.spareStatus = status;
    s.sparePercentRebuild = percent;
    s.spareReplacedDrvBusNumber = rbus;
    s.spareReplacedDrvBay = rbay;
  }
  s.spareCondition = s.spareStatus == 3 ? 4 : s.spareStatus == 1 ? 1 : 2;
  sp->bDataStatus = 1;
}

// unread: the drives of the logical drives whose status could not be read
// (their failure is not known in this poll).
int update_log_drv_1(UW_FCA_HANDLE* h, FCA_LL_FCA_BOX* box, BOTH_MAPS* failed, BOTH_MAPS* active_union,
                     BOTH_MAPS* unread, FCA_LL_HEAD* head) {
  // First pass over the logical drives: it refreshes their status, spares and configuration and
  // gathers the maps of failed, in-use and unread drives over the whole box. Errors do not stop
  // the loop; the first one is returned.
  int result = 0;
  // One static buffer serves every call, so this must not run in two threads at once. It is
  // cleared per drive so that bytes a reply does not fill cannot carry over from the drive before.
  static uint8_t st[1024];
  for (auto& lp : *box->pLogDrvList) {
    FCA_LL_LOG_DRV* l = lp.get();
    VQX_FCA_LOGICAL& r = l->LogDrvReg;
    // The registry index counts from 1, the controller's drive number from 0.
    const uint8_t drive = static_cast<uint8_t>(r.logDrvIndex - 1);
    r.logDrvSsBoxTime = box->Box.ChassisReg.chassisTime;
    r.logDrvHasAccel = (box->ulAccelLogDrvMap >> (drive & 31)) & 1 ? 3 : 4;
    std::memset(st, 0, sizeof st);
    if (const int rr = IdentifyLogicalDriveStatus(h, drive, sizeof st, st); rr != 0) {
      if (result == 0) result = rr;
      // Which of its drives failed and which spares it uses are not known
      // now: its spares keep their roles (none is refreshed), its drives
      // their failure, and its spares in use stay in use for the others.
      const BOTH_MAPS members = members_of(box, l);
      // Marking the members as unread lets update_phys_drv pass Seen::kUnread for them, and
      // PhysDrvStatus then keeps a drive failed if it was failed before instead of reporting it as
      // recovered.
      FcOr2Maps(unread, &members, unread);
      FcOr2Maps(active_union, &l->BothActiveSpareMap, active_union);
    } else {
      const uint8_t media = st[498];
      // A flip of bit 0 since the last reading asks for the lists to be rebuilt. A saved value of
      // 255 means nothing was read yet, so the first poll does not trigger it.
      if (l->bSaveSpareStatus != 255 && ((l->bSaveSpareStatus ^ media) & 1)) head->bForceRecreate = 1;
      l->bSaveSpareStatus = media;
      // Raw codes 0 to 12 become 2 to 14 and others 1; raw 5 becomes 7 and raw 10 becomes 12, the
      // two states below that carry a percentage.
      r.logDrvStatus = st[0] <= 12 ? static_cast<uint8_t>(st[0] + 2) : 1;
      r.logDrvPercentRebuild = 255;
      r.logDrvRebuildingPhyDrv = 255;
      // Status 7 measures the blocks left against one drive's size, status 12 against the whole
      // logical drive. The per-drive size comes from the configuration read further down, so it is
      // the value of an earlier reading.
      if (r.logDrvStatus == 7) {
        r.logDrvPercentRebuild = fcadec::RebuildPercent(le32(st + 421), l->ulBlocksPerDrive);
        r.logDrvRebuildingPhyDrv = box->Shape.big_map ? st[987] : st[425];
      } else if (r.logDrvStatus == 12) {
        r.logDrvPercentRebuild = fcadec::RebuildPercent(le32(st + 421), l->ulNumBlocks);
      }
      const BOTH_MAPS f = FcaReplyMap(box, st, 1, 539);
      FcOr2Maps(failed, &f, failed);
      // Must be stored before the spares are walked, since update_spare takes both the activity
      // and the map form from it.
      l->BothActiveSpareMap = FcaReplyMap(box, st, 494, 827);
      FcOr2Maps(active_union, &l->BothActiveSpareMap, active_union);
      r.logDrvSpareReplaceCount = 0;
      // The configured spares used here are those of the last configuration reading; if the set
      // has changed, the comparison below asks for a rebuild.
      for (auto& sp : *box->pSpareDrvList)
        if (FcGetMapIdValue(&l->BothCfgSpareMap, sp->SpareDrvReg.spareDrvIndex))
          update_spare(sp.get(), st, l, f, box);
    }
    uint8_t cfg[512] = {};
    if (const int rr = SenseLogDrvConfig(h, drive, cfg); rr != 0) {
      if (result == 0) result = rr;
    } else {
      r.logDrvFaultTol = FcaFaultTolerance(le16(cfg + 12));
      // Blocks times block size gives bytes, stored in units of 1024: 128 blocks of 512 bytes give
      // 64.
      r.logDrvStripeSize = static_cast<uint32_t>(le16(cfg + 50)) * l->usBlockSize / 1024;
      l->ulBlocksPerDrive = le32(cfg + 78);
      const BOTH_MAPS spares = FcaReplyMap(box, cfg, 52, 114);
      // Compare before overwriting, or a changed spare set would go unnoticed.
      if (CompareBothMaps(&spares, &l->BothCfgSpareMap) != 0) head->bForceRecreate = 1;
      l->BothCfgSpareMap = spares;
    }
  }
  return result;
}

// Second pass, possible only when update_log_drv_1 has gathered the active spares of all logical
// drives: it works out which spares are still free for each one, then its condition, blink time
// and the box's worst condition. Without logical drives that worst value is 1.
void update_log_drv_2(FCA_LL_FCA_BOX* box, const BOTH_MAPS& active_union) {
  uint8_t worst = 1;
  for (auto& lp : *box->pLogDrvList) {
    FCA_LL_LOG_DRV* l = lp.get();
    BOTH_MAPS x{}, notx{}, avail{};
    // The union contains this drive's own active spares, so the XOR leaves those used by others,
    // and these are taken out of the configured ones. With 5 and 6 configured, 5 active here and 6
    // active elsewhere, XOR gives 6 and 5 remains.
    FcXor2Maps(&l->BothActiveSpareMap, &active_union, &x);
    FcNegateMap(&x, &notx);
    if (FcAnd2Maps(&l->BothCfgSpareMap, &notx, &avail) == nullptr) avail = empty_map(box);
    FcBothMapsToOctet(l->LogDrvReg.logDrvAvailSpares, &avail, 128, 0);
    for (auto& sp : *box->pSpareDrvList) sp->SpareDrvReg.spareSsBoxTime = box->Box.ChassisReg.chassisTime;
    l->LogDrvReg.logDrvCondition = fcadec::LogDrvCondition(l->LogDrvReg.logDrvStatus);
    update_log_blink(box, l);
    worst = std::max(worst, l->LogDrvReg.logDrvCondition);
  }
  box->Box.ChassisReg.chassisFcaLogDrvCondition = worst;
}

// Copies the counters of a drive's monitor page. On a read error every counter becomes all ones,
// meaning no value, while the identity strings stay as they are.
void update_manufacture(int read_error, FCA_LL_PHYS_DRV* d, const uint8_t* page) {
  VQX_FCA_PHYSICAL& p = d->PhysDrvReg;
  uint32_t* u32s[] = {&p.phyDrvRefTime, &p.phyDrvReads, &p.phyDrvHReads, &p.phyDrvHardReadErrs,
                      &p.phyDrvRecvReadErrs, &p.phyDrvWrites, &p.phyDrvHWrites, &p.phyDrvHardWriteErrs,
                      &p.phyDrvRecvWriteErrs, &p.phyDrvSeeks, &p.phyDrvHSeeks, &p.phyDrvSeekErrs,
                      &p.phyDrvHSeekErrs, &p.phyDrvUsedReallocs, &p.phyDrvNotReadyErrs, &p.phyDrvBusFaults,
                      &p.phyDrvHotPlugCount};
  // Offsets pair with the pointer table above by position, so an entry added to one needs its
  // partner at the same place in the other.
  static constexpr int u32_at[] = {68, 72, 76, 80, 84, 96, 100, 104, 108, 112, 116, 120, 124, 146, 166, 178, 182};
  uint16_t* u16s[] = {&p.phyDrvOtherTimeouts, &p.phyDrvBadRecvReads, &p.phyDrvBadRecvWrites, &p.phyDrvFormatErrs,
                      &p.phyDrvMediaFailures, &p.phyDrvHWFailures, &p.phyDrvAbortCmdFails,
                      &p.phyDrvSpinUpFailures, &p.phyDrvBadTargetCount};
  static constexpr int u16_at[] = {152, 158, 160, 162, 198, 200, 202, 204, 206};
  for (std::size_t i = 0; i < std::size(u32s); ++i)
    *u32s[i] = read_error ? 0xFFFFFFFFu : le32(page + u32_at[i]);
  for (std::size_t i = 0; i < std::size(u16s); ++i) *u16s[i] = read_error ? 0xFFFF : le16(page + u16_at[i]);
  if (read_error) return;
  // Overwrites the raw value stored by the loop with a sixtieth of it: 6000 becomes 100. The error
  // return above keeps the all-ones mark from being divided.
  p.phyDrvRefTime = le32(page + 68) / 60;
  // Fills a string only if it is still empty, so a known identity is not replaced. The copy stops
  // at a zero byte, at the source width or one short of the field, leaving room for the
  // terminator.
  auto fill = [&](char* field, std::size_t size, const uint8_t* from, std::size_t n) {
    if (field[0] != 0) return;
    const std::size_t len = strnlen(reinterpret_cast<const char*>(from), std::min(n, size - 1));
    std::memcpy(field, from, len);
    field[len] = 0;
  };
  fill(p.phyDrvSerialNum, sizeof p.phyDrvSerialNum, page, 20);
  fill(p.phyDrvModel, sizeof p.phyDrvModel, page + 28, 40);
  fill(p.phyDrvFWRev, sizeof p.phyDrvFWRev, page + 20, 8);
}

// Bit 5 says the attribute byte is valid, bit 4 that its limit is violated: 0x30 gives 2, 0x20
// gives 1, and 0x10 or an unread page gives 3, unknown.
uint8_t violation(bool control_read, const uint8_t* control, int at) {
  if (!control_read || !(control[at] & 0x20)) return 3;
  return (control[at] & 0x10) ? 2 : 1;
}

// Refreshes the physical drives. The monitor pages are read only while bDataStatus is not 1; the
// identify command, the blink time and the status run in each poll. The maps must come from
// update_log_drv_1 of the same poll.
int update_phys_drv(UW_FCA_HANDLE* h, FCA_LL_FCA_BOX* box, const BOTH_MAPS& failed, const BOTH_MAPS& unread) {
  int result = 0;
  uint8_t worst = 1;
  for (auto& pp : *box->pPhysDrvList) {
    FCA_LL_PHYS_DRV* d = pp.get();
    VQX_FCA_PHYSICAL& p = d->PhysDrvReg;
    const uint8_t id = p.phyDrvIndex;
    // The old status is taken before it is replaced, because PhysDrvStatus falls back on it for
    // whatever could not be read.
    const uint8_t last = p.phyDrvStatus;
    p.phyDrvSsBoxTime = box->Box.ChassisReg.chassisTime;
    // An entry made while its bay was empty (the drive already pulled when
    // the agent started) knows neither its place nor its identity.
    const bool unknown = p.phyDrvSerialNum[0] == '\0';
    if (d->bDataStatus != 1) {
      uint8_t base[256], cur[256], control[128] = {};
      std::memset(base, 0xFF, sizeof base);
      std::memset(cur, 0xFF, sizeof cur);
      // Preset to failure, so a drive without monitor information takes the same path as a failed
      // read: counters all ones, tests 255, violations 3.
      int base_r = -1, cur_r = -1, ctl_r = -1;
      if (p.phyDrvHasMonInfo == 2) {
        base_r = GetPhysicalStats(h, id, 0, base);
        cur_r = GetPhysicalStats(h, id, 1, cur);
        ctl_r = GetControlData(h, id, control);
      }
      const bool can = p.phyDrvHasMonInfo == 2 && cur_r == 0 && ctl_r == 0;
      const uint16_t th[3] = {d->usFuncTest1Thresh, d->usFuncTest2Thresh, d->usFuncTest3Thresh};
      uint8_t* tests[3] = {&p.phyDrvFunctTest1, &p.phyDrvFunctTest2, &p.phyDrvFunctTest3};
      // Test i uses the words at 136 + 2i and control byte 33 + 2i; the third test reads 140 and
      // 37. 255 stands for no result.
      for (int i = 0; i < 3; ++i)
        *tests[i] = can ? static_cast<uint8_t>(CalcPerfTestPerCent(le16(cur + 136 + 2 * i), le16(base + 136 + 2 * i),
                                                                   th[i], (control[33 + 2 * i] & 0x20) != 0))
                        : 255;
      if (cur_r == 0) p.phyDrvSpinupTime = le16(cur + 132);
      update_manufacture(base_r != 0, d, base);
      const bool ctl = ctl_r == 0;
      p.phyDrvViUsedReallocs = violation(ctl, control, 41);
      p.phyDrvViSpinupTime = violation(ctl, control, 29);
      p.phyDrvViFunctTest1 = violation(ctl, control, 33);
      p.phyDrvViFunctTest2 = violation(ctl, control, 35);
      p.phyDrvViFunctTest3 = violation(ctl, control, 37);
      // Only a drive that has monitor information can have unread violations; one without it
      // simply has none.
      d->bViolationsUnread = p.phyDrvHasMonInfo == 2 && !ctl ? 1 : 0;
      d->bDataStatus = 1;
    }
    using fcadec::Seen;
    // A failure reported by one logical drive outweighs another whose status could not be read.
    const Seen is_failed = FcGetMapIdValue(&failed, id) ? Seen::kYes
                           : FcGetMapIdValue(&unread, id) ? Seen::kUnread
                                                          : Seen::kNo;
    Seen predicted = Seen::kNo;
    p.phyDrvFailureCode = 0;
    p.phyDrvSmartStatus = 1;
    uint8_t reply[256] = {};
    FcaBayAnswer answer = FcaBayAnswer::kDrive;
    // An empty bay with a successful command leaves the result at 0, so a pulled drive is no
    // error. A drive under prediction monitoring keeps its earlier prediction in both cases.
    if (const int r = IdentifyPhysicalDrive(h, id, reply, &answer); r != 0 || answer == FcaBayAnswer::kNone) {
      if (result == 0) result = r;
      if (p.phyDrvPreFailMonitoring == 3) predicted = Seen::kUnread;
    } else {
      // Back in its bay: its answer gives them, before its return is reported.
      if (unknown && answer == FcaBayAnswer::kDrive) {
        // The unknown mark was taken before update_manufacture could fill in the serial number, so
        // a drive that got its serial from the monitor page in this same pass still has its place
        // decoded.
        FcaDecodePhysicalPlace(&p, reply, FcaNewStyleBus(box, reply[0]));
        // Its spare row took the place the id gave (no bay on a new-style bus).
        for (auto& sp : *box->pSpareDrvList)
          if (sp->SpareDrvReg.spareDrvIndex == id) {
            sp->SpareDrvReg.spareBusNumber = p.phyDrvBusNumber;
            sp->SpareDrvReg.spareBay = p.phyDrvBay;
          }
      }
      if (p.phyDrvPreFailMonitoring == 3) {
        p.phyDrvSmartStatus = (reply[104] & 0x0A) ? 3 : 2;
        predicted = p.phyDrvSmartStatus == 3 ? Seen::kYes : Seen::kNo;
      }
      // Only a failure read in this poll gets a code. A drive that stays failed because its maps
      // were unread shows 0.
      if (is_failed == Seen::kYes) p.phyDrvFailureCode = reply[102];
    }
    update_phy_blink(box, d);
    const bool violated = p.phyDrvViUsedReallocs == 2 || p.phyDrvViSpinupTime == 2 || p.phyDrvViFunctTest1 == 2 ||
                          p.phyDrvViFunctTest2 == 2 || p.phyDrvViFunctTest3 == 2;
    p.phyDrvStatus = fcadec::PhysDrvStatus(is_failed,
                                           d->bViolationsUnread ? Seen::kUnread : violated ? Seen::kYes : Seen::kNo,
                                           predicted, FcGetMapIdValue(&box->BothPhysDrvCfgMap, id) != 0, last);
    p.phyDrvCondition = fcadec::PhysDrvCondition(p.phyDrvStatus);
    worst = std::max(worst, p.phyDrvCondition);
  }
  box->Box.ChassisReg.chassisFcaPhysDrvCondition = worst;
  return result;
}

// Refreshes a box through one of its controllers, the one in the entry's slot; -1 if that slot
// holds none. A backup or failed controller skips the drives and environment, but the overall
// condition is still rolled up from the values last stored.
int update_box(FCA_LL_ARRAY_CNTLR* e, FCA_LL_HEAD* head) {
  FCA_LL_FCA_BOX* box = e->pFcaBox;
  FCA_LL_ARRAY_DATA* a = box->pArrayData[e->bIoSlotIndex & 1];
  if (a == nullptr) return -1;
  BOTH_MAPS failed = empty_map(box), active = empty_map(box), unread = empty_map(box);
  int result = update_array_data(e->hArray, box, a, head);
  if (a->ArrayReg.cntlrStatus != 4 && !a->bIsBackup) {
    // Read before the drives, whose blink times are derived from it; a nonzero result makes those
    // times -1.
    std::memset(box->BlinkStatus, 0, sizeof box->BlinkStatus);
    box->BlinkResult = GetBlinkStatus(e->hArray, box->BlinkStatus);
    auto keep = [&](int r) {
      if (r != 0 && result == 0) result = r;
    };
    // The order matters: the first pass gathers the failed and unread maps the physical drives
    // need, and the union of active spares the second pass needs.
    keep(update_log_drv_1(e->hArray, box, &failed, &active, &unread, head));
    keep(update_phys_drv(e->hArray, box, failed, unread));
    update_log_drv_2(box, active);
    UpdateBoxEnvironment(e->hArray, &box->Box, box->Shape);
    if (box->bTapesFound) FcBxLookForNewDevices(box, &head->bForceRecreate);
    update_cntrl_blink(box, a);
  }
  VQX_SS2_CHASSIS& c = box->Box.ChassisReg;
  uint8_t worst = std::max<uint8_t>({1, c.chassisPowerSupplyCondition, c.chassisFanCondition,
                                     c.chassisTemperatureCondition, c.chassisFcaCntlrCondition,
                                     c.chassisFcaLogDrvCondition, c.chassisBackplaneCondition});
  // A failed physical drive or a condition 4 from chassisRsoCondition degrades the box to 3 but
  // does not fail it; the conditions listed above count in full.
  auto as_degraded = [](uint8_t v) { return v == 4 ? uint8_t{3} : v; };
  worst = std::max(worst, as_degraded(c.chassisFcaPhysDrvCondition));
  // The tapes' condition is folded in after their refresh (UpdateFcaData).
  worst = std::max(worst, as_degraded(c.chassisRsoCondition));
  c.chassisOverallCondition = worst;
  return result;
}

// Refreshes one host controller and the boxes behind it, rebuilding its box list and adding its
// attachments. UpdateFcaData must have cleared the attachment lists and refreshed the switches
// before.
void update_host(FCA_LL_HOST_CNTLR* host, FCA_LL_HEAD* head) {
  VQX_FCA_HOST_CNTLR& r = host->HostCntlrReg;
  FcaHostIdentity ident;
  GetHostCntlrData(host->hCntlr, &ident, 0);
  const uint8_t s = r.hostCntlrStatus;
  r.hostCntlrCondition = (s == 3 || s == 4 || s == 6) ? 4 : s == 5 ? 3 : s == 1 ? 1 : 2;
  // Starts at 1 and not at the controller's own condition, which UpdateFcaData folds in at the
  // end, when it can be weighed against a partner's.
  r.hostCntlrOverallCondition = 1;
  // The switches seen through this host controller (refreshed once per poll, before).
  for (const auto& sw : head->SwitchData.switches)
    if (sw->ulHostCntlrNum == host->ulCntlrNum)
      LlInsertBoxInFibreAttachmentList(head, r.hostCntlrIndex, 1, 4, sw->SwitchReg.switchIndex, 1);
  r.hostCntlrBoxList[0] = 0;
  for (auto& e : host->ArrayList) {
    FCA_LL_FCA_BOX* box = e->pFcaBox;
    if (box == nullptr) continue;
    const uint16_t index = box->Box.ChassisReg.chassisIndex;
    InsertItemInList(r.hostCntlrBoxList, 36, index);
    if (box->Box.ChassisReg.chassisConnectionType == 2)
      LlInsertBoxInFibreAttachmentList(head, r.hostCntlrIndex, 1, 2, index, static_cast<uint8_t>(e->bIoSlotIndex + 1));
    else if (box->Box.ChassisReg.chassisConnectionType == 3)
      LlInsertBoxInScsiAttachmentList(head, r.hostCntlrSlot, e.get());
    update_box(e.get(), head);
    r.hostCntlrOverallCondition = std::max(r.hostCntlrOverallCondition, box->Box.ChassisReg.chassisOverallCondition);
  }
}

// Two host controllers count as a pair when they reach the same boxes and tape controllers. Count
// byte and entries are compared, so the order of the entries matters too.
bool same_lists(const VQX_FCA_HOST_CNTLR& a, const VQX_FCA_HOST_CNTLR& b) {
  return std::equal(a.hostCntlrBoxList, a.hostCntlrBoxList + 1 + std::min<int>(a.hostCntlrBoxList[0], 36),
                    b.hostCntlrBoxList) &&
         std::equal(a.hostCntlrTapeCntlrList, a.hostCntlrTapeCntlrList + 1 + std::min<int>(a.hostCntlrTapeCntlrList[0], 31),
                    b.hostCntlrTapeCntlrList);
}

}  // namespace

// ------------------------------------------------------------- decoders

namespace fcadec {

// Decides whether an event calls for the lists to be rebuilt. Classes 1 and 6 do so whatever their
// detail; class 5 depends on two data bytes: 5 and 7 do not count, while 5 and 12, or 7 and 7, do.
bool IsConfigChangeEvent(const uint8_t* e) {
  const uint16_t cls = le16(e + 4), sub = le16(e + 6), detail = le16(e + 8);
  const uint8_t* data = e + 10;
  if (cls == 1 || cls == 6) return true;
  if (cls == 0 && sub == 1 && detail == 0) return true;
  if (cls == 5 && sub == 0 && detail == 0)
    return data[2] == 2 || data[3] == 2 || data[3] == 12 || data[2] == data[3];
  return false;
}

// Each word has one bit per battery, and percentages are cut to whole numbers. With 4 batteries, 1
// failed and 3 set in the other word, 25 is not above 25 and 75 is above 74, so the result is 5.
// No battery gives 6, which also avoids dividing by zero.
uint8_t BatteryStatus(uint16_t n, uint16_t failed_word, uint16_t charging_word) {
  if (n == 0) return 6;
  const int f = popcount16(failed_word), c = popcount16(charging_word);
  if (f * 100 / n > 25) return 4;
  if (c * 100 / n <= 74) return 3;
  if (f != 0) return 5;
  return 2;
}

// Tested from worst to best, so a failed battery or status 5 wins over milder signs.
uint8_t AccelCondition(uint8_t battery, uint8_t status, uint8_t bad_data) {
  if (battery == 4 || status == 5) return 4;
  if (battery == 3 || battery == 5 || bad_data == 3 || status == 4) return 3;
  if (battery == 1 || status == 1 || status == 2) return 1;
  return 2;
}

Accel DecodeAccel(const uint8_t* pw) {
  Accel a{};
  a.write_cache = pw[6];
  a.read_cache = pw[4];
  a.total_memory = le16(pw + 38);
  const uint8_t flags = pw[32];
  // With byte 8 set the map stays 0, so update_log_drv_1 gives every logical drive 4. Otherwise
  // the reply's map is inverted: a clear bit there becomes a set one and yields 3.
  if (pw[8] != 0) {
    a.status = 2;
  } else {
    const int low = flags & 7;
    a.status = low == 1 ? 3 : low == 2 ? 4 : low == 4 ? 5 : 1;
    a.disabled_map = ~le32(pw);
  }
  // Bad data is bit 3 of the flags, as the controller lays the reply out.
  a.bad_data = (flags & 0x08) ? 3 : 2;
  // The error code byte is looked at only when bit 1 or 2 of the flags is set; otherwise the code
  // is 2. Code bytes without a mapping give 1.
  if (flags & 6) {
    static constexpr uint8_t codes[] = {3, 4, 5, 6, 7, 12, 13, 14, 15, 16};
    const uint8_t e = pw[36];
    a.err_code = e < 10 ? codes[e] : e == 16 ? 8 : e == 17 ? 9 : e == 18 ? 10 : e == 19 ? 11 : e == 20 ? 17 : e == 21 ? 19 : 1;
  } else {
    a.err_code = 2;
  }
  a.read_errs = le16(pw + 44);
  a.write_errs = le16(pw + 46);
  a.battery = BatteryStatus(le16(pw + 40), le16(pw + 208), le16(pw + 42));
  a.condition = AccelCondition(a.battery, a.status, a.bad_data);
  return a;
}

// Ranks the roles update_spare may find for a shared spare; failed ranks highest, so no other
// logical drive's view can hide it.
int SpareStatusPriority(uint8_t s) { return s == 3 ? 5 : s == 4 ? 4 : s == 5 ? 3 : s == 2 ? 2 : 0; }

// 250 blocks left of 1000 give 75. A zero total or more left than the total gives 255, no value.
// The product is 64-bit because 100 times a large block count overflows 32 bits. The division
// rounds down, so 1 block left of 1000 already shows 100.
uint8_t RebuildPercent(uint32_t left, uint32_t total) {
  if (total == 0 || left > total) return 255;
  return static_cast<uint8_t>(100 - static_cast<uint64_t>(100) * left / total);
}

uint8_t LogDrvCondition(uint8_t s) {
  switch (s) {
    case 3: case 4: case 8: case 9: case 11: return 4;
    case 5: case 6: case 7: case 10: case 12: case 13: case 14: return 3;
    case 1: return 1;
    default: return 2;
  }
}

// An unconfigured drive (2) gives 1, a configured one (3) gives 2, so spare capacity outside the
// configuration does not raise the box's condition.
uint8_t PhysDrvCondition(uint8_t s) { return s == 6 ? 4 : (s == 4 || s == 5) ? 3 : (s == 1 || s == 2) ? 1 : 2; }

// Failure comes before violation, violation before prediction. An unread sign holds only if the
// last status was the one it leads to: with failure unread, a drive last at 6 stays 6, while one
// last at 3 is not made failed.
uint8_t PhysDrvStatus(Seen failed, Seen violated, Seen predicted, bool configured, uint8_t last) {
  auto holds = [](Seen s, bool as_last) { return s == Seen::kUnread ? as_last : s == Seen::kYes; };
  if (holds(failed, last == 6)) return 6;
  if (holds(violated, last == 4)) return 4;
  if (holds(predicted, last == 5)) return 5;
  return configured ? 3 : 2;
}

// A failed read or a clear bit 0 gives 3, a reply of at most one byte gives 1. With bit 1 set the
// low six bits are matched as a whole, 23 giving 6; without it bit 4 alone chooses between 13 and
// 12.
uint8_t RsoStatus(int read_result, uint32_t bytes, const uint8_t* value) {
  if (read_result != 0) return 3;
  if (bytes <= 1) return 1;
  const uint8_t v = value[0];
  if (!(v & 1)) return 3;
  if (v & 2) {
    switch (v & 0x3F) {
      case 3: return 9;
      case 7: return 7;
      case 15: return 11;
      case 19: return 8;
      case 23: return 6;
      case 31: return 10;
      case 35: return 5;
      case 51: return 4;
      default: return 1;
    }
  }
  return (v & 0x10) ? 13 : 12;
}

uint8_t RsoCondition(uint8_t s) { return s == 6 ? 2 : (s >= 7 && s <= 13) ? 4 : 1; }

// One failed partner only degrades the pair, as the other carries on: 4 and 1 give 3, 4 and 4 give
// 4. Otherwise the worse one counts, 2 and 3 giving 3.
uint8_t PairCondition(uint8_t a, uint8_t b) {
  if (a == 4 && b == 4) return 4;
  if (a == 4 || b == 4) return 3;
  return std::max(a, b);
}

// Time left, as 60 less 20 gives 40. A zero duration gives -2, kept apart from 0 (not blinking)
// and the callers' -1 (not known).
int32_t BlinkValue(const uint8_t* status) {
  const uint32_t duration = le32(status), elapsed = le32(status + 4);
  if (duration == 0) return -2;
  return static_cast<int32_t>(duration - elapsed);
}

// Buses count from 1, bays from 0. Id 0x93 is bus 2, bay 3; a small id has seven bays to a bus, so
// 9 is bus 2, bay 2.
void DriveIdBusBay(uint8_t id, uint8_t* bus, uint8_t* bay) {
  if (id & 0x80) {
    *bus = static_cast<uint8_t>(((id >> 4) & 7) + 1);
    *bay = id & 0x0F;
  } else {
    *bus = static_cast<uint8_t>(id / 7 + 1);
    *bay = id % 7;
  }
}

}  // namespace fcadec

// ------------------------------------------------------------- the whole

int UpdateFcaData(FCA_LL_HEAD* head) {
  // The attachment lists are built anew in each poll by the switch, host and tape steps below, so
  // they are emptied once here and not in those steps.
  head->FibreAttachList.clear();
  head->ScsiAttachList.clear();
  for (auto& sw : head->SwitchData.switches) LlUpdateFcSwitch(head, sw.get());
  for (auto& h : head->HostCntlrList) update_host(h.get(), head);
  // The tapes once per poll, after the boxes read their non-disk maps; then
  // each box and host controller takes in the condition of its tapes, and
  // each host controller its tape controllers (a fibre attachment each).
  UpdateAllFcTapeData(head);
  for (auto& h : head->HostCntlrList)
    for (auto& c : head->TapeData.cntlrs)
      if (c->ulHostCntrlNum == h->ulCntlrNum) {
        VQX_FCA_HOST_CNTLR& r = h->HostCntlrReg;
        LlInsertBoxInFibreAttachmentList(head, r.hostCntlrIndex, 1, 3, c->TapeCntlrReg.tapeCntlrIndex, 1);
        r.hostCntlrOverallCondition = std::max(r.hostCntlrOverallCondition, c->TapeCntlrReg.tapeCntlrOverallCondition);
      }
  for (auto& h : head->HostCntlrList)
    for (auto& e : h->ArrayList)
      if (e->pFcaBox != nullptr) {
        // The overall conditions from update_host do not yet include the tapes, so the maximum is
        // taken again, first for the chassis and then for its host controller.
        VQX_SS2_CHASSIS& c = e->pFcaBox->Box.ChassisReg;
        FcBxUpdateTapeDrvCondition(&head->TapeData, &c);
        c.chassisOverallCondition = std::max(c.chassisOverallCondition, c.chassisFcaTapeDrvCondition);
        h->HostCntlrReg.hostCntlrOverallCondition =
            std::max(h->HostCntlrReg.hostCntlrOverallCondition, c.chassisOverallCondition);
      }
  for (auto& h : head->HostCntlrList) {
    VQX_FCA_HOST_CNTLR& r = h->HostCntlrReg;
    // Needs the lists of all host controllers complete, hence a loop of its own. It compares the
    // controllers' own conditions, not the overall ones being changed here, so the order of the
    // loop does not affect the result.
    uint8_t pair = r.hostCntlrCondition;
    for (auto& o : head->HostCntlrList)
      if (o.get() != h.get() && same_lists(r, o->HostCntlrReg))
        pair = fcadec::PairCondition(r.hostCntlrCondition, o->HostCntlrReg.hostCntlrCondition);
    r.hostCntlrOverallCondition = std::max(r.hostCntlrOverallCondition, pair);
  }
  uint8_t worst = 1;
  for (auto& h : head->HostCntlrList) worst = std::max(worst, h->HostCntlrReg.hostCntlrOverallCondition);
  head->bOverallCondition = worst;
  return 0;
}

// Drains the pending events of each array controller and asks for a rebuild of the lists if one of
// them changed the configuration. An error ends the reading for that controller only; the first
// error is returned, and changes already seen still count.
int ReadAllEventData(FCA_LL_HEAD* head) {
  int result = 0;
  bool changed = false;
  uint8_t event[512];
  for (auto& h : head->HostCntlrList)
    for (auto& e : h->ArrayList) {
      int n = 0;
      for (;; ++n) {
        if (n == kMaxEventsPerPoll) {
          agentlog_fprintf(stderr, "zagfcad: %d events read from array controller %u in one poll, the rest wait\n",
                           kMaxEventsPerPoll, e->ulArrayNum);
          break;
        }
        // Cleared each time so that an event left from the previous turn cannot be taken for a new
        // one; a zero class, subclass and detail mean that nothing is waiting.
        std::memset(event, 0, sizeof event);
        const int r = GetFcaEventNotification(e->hArray, event);
        if (r != 0) {
          if (result == 0) result = r;
          break;
        }
        if (le16(event + 4) == 0 && le16(event + 6) == 0 && le16(event + 8) == 0) break;
        if (fcadec::IsConfigChangeEvent(event)) changed = true;
      }
    }
  // The event daemon was restarted: a configuration change may have gone with
  // what it held, so the lists are read again.
  if (FcaEventsMissed()) {
    agentlog_fprintf(stderr, "zagfcad: the controller event daemon was restarted; its events not yet read are lost, "
                             "the lists are read again\n");
    changed = true;
  }
  // Set but never cleared here, so a request made by the refresh is kept.
  if (changed) head->bForceRecreate = 1;
  return result;
}
