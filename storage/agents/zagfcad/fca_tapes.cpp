#include "storage/agents/zagfcad/fca_tapes.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_lists.h"
#include "storage/agents/zagfcad/fca_traps.h"

namespace {

std::function<void(unsigned)> g_delay;

void delay(unsigned ms) {
  if (g_delay)
    g_delay(ms);
  else
    FcDelay(ms);
}

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// Copies n bytes of a fixed field as text, trailing blanks removed.
void field_text(char* out, const uint8_t* field, std::size_t n) {
  std::memcpy(out, field, n);
  out[n] = '\0';
  for (std::size_t i = 0; i < n; ++i)
    if (out[i] == '\0') out[i] = ' ';
  RemoveTrailingBlanks(out);
}

// One command with the retry rule of the tape commands.
int tape_command(UW_FCA_HANDLE* h, const uint8_t* cdb, uint8_t cdb_len, uint32_t* size, void* buffer, char* gone,
                 bool log_page) {
  const uint32_t want = size != nullptr ? *size : 0;
  int r = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    FC_TAPE_PASS pass{};
    std::memcpy(pass.bCdb, cdb, cdb_len);
    pass.bCdbLength = cdb_len;
    uint32_t n = want;
    int recreate = 0;
    r = FcTapePassthrough(h, &pass, &n, buffer, &recreate);
    if (size != nullptr) *size = n;
    if (r == 0) break;
    if (pass.bIsSenseDataValid) {
      const uint8_t* s = reinterpret_cast<const uint8_t*>(&pass.SenseData);
      if (log_page && gone != nullptr && (s[0] & 0x7F) == 0x70) {
        const uint8_t key = s[2] & 0x0F, asc = s[12], ascq = s[13];
        if ((key == 4 && asc == 0x05 && ascq == 0) || (key == 5 && asc == 0x25 && ascq == 0)) *gone = 1;
      }
      const int c = checkSenseBuffer(s);
      if (c != 1 && c != 2) break;
    } else if (gone == nullptr || *gone == 0) {
      break;
    }
    if (attempt < 2) delay(1000);
  }
  return r;
}

bool same_address(const VQX_FC_TAPE_DRIVE& a, const VQX_FC_TAPE_DRIVE& b) { return CompareFcScsiAddr(a, b) == 0; }

}  // namespace

// ------------------------------------------------------------ decoders

int checkSenseBuffer(const uint8_t* sense) {
  if (sense == nullptr || (sense[0] & 0x7F) != 0x70) return -1;
  const uint8_t key = sense[2] & 0x0F;
  if (key == 6) return 1;
  if (key == 2) return 2;
  return -1;
}

namespace {

// The first parameter with the code: its value bytes and their count, or null.
const uint8_t* find_param(const uint8_t* page, uint16_t code, uint32_t length, uint8_t* n_out) {
  if (page == nullptr || length < 4) return nullptr;
  const uint32_t end = std::min(std::min<uint32_t>(be16(page + 2), 1020) + 4, length);
  for (uint32_t at = 4; at + 4 <= end;) {
    const uint8_t n = page[at + 3];
    if (at + 4 + n > end) break;  // a parameter that does not fit ends the walk
    if (be16(page + at) == code) {
      *n_out = n;
      return page + at + 4;
    }
    at += 4u + n;
  }
  return nullptr;
}

}  // namespace

int getParmVal(const uint8_t* page, uint16_t code, int32_t* value, uint32_t length) {
  if (value != nullptr) *value = -1;
  uint8_t n = 0;
  const uint8_t* v = length == 0 ? nullptr : find_param(page, code, length, &n);
  if (v == nullptr) return -1;
  uint32_t x = 0;
  if (n >= 1 && n <= 4) {
    for (int i = 0; i < n; ++i) x = x << 8 | v[i];
  } else if (n == 8) {
    for (int i = 4; i < 8; ++i) x = x << 8 | v[i];
  } else {
    if (value != nullptr) *value = 0;
    return -1;
  }
  if (value != nullptr) *value = static_cast<int32_t>(x);
  return 0;
}

void AssignCountersForPage2and3(FC_LL_TAPE_DRIVE* d, const uint8_t* p2, uint32_t l2, const uint8_t* p3, uint32_t l3) {
  VQX_FC_TAPE_COUNTERS& c = d->TapeCountersReg;
  int32_t v = 0;
  c.tapeCountersReWrites = getParmVal(p2, 2, &v, l2) == 0 ? static_cast<uint32_t>(v) : kFcTapeUnknown;
  c.tapeCountersReReads = getParmVal(p3, 2, &v, l3) == 0 ? static_cast<uint32_t>(v) : kFcTapeUnknown;
  // Sums where a missing parameter counts 0; unknown when all are missing.
  auto sum = [&](std::initializer_list<std::pair<int, uint16_t>> parts) {
    uint32_t total = 0;
    bool any = false;
    for (const auto& [page, code] : parts)
      if (getParmVal(page == 2 ? p2 : p3, code, &v, page == 2 ? l2 : l3) == 0) {
        total += static_cast<uint32_t>(v);
        any = true;
      }
    return any ? total : kFcTapeUnknown;
  };
  c.tapeCountersTotalErrors = sum({{2, 3}, {2, 6}, {3, 3}, {3, 6}});
  c.tapeCountersTotalUncorrectable = sum({{2, 6}, {3, 6}});
  c.tapeCountersTotalBytes = sum({{2, 5}, {3, 5}});
}

void AssignCleaningFromPage3E(FC_LL_TAPE_DRIVE* d, const uint8_t* page, uint32_t length) {
  VQX_FC_TAPE_DRIVE& r = d->TapeDriveReg;
  // Parameter 1: its first byte holds the flags.
  uint8_t n = 0;
  if (const uint8_t* flags = find_param(page, 1, length, &n); flags != nullptr && n >= 1) {
    r.driveCleanTapeRepl = (flags[0] & 0x01) ? 2 : 3;
    r.driveCleanReq = (flags[0] & 0x06) ? 2 : 3;
  }
  int32_t v = 0;
  r.driveCleanTapeCount = getParmVal(page, 3, &v, length) == 0 ? static_cast<uint32_t>(v) : kFcTapeUnknown;
}

uint8_t FcTapeCondition(const VQX_FC_TAPE_DRIVE& d) {
  if (d.driveStatus >= 4 && d.driveStatus <= 7) return 4;
  if (d.driveCleanReq == 2 || d.driveCleanTapeRepl == 2) return 3;
  if (d.driveStatus == 1) return 1;
  return 2;
}

char* RemoveTrailingBlanks(char* text) {
  if (text == nullptr) return text;
  std::size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
  return text;
}

int CompareFcScsiAddr(const VQX_FC_TAPE_DRIVE& a, const VQX_FC_TAPE_DRIVE& b) {
  if (a.driveCntlrIndex != b.driveCntlrIndex) return a.driveCntlrIndex - b.driveCntlrIndex;
  if (a.driveScsiBus != b.driveScsiBus) return a.driveScsiBus - b.driveScsiBus;
  if (a.driveScsiTarget != b.driveScsiTarget) return a.driveScsiTarget - b.driveScsiTarget;
  return a.driveScsiLun - b.driveScsiLun;
}

void FcTapeIdentity(VQX_FC_TAPE_DRIVE* d, const uint8_t* inquiry, const uint8_t* model_page) {
  const uint8_t* q = model_page != nullptr ? model_page : inquiry;
  char vendor[9], product[17];
  field_text(vendor, q + 8, 8);
  field_text(product, q + 16, 16);
  std::snprintf(d->driveModel, sizeof d->driveModel, "%s %s", vendor, product);
  RemoveTrailingBlanks(d->driveModel);
  std::memcpy(d->driveFWRev, q + 32, 4);
  d->driveFWRev[4] = '\0';
  d->driveFWSubtype = inquiry[43];
}

void FcTapeSerial(VQX_FC_TAPE_DRIVE* d, const uint8_t* page, uint32_t n) {
  if (n < 4) return;
  const uint32_t len = std::min<uint32_t>({page[3], 64, n - 4});
  std::memcpy(d->driveSerialNumber, page + 4, len);
  d->driveSerialNumber[len] = '\0';
}

void FcTapeBaySpeed(VQX_FC_TAPE_DRIVE* d, const uint8_t* id) {
  if ((id[103] & 0x02) == 0) return;
  d->driveBay = id[115];
  d->driveCurrentWidth = (id[103] & 0x04) ? 3 : 2;
  if ((id[103] & 0x08) == 0)
    d->driveCurrentSpeed = 2;
  else if (id[106] & 0x01)
    d->driveCurrentSpeed = 6;
  else if (id[103] & 0x80)
    d->driveCurrentSpeed = 5;
  else if (id[103] & 0x40)
    d->driveCurrentSpeed = 4;
  else
    d->driveCurrentSpeed = 3;
}

// ------------------------------------------------------------ commands

void FcSetTapeDelay(std::function<void(unsigned)> d) { g_delay = std::move(d); }

int FcGetInquiryInfo(UW_FCA_HANDLE* h, uint8_t page, uint32_t* size, void* buffer, char* gone) {
  if (size == nullptr || *size > 252) return -1;
  const uint8_t cdb[6] = {0x12, static_cast<uint8_t>(page != 0 ? 1 : 0), page, 0, static_cast<uint8_t>(*size), 0};
  return tape_command(h, cdb, 6, size, buffer, gone, false);
}

int FcTapeCommand(UW_FCA_HANDLE* h, const uint8_t* cdb, uint8_t cdb_length, uint32_t* size, void* buffer) {
  if (cdb_length > 16) return -1;
  return tape_command(h, cdb, cdb_length, size, buffer, nullptr, false);
}

int FcGetLogSense(UW_FCA_HANDLE* h, uint8_t page, uint32_t* size, void* buffer, char* gone) {
  if (size == nullptr) return -1;
  const uint8_t cdb[10] = {0x4D, 0, static_cast<uint8_t>(0x40 | page), 0, 0, 0, 0,
                           static_cast<uint8_t>(*size >> 8), static_cast<uint8_t>(*size),
                           static_cast<uint8_t>(page == 0x3E ? 0x40 : 0)};
  const int r = tape_command(h, cdb, 10, size, buffer, gone, true);
  if (r == 0 && *size > 0 && (static_cast<const uint8_t*>(buffer)[0] & 0x3F) != page) *size = 0;
  return r;
}

// ------------------------------------------------------------ box tapes

int FcBxIsTapeSupported(const uint8_t* identify) {
  uint32_t board = 0;
  std::memcpy(&board, identify + 26, 4);
  return board == kFcaBoxTapeController ? 1 : 0;
}

namespace {

int init_tape_drive(FCA_LL_FCA_BOX* box, UW_FCA_HANDLE* array, UW_FCA_HANDLE* tape, uint8_t bus, uint8_t target,
                    const uint8_t* inquiry, FC_LL_TAPE_DRIVE* e) {
  e->hTape = tape;
  e->bBoxTape = 1;
  e->bVendorInquiry = 0;
  VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
  d = VQX_FC_TAPE_DRIVE{};  // old values and trap counts start again
  d.driveCntlrIndex = box->Box.ChassisReg.chassisIndex;
  d.driveScsiBus = bus;
  d.driveScsiTarget = target;
  d.driveScsiLun = 0;
  d.driveType = 1;
  d.driveStatus = 1;
  d.driveCleanReq = 1;
  d.driveCondition = 1;
  d.driveCleanTapeCount = kFcTapeUnknown;
  d.driveCleanTapeRepl = 1;
  d.driveLibraryDrive = 3;
  d.driveHotPlug = 2;
  d.driveBay = 255;
  d.driveCurrentWidth = 1;
  d.driveCurrentSpeed = 1;
  VQX_FC_TAPE_COUNTERS& c = e->TapeCountersReg;
  c = VQX_FC_TAPE_COUNTERS{};
  c.tapeCountersCntlrIndex = d.driveCntlrIndex;
  c.tapeCountersScsiBus = bus;
  c.tapeCountersScsiTarget = target;
  c.tapeCountersReWrites = c.tapeCountersReReads = c.tapeCountersTotalErrors = c.tapeCountersTotalUncorrectable =
      c.tapeCountersTotalBytes = kFcTapeUnknown;

  uint8_t page_cc[96] = {};
  const uint8_t* model_page = nullptr;
  if ((inquiry[41] & 0x0F) == 0x0C) {
    uint32_t n = sizeof page_cc;
    char gone = 0;
    if (FcGetInquiryInfo(tape, 0xCC, &n, page_cc, &gone) == 0 && n >= 36) {
      char vendor[9];
      field_text(vendor, page_cc + 8, 8);
      if (strncasecmp(vendor, "TORVEX", 6) == 0) {
        model_page = page_cc;
        e->bVendorInquiry = 1;
      }
    }
  }
  FcTapeIdentity(&d, inquiry, model_page);
  uint8_t serial[68] = {};
  uint32_t n = sizeof serial;
  char gone = 0;
  const int result = FcGetInquiryInfo(tape, 0x80, &n, serial, &gone);
  if (result == 0) FcTapeSerial(&d, serial, n);
  uint8_t id[512] = {};
  const uint8_t drive_id = static_cast<uint8_t>(((bus - 1) << 4) | 0x80 | target);
  if (IdentifyPhysicalDrive(array, drive_id, id) == 0) FcTapeBaySpeed(&d, id);
  std::snprintf(d.driveLocation, sizeof d.driveLocation, "Storage system \"%s\", SCSI bus %u, Target %u (Bay %u)",
                box->Box.ChassisReg.chassisName, bus, target, d.driveBay);
  return result;
}

}  // namespace

int FcBxCheckForTape(FCA_LL_FCA_BOX* box, UW_FCA_HANDLE* array, uint8_t bus, uint8_t target, FC_LL_TAPE_HEAD* tapes) {
  UW_FCA_HANDLE* tape = nullptr;
  if (FcBxGetTapeHandle(array, bus, target, &tape) != 0 || tape == nullptr) return -1;
  uint8_t inquiry[96] = {};
  uint32_t n = sizeof inquiry;
  char gone = 0;
  int r = FcGetInquiryInfo(tape, 0, &n, inquiry, &gone);
  if (r != 0 || n < 44 || (inquiry[0] & 0x1F) != 1) {
    CloseFcaHandle(tape);
    return r;
  }
  VQX_FC_TAPE_DRIVE address{};
  address.driveCntlrIndex = box->Box.ChassisReg.chassisIndex;
  address.driveScsiBus = static_cast<uint8_t>(bus + 1);
  address.driveScsiTarget = target;
  std::unique_ptr<FC_LL_TAPE_DRIVE> e = LlRemoveTapeDriveByIndex(tapes, address);
  if (e) {
    CloseFcaHandle(e->hTape);
    e->hTape = nullptr;
  } else {
    e = std::make_unique<FC_LL_TAPE_DRIVE>();
  }
  init_tape_drive(box, array, tape, static_cast<uint8_t>(bus + 1), target, inquiry, e.get());
  LlInsertTapeDrive(tapes, std::move(e));
  return 0;
}

int FcBxCreateTape(FCA_LL_FCA_BOX* box, UW_FCA_HANDLE* array, const uint8_t* identify, FC_LL_TAPE_HEAD* tapes) {
  box->bTapesFound = static_cast<uint8_t>(FcBxIsTapeSupported(identify));
  if (!box->bTapesFound) return 0;
  std::memcpy(box->PrevNonDiskMap, identify + 86, 16);
  std::memcpy(box->CurNonDiskMap, identify + 86, 16);
  const int buses = std::min<int>(box->Shape.buses, 8), per_bus = std::min<int>(box->Shape.drives_per_bus, 16);
  for (int b = 0; b < buses; ++b) {
    const uint32_t mask = static_cast<uint32_t>(box->CurNonDiskMap[2 * b]) | box->CurNonDiskMap[2 * b + 1] << 8;
    if (mask == 0) continue;
    for (int t = 0; t < per_bus; ++t)
      if (mask & (1u << t)) FcBxCheckForTape(box, array, static_cast<uint8_t>(b), static_cast<uint8_t>(t), tapes);
  }
  return 0;
}

int FcBxLookForNewDevices(const FCA_LL_FCA_BOX* box, uint8_t* force) {
  for (int i = 0; i < 16; ++i)
    if (box->CurNonDiskMap[i] & ~box->PrevNonDiskMap[i]) {
      if (force != nullptr) *force = 1;
      break;
    }
  return 0;
}

int FcBxGetHotPlugTapeStatus(FC_LL_TAPE_DRIVE* drive, uint8_t* changed) {
  VQX_FC_TAPE_DRIVE& d = drive->TapeDriveReg;
  if (d.driveHotPlug != 2) return 0;
  LL_SS2_BOX* b = LlFindSs2BoxByIndex(1, d.driveCntlrIndex);
  if (b == nullptr) return 0;
  const FCA_LL_FCA_BOX* box = FcaBoxOf(b);
  const int bus = d.driveScsiBus - 1;
  if (bus >= 0 && bus < 8 && d.driveScsiTarget < 16) {
    const uint32_t mask = static_cast<uint32_t>(box->CurNonDiskMap[2 * bus]) | box->CurNonDiskMap[2 * bus + 1] << 8;
    if (mask & (1u << d.driveScsiTarget)) return 0;
  }
  switch (d.driveOldStatus) {
    case 2:
      d.driveStatus = 6;
      break;
    case 5:
      d.driveStatus = 7;
      break;
    case 6:
    case 7:
      d.driveStatus = d.driveOldStatus;
      if (changed != nullptr) *changed = 1;
      break;
    default:
      break;
  }
  return 0;
}

void FcBxUpdateTapeDrvCondition(const FC_LL_TAPE_HEAD* tapes, VQX_SS2_CHASSIS* chassis) {
  uint8_t worst = 1;
  for (const auto& t : tapes->drives)
    if (t->TapeDriveReg.driveCntlrIndex == chassis->chassisIndex)
      worst = std::max(worst, t->TapeDriveReg.driveCondition);
  chassis->chassisFcaTapeDrvCondition = worst;
}

// ------------------------------------------------------------ the lists

void LlInsertTapeDrive(FC_LL_TAPE_HEAD* tapes, std::unique_ptr<FC_LL_TAPE_DRIVE> drive) {
  auto at = std::find_if(tapes->drives.begin(), tapes->drives.end(), [&](const auto& e) {
    return CompareFcScsiAddr(e->TapeDriveReg, drive->TapeDriveReg) >= 0;
  });
  tapes->drives.insert(at, std::move(drive));
}

std::unique_ptr<FC_LL_TAPE_DRIVE> LlRemoveTapeDriveByIndex(FC_LL_TAPE_HEAD* tapes, const VQX_FC_TAPE_DRIVE& a) {
  for (auto it = tapes->drives.begin(); it != tapes->drives.end(); ++it)
    if (same_address((*it)->TapeDriveReg, a)) {
      auto e = std::move(*it);
      tapes->drives.erase(it);
      return e;
    }
  return nullptr;
}

void LlFreeTapeDrivesByCntlr(uint16_t box_index, FC_LL_TAPE_HEAD* tapes) {
  auto& v = tapes->drives;
  for (auto& e : v)
    if (e->TapeDriveReg.driveCntlrIndex == box_index) {
      CloseFcaHandle(e->hTape);
      e->hTape = nullptr;
    }
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return e->TapeDriveReg.driveCntlrIndex == box_index; }),
          v.end());
}

void LlFreeTapeLists(FC_LL_TAPE_HEAD* tapes) {
  for (auto& e : tapes->drives) CloseFcaHandle(e->hTape);
  tapes->drives.clear();
}

int CreateFcTapeList(FCA_LL_HEAD* head) {
  FC_LL_TAPE_HEAD& t = head->TapeData;
  std::vector<std::unique_ptr<FC_LL_TAPE_DRIVE>> keep;
  for (auto& e : t.drives) {
    const VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
    const bool removed = (d.driveStatus == 6 || d.driveStatus == 7) && (d.driveOldStatus == 6 || d.driveOldStatus == 7);
    if (e->bBoxTape && !removed && LlFindSs2BoxByIndex(1, d.driveCntlrIndex) != nullptr)
      keep.push_back(std::move(e));
    else
      CloseFcaHandle(e->hTape);
  }
  t.drives = std::move(keep);
  return 0;
}

int UpdateAllFcTapeData(FCA_LL_HEAD* head) {
  int result = 0;
  static uint8_t p2[1024], p3[1024], p3e[1024];
  uint8_t worst = 1;
  for (auto& e : head->TapeData.drives) {
    VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
    FcBxGetHotPlugTapeStatus(e.get(), &head->bForceRecreate);
    if (d.driveStatus != 6 && d.driveStatus != 7) {
      uint32_t n2 = sizeof p2;
      char gone = 0;
      std::memset(p2, 0, sizeof p2);
      if (const int r = FcGetLogSense(e->hTape, 0x02, &n2, p2, &gone); r != 0) {
        if (gone)
          d.driveStatus = 5;
        else if (result == 0)
          result = r;
      } else {
        d.driveStatus = 2;
        uint32_t n3 = sizeof p3;
        std::memset(p3, 0, sizeof p3);
        if (FcGetLogSense(e->hTape, 0x03, &n3, p3, &gone) == 0) {
          AssignCountersForPage2and3(e.get(), p2, n2, p3, n3);
          uint32_t n = sizeof p3e;
          std::memset(p3e, 0, sizeof p3e);
          if (FcGetLogSense(e->hTape, 0x3E, &n, p3e, &gone) == 0) AssignCleaningFromPage3E(e.get(), p3e, n);
        }
      }
    }
    d.driveCondition = FcTapeCondition(d);
    worst = std::max(worst, d.driveCondition);
  }
  head->TapeData.bTapeOverallCondition = worst;
  return result;
}

void CheckFctpTraps(FCA_LL_HEAD* head) {
  const bool send = head->TapeData.bDisableFcTapeTraps == 0;
  for (auto& e : head->TapeData.drives) {
    VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
    if (d.driveStatus != d.driveOldStatus) {
      if ((d.driveOldStatus != 0 || d.driveStatus > 2) && send) {
        ++d.driveStatusTrapCount;
        SendFctpTrap(16023, &d);
      }
      d.driveOldStatus = d.driveStatus;
    }
    if (d.driveCleanReq == 2 && d.driveOldCleanReq != 2) {
      if (send) SendFctpTrap(16024, &d);
      d.driveOldCleanReq = 2;
    }
    if (d.driveCleanTapeRepl == 2 && d.driveCleanOldTapeRepl != 2) {
      if (send) SendFctpTrap(16025, &d);
      d.driveCleanOldTapeRepl = 2;
    }
  }
}
