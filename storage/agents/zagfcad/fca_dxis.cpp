// Command-interface low-level commands: the one place that fills the kdxis
// driver's pass-through record; BMIC, SCSI, report-LUNs, inquiry, vendor 0xC0
// commands and the walk over the storage boxes behind a controller.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/array/array_ioctl.h"
#include "platform/devseam/devseam.h"
#include "storage/agents/zagfcad/fca_access.h"

// Sends commands to a controller through the kdxis driver by one route: a wrapper fills a request
// with address, command bytes and length, and FcDxisPassthrough turns it into the driver's record,
// issues the ioctl and brings back sense data. The walk over the boxes is built on top, keeping
// the physical LUN list between calls in a cache the caller owns. The flag here acts on that
// route: while it is set, commands go out as reads and no sense is copied. Each pass also stores
// its handle's descriptor in the global fdCtlr.
bool g_fca_dxis_read_only = false;

extern int fdCtlr;

void FcDxisCopySense(DXIS_SCSI_STATUS* st, uint8_t scsi_status, uint16_t command_status, uint32_t residual,
                     const uint8_t* sense, std::size_t sense_len) {
  // Bytes past the delivered length read as 0, so with 8 sense bytes the code and qualifier at 12
  // and 13 come out 0.
  auto at = [&](std::size_t i) -> uint8_t { return sense != nullptr && i < sense_len ? sense[i] : 0; };
  st->bIsSenseDataValid = 1;
  st->ulRequestStatus = command_status;
  st->ulResidualCount = residual;
  st->bScsiStatus = scsi_status;
  st->bSenseErrorCode = at(0);
  st->bSenseKey = at(2) & 0x0F;
  st->bSenseCode = at(12);
  st->bSenseQualifier = at(13);
}

// Returns the ioctl's result; the SCSI status comes back only in pass->Status, which is written
// just when that status is nonzero. Callers must hand in a zeroed request, or an old sense would
// look valid.
int FcDxisPassthrough(UW_FCA_HANDLE* h, DXIS_SCSI_PASS* pass, uint32_t size, void* data, uint32_t* out_bytes) {
  if (h == nullptr || pass == nullptr) return -1;
  fdCtlr = h->fd;
  IOCTL_Command_struct rec{};
  const std::size_t len = std::min<std::size_t>(pass->bCdbLength, sizeof rec.cdb);
  std::memcpy(rec.cdb, pass->bCdb, len);
  rec.cdb_len = static_cast<uint8_t>(len);
  std::memcpy(rec.lun_addr, pass->DxisAddr.bAddressBytes, 8);
  unsigned direction = 2;  // read
  if (!g_fca_dxis_read_only && rec.cdb[6] == 0x16) {
    // The blink write goes with direction write and the address's mode bits cleared.
    direction = 1;
    rec.lun_addr[3] &= 0x3F;
  }
  // Low three bits 0, the next three 4, the direction on top: a read makes 0x20 | 0x80 = 0xA0, a
  // write 0x20 | 0x40 = 0x60.
  rec.type = static_cast<uint8_t>(0 | 4u << 3 | direction << 6);
  rec.timeout = 0;
  // Sixteen bits wide, so sizes must stay below 65536.
  rec.buf_size = static_cast<uint16_t>(size);
  rec.buf = reinterpret_cast<uint64_t>(data);
  const int r = torvex::dev_ioctl(h->fd, KDXIS_PASSTHRU, &rec);
  if (out_bytes != nullptr) *out_bytes = size;
  if (!g_fca_dxis_read_only && rec.scsi_status != 0)
    FcDxisCopySense(&pass->Status, rec.scsi_status, rec.cmd_status, rec.residual, rec.sense,
                    std::min<std::size_t>(rec.sense_len ? rec.sense_len : sizeof rec.sense, sizeof rec.sense));
  return r;
}

namespace {

// The sense fields the routes fill after a failed command.
void copy_sense(SENSE_DATA& to, uint8_t& valid, const DXIS_SCSI_STATUS& st) {
  to.ErrorCodeValid = static_cast<uint8_t>((to.ErrorCodeValid & 0x80) | (st.bSenseErrorCode & 0x7F));
  to.SenseKeyFlags = static_cast<uint8_t>((to.SenseKeyFlags & 0xF0) | (st.bSenseKey & 0x0F));
  to.AdditionalSenseCode = st.bSenseCode;
  to.AdditionalSenseCodeQualifier = st.bSenseQualifier;
  valid = 1;
}

// SCSI command fields are big-endian: 512 is stored as 00 00 02 00.
void put_be32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

int FcaDxisBmicPassthrough(UW_FCA_HANDLE* h, FCA_PARAMS* p, void* data, const DXIS_LUN_ADDR* addr) {
  if (p == nullptr) return -1;
  DXIS_SCSI_PASS pass{};
  if (addr != nullptr) pass.DxisAddr = *addr;
  const FCA_BMIC_CDB cdb = FcaMakeBmicCdb(*p);
  std::memcpy(pass.bCdb, &cdb, sizeof cdb);
  pass.bCdbLength = sizeof cdb;
  pass.bWriteData = p->bWriteData;
  uint32_t n = 0;
  const int r = FcDxisPassthrough(h, &pass, p->ulBuffSize, data, &n);
  // Sense goes back only when the ioctl failed; the tape route below copies it whenever the
  // command left one.
  if (r != 0 && pass.Status.bIsSenseDataValid) copy_sense(p->SenseData, p->bIsSenseDataValid, pass.Status);
  return r;
}

int FcaDxisScsiPassthrough(UW_FCA_HANDLE* h, const SCSI_PASS* p, uint32_t size, void* data, const DXIS_LUN_ADDR* box) {
  if (p == nullptr) return -1;
  DXIS_SCSI_PASS pass{};
  if (box != nullptr) pass.DxisAddr = *box;
  pass.DxisAddr.bAddressBytes[6] = p->bScsiTarget;
  pass.DxisAddr.bAddressBytes[7] = p->bScsiBus;
  pass.bCdbLength = std::min<uint8_t>(p->bCdbLength, 16);
  std::memcpy(pass.bCdb, p->bCdb, pass.bCdbLength);
  uint32_t n = 0;
  return FcDxisPassthrough(h, &pass, size, data, &n);
}

int FcDxisTapePassthrough(UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data, int* recreate,
                          const DXIS_LUN_ADDR* addr) {
  (void)recreate;
  if (p == nullptr) return -1;
  DXIS_SCSI_PASS pass{};
  if (addr != nullptr) pass.DxisAddr = *addr;
  pass.bCdbLength = std::min<uint8_t>(p->bCdbLength, 16);
  std::memcpy(pass.bCdb, p->bCdb, pass.bCdbLength);
  uint32_t n = 0;
  const int r = FcDxisPassthrough(h, &pass, size != nullptr ? *size : 0, data, &n);
  if (pass.Status.bIsSenseDataValid) copy_sense(p->SenseData, p->bIsSenseDataValid, pass.Status);
  if (size != nullptr) *size = n;
  return r;
}

namespace {

int report_luns(UW_FCA_HANDLE* h, uint8_t op, bool ext, uint32_t alloc, void* buffer, uint32_t* out_bytes) {
  DXIS_SCSI_PASS pass{};
  pass.bCdb[0] = op;
  pass.bCdb[1] = ext ? 1 : 0;
  put_be32(pass.bCdb + 6, alloc);
  pass.bCdbLength = 12;
  return FcDxisPassthrough(h, &pass, alloc, buffer, out_bytes);
}

int vendor_c0(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, uint8_t sub, uint8_t detail7, uint32_t size, void* buffer,
              uint32_t* out_bytes) {
  DXIS_SCSI_PASS pass{};
  if (addr != nullptr) pass.DxisAddr = *addr;
  pass.bCdb[0] = 0xC0;
  pass.bCdb[1] = sub;
  pass.bCdb[7] = detail7;
  put_be32(pass.bCdb + 8, size);
  pass.bCdbLength = 13;
  return FcDxisPassthrough(h, &pass, size, buffer, out_bytes);
}

bool prefix_nocase(const uint8_t* field, std::size_t field_len, const char* want) {
  const std::size_t n = std::strlen(want);
  // The length test comes first, so the compare never runs past a field that has no terminator.
  return n <= field_len && strncasecmp(reinterpret_cast<const char*>(field), want, n) == 0;
}

}  // namespace

int FcDxisReportLogicalLuns(UW_FCA_HANDLE* h, uint32_t alloc, void* buffer, uint32_t* out_bytes) {
  return report_luns(h, 0xC2, false, alloc, buffer, out_bytes);
}
int FcDxisReportPhysicalLuns(UW_FCA_HANDLE* h, uint32_t alloc, void* buffer, uint32_t* out_bytes) {
  return report_luns(h, 0xC3, false, alloc, buffer, out_bytes);
}
int FcDxisReportLogicalLunsExt(UW_FCA_HANDLE* h, uint32_t alloc, void* buffer, uint32_t* out_bytes) {
  return report_luns(h, 0xC2, true, alloc, buffer, out_bytes);
}
int FcDxisReportPhysicalLunsExt(UW_FCA_HANDLE* h, uint32_t alloc, void* buffer, uint32_t* out_bytes) {
  return report_luns(h, 0xC3, true, alloc, buffer, out_bytes);
}

int FcDxisInquiry(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, uint8_t page, uint32_t* size, void* buffer,
                  int* recreate) {
  (void)recreate;
  DXIS_SCSI_PASS pass{};
  if (addr != nullptr) pass.DxisAddr = *addr;
  pass.bCdb[0] = 0x12;
  pass.bCdb[1] = page != 0 ? 0x01 : 0x00;
  pass.bCdb[2] = page;
  // One byte in the command, so at most 255 can be asked for.
  pass.bCdb[4] = (size != nullptr && buffer != nullptr) ? static_cast<uint8_t>(*size) : 0;
  pass.bCdbLength = 6;
  uint32_t n = 0;
  const int r = FcDxisPassthrough(h, &pass, size != nullptr ? *size : 0, buffer, &n);
  if (size != nullptr) *size = n;
  return r;
}

bool FcDxisIsArrayBox(const uint8_t* inq, std::size_t n) {
  // Thirty-two bytes reach the end of the product text at 16 to 31. The low five bits of byte 0
  // are the SCSI device type, 0x0C a storage array controller.
  if (inq == nullptr || n < 32 || (inq[0] & 0x1F) != 0x0C) return false;
  if (!prefix_nocase(inq + 8, 8, "TORVEX")) return false;
  // VBX1000 is padded to the full 16 characters, so a longer product text starting with that name
  // does not match; KL-C5000 matches with anything after it.
  for (const char* product : {"ARRAY CONTROLLER", "VBX1000         ", "KORAL ARRAY CL", "KL-C5000"})
    if (prefix_nocase(inq + 16, n - 16 < 16 ? n - 16 : 16, product)) return true;
  return false;
}

// Makes the next FcDxisGetNextBox read the list again. The list stays allocated even after the
// last box was found, so the owner of the cache calls this when done.
void FcDxisDropCache(DXIS_ADDRESS_CACHE* cache) {
  if (cache == nullptr) return;
  std::free(cache->pReportLunsData);
  cache->pReportLunsData = nullptr;
  cache->ulCount = 0;
  cache->ulNextIndex = 0;
}

// One step of the walk: a null current starts over with a fresh list, otherwise the search goes on
// behind the last box found. The end is a return of 0 with out all zeros, so callers must test the
// address and not only the result.
int FcDxisGetNextBox(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* current, DXIS_ADDRESS_CACHE* cache, DXIS_LUN_ADDR* out,
                     void* sub_system_info, int* recreate) {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (cache == nullptr || out == nullptr) return -1;
  if (current == nullptr) FcDxisDropCache(cache);
  if (cache->pReportLunsData == nullptr) {
    auto* list = static_cast<DXIS_REPORT_LUNS_DATA*>(std::calloc(1, sizeof(DXIS_REPORT_LUNS_DATA)));
    if (list == nullptr) return -1;
    uint32_t got = 0;
    const int r = FcDxisReportPhysicalLuns(h, sizeof *list, list, &got);
    if (r != 0) {
      std::free(list);
      return r;
    }
    const uint32_t bytes = static_cast<uint32_t>(list->bListLength[0]) << 24 | list->bListLength[1] << 16 |
                           list->bListLength[2] << 8 | list->bListLength[3];
    // Bound the count by the table and by what came back.
    const uint32_t room = got > 8 ? (std::min<uint32_t>(got, sizeof *list) - 8) / 8 : 0;
    // Entries are 8 bytes, so a list length of 24 means 3; the minimum keeps the loops inside the
    // table whatever length the reply names.
    cache->ulCount = std::min({bytes / 8, kReportLunsEntries, room});
    cache->ulNextIndex = 0;
    cache->pReportLunsData = list;
    // A list read again while a box is current resumes after that box.
    if (current != nullptr)
      for (uint32_t i = 0; i < cache->ulCount; ++i)
        if (std::memcmp(&list->DxisAddr[i], current, 8) == 0) {
          cache->ulNextIndex = i + 1;
          break;
        }
  }
  const DXIS_REPORT_LUNS_DATA* list = cache->pReportLunsData;
  for (uint32_t i = cache->ulNextIndex; i < cache->ulCount; ++i) {
    const DXIS_LUN_ADDR& a = list->DxisAddr[i];
    if (dxis_mode(a) != 3 || dxis_word1(a) != 0) continue;
    uint8_t inq[96] = {};
    uint32_t size = sizeof inq;
    // A device that fails the inquiry or is no array box is skipped; it does not end the walk.
    if (FcDxisInquiry(h, &a, 0, &size, inq, nullptr) != 0 || !FcDxisIsArrayBox(inq, sizeof inq)) continue;
    if (sub_system_info != nullptr) std::memset(sub_system_info, 0, 512);
    int not_ready = 0;
    if (FcaDxisGetSubSystemInfo(h, &a, sub_system_info, &not_ready) == 0) {
      *out = a;
      cache->ulNextIndex = i + 1;
      return 0;
    }
    // Raised only, not cleared, and the walk goes on to later boxes.
    if (not_ready && recreate != nullptr) *recreate = 1;
  }
  cache->ulNextIndex = cache->ulCount;
  return 0;
}

int FcDxisGetDeviceState(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, uint32_t size, void* buffer, uint32_t* out_bytes) {
  return vendor_c0(h, addr, 1, 0, size, buffer, out_bytes);
}

int IsDxisDeviceOnline(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr) {
  uint8_t state[28] = {};
  uint32_t n = 0;
  // A failed query counts as offline, the same as a path status other than 0 or 2.
  if (FcDxisGetDeviceState(h, addr, sizeof state, state, &n) != 0) return 0;
  const uint8_t path_status = state[4 + 2];
  return path_status == 0 || path_status == 2 ? 1 : 0;
}

int FcDxisGetBusInfo(UW_FCA_HANDLE* h, uint32_t size, const DXIS_LUN_ADDR* addr, uint8_t bus, void* buffer,
                     uint32_t* out_bytes) {
  return vendor_c0(h, addr, 7, bus, size, buffer, out_bytes);
}

int FcDxisGetDeviceUniqueIds(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, uint32_t size, void* buffer,
                             uint32_t* out_bytes) {
  return vendor_c0(h, addr, 3, 0, size, buffer, out_bytes);
}

int FcDxisGetWWName(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, char* node_text, char* port_text) {
  uint8_t page[40] = {};
  uint32_t size = sizeof page;
  // The page must hold two 12-byte descriptors after its 4-byte header, at 4 and 16; each has its
  // length in its fourth byte and its name right after. A length other than 8 leaves that text
  // untouched though 0 is returned.
  if (FcDxisInquiry(h, addr, 0xC0, &size, page, nullptr) != 0 || page[3] < 24) return -1;
  if (node_text != nullptr && page[4 + 3] == 8) HexWwnToString(node_text, page + 8, 8);
  if (port_text != nullptr && page[16 + 3] == 8) HexWwnToString(port_text, page + 20, 8);
  return 0;
}

int FcaDxisGetSubSystemInfo(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, void* sub_system_info, int* not_ready) {
  FCA_PARAMS p{};
  p.bCommand = 0x66;
  p.ulBuffSize = 512;
  const int r = FcaDxisBmicPassthrough(h, &p, sub_system_info, addr);
  if (not_ready != nullptr) *not_ready = FcaIsNotReady(r, p) ? 1 : 0;
  return r;
}

int FcGetQorinSerialNumber(UW_FCA_HANDLE* h, char* text) {
  uint8_t ssi[512] = {};
  const DXIS_LUN_ADDR zero{};
  const int r = FcaDxisGetSubSystemInfo(h, &zero, ssi, nullptr);
  if (r == 0 && text != nullptr) {
    std::memcpy(text, ssi + 4, 32);
    // The caller's text needs 33 bytes: 32 of serial and the terminator.
    text[32] = '\0';
  }
  return r;
}

int FcDxisIsAcceptableError(uint32_t command_status) {
  return command_status == 0 || command_status == 2 || command_status == 3 ? 1 : 0;
}

int FcDxisIsFibreCardPresent(UW_FCA_HANDLE* h) {
  uint8_t id[512] = {};
  // A failed identify also reads as no card.
  return IdentifyController(h, id) == 0 && id[113] == 2 ? 1 : 0;
}
