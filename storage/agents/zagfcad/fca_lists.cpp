// Building the fibre-channel array agent's list tree with identity reuse,
// releasing paths and boxes, the attachment lists and the blink requests.
#include "storage/agents/zagfcad/fca_lists.h"

#include "framework/lib.h"
#include "platform/array/bmic.h"
#include "storage/agents/zagfcad/fca_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// Keeps a tree of host controllers, the paths under them and the box records those paths share,
// and rebuilds it by walking the devices again. Each level moves its old list aside, takes
// matching entries out by number and keeps them with their state, makes entries for what is new,
// and lets go of what is left. A box is reference counted: ulNumInstance counts the paths on the
// box, and ulNumPaths the paths on the data of one controller slot. Within a box the order
// matters: shape, drive maps, logical drives, physical drives, then spares. Blink requests walk
// the finished tree and record on its entries what the controller accepted.
static_assert(std::is_standard_layout_v<FCA_LL_FCA_BOX>, "the box record must stay the entry's first part");

using fcabytes::le16;
using fcabytes::le32;
using fcabytes::text_at;

// A serial number of the subsystem information: the text without the blank
// that follows it.
template <std::size_t N>
void serial_at(char (&field)[N], const uint8_t* from, std::size_t n) {
  text_at(field, from, n);
  // Trims from the end backwards, so blanks inside the text stay and a field of nothing but blanks
  // becomes empty.
  for (std::size_t len = std::strlen(field); len > 0 && field[len - 1] == ' '; --len) field[len - 1] = '\0';
}
template <std::size_t N, std::size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
  // The length is bounded by both arrays, so a source without a terminator is not read past its
  // end and a longer text is cut: a field of 4 takes "abc" from "abcdef".
  const std::size_t len = strnlen(from, std::min(N - 1, M));
  std::memcpy(to, from, len);
  to[len] = '\0';
}
template <std::size_t N>
void copy_text(char (&to)[N], const std::string& from) {
  const std::size_t len = std::min(from.size(), N - 1);
  std::memcpy(to, from.data(), len);
  to[len] = '\0';
}

// Takes the entry with key out of a list sorted by key (null when none).
template <typename T, typename Key>
std::unique_ptr<T> take(std::vector<std::unique_ptr<T>>& list, Key key) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (key(**it)) {
      // The entry is moved out before the erase, because erase destroys the slot and invalidates
      // the iterator. The entries left keep their order.
      auto e = std::move(*it);
      list.erase(it);
      return e;
    }
  return nullptr;
}
// Inserted before the first entry with an equal or larger key.
template <typename T, typename Key>
void insert_sorted(std::vector<std::unique_ptr<T>>& list, std::unique_ptr<T> e, Key key) {
  // The key is read while e still owns the entry; after the move below there is nothing to read it
  // from.
  const auto k = key(*e);
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return key(*x) >= k; });
  list.insert(it, std::move(e));
}

FCA_LL_FCA_BOX* new_box() {
  auto* b = new FCA_LL_FCA_BOX;
  // Clearing the whole record gives zero counts and null pArrayData slots, which create_fca_box
  // and LlFreeFcaBox test for. Shape is assigned afterwards, so that the defaults of its type hold
  // rather than the zeros, and the three lists are then owned by the box until delete_box.
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->Shape = FcaBoxShape{};
  b->pLogDrvList = new std::vector<std::unique_ptr<FCA_LL_LOG_DRV>>;
  b->pPhysDrvList = new std::vector<std::unique_ptr<FCA_LL_PHYS_DRV>>;
  b->pSpareDrvList = new std::vector<std::unique_ptr<FCA_LL_SPARE_DRV>>;
  return b;
}

// Frees the lists and the record only. The caller must first have taken the box out of the common
// box list and deleted its pArrayData entries, as LlFreeFcaBox does.
void delete_box(FCA_LL_FCA_BOX* b) {
  delete b->pLogDrvList;
  delete b->pPhysDrvList;
  delete b->pSpareDrvList;
  delete b;
}

// Takes ownership: the path's handle is closed, its hold on the box given back, and the entry
// itself goes when e leaves scope. The box survives as long as another path still counts in
// ulNumInstance.
void free_array_entry(std::unique_ptr<FCA_LL_ARRAY_CNTLR> e) {
  CloseFcaHandle(e->hArray);
  LlFreeFcaBox(e.get());
}

// The paths under the host go first, each with its own handle, and the host's handle last.
// ArrayList then holds null pointers, which are destroyed with h.
void free_host_entry(std::unique_ptr<FCA_LL_HOST_CNTLR> h) {
  for (auto& a : h->ArrayList) free_array_entry(std::move(a));
  CloseFcaHandle(h->hCntlr);
}

// The drive maps of the box from the controller's identify data: drives
// present (the hot-plug map) and external drives.
void compute_maps(FCA_LL_FCA_BOX* box, const uint8_t* id) {
  const FcaBoxShape& s = box->Shape;
  BIG_MAP big{};
  // A box with big maps gives eight 16-bit words, 128 drive bits, for the drives present; its
  // external map is set without any data from the reply. Other boxes give one 32-bit word for each
  // map.
  if (s.big_map) {
    for (int i = 0; i < 8; ++i) big.usDrvMap[i] = le16(id + 0x36 + 2 * i);
    FcSetBothMaps(1, s.buses, s.drives_per_bus, 0, &big, &box->BothHotPlugMap);
    FcSetBothMaps(1, s.buses, s.drives_per_bus, 0, nullptr, &box->BothExternalDriveMap);
  } else {
    FcSetBothMaps(0, s.buses, s.drives_per_bus, le32(id + 0x12), nullptr, &box->BothHotPlugMap);
    FcSetBothMaps(0, s.buses, s.drives_per_bus, le32(id + 0x16), nullptr, &box->BothExternalDriveMap);
  }
}

// Fills a new entry only; a kept one is not passed through here, so its status and blink time
// survive a rebuild. The controller numbers logical drives from 0 and the record from 1, so i = 0
// becomes logDrvIndex 1. The signature stored here is what the next rebuild compares to decide
// whether the entry may be kept.
void init_logical_drive(UW_FCA_HANDLE* h, FCA_LL_FCA_BOX* box, FCA_LL_LOG_DRV* d, int i, const uint8_t* cfg,
                        const BOTH_MAPS& data_map) {
  VQX_FCA_LOGICAL& r = d->LogDrvReg;
  d->ulConfigSignature = le32(cfg);
  r.logDrvBoxIndex = box->Box.ChassisReg.chassisIndex;
  r.logDrvIndex = static_cast<uint8_t>(i + 1);
  r.logDrvFaultTol = FcaFaultTolerance(le16(cfg + 12));
  FcBothMapsToOctet(r.logDrvPhyDrvIDs, &data_map, 128, 0);
  uint8_t buf[512] = {};
  // A failed identify is not an error for the list: block size, block count and size just stay as
  // the entry was created with them.
  if (IdentifyLogicalDrive(h, static_cast<uint8_t>(i), buf) == 0) {
    d->usBlockSize = le16(buf);
    d->ulNumBlocks = le32(buf + 2);
    r.logDrvSize = FcaSizeMb(d->ulNumBlocks, d->usBlockSize);
  }
  // The buffer is static and shared by successive calls, so it is cleared before each read, and
  // two threads must not run this at once.
  static uint8_t surface[1536];
  std::memset(surface, 0, sizeof surface);
  if (GetSurfaceStatus(h, static_cast<uint8_t>(i), surface) != 0)
    r.logDrvAutoRel = -1;
  else
    r.logDrvAutoRel = le16(surface + 100) / 10;
  d->bSaveSpareStatus = 255;
  // At -1 the blink time counts as not settable: set_blink refuses a request for this logical
  // drive, and ClearAllBlinkTimes leaves the value alone.
  r.logDrvBlinkTime = -1;
  r.logDrvPercentRebuild = 255;
  r.logDrvRebuildingPhyDrv = 255;
}

// Whether the controller says logical drive i is not configured: a gap a
// deleted logical drive left in the numbers (the host-adapter route refuses
// its configuration, the others answer it with no drives).
bool not_configured(UW_FCA_HANDLE* h, int i) {
  static uint8_t status[1024];
  std::memset(status, 0, sizeof status);
  // When the status command itself fails the answer is false, so the caller treats the refused
  // configuration as a real error and not as a gap.
  return IdentifyLogicalDriveStatus(h, static_cast<uint8_t>(i), sizeof status, status) == 0 &&
         status[bmic::lds::kStatus] == bmic::lds::kUnconfigured;
}

// A list build that stopped at a device's error keeps the old entries it had
// not reached, with their history, beside those it built.
template <typename T, typename Key>
void keep_unreached(std::vector<std::unique_ptr<T>>& built, std::vector<std::unique_ptr<T>>& old, Key key) {
  for (auto& e : old) insert_sorted(built, std::move(e), key);
  // The moved-from pointers left in old are null; clearing them keeps a later take from
  // dereferencing one.
  old.clear();
}

// Tries the numbers 0 to 31 until count configured drives are found, so gaps do not use up the
// count: with count 2 and drives at 0 and 3, numbers 1 and 2 are skipped and the loop ends after
// 3. On an error the two maps cover just the drives read so far, and the caller must not use them.
int create_log_drv_list(UW_FCA_HANDLE* h, FCA_LL_FCA_BOX* box, int count, BOTH_MAPS* spare_map, BOTH_MAPS* member_map) {
  auto& old = *box->pLogDrvList;
  std::vector<std::unique_ptr<FCA_LL_LOG_DRV>> list;
  const FcaBoxShape& s = box->Shape;
  FcSetBothMaps(s.big_map, s.buses, s.drives_per_bus, 0, nullptr, member_map);
  FcSetBothMaps(s.big_map, s.buses, s.drives_per_bus, 0, nullptr, spare_map);
  int found = 0, r = 0;
  uint8_t cfg[512];
  for (int i = 0; i < 32 && found < count; ++i) {
    std::memset(cfg, 0, sizeof cfg);
    if ((r = SenseLogDrvConfig(h, static_cast<uint8_t>(i), cfg)) != 0) {
      if (!not_configured(h, i)) break;
      // Clearing r matters when the gap is the last number tried: otherwise the refusal would be
      // returned as the result of the build.
      r = 0;
      continue;
    }
    const uint16_t drives = le16(cfg + 10);
    if (drives == 0) continue;
    ++found;
    const BOTH_MAPS data = FcaReplyMap(box, cfg, 46, 98);
    const BOTH_MAPS spares = FcaReplyMap(box, cfg, 52, 114);
    FcOr2Maps(member_map, &data, member_map);
    // Spares are counted as members too, so that they get physical drive entries, from which
    // create_spare_drv_list takes bus and bay.
    FcOr2Maps(member_map, &spares, member_map);
    FcOr2Maps(spare_map, &spares, spare_map);
    auto e = take(old, [&](const FCA_LL_LOG_DRV& x) { return x.LogDrvReg.logDrvIndex == i + 1; });
    // Another signature or drive count means the number now stands for another logical drive, so
    // the old history is dropped. The reply's count gets the same cap of 128 that the id list is
    // built with; a count of 140 is compared as 128.
    if (e && (e->ulConfigSignature != le32(cfg) || e->LogDrvReg.logDrvPhyDrvIDs[0] != std::min<int>(drives, 128)))
      e.reset();
    if (!e) {
      e = std::make_unique<FCA_LL_LOG_DRV>();
      init_logical_drive(h, box, e.get(), i, cfg, data);
    }
    // The blocks per drive of the configuration (the rebuild percentage's divisor).
    e->ulBlocksPerDrive = le32(cfg + 78);
    // Written for kept entries as well, so that they follow a change of the box's name.
    copy_text(e->LogDrvReg.logDrvSsBoxName, box->Box.ChassisReg.chassisName);
    e->BothCfgSpareMap = spares;
    insert_sorted(list, std::move(e), [](const FCA_LL_LOG_DRV& x) { return x.LogDrvReg.logDrvIndex; });
  }
  if (r != 0) keep_unreached(list, old, [](const FCA_LL_LOG_DRV& x) { return x.LogDrvReg.logDrvIndex; });
  // Entries still in old, such as those of logical drives no longer configured, are destroyed by
  // this assignment.
  old = std::move(list);
  return r;
}

// Returns the thresholds read's result.
int init_phys_drive(UW_FCA_HANDLE* h, FCA_LL_FCA_BOX* box, FCA_LL_PHYS_DRV* d, uint8_t id, const uint8_t* reply) {
  VQX_FCA_PHYSICAL& p = d->PhysDrvReg;
  p.phyDrvBoxIndex = box->Box.ChassisReg.chassisIndex;
  d->PhysThreshReg.phyThreshBoxIndex = p.phyDrvBoxIndex;
  p.phyDrvIndex = id;
  d->PhysThreshReg.phyThreshDrvIndex = id;
  // The decoding needs BothExternalDriveMap, so compute_maps must have run for this box before any
  // drive is made.
  FcaDecodeIdentifyPhysical(d, reply, FcaNewStyleBus(box, reply[0]),
                            FcGetMapIdValue(&box->BothExternalDriveMap, id) != 0);
  uint8_t th[160] = {};
  VQX_FCA_THRESHOLD& t = d->PhysThreshReg;
  const int r = GetPhysThresholds(h, id, th);
  // The entry stays usable without thresholds: the fields get their all-ones values and
  // bThreshStatus is not set. create_phys_drv_list ignores the result, so one drive's failure here
  // does not stop the list.
  if (r != 0) {
    t.phyThreshFunctTest1 = t.phyThreshFunctTest2 = t.phyThreshFunctTest3 = 255;
    t.phyThreshMaxSpinUpTime = 0xFFFF;
    t.phyThreshMaxReallocatedSectors = 0xFFFFFFFF;
    d->usFuncTest1Thresh = d->usFuncTest2Thresh = d->usFuncTest3Thresh = 0xFFFF;
    return r;
  }
  d->usFuncTest1Thresh = le16(th + 46);
  d->usFuncTest2Thresh = le16(th + 48);
  d->usFuncTest3Thresh = le16(th + 50);
  // The record shows 80 for any raw threshold other than 0xFFFF, and 255 for 0xFFFF; a raw 1200
  // thus gives 80, while the raw number stays in usFuncTest1Thresh.
  t.phyThreshFunctTest1 = d->usFuncTest1Thresh == 0xFFFF ? 255 : 80;
  t.phyThreshFunctTest2 = d->usFuncTest2Thresh == 0xFFFF ? 255 : 80;
  t.phyThreshFunctTest3 = d->usFuncTest3Thresh == 0xFFFF ? 255 : 80;
  t.phyThreshMaxSpinUpTime = le16(th + 42);
  t.phyThreshMaxReallocatedSectors = le32(th + 52);
  d->bThreshStatus = 1;
  return 0;
}

// Makes or keeps one entry for each drive id in map, in id order. An error from the identify ends
// the walk, but the list is still complete as far as the old one knew it, and the error is
// returned.
int create_phys_drv_list(UW_FCA_HANDLE* h, FCA_LL_FCA_BOX* box, const BOTH_MAPS& map) {
  auto& old = *box->pPhysDrvList;
  std::vector<std::unique_ptr<FCA_LL_PHYS_DRV>> list;
  int r = 0;
  // Id 254 ends the walk directly, so the search is not asked to start from 255.
  for (uint8_t id = FcGetNextMapId(&map, 0); id != kNoMapId;
       id = id == 254 ? kNoMapId : FcGetNextMapId(&map, static_cast<uint8_t>(id + 1))) {
    auto e = take(old, [&](const FCA_LL_PHYS_DRV& x) { return x.PhysDrvReg.phyDrvIndex == id; });
    uint8_t reply[256] = {};
    FcaBayAnswer answer = FcaBayAnswer::kDrive;
    if ((r = IdentifyPhysicalDrive(h, id, reply, &answer)) != 0) {
      // The entry at hand was already taken out of old, so keep_unreached cannot see it and it has
      // to be put back separately.
      if (e) insert_sorted(list, std::move(e), [](const FCA_LL_PHYS_DRV& x) { return x.PhysDrvReg.phyDrvIndex; });
      keep_unreached(list, old, [](const FCA_LL_PHYS_DRV& x) { return x.PhysDrvReg.phyDrvIndex; });
      break;
    }
    // A drive pulled from its bay stays configured and answers as an empty
    // bay: its entry stays as it is (identity, status, trap counts), so a
    // rebuild reports nothing new; so does one whose identify failed (the
    // host-adapter route gives it an unfilled reply). Another drive in the
    // bay (another serial number) gets an entry of its own.
    const bool drive_answered = answer == FcaBayAnswer::kDrive;
    char serial[41];
    text_at(serial, reply + 52, 40);
    // A different serial number counts only when a drive answered; the serial text of an empty
    // bay's reply says nothing about who belongs there.
    if (e && drive_answered && std::strcmp(e->PhysDrvReg.phyDrvSerialNum, serial) != 0) e.reset();
    if (!e) {
      e = std::make_unique<FCA_LL_PHYS_DRV>();
      // Without an answer the reply may hold anything, so it is zeroed before it is decoded; the
      // place decoded from those zeros is then replaced from the id.
      if (!drive_answered) std::memset(reply, 0, sizeof reply);
      init_phys_drive(h, box, e.get(), id, reply);
      // Pulled before the agent knew it (at the start, or in a box made
      // again), or not answering: no answer gives its place; its id does.
      if (!drive_answered) FcaPlaceFromId(box, &e->PhysDrvReg, id);
    }
    copy_text(e->PhysDrvReg.phyDrvSsBoxName, box->Box.ChassisReg.chassisName);
    insert_sorted(list, std::move(e), [](const FCA_LL_PHYS_DRV& x) { return x.PhysDrvReg.phyDrvIndex; });
  }
  old = std::move(list);
  return r;
}

// Must run after create_phys_drv_list, because bus and bay are copied from the box's physical
// drive entries. Kept entries are not filled again and so keep their status, condition and rebuild
// values.
void create_spare_drv_list(FCA_LL_FCA_BOX* box, const BOTH_MAPS& map) {
  auto& old = *box->pSpareDrvList;
  std::vector<std::unique_ptr<FCA_LL_SPARE_DRV>> list;
  for (uint8_t id = FcGetNextMapId(&map, 0); id != kNoMapId;
       id = id == 254 ? kNoMapId : FcGetNextMapId(&map, static_cast<uint8_t>(id + 1))) {
    auto e = take(old, [&](const FCA_LL_SPARE_DRV& x) { return x.SpareDrvReg.spareDrvIndex == id; });
    if (!e) {
      e = std::make_unique<FCA_LL_SPARE_DRV>();
      VQX_FCA_SPARE& s = e->SpareDrvReg;
      s.spareBoxIndex = box->Box.ChassisReg.chassisIndex;
      s.spareDrvIndex = id;
      s.spareStatus = 2;
      s.spareCondition = 1;
      // 255 stands until a value is known; a spare without a physical entry keeps it for its bus
      // and bay.
      s.spareReplacedDrvBay = s.sparePercentRebuild = s.spareBusNumber = s.spareBay = s.spareReplacedDrvBusNumber = 255;
      for (const auto& p : *box->pPhysDrvList)
        if (p->PhysDrvReg.phyDrvIndex == id) {
          s.spareBusNumber = p->PhysDrvReg.phyDrvBusNumber;
          s.spareBay = p->PhysDrvReg.phyDrvBay;
        }
    }
    copy_text(e->SpareDrvReg.spareSsBoxName, box->Box.ChassisReg.chassisName);
    insert_sorted(list, std::move(e), [](const FCA_LL_SPARE_DRV& x) { return x.SpareDrvReg.spareDrvIndex; });
  }
  old = std::move(list);
}

void init_array_data(FCA_LL_ARRAY_DATA* a, int slot, const uint8_t* ssi, const uint8_t* id) {
  VQX_FCA_CNTLR& c = a->ArrayReg;
  VQX_FCA_ACCEL& x = a->AccelReg;
  c.cntlrBoxIoSlot = x.accelBoxIoSlot = static_cast<uint8_t>(slot + 1);
  c.cntlrModel = x.accelCntlrModel = FcaCntlrModelOfBoard(le32(id + 26));
  // A byte below 'A' is not taken as a revision letter, and the field is left as it was.
  if (id[40] >= 'A') c.cntlrProductRev[0] = static_cast<char>(id[40]);
  text_at(c.cntlrFWRev, id + 5, 4);
  HexWwnToString(c.cntlrWorldWideNodeName, ssi + 420, 8);
  HexWwnToString(c.cntlrWorldWideName, ssi + 36, 8);
  serial_at(c.cntlrSerialNumber, ssi + 44, 32);
  serial_at(x.accelSerialNumber, ssi + 76, 32);
  // The controller is a backup when either low bit of byte 105 is set and bit 2 of byte 107 is
  // clear: 1 and 0 give a backup, 1 and 4 do not. set_blink passes over the paths of a backup.
  a->bIsBackup = ((id[105] & 3) != 0 && (id[107] & 4) == 0) ? 1 : 0;
  c.cntlrBlinkTime = -1;
}

// Attaches the path to its box, takes a hold on the data of its slot and, unless the controller is
// a backup, rebuilds the box's lists. It returns at the first refused command and leaves what was
// done so far in place; create_array_list then asks for another rebuild.
int create_fca_box(FCA_LL_HEAD* head, FCA_LL_ARRAY_CNTLR* e, const uint8_t* ssi) {
  uint8_t id[512] = {};
  // Read before anything is changed, so a path whose controller does not answer keeps its box and
  // its holds untouched.
  if (const int r = IdentifyController(e->hArray, id); r != 0) return r;
  char serial[33], scsi[24], node[17];
  text_at(serial, ssi + 4, 32);
  text_at(scsi, ssi + 244, 23);
  HexArrayToString(node, ssi + 420, 8);
  if (e->pFcaBox != nullptr) {
    const VQX_SS2_CHASSIS& c = e->pFcaBox->Box.ChassisReg;
    // The same path number may now lead to another box. Its identity is compared by serial number,
    // SCSI board serial number and node name, and on a difference the old box is let go before a
    // new one is looked up.
    if (LlCompareSs2Box(c.chassisSerialNumber, serial, c.chassisScsiBrdSerialNumber, scsi, c.chassisWorldWideNodeName,
                        node) != 0)
      LlFreeFcaBox(e);  // with the path's hold on its slot's data
  }
  // A kept path still holding its box's slot data gives the hold back just
  // before it takes it again (below), so that a box it fails to read keeps it.
  const bool holds = e->pFcaBox != nullptr;
  if (e->pFcaBox == nullptr) {
    // A box reached over several paths has a single record: the first path makes it and later ones
    // find it here and only raise its count.
    LL_SS2_BOX* found = LlFindSs2Box(1, serial, scsi, node);
    FCA_LL_FCA_BOX* box = found != nullptr ? FcaBoxOf(found) : nullptr;
    if (box == nullptr) {
      box = new_box();
      box->Box.ChassisReg.chassisIndex = LlGetNextSs2Index(1);
      DefaultSs2Box(&box->Box);
      LlInsertSs2Box(1, &box->Box);
    }
    // Counted before InitSs2Box can fail, so that a box read only in part is still owned by this
    // path and released through LlFreeFcaBox.
    ++box->ulNumInstance;
    e->pFcaBox = box;
  }
  FCA_LL_FCA_BOX* box = e->pFcaBox;
  const int slot = ssi[0] == 1 ? 1 : 0;
  const int is_backup = ((id[105] & 3) != 0 && (id[107] & 4) == 0) ? 1 : 0;
  // Has to come before the maps are read: it is handed Shape, which decides how every drive map of
  // the box is laid out.
  if (const int r = InitSs2Box(e->hArray, &box->Box, ssi, is_backup, id, &box->Shape); r != 0) return r;
  if (holds) {
    // bIoSlotIndex still names the slot of the previous build here, so the right count goes down
    // even when the path changes slots: from slot 0 to slot 1, slot 0 loses one and slot 1 gains
    // one below.
    FCA_LL_ARRAY_DATA* held = box->pArrayData[e->bIoSlotIndex & 1];
    if (held != nullptr && held->ulNumPaths > 0) --held->ulNumPaths;
  }
  FCA_LL_ARRAY_DATA*& data = box->pArrayData[slot];
  char cntlr_serial[33];
  serial_at(cntlr_serial, ssi + 44, 32);
  if (data != nullptr && std::strcmp(data->ArrayReg.cntlrSerialNumber, cntlr_serial) != 0) {
    // Paths still holding the old controller's data now share the new one.
    delete data;
    data = nullptr;
  }
  if (data == nullptr) {
    data = new FCA_LL_ARRAY_DATA;
    data->ArrayReg.cntlrBoxIndex = data->AccelReg.accelBoxIndex = box->Box.ChassisReg.chassisIndex;
    init_array_data(data, slot, ssi, id);
    e->bIoSlotIndex = static_cast<uint8_t>(slot);
  }
  e->bIoSlotIndex = static_cast<uint8_t>(slot);
  copy_text(data->ArrayReg.cntlrSsBoxName, box->Box.ChassisReg.chassisName);
  copy_text(data->AccelReg.accelSsBoxName, box->Box.ChassisReg.chassisName);
  ++data->ulNumPaths;
  // The lists belong to the box and not to the path, and are filled through a controller that is
  // not a backup; a backup path stops once its own slot data is in place.
  if (data->bIsBackup) return 0;
  compute_maps(box, id);
  BOTH_MAPS spares{}, members{};
  // Returning here leaves BothPhysDrvCfgMap at its earlier value, since members is incomplete when
  // the logical drive list stopped early.
  if (const int r = create_log_drv_list(e->hArray, box, id[0], &spares, &members); r != 0) return r;
  box->BothPhysDrvCfgMap = members;
  BOTH_MAPS all{};
  // The drives to list are the configured ones and those present, so a configured drive pulled
  // from its bay still gets its turn. If the two maps cannot be combined, the drives present are
  // used alone.
  if (FcOr2Maps(&members, &box->BothHotPlugMap, &all) == nullptr) all = box->BothHotPlugMap;
  if (const int r = create_phys_drv_list(e->hArray, box, all); r != 0) return r;
  create_spare_drv_list(box, spares);
  return FcBxCreateTape(box, e->hArray, id, &head->TapeData);
}

// Whether the controller of a path answers its subsystem information, or
// refuses it for not being ready (*not_ready).
bool still_there(UW_FCA_HANDLE* h, int* not_ready) {
  static uint8_t ssi[512];
  // The caller sets *not_ready to 0 beforehand, as it is tested after a failed read. A refusal for
  // any other reason counts as gone.
  return GetSubSystemInfo(h, ssi, not_ready) == 0 || *not_ready != 0;
}

// Rebuilds the paths of one host. Nothing is returned: trouble with a box shows only as
// bForceRecreate on the head and bReadInPart on the path.
void create_array_list(FCA_LL_HEAD* head, FCA_LL_HOST_CNTLR* host) {
  auto old = std::move(host->ArrayList);
  host->ArrayList.clear();
  std::vector<std::unique_ptr<FCA_LL_ARRAY_CNTLR>> list;
  static uint8_t ssi[512];
  UW_FCA_HANDLE* previous = nullptr;
  for (;;) {
    UW_FCA_HANDLE* h = nullptr;
    uint32_t number = 0;
    int recreate = 0;
    std::memset(ssi, 0, sizeof ssi);
    FcaGetNextBox(host->hCntlr, previous, &h, &number, ssi, &recreate);
    if (recreate) head->bForceRecreate = 1;
    if (h == nullptr) break;
    auto e = take(old, [&](const FCA_LL_ARRAY_CNTLR& x) { return x.ulArrayNum == number; });
    if (e) {
      // The kept entry already owns an open handle for this number, so the new one is surplus. The
      // walk continues from the entry's handle, which stays open as long as the entry does.
      CloseFcaHandle(h);
    } else {
      e = std::make_unique<FCA_LL_ARRAY_CNTLR>();
      e->hArray = h;
      e->ulArrayNum = number;
    }
    previous = e->hArray;
    // The entry does not move when its unique_ptr does, so raw stays valid after the insertion.
    FCA_LL_ARRAY_CNTLR* raw = e.get();
    insert_sorted(list, std::move(e), [](const FCA_LL_ARRAY_CNTLR& x) { return x.ulArrayNum; });
    // A box that refuses a command while it is read keeps what it showed (a
    // kept path its box and the entries not read again) and is read again at
    // the next poll's rebuild; the walk goes on to the boxes after it, so one
    // box's refusal, for as long as it lasts, neither fails the build nor
    // leaves the others out.
    const int rb = create_fca_box(head, raw, ssi);
    char chassis[33];
    text_at(chassis, ssi + 4, 32);
    if (rb != 0) {
      head->bForceRecreate = 1;
      // bReadInPart holds the outcome of the previous build, so the message appears when the state
      // changes and not at every poll while the refusal lasts.
      if (!raw->bReadInPart)
        agentlog_fprintf(stderr, "zagfcad: storage box %s was not read whole (error %d); it keeps what it showed "
                         "and is read again at the next poll\n", chassis, rb);
    } else if (raw->bReadInPart) {
      agentlog_fprintf(stderr, "zagfcad: storage box %s is read whole again\n", chassis);
    }
    raw->bReadInPart = rb != 0;
  }
  // A path the walk did not give back whose controller is still there (it
  // says it is not ready, or answers now) keeps its entry, its box with the
  // box's lists and their history, rather than leaving the lists and coming
  // back as a new box whose drives report their state again; one not ready
  // asks for the rebuild that reads it once it is. One that is gone is
  // released.
  for (auto& e : old) {
    int not_ready = 0;
    // When a listed path already has the same box, the box and its history are held by that path,
    // and this one can be released without losing them.
    if (e->pFcaBox != nullptr && still_there(e->hArray, &not_ready) &&
        std::none_of(list.begin(), list.end(), [&](const auto& x) { return x->pFcaBox == e->pFcaBox; })) {
      if (not_ready) head->bForceRecreate = 1;
      insert_sorted(list, std::move(e), [](const FCA_LL_ARRAY_CNTLR& x) { return x.ulArrayNum; });
    } else {
      free_array_entry(std::move(e));
    }
  }
  host->ArrayList = std::move(list);
}

}  // namespace

// Works because Box sits at the start of FCA_LL_FCA_BOX and therefore shares its address. The
// static_assert checks the layout kind and not the position, so new members belong after Box. Only
// boxes made by new_box may be passed.
FCA_LL_FCA_BOX* FcaBoxOf(LL_SS2_BOX* box) { return reinterpret_cast<FCA_LL_FCA_BOX*>(box); }

// The caller gives both places of the same map in the reply, and the box's shape picks one. A big
// map takes 16 bytes, so the data drives at 98 end at 113 and the spares follow at 114; a small
// one takes 4 bytes.
BOTH_MAPS FcaReplyMap(const FCA_LL_FCA_BOX* box, const uint8_t* reply, std::size_t small_at, std::size_t big_at) {
  BOTH_MAPS m{};
  const FcaBoxShape& s = box->Shape;
  if (s.big_map) {
    BIG_MAP big{};
    for (int i = 0; i < 8; ++i) big.usDrvMap[i] = le16(reply + big_at + 2 * i);
    FcSetBothMaps(1, s.buses, s.drives_per_bus, 0, &big, &m);
  } else {
    FcSetBothMaps(0, s.buses, s.drives_per_bus, le32(reply + small_at), nullptr, &m);
  }
  return m;
}

// A board id that is not listed gives 1, so a new controller model needs its own case here.
uint8_t FcaCntlrModelOfBoard(uint32_t board) {
  switch (board) {
    case 0xE0010E11u: return 2;
    case 0xE0100E11u: return 3;
    case 0xE0110E11u: return 4;
    default: return 1;
  }
}

// The two numberings do not run in parallel: 1 becomes 4 while 2 becomes 3. A value without a
// case, such as 4, gives 1.
uint8_t FcaFaultTolerance(uint16_t v) {
  switch (v) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 3;
    case 3: return 5;
    case 5: return 7;
    default: return 1;
  }
}

uint32_t FcaSizeMb(uint32_t blocks, uint16_t block_size) {
  if (block_size == 0) return 0;
  // Dividing by blocks per megabyte avoids a 32-bit overflow of blocks times block size. With
  // 512-byte blocks per_mb is 2048, so 4194304 blocks give 2048; with 520 it is rounded down to
  // 2016.
  const uint32_t per_mb = 1048576u / block_size;
  return per_mb == 0 ? 0 : blocks / per_mb;
}

// One bit for each bus, counted from 0; the mask keeps the shift within eight buses.
bool FcaNewStyleBus(const FCA_LL_FCA_BOX* box, int bus) { return (box->Shape.new_style_buses >> (bus & 7)) & 1; }

// Used when no reply gives the drive's place, so bus and bay are worked out from the id. The
// record counts buses from 1 and FcaNewStyleBus from 0, hence the subtraction.
void FcaPlaceFromId(const FCA_LL_FCA_BOX* box, VQX_FCA_PHYSICAL* p, uint8_t id) {
  fcadec::DriveIdBusBay(id, &p->phyDrvBusNumber, &p->phyDrvBay);
  p->phyDrvBackplaneBoxNumber = 255;
  // A new-style backplane numbers its bays itself: the target says nothing of it.
  if (FcaNewStyleBus(box, p->phyDrvBusNumber - 1)) p->phyDrvBay = 255;
}

void FcaDecodePhysicalPlace(VQX_FCA_PHYSICAL* p, const uint8_t* reply, bool new_style_bus) {
  text_at(p->phyDrvModel, reply + 12, 40);
  text_at(p->phyDrvFWRev, reply + 92, 8);
  text_at(p->phyDrvSerialNum, reply + 52, 40);
  // Only a new-style bus reports a box and bay of its own; otherwise the target serves as the bay
  // and 255 says there is no box number.
  if (new_style_bus) {
    p->phyDrvBackplaneBoxNumber = reply[bmic::idp::kBoxOnBus];
    p->phyDrvBay = reply[bmic::idp::kBayInBox];
  } else {
    p->phyDrvBackplaneBoxNumber = 255;
    p->phyDrvBay = reply[bmic::idp::kTarget];
  }
  p->phyDrvBusNumber = static_cast<uint8_t>(reply[bmic::idp::kBus] + 1);
}

void FcaDecodeIdentifyPhysical(FCA_LL_PHYS_DRV* d, const uint8_t* reply, bool new_style_bus, bool external) {
  VQX_FCA_PHYSICAL& p = d->PhysDrvReg;
  FcaDecodePhysicalPlace(&p, reply, new_style_bus);
  p.phyDrvStatus = 2;
  p.phyDrvHasMonInfo = reply[101] != 0 ? 2 : 1;
  p.phyDrvHotPlug = 2;
  p.phyDrvPlacement = external ? 3 : 2;
  p.phyDrvSize = FcaSizeMb(le32(reply + 4), le16(reply + 2));
  p.phyDrvPreFailMonitoring = (reply[104] & 4) ? 3 : 2;
  p.phyDrvSpinupTime = 0xFFFF;
  const uint8_t t = reply[103];
  p.phyDrvCurrentWidth = !(t & 1) ? 1 : (t & 4) ? 3 : 2;
  // Bit 0 of byte 103 guards both fields: when it is clear, width and speed are 1. With 0x49, bits
  // 0, 3 and 6 are set, so the width is 2 and, as long as bit 0 of byte 106 is clear, the speed is
  // 4.
  p.phyDrvCurrentSpeed = !(t & 1) ? 1 : !(t & 8) ? 2 : (reply[106] & 1) ? 6 : (t & 0x80) ? 5 : (t & 0x40) ? 4 : 3;
  p.phyDrvBlinkTime = -1;
  d->bDataStatus = 0;
}

// Gives back both holds of a path, first on its slot's data and then on the box. With one path on
// each slot, the first call deletes its slot's data and lowers the instances from 2 to 1; the
// second deletes the rest and the box. Other paths' pointers stay valid until the last call.
void LlFreeFcaBox(FCA_LL_ARRAY_CNTLR* e) {
  FCA_LL_FCA_BOX* box = e->pFcaBox;
  if (box == nullptr) return;
  FCA_LL_ARRAY_DATA*& data = box->pArrayData[e->bIoSlotIndex & 1];
  // Zero is tested before the decrement, so the count cannot wrap; data that no path holds any
  // more is deleted here too.
  if (data != nullptr && (data->ulNumPaths == 0 || --data->ulNumPaths == 0)) {
    delete data;
    data = nullptr;
  }
  if (box->ulNumInstance > 0) --box->ulNumInstance;
  if (box->ulNumInstance == 0) {
    // The box leaves the common list before its memory is freed, so that LlFindSs2Box cannot
    // return it afterwards.
    LlRemoveSs2Box(1, &box->Box);
    for (auto*& d : box->pArrayData) {
      delete d;
      d = nullptr;
    }
    delete_box(box);
  }
  // With the pointer cleared, a second call for the same path returns at once instead of lowering
  // the counts again.
  e->pFcaBox = nullptr;
}

// Serves both the first build and every rebuild. The result covers the host controllers, tapes and
// switches; a box that could not be read in full does not make it nonzero, but sets
// bForceRecreate.
int CreateFcaLists(FCA_LL_HEAD* head) {
  if (head->bCommonCodeMajorVersion == 0 && head->bCommonCodeMinorVersion == 0) {
    head->bCommonCodeMajorVersion = 2;
    head->bCommonCodeMinorVersion = 43;
    head->bCommonCodePassNumber = 5;
  }
  auto old = std::move(head->HostCntlrList);
  head->HostCntlrList.clear();
  std::vector<std::unique_ptr<FCA_LL_HOST_CNTLR>> list;
  UW_FCA_HANDLE* previous = nullptr;
  int r = 0;
  for (;;) {
    UW_FCA_HANDLE* h = nullptr;
    uint32_t number = 0;
    uint8_t slot = 0;
    FcaGetNextHostController(previous, &h, &number, &slot);
    if (h == nullptr) break;
    auto e = take(old, [&](const FCA_LL_HOST_CNTLR& x) { return x.ulCntlrNum == number; });
    if (e) {
      // A kept host goes on with its own handle and is not asked for its identity again.
      CloseFcaHandle(h);
    } else {
      e = std::make_unique<FCA_LL_HOST_CNTLR>();
      e->hCntlr = h;
      e->ulCntlrNum = number;
      VQX_FCA_HOST_CNTLR& rec = e->HostCntlrReg;
      rec.hostCntlrIndex = number;
      rec.hostCntlrSlot = slot;
      FcaHostIdentity ident;
      if ((r = GetHostCntlrData(h, &ident, 1)) != 0) {
        // The entry is not in the list yet and its destructor is not relied on for the handle, so
        // it is closed here. The nonzero r also keeps the tape and switch lists from being built.
        CloseFcaHandle(h);
        break;
      }
      rec.hostCntlrModel = static_cast<uint8_t>(ident.model);
      rec.hostCntlrIsHidden = static_cast<uint8_t>(ident.is_hidden);
      rec.hostCntlrStatus = static_cast<uint8_t>(ident.status);
      copy_text(rec.hostCntlrWorldWideName, ident.wwn);
      copy_text(rec.hostCntlrWorldWidePortName, ident.wwpn);
      copy_text(rec.hostCntlrSerialNumber, ident.serial);
    }
    previous = e->hCntlr;
    FCA_LL_HOST_CNTLR* raw = e.get();
    insert_sorted(list, std::move(e), [](const FCA_LL_HOST_CNTLR& x) { return x.ulCntlrNum; });
    create_array_list(head, raw);
  }
  for (auto& e : old) free_host_entry(std::move(e));
  head->HostCntlrList = std::move(list);
  // Both builders receive the head, so the new host list is put in place before they run.
  if (r == 0) r = CreateFcTapeList(head);
  if (r == 0) r = CreateFcSwitchList(head);
  return r;
}

int FreeFcaLists(FCA_LL_HEAD* head) {
  // Freeing the entries leaves null pointers in the list, which is why it is cleared right after.
  // Boxes go with their last path, so no separate pass over them is needed.
  for (auto& e : head->HostCntlrList) free_host_entry(std::move(e));
  head->HostCntlrList.clear();
  head->FibreAttachList.clear();
  head->ScsiAttachList.clear();
  LlFreeTapeLists(&head->TapeData);
  LlFreeSwitchList(&head->SwitchData);
  return 0;
}

// Packs the attachment into one number: host in bits 24 to 31, host port in 20 and 21, type in 18
// and 19, device in 2 to 17, device port in 0 and 1. Ports count from 1 and types from 2. Host 1,
// port 1, type 2, device 3, device port 2 give 0x0100000D.
uint32_t LlCreateFibreAttachIndex(uint32_t host, uint8_t host_port, uint8_t type, uint16_t device, uint8_t device_port) {
  return (host & 0xFFu) << 24 | ((host_port - 1u) & 3u) << 20 | ((type - 2u) & 3u) << 18 |
         static_cast<uint32_t>(device) << 2 | ((device_port - 1u) & 3u);
}

// One byte for each part, so different addresses cannot share an index: controller 2, port 0,
// target 5, lun 1 give 0x02000501.
uint32_t LlCreateScsiAttachIndex(uint8_t controller, uint8_t port, uint8_t target, uint8_t lun) {
  return static_cast<uint32_t>(controller) << 24 | static_cast<uint32_t>(port) << 16 |
         static_cast<uint32_t>(target) << 8 | lun;
}

// Appends without looking for an equal row, so a second call with the same values adds a second
// row.
int LlInsertBoxInFibreAttachmentList(FCA_LL_HEAD* head, uint32_t host, uint8_t host_port, uint8_t type,
                                     uint16_t device, uint8_t device_port) {
  VQX_SS2_FIBRE_ATTACHMENT a{};
  a.fibreAttachmentHostControllerIndex = host;
  a.fibreAttachmentHostControllerPort = host_port;
  a.fibreAttachmentDeviceType = type;
  a.fibreAttachmentDeviceIndex = device;
  a.fibreAttachmentDevicePort = device_port;
  a.fibreAttachmentIndex = LlCreateFibreAttachIndex(host, host_port, type, device, device_port);
  head->FibreAttachList.push_back(a);
  return 0;
}

// The path must already have its box, since the chassis index is read from it. If the address
// cannot be read, no row is added and the error is returned.
int LlInsertBoxInScsiAttachmentList(FCA_LL_HEAD* head, uint8_t controller, const FCA_LL_ARRAY_CNTLR* e) {
  int bus = 0, target = 0, lun = 0;
  if (const int r = GetScsiBoxAddress(e->hArray, &bus, &target, &lun); r != 0) return r;
  VQX_SS2_SCSI_ATTACHMENT a{};
  a.scsiAttachmentControllerIndex = controller;
  a.scsiAttachmentControllerPort = static_cast<uint8_t>(bus);
  a.scsiAttachmentControllerTarget = static_cast<uint8_t>(target);
  a.scsiAttachmentControllerLun = static_cast<uint8_t>(lun);
  a.scsiAttachmentChassisIndex = e->pFcaBox->Box.ChassisReg.chassisIndex;
  a.scsiAttachmentChassisIoSlot = static_cast<uint8_t>(e->bIoSlotIndex + 1);
  a.scsiAttachmentIndex = LlCreateScsiAttachIndex(controller, a.scsiAttachmentControllerPort,
                                                  a.scsiAttachmentControllerTarget, a.scsiAttachmentControllerLun);
  head->ScsiAttachList.push_back(a);
  return 0;
}

// ------------------------------------------------------------------ blink

void ClearAllBlinkTimes(FCA_LL_FCA_BOX* box) {
  // Entries at -1 are skipped, because 0 would turn them into ones that set_blink accepts.
  for (auto& p : *box->pPhysDrvList)
    if (p->PhysDrvReg.phyDrvBlinkTime != -1) p->PhysDrvReg.phyDrvBlinkTime = 0;
  for (auto& l : *box->pLogDrvList)
    if (l->LogDrvReg.logDrvBlinkTime != -1) l->LogDrvReg.logDrvBlinkTime = 0;
  for (auto* a : box->pArrayData)
    if (a != nullptr && a->ArrayReg.cntlrBlinkTime != -1) a->ArrayReg.cntlrBlinkTime = 0;
}

namespace {

// The kind decides how set_blink reads its number: a controller slot counted from 1, a logical
// drive index, or a physical drive id.
enum class BlinkTarget { Controller, Logical, Physical };

// Looks for the first path to the box whose controller can take the request, sends one record over
// it and returns that command's result. It gives -1 when there is no such path, or when the drive
// is unknown or its blink time is -1.
int set_blink(FCA_LL_HEAD* head, BlinkTarget kind, int box_index, int which, int32_t value) {
  for (auto& host : head->HostCntlrList)
    for (auto& e : host->ArrayList) {
      FCA_LL_FCA_BOX* box = e->pFcaBox;
      if (box == nullptr || box->Box.ChassisReg.chassisIndex != box_index) continue;
      FCA_LL_ARRAY_DATA* data = box->pArrayData[e->bIoSlotIndex & 1];
      // Passing over this path leaves the search open for another path to the same box.
      if (data == nullptr || data->bIsBackup || data->ArrayReg.cntlrStatus == 4) continue;
      std::vector<uint8_t> selected;
      FCA_LL_LOG_DRV* logical = nullptr;
      FCA_LL_PHYS_DRV* physical = nullptr;
      if (kind == BlinkTarget::Controller) {
        if (e->bIoSlotIndex + 1 != which) continue;
        for (auto& p : *box->pPhysDrvList) selected.push_back(p->PhysDrvReg.phyDrvIndex);
      } else if (kind == BlinkTarget::Logical) {
        for (auto& l : *box->pLogDrvList)
          if (l->LogDrvReg.logDrvIndex == which) logical = l.get();
        if (logical == nullptr) return -1;
        if (logical->LogDrvReg.logDrvBlinkTime == -1) return -1;
        // The first octet is the number of ids, and the ids follow it.
        for (int i = 0; i < logical->LogDrvReg.logDrvPhyDrvIDs[0]; ++i)
          selected.push_back(logical->LogDrvReg.logDrvPhyDrvIDs[1 + i]);
        const BOTH_MAPS& sp = logical->BothCfgSpareMap;
        // The logical drive's spares are selected along with its data drives, from the map saved
        // at the last list build.
        for (uint8_t id = FcGetNextMapId(&sp, 0); id != kNoMapId;
             id = id == 254 ? kNoMapId : FcGetNextMapId(&sp, static_cast<uint8_t>(id + 1)))
          selected.push_back(id);
      } else {
        for (auto& p : *box->pPhysDrvList)
          if (p->PhysDrvReg.phyDrvIndex == which) physical = p.get();
        if (physical == nullptr) return -1;
        if (physical->PhysDrvReg.phyDrvBlinkTime == -1) return -1;
        selected.push_back(static_cast<uint8_t>(which));
      }
      uint8_t record[512] = {};
      // 0, 1 and -1 all mean stop: time 1 is sent with no drive marked, and 0 is stored. A value
      // of 30 sends 30, marks each selected drive and stores 30.
      const bool stop = value == 0 || value == 1 || value == -1;
      const int32_t stored = stop ? 0 : value;
      const uint32_t time = stop ? 1u : static_cast<uint32_t>(value);
      std::memcpy(record, &time, 4);
      // Each drive has its own byte from offset 8 on; even id 255 lands at 263, well inside the
      // record.
      if (!stop)
        for (uint8_t id : selected) record[8 + id] |= 1;
      const int r = SetBlinkStatus(e->hArray, record);
      if (r == 0) {
        // A request replaces the earlier one for the whole box, so the old times are cleared
        // before the new are stored; the other way round the new ones would be wiped. After a
        // refused command the entries stay as they were.
        ClearAllBlinkTimes(box);
        if (kind == BlinkTarget::Controller) data->ArrayReg.cntlrBlinkTime = stored;
        if (logical != nullptr) logical->LogDrvReg.logDrvBlinkTime = stored;
        for (uint8_t id : selected)
          for (auto& p : *box->pPhysDrvList)
            if (p->PhysDrvReg.phyDrvIndex == id) p->PhysDrvReg.phyDrvBlinkTime = stored;
      }
      return r;
    }
  return -1;
}

}  // namespace

int SetFcaCntrlDriveBlinkTime(FCA_LL_HEAD* head, int box, int slot, int32_t value) {
  return set_blink(head, BlinkTarget::Controller, box, slot, value);
}
int SetFcaLogDriveBlinkTime(FCA_LL_HEAD* head, int box, int logical, int32_t value) {
  return set_blink(head, BlinkTarget::Logical, box, logical, value);
}
int SetFcaPhyDriveBlinkTime(FCA_LL_HEAD* head, int box, int drive, int32_t value) {
  return set_blink(head, BlinkTarget::Physical, box, drive, value);
}
