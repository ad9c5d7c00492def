/*
 * Finds SCSI tape drives, tape libraries and the bridges they hang off, keeps them in sorted
 * lists, and polls them for status and traps. Commands go through tape_command, and the decoders
 * turn the returned pages into the numeric fields of the records. CreateFcTapeList builds fresh
 * lists while taking known entries over from the current ones, so trap history survives; box tapes
 * come in through FcBxCreateTape and are carried across. UpdateAllFcTapeData then refreshes status
 * and conditions, and CheckFctpTraps compares each status with its old value. That order matters:
 * traps report what the last poll stored, and the old values also decide when a pulled box tape
 * counts as removed.
 */
#include "storage/agents/zagfcad/fca_tapes.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_lists.h"
#include "storage/agents/zagfcad/fca_traps.h"

namespace {

// When set, this replaces FcDelay for the waits between retries; an empty function brings FcDelay
// back.
std::function<void(unsigned)> g_delay;

// The maker's name in inquiry data (its bridges, drives and libraries).
constexpr const char* kFcMaker = "TORVEX";

void delay(unsigned ms) {
  if (g_delay)
    g_delay(ms);
  else
    FcDelay(ms);
}

// Big-endian, as SCSI pages store their numbers: bytes 01h 2Ch give 1 * 256 + 44 = 300.
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// Copies n bytes of a fixed field as text, trailing blanks removed.
void field_text(char* out, const uint8_t* field, std::size_t n) {
  // The output needs n + 1 bytes, because the terminator goes after the full field width.
  std::memcpy(out, field, n);
  out[n] = '\0';
  // A NUL inside the field would end the text early, so each becomes a blank first; "AB", NUL, "C"
  // reads as "AB C", while NULs at the end vanish with the trailing blanks.
  for (std::size_t i = 0; i < n; ++i)
    if (out[i] == '\0') out[i] = ' ';
  RemoveTrailingBlanks(out);
}

// One command with the retry rule of the tape commands (attempts 3), or
// without retries (attempts 1).
int tape_command(UW_FCA_HANDLE* h, const uint8_t* cdb, uint8_t cdb_len, uint32_t* size, void* buffer, char* gone,
                 bool log_page, int attempts = 3) {
  // The size is both the room in the buffer and the answer's length, so the requested value is
  // saved and every attempt starts from it again, not from what a failed attempt left behind.
  const uint32_t want = size != nullptr ? *size : 0;
  int r = -1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The pass block is cleared for each attempt, so sense data of an earlier failure cannot be
    // taken for the current one. The command must fit in bCdb; FcTapeCommand limits its callers'
    // commands to 16 bytes for this.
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
      // The mask drops the top bit, so 70h and F0h both pass as current sense data in the fixed
      // format; only there do the key and code offsets below hold.
      if (log_page && gone != nullptr && (s[0] & 0x7F) == 0x70) {
        const uint8_t key = s[2] & 0x0F, asc = s[12], ascq = s[13];
        // Key 4 with 05h/00h means the unit does not respond to selection, and key 5 with 25h/00h
        // that the logical unit is not supported. Neither key is one checkSenseBuffer accepts for
        // a retry, so the loop ends right after the flag is set.
        if ((key == 4 && asc == 0x05 && ascq == 0) || (key == 5 && asc == 0x25 && ascq == 0)) *gone = 1;
      }
      // Only unit attention (1) and not ready (2) are worth another attempt, since both can pass
      // by themselves; any other sense is final.
      const int c = checkSenseBuffer(s);
      if (c != 1 && c != 2) break;
    } else if (gone == nullptr || *gone == 0) {
      // Without sense data there is no ground for a retry, so the transport's result is returned
      // after the first failure when the flag is absent or still 0.
      break;
    }
    // No wait follows the last attempt: three failing attempts cost two delays of 1000 ms.
    if (attempt + 1 < attempts) delay(1000);
  }
  return r;
}

bool same_address(const VQX_FC_TAPE_DRIVE& a, const VQX_FC_TAPE_DRIVE& b) {
  return CompareFcScsiAddr(FcScsiAddrOf(a), FcScsiAddrOf(b)) == 0;
}

}  // namespace

// ------------------------------------------------------------ decoders

int checkSenseBuffer(const uint8_t* sense) {
  // Null, deferred errors (71h) and the descriptor format give -1, which tape_command treats as
  // not to be retried.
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
  // The walk ends at the smallest of the page's own length, the 1024-byte buffers used here (1020
  // + 4) and the bytes received. A page length of 12 with 1024 bytes received ends it at 16.
  const uint32_t end = std::min(std::min<uint32_t>(be16(page + 2), 1020) + 4, length);
  for (uint32_t at = 4; at + 4 <= end;) {
    const uint8_t n = page[at + 3];
    // Each parameter is a four-byte header, whose last byte is the value length, and then the
    // value. This check keeps the returned pointer and count inside the received data, so callers
    // need only test the count.
    if (at + 4 + n > end) break;  // a parameter that does not fit ends the walk
    if (be16(page + at) == code) {
      *n_out = n;
      return page + at + 4;
    }
    // The header alone moves the walk on by 4, so a parameter of length 0 cannot stall it.
    at += 4u + n;
  }
  return nullptr;
}

}  // namespace

// Returns 0 with the value, or -1. The value is -1 when the parameter is missing and 0 when it is
// there with a length that is not handled, so callers should go by the result and not by the
// value.
int getParmVal(const uint8_t* page, uint16_t code, int32_t* value, uint32_t length) {
  if (value != nullptr) *value = -1;
  uint8_t n = 0;
  const uint8_t* v = length == 0 ? nullptr : find_param(page, code, length, &n);
  if (v == nullptr) return -1;
  uint32_t x = 0;
  // Values of one to four bytes are read big-endian: 01h 02h gives 258. A four-byte value with its
  // top bit set turns negative in the int32_t, and callers cast it back to unsigned to get the
  // same bits.
  if (n >= 1 && n <= 4) {
    for (int i = 0; i < n; ++i) x = x << 8 | v[i];
  } else if (n == 8) {
    // Of an eight-byte counter only the low four bytes are kept, so the result is the counter
    // modulo 2^32.
    for (int i = 4; i < 8; ++i) x = x << 8 | v[i];
  } else {
    if (value != nullptr) *value = 0;
    return -1;
  }
  if (value != nullptr) *value = static_cast<int32_t>(x);
  return 0;
}

// Fills the error counters from the write error page (2) and the read error page (3). Every field
// is written on each call, so a parameter the drive stops reporting goes back to unknown and does
// not keep an old number.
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
    // One found parameter is enough for a number: if page 2 has code 3 = 5 and code 6 = 1 and page
    // 3 has neither, the total is 6 and the uncorrectable count is 1. A reported 0 stays 0 and is
    // not confused with unknown.
    return any ? total : kFcTapeUnknown;
  };
  c.tapeCountersTotalErrors = sum({{2, 3}, {2, 6}, {3, 3}, {3, 6}});
  c.tapeCountersTotalUncorrectable = sum({{2, 6}, {3, 6}});
  c.tapeCountersTotalBytes = sum({{2, 5}, {3, 5}});
}

// Sets the two cleaning flags that FcTapeCondition looks at. When parameter 1 is missing they keep
// their previous values, whereas the cleaning tape count becomes unknown when parameter 3 is
// missing.
void AssignCleaningFromPage3E(FC_LL_TAPE_DRIVE* d, const uint8_t* page, uint32_t length) {
  VQX_FC_TAPE_DRIVE& r = d->TapeDriveReg;
  // Parameter 1: its first byte holds the flags.
  uint8_t n = 0;
  if (const uint8_t* flags = find_param(page, 1, length, &n); flags != nullptr && n >= 1) {
    r.driveCleanTapeRepl = (flags[0] & 0x01) ? 2 : 3;
    // Either of the two bits asks for cleaning. Flags of 04h give driveCleanReq 2 (yes) and
    // driveCleanTapeRepl 3 (no).
    r.driveCleanReq = (flags[0] & 0x06) ? 2 : 3;
  }
  int32_t v = 0;
  r.driveCleanTapeCount = getParmVal(page, 3, &v, length) == 0 ? static_cast<uint32_t>(v) : kFcTapeUnknown;
}

// The tests run from worst to best: a drive with status 5 that also wants cleaning gets 4, not 3.
// Higher numbers are worse, which lets the callers combine conditions with std::max.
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

// Orders by controller, then bus, target and lun, with 0 for equal addresses. The insert functions
// keep the lists sorted by this order and the lookups by address take 0 as a match, so both depend
// on it.
int CompareFcScsiAddr(const FcScsiAddr& a, const FcScsiAddr& b) {
  if (a.cntlr != b.cntlr) return a.cntlr - b.cntlr;
  if (a.bus != b.bus) return a.bus - b.bus;
  if (a.target != b.target) return a.target - b.target;
  return a.lun - b.lun;
}

// Translates the LUN seen on the fibre side into the bridge's SCSI address. Without a matching
// record the bus and target stay 255 and the lun is the fibre LUN itself; the result is 0 in that
// case too, so callers must look at the address to tell.
int FindFcScsiAddr(const FC_LL_TAPE_CNTLR* c, FcScsiAddr* out, uint8_t fibre_lun) {
  *out = {c->TapeCntlrReg.tapeCntlrIndex, 255, 255, fibre_lun};
  const int n = std::min<int>(c->LunMap.bNumRecords, 80);
  for (int i = 0; i < n; ++i)
    if (c->LunMap.LunMap[i].bFcLun == fibre_lun) {
      out->bus = c->LunMap.LunMap[i].bScsiBus;
      out->target = c->LunMap.LunMap[i].bScsiTarget;
      out->lun = c->LunMap.LunMap[i].bScsiLun;
      break;
    }
  return 0;
}

void AssignLibraryStatusFromPage3E(FC_LL_TAPE_LIBRARY* lib, const uint8_t* page, uint32_t length) {
  VQX_FC_TAPE_LIBRARY& r = lib->LibraryReg;
  uint8_t n = 0;
  // All five bytes are needed at once: status, door status and three more status bytes. A shorter
  // parameter leaves the previous values in place.
  if (const uint8_t* flags = find_param(page, 1, length, &n); flags != nullptr && n >= 5) {
    r.libraryStatus = flags[0];
    r.libraryDoorStatus = flags[1];
    std::memcpy(lib->bLibraryStatus, flags + 2, 3);
  }
  int32_t v = 0;
  // For the maker's own libraries these two numbers come from page 37h through
  // AssignLibraryStatsFromPage37, so they are not touched here.
  if (!lib->bVendorLibrary) {
    r.libraryStatHours = getParmVal(page, 0x1000, &v, length) == 0 ? static_cast<uint32_t>(v) : kFcTapeUnknown;
    r.libraryStatMoves = getParmVal(page, 0x1001, &v, length) == 0 ? static_cast<uint32_t>(v) : kFcTapeUnknown;
  }
}

void AssignLibraryStatsFromPage37(FC_LL_TAPE_LIBRARY* lib, const uint8_t* page, uint32_t length) {
  VQX_FC_TAPE_LIBRARY& r = lib->LibraryReg;
  int32_t v = 0;
  r.libraryStatHours = getParmVal(page, 1, &v, length) == 0 ? static_cast<uint32_t>(v) : kFcTapeUnknown;
  r.libraryStatMoves = getParmVal(page, 2, &v, length) == 0 ? static_cast<uint32_t>(v) : kFcTapeUnknown;
}

// The order of the tests decides: status 1 counts as unknown only while the door has nothing worse
// to say, so status 1 with door status 4 gives 3. Status 4 or 5 wins over the door.
uint8_t FcLibraryCondition(const VQX_FC_TAPE_LIBRARY& l) {
  if (l.libraryStatus == 1 && (l.libraryDoorStatus == 1 || l.libraryDoorStatus == 2)) return 1;
  if (l.libraryStatus == 4 || l.libraryStatus == 5) return 4;
  if (l.libraryStatus == 3 || l.libraryDoorStatus == 4) return 3;
  return 2;
}

// Reads the serial numbers from an element status answer, one string per descriptor in page order.
// Short or missing data gives fewer strings or none; only a count above 16 sets too_many, and then
// nothing is read.
std::vector<std::string> FcElementSerials(const uint8_t* es, uint32_t n, bool* too_many) {
  std::vector<std::string> serials;
  *too_many = false;
  constexpr uint32_t kHeaders = offsetof(ELEMENT_STATUS, Elements);
  if (es == nullptr || n < kHeaders) return serials;
  n = std::min<uint32_t>(n, sizeof(ELEMENT_STATUS));
  const uint32_t count = be16(es + 2);
  if (count > 16) {
    *too_many = true;
    return serials;
  }
  // Each descriptor as long as the page says, at most its place in the record.
  const uint32_t stride = std::min<uint32_t>(be16(es + 10), sizeof(FC_ELEMENT_DESCRIPTOR));
  // A descriptor with room for a 4-byte start and 20 characters holds the long serial number,
  // otherwise 10 characters are taken. A length of 16 therefore reads 10, and anything below 14
  // holds no serial number at all.
  const uint32_t chars = stride >= 24 ? 20 : 10;
  if (stride < 4 + chars) return serials;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = kHeaders + i * stride;
    // Descriptors are read only while they lie wholly in the received bytes; the first that does
    // not fit ends the list.
    if (at + 4 + chars > n) break;
    char text[21];
    field_text(text, es + at + 4, chars);
    serials.emplace_back(text);
  }
  return serials;
}

// Gives 2 or 3 for the two known bridge products of the maker and 1 for everything else. Both the
// vendor and the product must match exactly once their trailing blanks are gone.
uint8_t FcTapeCntlrType(const BRIDGE_INQUIRY& b) {
  char vendor[8], product[5];
  field_text(vendor, b.bVendor, sizeof b.bVendor);
  field_text(product, b.bProductId, sizeof b.bProductId);
  if (std::strcmp(vendor, kFcMaker) != 0) return 1;
  if (std::strcmp(product, "FCB1") == 0) return 2;
  if (std::strcmp(product, "FCB2") == 0) return 3;
  return 1;
}

// Takes vendor, product and firmware revision from the standard inquiry offsets (8, 16 and 32),
// from the model page when one is given. The subtype at byte 43 comes from the standard inquiry in
// both cases, which is why the callers insist on at least 44 bytes of it.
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
  // Bounded by the length the page states, the 64 characters kept, and the bytes that arrived
  // after the header. With page[3] = 20 and n = 16 only 12 characters are copied.
  const uint32_t len = std::min<uint32_t>({page[3], 64, n - 4});
  std::memcpy(d->driveSerialNumber, page + 4, len);
  d->driveSerialNumber[len] = '\0';
}

void FcTapeBaySpeed(VQX_FC_TAPE_DRIVE* d, const uint8_t* id) {
  // Without this bit the bay, width and speed bytes are not used and the fields keep the defaults
  // of init_tape_drive (bay 255, the others 1).
  if ((id[103] & 0x02) == 0) return;
  d->driveBay = id[115];
  d->driveCurrentWidth = (id[103] & 0x04) ? 3 : 2;
  // The tests go from the most to the least specific flag, so when several speed bits are set the
  // first match decides: byte 106 bit 0 wins over bit 7 of byte 103, and that one over bit 6.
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
  // The limit keeps the size within the single length byte that the command carries.
  if (size == nullptr || *size > 252) return -1;
  // Page 0 asks for the standard inquiry data, with the vital page bit off; any other page number
  // sets the bit. Page 0 of the vital data can therefore not be requested through this function.
  const uint8_t cdb[6] = {0x12, static_cast<uint8_t>(page != 0 ? 1 : 0), page, 0, static_cast<uint8_t>(*size), 0};
  return tape_command(h, cdb, 6, size, buffer, gone, false);
}

int FcTapeCommand(UW_FCA_HANDLE* h, const uint8_t* cdb, uint8_t cdb_length, uint32_t* size, void* buffer) {
  if (cdb_length > 16) return -1;
  return tape_command(h, cdb, cdb_length, size, buffer, nullptr, false);
}

// Asks for the cumulative values of a log page. Page 3Eh also needs a control byte of 40h. The
// flag is raised only by the sense codes tape_command looks for when log_page is true.
int FcGetLogSense(UW_FCA_HANDLE* h, uint8_t page, uint32_t* size, void* buffer, char* gone) {
  if (size == nullptr) return -1;
  const uint8_t cdb[10] = {0x4D, 0, static_cast<uint8_t>(0x40 | page), 0, 0, 0, 0,
                           static_cast<uint8_t>(*size >> 8), static_cast<uint8_t>(*size),
                           static_cast<uint8_t>(page == 0x3E ? 0x40 : 0)};
  const int r = tape_command(h, cdb, 10, size, buffer, gone, true);
  // An answer carrying a different page counts as empty: the result stays 0 but the size becomes
  // 0, and the decoders then find no parameters and store unknown or keep what they had.
  if (r == 0 && *size > 0 && (static_cast<const uint8_t*>(buffer)[0] & 0x3F) != page) *size = 0;
  return r;
}

namespace {

// A vendor command of the bridge: {3Ch, 01h, page, 'V', 'Q', 'X', 0, size}.
int bridge_command(UW_FCA_HANDLE* h, uint8_t page, uint32_t* size, void* buffer) {
  if (size == nullptr) return -1;
  const uint8_t cdb[10] = {0x3C, 0x01, page, 'V', 'Q', 'X', 0, static_cast<uint8_t>(*size >> 8),
                           static_cast<uint8_t>(*size), 0};
  return tape_command(h, cdb, 10, size, buffer, nullptr, false);
}

}  // namespace

int FcGetBridgeInquiryInfo(UW_FCA_HANDLE* h, uint32_t* size, void* buffer) { return bridge_command(h, 0x0A, size, buffer); }

int FcGetBridgeMappingInfo(UW_FCA_HANDLE* h, uint32_t* size, void* buffer) { return bridge_command(h, 0x0C, size, buffer); }

// Asks for up to 16 data transfer elements, that is drives, with their volume tags. It is tried
// once, without retries, and any failure sets the flag, whatever the sense data says.
int FcGetLibraryElementStatus(UW_FCA_HANDLE* h, uint32_t* size, void* buffer, char* gone) {
  if (size == nullptr) return -1;
  const uint8_t cdb[12] = {0xB8, 0x14, 0, 0, 0, 16, 0, static_cast<uint8_t>(*size >> 16), static_cast<uint8_t>(*size >> 8),
                           static_cast<uint8_t>(*size), 0, 0};
  const int r = tape_command(h, cdb, 12, size, buffer, nullptr, false, 1);
  if (r != 0 && gone != nullptr) *gone = 1;
  return r;
}

int FcTestUnitReady(UW_FCA_HANDLE* h, char* gone) {
  const uint8_t cdb[6] = {0x00, 0, 0, 0, 0, 0};
  return tape_command(h, cdb, 6, nullptr, nullptr, gone, false);
}

// Only the lowest bit of prevent is sent. The command is given a single attempt, so a unit
// attention or a not ready drive comes back to the caller as a failure.
int FcPreventAllowMediumRemoval(UW_FCA_HANDLE* h, uint8_t prevent, char* gone) {
  const uint8_t cdb[6] = {0x1E, 0, 0, 0, static_cast<uint8_t>(prevent & 1), 0};
  return tape_command(h, cdb, 6, nullptr, nullptr, gone, false, 1);
}

// ------------------------------------------------------------ box tapes

int FcBxIsTapeSupported(const uint8_t* identify) {
  uint32_t board = 0;
  std::memcpy(&board, identify + 26, 4);
  return board == kFcaBoxTapeController ? 1 : 0;
}

namespace {

// Fills an entry from scratch for a drive in a box. The bus is one-based here, and the inquiry
// must hold at least 44 bytes. The result is that of the serial number page alone; the other
// queries are optional and leave defaults behind.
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
  // Only drives with this mark are asked for page CCh, and the page is used as the model source
  // only if it names the maker, in upper or lower case.
  if ((inquiry[41] & 0x0F) == 0x0C) {
    uint32_t n = sizeof page_cc;
    char gone = 0;
    if (FcGetInquiryInfo(tape, 0xCC, &n, page_cc, &gone) == 0 && n >= 36) {
      char vendor[9];
      field_text(vendor, page_cc + 8, 8);
      if (strncasecmp(vendor, kFcMaker, 6) == 0) {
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
  // The drive number has the zero-based bus in the high bits and the target in the low four: bus 2
  // and target 3 give 10h | 80h | 3 = 93h.
  const uint8_t drive_id = static_cast<uint8_t>(((bus - 1) << 4) | 0x80 | target);
  if (IdentifyPhysicalDrive(array, drive_id, id) == 0) FcTapeBaySpeed(&d, id);
  // Written last, because the text includes the bay number that FcTapeBaySpeed may just have set;
  // otherwise it shows 255.
  std::snprintf(d.driveLocation, sizeof d.driveLocation, "Storage system \"%s\", SCSI bus %u, Target %u (Bay %u)",
                box->Box.ChassisReg.chassisName, bus, target, d.driveBay);
  return result;
}

// The same drive taken back by a rebuild keeps what it has reported: its
// remembered values and trap count, and the values they are checked against,
// so the rebuild reports nothing again (a drive marked removed is asked again,
// and its return is reported).
void keep_reported(const VQX_FC_TAPE_DRIVE& was, VQX_FC_TAPE_DRIVE* d) {
  d->driveOldStatus = was.driveOldStatus;
  d->driveStatusTrapCount = was.driveStatusTrapCount;
  d->driveOldCleanReq = was.driveOldCleanReq;
  d->driveCleanOldTapeRepl = was.driveCleanOldTapeRepl;
  // A drive that was marked removed keeps the status 1 of init_tape_drive instead. Its old status
  // is still 6 or 7, so when the next poll sets 2 the trap check sees a change.
  if (was.driveStatus != 6 && was.driveStatus != 7) d->driveStatus = was.driveStatus;
  d->driveCleanReq = was.driveCleanReq;
  d->driveCleanTapeRepl = was.driveCleanTapeRepl;
  d->driveCondition = was.driveCondition;
}

}  // namespace

// Asks one zero-based bus and target for a tape drive and lists it. On success the handle belongs
// to the new entry; on failure it is closed here and an entry already at that address stays as it
// was. A device that answers but is no tape gives 0 without being listed.
int FcBxCheckForTape(FCA_LL_FCA_BOX* box, UW_FCA_HANDLE* array, uint8_t bus, uint8_t target, FC_LL_TAPE_HEAD* tapes) {
  UW_FCA_HANDLE* tape = nullptr;
  if (FcBxGetTapeHandle(array, bus, target, &tape) != 0 || tape == nullptr) return -1;
  uint8_t inquiry[96] = {};
  uint32_t n = sizeof inquiry;
  char gone = 0;
  int r = FcGetInquiryInfo(tape, 0, &n, inquiry, &gone);
  // Device type 1 is sequential access. The 44 bytes cover the offsets 41 and 43 that are read
  // later.
  if (r != 0 || n < 44 || (inquiry[0] & 0x1F) != 1) {
    CloseFcaHandle(tape);
    return r;
  }
  VQX_FC_TAPE_DRIVE address{};
  address.driveCntlrIndex = box->Box.ChassisReg.chassisIndex;
  // The lists hold one-based bus numbers while the maps and the handle call count from 0.
  address.driveScsiBus = static_cast<uint8_t>(bus + 1);
  address.driveScsiTarget = target;
  std::unique_ptr<FC_LL_TAPE_DRIVE> e = LlRemoveTapeDriveByIndex(tapes, address);
  std::optional<VQX_FC_TAPE_DRIVE> was;
  if (e) {
    // The entry is about to get the new handle, so its old one must be closed first or it would be
    // lost.
    CloseFcaHandle(e->hTape);
    e->hTape = nullptr;
    was = e->TapeDriveReg;
  } else {
    e = std::make_unique<FC_LL_TAPE_DRIVE>();
  }
  init_tape_drive(box, array, tape, static_cast<uint8_t>(bus + 1), target, inquiry, e.get());
  const VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
  // Only the same drive keeps its history. A different drive in the same place starts with fresh
  // values, so its state is reported as its own.
  if (was && std::strncmp(was->driveSerialNumber, d.driveSerialNumber, sizeof d.driveSerialNumber) == 0)
    keep_reported(*was, &e->TapeDriveReg);
  LlInsertTapeDrive(tapes, std::move(e));
  return 0;
}

// Does nothing but clear bTapesFound on other boards. A drive that fails its check does not stop
// the rest, and the result is 0 either way.
int FcBxCreateTape(FCA_LL_FCA_BOX* box, UW_FCA_HANDLE* array, const uint8_t* identify, FC_LL_TAPE_HEAD* tapes) {
  box->bTapesFound = static_cast<uint8_t>(FcBxIsTapeSupported(identify));
  if (!box->bTapesFound) return 0;
  // Both maps start equal, so FcBxLookForNewDevices finds nothing new until the current map gains
  // a bit.
  std::memcpy(box->PrevNonDiskMap, identify + 86, 16);
  std::memcpy(box->CurNonDiskMap, identify + 86, 16);
  const int buses = std::min<int>(box->Shape.buses, 8), per_bus = std::min<int>(box->Shape.drives_per_bus, 16);
  for (int b = 0; b < buses; ++b) {
    // Two bytes per bus, low byte first: 08h 01h make 0108h, which stands for targets 3 and 8.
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

// Marks a box tape as removed when its bit is gone from the current map. It works in two steps
// through driveOldStatus, which CheckFctpTraps updates: the first poll turns 2 into 6 or 5 into 7,
// and a later poll that finds the old status already 6 or 7 asks for a rebuild. In between, the
// removal can be reported before CreateFcTapeList drops the entry.
int FcBxGetHotPlugTapeStatus(FC_LL_TAPE_DRIVE* drive, uint8_t* changed) {
  VQX_FC_TAPE_DRIVE& d = drive->TapeDriveReg;
  // Bridge-attached drives carry 1 here and have no place in a box map.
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
      // The status is set again so that it cannot drift away from the removal already reported.
      d.driveStatus = d.driveOldStatus;
      if (changed != nullptr) *changed = 1;
      break;
    default:
      break;
  }
  return 0;
}

// Takes the worst drive condition of the chassis, or 1 when it has no tapes. It relies on
// driveCondition being up to date from the last poll.
void FcBxUpdateTapeDrvCondition(const FC_LL_TAPE_HEAD* tapes, VQX_SS2_CHASSIS* chassis) {
  uint8_t worst = 1;
  for (const auto& t : tapes->drives)
    if (t->TapeDriveReg.driveCntlrIndex == chassis->chassisIndex)
      worst = std::max(worst, t->TapeDriveReg.driveCondition);
  chassis->chassisFcaTapeDrvCondition = worst;
}

// ------------------------------------------------------------ the lists

namespace {

// Takes the first match out of the list and hands its ownership to the caller, or returns null.
// Open handles stay open, so the caller must close or replace them.
template <typename T, typename Match>
std::unique_ptr<T> unlink_first(std::vector<std::unique_ptr<T>>& list, Match match) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it && match(**it)) {
      auto e = std::move(*it);
      list.erase(it);
      return e;
    }
  return nullptr;
}

bool same_text(const char* a, const char* b, std::size_t n) { return std::strncmp(a, b, n) == 0; }

}  // namespace

// Inserts before the first entry that is not smaller, which keeps the order. Equal addresses are
// accepted here, unlike in LlInsertTapeLibrary.
void LlInsertTapeDrive(FC_LL_TAPE_HEAD* tapes, std::unique_ptr<FC_LL_TAPE_DRIVE> drive) {
  const FcScsiAddr a = FcScsiAddrOf(drive->TapeDriveReg);
  auto at = std::find_if(tapes->drives.begin(), tapes->drives.end(),
                         [&](const auto& e) { return CompareFcScsiAddr(FcScsiAddrOf(e->TapeDriveReg), a) >= 0; });
  tapes->drives.insert(at, std::move(drive));
}

// Returns null when the list took the library. For an address already present the library comes
// back to the caller, who must not lose a handle it may hold.
std::unique_ptr<FC_LL_TAPE_LIBRARY> LlInsertTapeLibrary(FC_LL_TAPE_HEAD* tapes, std::unique_ptr<FC_LL_TAPE_LIBRARY> lib,
                                                        char* duplicate) {
  const FcScsiAddr a = FcScsiAddrOf(lib->LibraryReg);
  auto at = std::find_if(tapes->libraries.begin(), tapes->libraries.end(),
                         [&](const auto& e) { return CompareFcScsiAddr(FcScsiAddrOf(e->LibraryReg), a) >= 0; });
  const bool dup = at != tapes->libraries.end() && CompareFcScsiAddr(FcScsiAddrOf((*at)->LibraryReg), a) == 0;
  if (duplicate != nullptr) *duplicate = dup ? 1 : 0;
  if (dup) return lib;
  tapes->libraries.insert(at, std::move(lib));
  return nullptr;
}

void LlInsertTapeCntlr(FC_LL_TAPE_HEAD* tapes, std::unique_ptr<FC_LL_TAPE_CNTLR> cntlr) {
  const uint16_t index = cntlr->TapeCntlrReg.tapeCntlrIndex;
  auto at = std::find_if(tapes->cntlrs.begin(), tapes->cntlrs.end(),
                         [&](const auto& e) { return e->TapeCntlrReg.tapeCntlrIndex >= index; });
  tapes->cntlrs.insert(at, std::move(cntlr));
}

std::unique_ptr<FC_LL_TAPE_DRIVE> LlRemoveTapeDrive(FC_LL_TAPE_HEAD* tapes, const char* serial) {
  return unlink_first(tapes->drives, [&](const FC_LL_TAPE_DRIVE& e) {
    return same_text(e.TapeDriveReg.driveSerialNumber, serial, sizeof e.TapeDriveReg.driveSerialNumber);
  });
}

std::unique_ptr<FC_LL_TAPE_LIBRARY> LlRemoveTapeLibrary(FC_LL_TAPE_HEAD* tapes, const char* serial) {
  return unlink_first(tapes->libraries, [&](const FC_LL_TAPE_LIBRARY& e) {
    return same_text(e.LibraryReg.librarySerialNumber, serial, sizeof e.LibraryReg.librarySerialNumber);
  });
}

std::unique_ptr<FC_LL_TAPE_CNTLR> LlRemoveTapeCntlr(FC_LL_TAPE_HEAD* tapes, const char* wwn) {
  return unlink_first(tapes->cntlrs, [&](const FC_LL_TAPE_CNTLR& e) {
    return same_text(e.TapeCntlrReg.tapeCntlrWWN, wwn, sizeof e.TapeCntlrReg.tapeCntlrWWN);
  });
}

// Matches by the whole address; the other fields of the given record are not looked at.
std::unique_ptr<FC_LL_TAPE_DRIVE> LlRemoveTapeDriveByIndex(FC_LL_TAPE_HEAD* tapes, const VQX_FC_TAPE_DRIVE& a) {
  return unlink_first(tapes->drives, [&](const FC_LL_TAPE_DRIVE& e) { return same_address(e.TapeDriveReg, a); });
}

FC_LL_TAPE_DRIVE* LlFindTapeDrive(const FC_LL_TAPE_HEAD* tapes, const char* serial) {
  for (const auto& e : tapes->drives)
    if (same_text(e->TapeDriveReg.driveSerialNumber, serial, sizeof e->TapeDriveReg.driveSerialNumber)) return e.get();
  return nullptr;
}

FC_LL_TAPE_CNTLR* LlFindTapeCntlr(const FC_LL_TAPE_HEAD* tapes, const char* wwn) {
  for (const auto& e : tapes->cntlrs)
    if (same_text(e->TapeCntlrReg.tapeCntlrWWN, wwn, sizeof e->TapeCntlrReg.tapeCntlrWWN)) return e.get();
  return nullptr;
}

// Closes the handles before the entries are destroyed, then drops every drive with that controller
// index, box tapes included when the index is that of a chassis.
void LlFreeTapeDrivesByCntlr(uint16_t index, FC_LL_TAPE_HEAD* tapes) {
  auto& v = tapes->drives;
  for (auto& e : v)
    if (e->TapeDriveReg.driveCntlrIndex == index) {
      CloseFcaHandle(e->hTape);
      e->hTape = nullptr;
    }
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return e->TapeDriveReg.driveCntlrIndex == index; }),
          v.end());
}

// Closes all handles and empties the lists, but leaves usTapeCntlrCount alone, so the numbering of
// controllers goes on. Entries may be null, for example after one was moved to another list.
void LlFreeTapeLists(FC_LL_TAPE_HEAD* tapes) {
  for (auto& e : tapes->drives)
    if (e) CloseFcaHandle(e->hTape);
  for (auto& e : tapes->libraries)
    if (e) CloseFcaHandle(e->hLibrary);
  for (auto& e : tapes->cntlrs)
    if (e) CloseFcaHandle(e->hTapeCntlr);
  tapes->drives.clear();
  tapes->libraries.clear();
  tapes->cntlrs.clear();
}

namespace {

// The serial number of a device's inquiry page 80h ("" when it has none).
std::string device_serial(UW_FCA_HANDLE* h) {
  uint8_t page[68] = {};
  uint32_t n = sizeof page;
  char gone = 0;
  if (FcGetInquiryInfo(h, 0x80, &n, page, &gone) != 0) return "";
  VQX_FC_TAPE_DRIVE d{};
  FcTapeSerial(&d, page, n);
  return d.driveSerialNumber;
}

// The standard inquiry data of a device (96 bytes): false when it does not answer.
bool device_inquiry(UW_FCA_HANDLE* h, uint8_t* inquiry) {
  uint32_t n = 96;
  char gone = 0;
  return FcGetInquiryInfo(h, 0, &n, inquiry, &gone) == 0 && n >= 44;
}

bool maker_vendor(const uint8_t* inquiry) {
  char vendor[9];
  field_text(vendor, inquiry + 8, 8);
  return std::strcmp(vendor, kFcMaker) == 0;
}

// The tape controller a device hangs off, from the device's bridge inquiry:
// found in the new lists, else kept from the current ones (its index, status
// history and trap counts), else new. Null when the bridge does not answer.
FC_LL_TAPE_CNTLR* bridge_of(FCA_LL_HOST_CNTLR* host, UW_FCA_HANDLE* device, FC_LL_TAPE_HEAD* old,
                            FC_LL_TAPE_HEAD* fresh) {
  BRIDGE_INQUIRY b{};
  uint32_t n = sizeof b;
  // The answer must reach as far as the Ethernet address field, so that the fields before it were
  // really received.
  if (FcGetBridgeInquiryInfo(device, &n, &b) != 0 || n < offsetof(BRIDGE_INQUIRY, bBridgeEthernetAddress)) return nullptr;
  char wwn[17];
  HexArrayToString(wwn, b.bBridgeFcWwn, 8);
  // Several devices share one bridge, so the second and later ones find the controller that the
  // first one already put in the new lists.
  if (FC_LL_TAPE_CNTLR* c = LlFindTapeCntlr(fresh, wwn)) return c;
  std::unique_ptr<FC_LL_TAPE_CNTLR> c = LlRemoveTapeCntlr(old, wwn);
  if (c) {
    CloseFcaHandle(c->hTapeCntlr);
    c->hTapeCntlr = nullptr;
    // The libraries of the current lists may be freed before the new ones are complete, so the old
    // pointers are dropped here and CreateFcTapeList fills the list again.
    std::fill(std::begin(c->pLibList), std::end(c->pLibList), nullptr);
  } else {
    c = std::make_unique<FC_LL_TAPE_CNTLR>();
    VQX_FC_TAPE_CNTLR& r = c->TapeCntlrReg;
    // The count only goes up and is carried from one build to the next, so an index is not handed
    // to a second controller after the first has gone. With a count of 2 the new index is the
    // first index plus 2, and the count becomes 3.
    r.tapeCntlrIndex = static_cast<uint16_t>(kFcTapeCntlrFirstIndex + fresh->usTapeCntlrCount++);
    r.tapeCntlrStatus = 2;
    r.tapeCntlrCondition = r.tapeCntlrOverallCondition = 1;
    std::memcpy(r.tapeCntlrWWN, wwn, sizeof r.tapeCntlrWWN);
    r.tapeCntlrType = FcTapeCntlrType(b);
  }
  field_text(c->TapeCntlrReg.tapeCntlrFWRev, b.bBridgeFwRev, sizeof b.bBridgeFwRev);
  c->ulHostCntrlNum = host->ulCntlrNum;
  OpenFcTapeCntlrHandle(device, &c->hTapeCntlr);
  // Its LUN map, once per list build: records beyond the bytes received do not count.
  c->LunMap = FC_TAPE_LUN_MAP{};
  uint32_t m = sizeof c->LunMap;
  if (FcGetBridgeMappingInfo(device, &m, &c->LunMap) != 0 || m == 0)
    c->LunMap.bNumRecords = 0;
  else
    c->LunMap.bNumRecords = static_cast<uint8_t>(std::min<uint32_t>({c->LunMap.bNumRecords, 80, (m - 1) / 4}));
  // The plain pointer stays valid after the move, since the list owns the same object.
  FC_LL_TAPE_CNTLR* raw = c.get();
  LlInsertTapeCntlr(fresh, std::move(c));
  return raw;
}

// Writes everything that depends on where a drive is attached, so a kept drive that has moved to
// another bridge or LUN gets its new address in both the drive and the counters record.
void place_drive(FC_LL_TAPE_DRIVE* e, const FC_LL_TAPE_CNTLR* c, const FcScsiAddr& a) {
  VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
  d.driveCntlrIndex = a.cntlr;
  d.driveScsiBus = a.bus;
  d.driveScsiTarget = a.target;
  d.driveScsiLun = a.lun;
  std::memcpy(d.driveCntlrWWN, c->TapeCntlrReg.tapeCntlrWWN, sizeof d.driveCntlrWWN);
  std::snprintf(d.driveLocation, sizeof d.driveLocation, "Tape controller %s, SCSI bus %u, Target %u, Lun %u",
                c->TapeCntlrReg.tapeCntlrWWN, a.bus, a.target, a.lun);
  VQX_FC_TAPE_COUNTERS& k = e->TapeCountersReg;
  k.tapeCountersCntlrIndex = a.cntlr;
  k.tapeCountersScsiBus = a.bus;
  k.tapeCountersScsiTarget = a.target;
  k.tapeCountersScsiLun = a.lun;
}

// A bridge-attached drive: its entry of the current lists (same serial
// number) with the new handle, else a new one from its inquiry. False when
// it is not listed (the caller closes the handle).
bool add_bridge_drive(UW_FCA_HANDLE* h, uint8_t fibre_lun, FC_LL_TAPE_CNTLR* c, FC_LL_TAPE_HEAD* old,
                      FC_LL_TAPE_HEAD* fresh) {
  FcScsiAddr a{};
  FindFcScsiAddr(c, &a, fibre_lun);
  const std::string serial = device_serial(h);
  std::unique_ptr<FC_LL_TAPE_DRIVE> e;
  if (!serial.empty())
    e = unlink_first(old->drives, [&](const FC_LL_TAPE_DRIVE& x) {
      // Box tapes are left out: CreateFcTapeList carries them over by itself, and their handles
      // must not be replaced by one of a bridge.
      return !x.bBoxTape && serial == x.TapeDriveReg.driveSerialNumber;
    });
  if (e) {
    // A kept drive is not asked for its inquiry data again; its status, old values and trap counts
    // stay, and only handle, controller and address are renewed.
    CloseFcaHandle(e->hTape);
  } else {
    uint8_t inquiry[96] = {};
    if (!device_inquiry(h, inquiry)) return false;
    e = std::make_unique<FC_LL_TAPE_DRIVE>();
    VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
    FcTapeIdentity(&d, inquiry, nullptr);
    std::snprintf(d.driveSerialNumber, sizeof d.driveSerialNumber, "%s", serial.c_str());
    d.driveType = maker_vendor(inquiry) ? 2 : 1;
    d.driveStatus = d.driveCleanReq = d.driveCleanTapeRepl = d.driveCondition = 1;
    d.driveCleanTapeCount = kFcTapeUnknown;
    d.driveLibraryDrive = 3;
    d.driveHotPlug = 1;
    d.driveBay = 255;
    d.driveCurrentWidth = d.driveCurrentSpeed = 1;
    VQX_FC_TAPE_COUNTERS& k = e->TapeCountersReg;
    k.tapeCountersReWrites = k.tapeCountersReReads = k.tapeCountersTotalErrors = k.tapeCountersTotalUncorrectable =
        k.tapeCountersTotalBytes = kFcTapeUnknown;
  }
  // From here on the entry owns the handle, which is why the earlier failure returns before this
  // point and leaves closing to the caller.
  e->hTape = h;
  e->pTapeCntlr = c;
  e->TapeDriveReg.driveLibraryDrive = 3;  // until a library names it again
  place_drive(e.get(), c, a);
  LlInsertTapeDrive(fresh, std::move(e));
  return true;
}

// A library: kept (same serial number) or new, unless its address is already
// listed; then the drives its element status names. False when it is not
// listed (the caller closes the handle).
bool add_library(FCA_LL_HEAD* head, UW_FCA_HANDLE* h, uint8_t fibre_lun, FC_LL_TAPE_CNTLR* c, FC_LL_TAPE_HEAD* old,
                 FC_LL_TAPE_HEAD* fresh) {
  FcScsiAddr a{};
  FindFcScsiAddr(c, &a, fibre_lun);
  const std::string serial = device_serial(h);
  std::unique_ptr<FC_LL_TAPE_LIBRARY> e;
  if (!serial.empty()) e = LlRemoveTapeLibrary(old, serial.c_str());
  if (e) {
    CloseFcaHandle(e->hLibrary);
    e->hLibrary = nullptr;
  } else {
    uint8_t inquiry[96] = {};
    if (!device_inquiry(h, inquiry)) return false;
    e = std::make_unique<FC_LL_TAPE_LIBRARY>();
    VQX_FC_TAPE_LIBRARY& r = e->LibraryReg;
    VQX_FC_TAPE_DRIVE identity{};
    FcTapeIdentity(&identity, inquiry, nullptr);
    std::memcpy(r.libraryModel, identity.driveModel, sizeof r.libraryModel);
    std::memcpy(r.libraryFWRev, identity.driveFWRev, sizeof r.libraryFWRev);
    std::snprintf(r.librarySerialNumber, sizeof r.librarySerialNumber, "%s", serial.c_str());
    r.libraryStatus = r.libraryDoorStatus = r.libraryCondition = r.libraryOverallCondition = 1;
    r.libraryStatHours = r.libraryStatMoves = kFcTapeUnknown;
    e->bVendorLibrary = maker_vendor(inquiry) ? 1 : 0;
  }
  VQX_FC_TAPE_LIBRARY& r = e->LibraryReg;
  r.libraryCntlrIndex = a.cntlr;
  r.libraryScsiBus = a.bus;
  r.libraryScsiTarget = a.target;
  r.libraryScsiLun = a.lun;
  std::memcpy(r.libraryCntlrWWN, c->TapeCntlrReg.tapeCntlrWWN, sizeof r.libraryCntlrWWN);
  // The drive list is built again from the element status below, so it must start empty or a kept
  // library would gather its drives twice.
  r.libraryDriveCount = 0;
  e->pTapeCntlr = c;
  FC_LL_TAPE_LIBRARY* raw = e.get();
  char duplicate = 0;
  // A refused library is destroyed here. Its hLibrary is still null at this point, so the caller
  // remains the only one holding the handle and can close it.
  if (LlInsertTapeLibrary(fresh, std::move(e), &duplicate) != nullptr) return false;
  raw->hLibrary = h;

  ELEMENT_STATUS es{};
  uint32_t n = sizeof es;
  char gone = 0;
  // A library that does not give its element status remains listed, with no drives assigned.
  if (FcGetLibraryElementStatus(h, &n, &es, &gone) != 0) return true;
  bool too_many = false;
  for (const std::string& s : FcElementSerials(reinterpret_cast<const uint8_t*>(&es), n, &too_many)) {
    if (s.empty()) continue;
    FC_LL_TAPE_DRIVE* d = nullptr;
    for (const auto& x : fresh->drives)
      if (!x->bBoxTape && s == x->TapeDriveReg.driveSerialNumber) d = x.get();
    // Only drives already in the new lists can be assigned, so all drives must have been found
    // before any library is added. The list has 16 places.
    if (d == nullptr || r.libraryDriveCount >= 16) continue;
    const VQX_FC_TAPE_DRIVE& t = d->TapeDriveReg;
    raw->LibraryReg.libraryDriveList[raw->LibraryReg.libraryDriveCount++] = {t.driveCntlrIndex, t.driveScsiBus,
                                                                             t.driveScsiTarget, t.driveScsiLun};
    d->TapeDriveReg.driveLibraryDrive = 2;
  }
  // More elements than a library record holds: none are read, and the lists
  // are built again later.
  if (too_many) head->bForceRecreate = 1;
  return true;
}

// The bridge-attached drives (or libraries) of one host controller.
int find_bridge_devices(FCA_LL_HEAD* head, FCA_LL_HOST_CNTLR* host, FC_LL_TAPE_HEAD* old, FC_LL_TAPE_HEAD* fresh,
                        bool libraries) {
  std::vector<UW_FCA_HANDLE*> unused;  // closed once the walk no longer needs them
  UW_FCA_HANDLE* previous = nullptr;
  int r = 0;
  for (;;) {
    UW_FCA_HANDLE* h = nullptr;
    uint8_t lun = 0;
    r = libraries ? FcGetNextLibrary(host->hCntlr, previous, &h, &lun) : FcGetNextTape(host->hCntlr, previous, &h, &lun);
    if (r != 0 || h == nullptr) break;
    previous = h;
    FC_LL_TAPE_CNTLR* c = bridge_of(host, h, old, fresh);
    const bool listed = c != nullptr && (libraries ? add_library(head, h, lun, c, old, fresh)
                                                   : add_bridge_drive(h, lun, c, old, fresh));
    // The handle may not be closed yet, because it is also the starting point of the next call, as
    // previous.
    if (!listed) unused.push_back(h);
  }
  for (UW_FCA_HANDLE* h : unused) CloseFcaHandle(h);
  return r;
}

}  // namespace

int CreateFcTapeList(FCA_LL_HEAD* head) {
  FC_LL_TAPE_HEAD& cur = head->TapeData;
  FC_LL_TAPE_HEAD fresh;
  // The fresh lists go on counting where the current ones stopped, so new controllers get unused
  // indexes.
  fresh.usTapeCntlrCount = cur.usTapeCntlrCount;
  int r = 0;
  // All hosts are searched for drives before any is searched for libraries, because add_library
  // looks its drives up in the fresh lists. The first failure skips the remaining walks and
  // becomes the result.
  for (auto& h : head->HostCntlrList)
    if (r == 0) r = find_bridge_devices(head, h.get(), &cur, &fresh, false);
  for (auto& h : head->HostCntlrList)
    if (r == 0) r = find_bridge_devices(head, h.get(), &cur, &fresh, true);
  // Box tapes stay unless both their status and their old status say
  // removed, or their box went.
  for (auto& e : cur.drives) {
    if (!e->bBoxTape) continue;
    const VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
    // Both must agree so that a removal is reported first: status 6 with old status 2 keeps the
    // entry for one more trap check.
    const bool removed = (d.driveStatus == 6 || d.driveStatus == 7) && (d.driveOldStatus == 6 || d.driveOldStatus == 7);
    if (!removed && LlFindSs2BoxByIndex(1, d.driveCntlrIndex) != nullptr) LlInsertTapeDrive(&fresh, std::move(e));
  }
  // Entries moved to the fresh lists leave null pointers behind. What remains was not found again
  // and is closed and freed next.
  cur.drives.erase(std::remove(cur.drives.begin(), cur.drives.end(), nullptr), cur.drives.end());
  LlFreeTapeLists(&cur);
  // Moving the vectors does not move the entries themselves, so pointers such as pTapeCntlr remain
  // valid.
  cur.cntlrs = std::move(fresh.cntlrs);
  cur.libraries = std::move(fresh.libraries);
  cur.drives = std::move(fresh.drives);
  cur.usTapeCntlrCount = fresh.usTapeCntlrCount;
  // Each controller's libraries, in list order, at most four.
  for (auto& c : cur.cntlrs) {
    int k = 0;
    for (auto& l : cur.libraries)
      if (k < 4 && l->LibraryReg.libraryCntlrIndex == c->TapeCntlrReg.tapeCntlrIndex) c->pLibList[k++] = l.get();
  }
  for (auto& h : head->HostCntlrList) {
    if (r != 0) break;
    uint16_t* list = h->HostCntlrReg.hostCntlrTapeCntlrList;
    // The list is emptied first so that controllers that have gone disappear from it. After a
    // failed walk the hosts from here on keep their previous lists.
    list[0] = 0;
    for (auto& c : cur.cntlrs)
      if (c->ulHostCntrlNum == h->ulCntlrNum) InsertItemInList(list, 31, c->TapeCntlrReg.tapeCntlrIndex);
  }
  return r;
}

namespace {

// A device's first log page of the poll (1024 bytes at most): true when it
// came. A failure whose sense says the device does not answer or is not there
// makes *status 5; any other failure is the result (*result).
bool first_page(UW_FCA_HANDLE* h, uint8_t code, uint8_t* page, uint32_t* n, uint8_t* status, int* result) {
  *n = 1024;
  char gone = 0;
  std::memset(page, 0, 1024);
  const int r = FcGetLogSense(h, code, n, page, &gone);
  if (r == 0) return true;
  if (gone)
    *status = 5;
  else
    *result = r;
  return false;
}

// A drive's refresh: 0 or its failing log page's result.
int refresh_drive(FC_LL_TAPE_DRIVE* e, uint8_t* force) {
  // The buffers are static and shared by all calls, so two refreshes must not run at the same
  // time. They are cleared before each command.
  static uint8_t p2[1024], p3[1024], p3e[1024];
  VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
  // With its controller offline the drive is not asked at all, and this counts as a success. It
  // depends on the controllers' status having been refreshed before.
  if (e->pTapeCntlr != nullptr && e->pTapeCntlr->TapeCntlrReg.tapeCntlrStatus == 3) {
    d.driveStatus = 5;
    d.driveCondition = 4;
    return 0;
  }
  int result = 0;
  // Done before any command, so that a drive found to be pulled gets status 6 or 7 and is then not
  // asked.
  FcBxGetHotPlugTapeStatus(e, force);
  uint32_t n2 = 0;
  if (d.driveStatus != 6 && d.driveStatus != 7 && first_page(e->hTape, 0x02, p2, &n2, &d.driveStatus, &result)) {
    // The answer to the first page alone proves the drive is there. If page 3 fails, all counters
    // and cleaning values stay as they were; if only page 3Eh fails, the cleaning values do.
    d.driveStatus = 2;
    char gone = 0;
    uint32_t n3 = sizeof p3;
    std::memset(p3, 0, sizeof p3);
    if (FcGetLogSense(e->hTape, 0x03, &n3, p3, &gone) == 0) {
      AssignCountersForPage2and3(e, p2, n2, p3, n3);
      uint32_t n = sizeof p3e;
      std::memset(p3e, 0, sizeof p3e);
      if (FcGetLogSense(e->hTape, 0x3E, &n, p3e, &gone) == 0) AssignCleaningFromPage3E(e, p3e, n);
    }
  }
  d.driveCondition = FcTapeCondition(d);
  return result;
}

// A library's refresh: 0 or its failing log page's result.
int refresh_library(FC_LL_TAPE_LIBRARY* l, const FC_LL_TAPE_HEAD& t) {
  static uint8_t page[1024];
  VQX_FC_TAPE_LIBRARY& r = l->LibraryReg;
  int result = 0;
  if (l->pTapeCntlr != nullptr && l->pTapeCntlr->TapeCntlrReg.tapeCntlrStatus == 3) {
    r.libraryStatus = 5;
  } else {
    uint32_t n = 0;
    char gone = 0;
    if (first_page(l->hLibrary, 0x3E, page, &n, &r.libraryStatus, &result)) {
      AssignLibraryStatusFromPage3E(l, page, n);
      n = 512;
      std::memset(page, 0, sizeof page);
      // The last error is taken from byte 7 only if that many bytes came; otherwise the previous
      // one stays.
      if (FcGetLogSense(l->hLibrary, 0x30, &n, page, &gone) == 0 && n > 7) r.libraryLastError = page[7];
      if (l->bVendorLibrary) {
        n = 64;
        std::memset(page, 0, sizeof page);
        if (FcGetLogSense(l->hLibrary, 0x37, &n, page, &gone) == 0) AssignLibraryStatsFromPage37(l, page, n);
      }
    }
  }
  r.libraryCondition = FcLibraryCondition(r);
  // The overall condition is the worse of the library's own and those of its drives, found by
  // address. A library in condition 2 with one drive in condition 3 gives 3.
  uint8_t overall = std::max<uint8_t>(1, r.libraryCondition);
  for (int i = 0; i < std::min<int>(r.libraryDriveCount, 16); ++i) {
    const FC_TAPE_LIB_DRIVE& a = r.libraryDriveList[i];
    const FcScsiAddr want{a.usCntlrIndex, a.bScsiBus, a.bScsiTarget, a.bScsiLun};
    for (const auto& d : t.drives)
      if (CompareFcScsiAddr(FcScsiAddrOf(d->TapeDriveReg), want) == 0)
        overall = std::max(overall, d->TapeDriveReg.driveCondition);
  }
  r.libraryOverallCondition = overall;
  return result;
}

}  // namespace

// The order carries the result: controller status decides whether devices are asked, drive
// conditions feed the libraries, and those feed the controllers. All devices are polled even after
// a failure, and the first failure is returned.
int UpdateAllFcTapeData(FCA_LL_HEAD* head) {
  FC_LL_TAPE_HEAD& t = head->TapeData;
  int result = 0;
  auto first = [&](int r) {
    if (result == 0) result = r;
  };
  for (auto& c : t.cntlrs) c->TapeCntlrReg.tapeCntlrStatus = IsFcTapeControllerOnline(c->hTapeCntlr) ? 2 : 3;
  for (auto& e : t.drives) first(refresh_drive(e.get(), &head->bForceRecreate));
  for (auto& l : t.libraries) first(refresh_library(l.get(), t));
  uint8_t worst = 1;
  for (auto& c : t.cntlrs) {
    VQX_FC_TAPE_CNTLR& r = c->TapeCntlrReg;
    // Status 2 is carried over as condition 2, and an offline controller (3) becomes 4, the worst
    // value.
    r.tapeCntlrCondition = r.tapeCntlrStatus == 3 ? 4 : r.tapeCntlrStatus;
    uint8_t overall = std::max<uint8_t>(1, r.tapeCntlrCondition);
    for (const FC_LL_TAPE_LIBRARY* l : c->pLibList)
      if (l != nullptr) overall = std::max(overall, l->LibraryReg.libraryOverallCondition);
    r.tapeCntlrOverallCondition = overall;
    worst = std::max(worst, overall);
  }
  // Added here because the controllers count only their libraries: drives outside a library and
  // box tapes would otherwise not reach the overall condition.
  for (auto& e : t.drives) worst = std::max(worst, e->TapeDriveReg.driveCondition);
  t.bTapeOverallCondition = worst;
  return result;
}

void CheckFctpTraps(FCA_LL_HEAD* head) {
  const bool send = head->TapeData.bDisableFcTapeTraps == 0;
  // A status trap: due on a change when the old value was known or the new
  // one is above the threshold; the old value follows whenever they differ.
  auto status_trap = [&](uint8_t now, uint8_t& old, uint8_t& count, uint8_t threshold, int trap, const void* record) {
    if (now == old) return;
    if (send && FcaTrapDue(now, old, now > threshold)) {
      // The count goes up before sending, so the record passed along already includes this trap.
      ++count;
      SendFctpTrap(trap, record);
    }
    // The old value is updated with traps disabled as well, so enabling them later does not send
    // changes from the past, and the removal steps for box tapes go on working.
    old = now;
  };
  for (auto& c : head->TapeData.cntlrs) {
    VQX_FC_TAPE_CNTLR& r = c->TapeCntlrReg;
    status_trap(r.tapeCntlrStatus, r.tapeCntlrOldStatus, r.tapeCntlrStatusTrapCount, 2, 16008, &r);
  }
  for (auto& e : head->TapeData.drives) {
    VQX_FC_TAPE_DRIVE& d = e->TapeDriveReg;
    status_trap(d.driveStatus, d.driveOldStatus, d.driveStatusTrapCount, 2, 16023, &d);
    // Reported on the change to 2 and then marked, so the polls that follow do not send it again.
    if (d.driveCleanReq == 2 && d.driveOldCleanReq != 2) {
      if (send) SendFctpTrap(16024, &d);
      d.driveOldCleanReq = 2;
    }
    if (d.driveCleanTapeRepl == 2 && d.driveCleanOldTapeRepl != 2) {
      if (send) SendFctpTrap(16025, &d);
      d.driveCleanOldTapeRepl = 2;
    }
  }
  for (auto& l : head->TapeData.libraries) {
    VQX_FC_TAPE_LIBRARY& r = l->LibraryReg;
    status_trap(r.libraryStatus, r.libraryOldStatus, r.libraryStatusTrapCount, 2, 16026, &r);
    // The door has a higher threshold than the other statuses: from an unknown old value, 3 is not
    // yet above it but 4 is.
    status_trap(r.libraryDoorStatus, r.libraryOldDoorStatus, r.libraryDoorStatusTrapCount, 3, 16027, &r);
  }
}
