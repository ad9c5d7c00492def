// BMIC command block, the BMIC wrappers with their outcome rules and the
// small text and list helpers of the same unit.
#include <cstdio>
#include <cstring>

#include "storage/agents/zagfcad/fca_access.h"

// The block starts zeroed, so bytes not set here go out as 0. The length is the low 16 bits of
// ulBuffSize, high byte first and with no division into blocks: 1536 is 0x0600, giving Msb 0x06
// and Lsb 0x00. A size must therefore stay below 65536.
FCA_BMIC_CDB FcaMakeBmicCdb(const FCA_PARAMS& p) {
  FCA_BMIC_CDB c{};
  c.bOpCode = p.bWriteData ? 0x27 : 0x26;
  c.bLogDrv = p.bLogDrv;
  c.BmicDetail2 = p.bDetail2;
  c.BmicDetail3 = p.bDetail3;
  c.BmicDetail4 = p.bDetail4;
  c.BmicDetail5 = p.bDetail5;
  c.BmicCommand = p.bCommand;
  c.TransferBlocksMsb = static_cast<uint8_t>(p.ulBuffSize >> 8);
  c.TransferBlocksLsb = static_cast<uint8_t>(p.ulBuffSize);
  return c;
}

namespace {

// Zeroes all other fields, so a wrapper states only what differs: without further changes the
// request is a read with drive and detail bytes 0.
FCA_PARAMS request(uint8_t command, uint32_t size) {
  FCA_PARAMS p{};
  p.bCommand = command;
  p.ulBuffSize = size;
  return p;
}

// The upper bits of the flags byte are not part of the sense key, hence the mask. Without valid
// sense data the answer is false, so leftover field values cannot match.
bool sense_is(const FCA_PARAMS& p, uint8_t key, uint8_t code) {
  return p.bIsSenseDataValid && (p.SenseData.SenseKeyFlags & 0x0F) == key && p.SenseData.AdditionalSenseCode == code;
}

// An empty bay counts as success.
int absent_ok(UW_FCA_HANDLE* h, FCA_PARAMS& p, void* buffer) {
  const int r = FcaPassthrough(h, &p, buffer);
  // In SCSI terms key 0x05 is an illegal request and code 0x3A means medium not present. Only that
  // pair turns a failure into 0. The sense data stays in p, which lets IdentifyPhysicalDrive still
  // recognise the empty bay afterwards.
  return r != 0 && sense_is(p, 0x05, 0x3A) ? 0 : r;
}

}  // namespace

// A zero result gives false whatever the sense data holds; a failure without valid sense data does
// too.
bool FcaIsNotReady(int result, const FCA_PARAMS& p) {
  return result != 0 && p.bIsSenseDataValid && FcaSenseIsNotReady(p.SenseData);
}

int IdentifyLogicalDrive(UW_FCA_HANDLE* h, uint8_t drive, void* buffer) {
  FCA_PARAMS p = request(0x10, 512);
  p.bLogDrv = drive;
  return FcaPassthrough(h, &p, buffer);
}

int IdentifyController(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0x11, 512);
  return FcaPassthrough(h, &p, buffer);
}

int IdentifyLogicalDriveStatus(UW_FCA_HANDLE* h, uint8_t drive, uint32_t size, void* buffer) {
  FCA_PARAMS p = request(0x12, size);
  p.bLogDrv = drive;
  return FcaPassthrough(h, &p, buffer);
}

// The drive number travels in bDetail5, not bLogDrv. The optional answer separates the two cases
// that both return 0: a drive that replied and an empty bay.
int IdentifyPhysicalDrive(UW_FCA_HANDLE* h, uint8_t drive, void* buffer, FcaBayAnswer* answer) {
  FCA_PARAMS p = request(0x15, 256);
  p.bDetail5 = drive;
  const int r = absent_ok(h, p, buffer);
  if (answer != nullptr) {
    // absent_ok has already turned the empty bay into r == 0, so the sense data must be tested
    // before success is taken to mean a drive. Success with any other valid sense data ends as
    // kNone.
    if (r == 0 && sense_is(p, 0x05, 0x3A))
      *answer = FcaBayAnswer::kEmptyBay;
    else if (r != 0 || p.bIsSenseDataValid)
      *answer = FcaBayAnswer::kNone;
    else
      *answer = FcaBayAnswer::kDrive;
  }
  return r;
}

// As a write command this sends the buffer, so the caller must fill all 512 bytes first.
int SetBlinkStatus(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0x16, 512);
  p.bWriteData = 1;
  return FcaPassthrough(h, &p, buffer);
}

int GetBlinkStatus(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0x17, 512);
  return FcaPassthrough(h, &p, buffer);
}

int SenseLogDrvConfig(UW_FCA_HANDLE* h, uint8_t drive, void* buffer) {
  FCA_PARAMS p = request(0x50, 512);
  p.bLogDrv = drive;
  return FcaPassthrough(h, &p, buffer);
}

int SenseControllerParameters(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0x64, 512);
  return FcaPassthrough(h, &p, buffer);
}

int GetStorageSystemInfo(UW_FCA_HANDLE* h, uint8_t box, void* buffer) {
  FCA_PARAMS p = request(0x65, 512);
  p.bDetail5 = box;
  return FcaPassthrough(h, &p, buffer);
}

// When given, not_ready is set to 0 or 1 on each call, so the caller need not clear it.
int GetSubSystemInfo(UW_FCA_HANDLE* h, void* buffer, int* not_ready) {
  FCA_PARAMS p = request(0x66, 512);
  const int r = FcaPassthrough(h, &p, buffer);
  if (not_ready != nullptr) *not_ready = FcaIsNotReady(r, p) ? 1 : 0;
  return r;
}

int GetSurfaceStatus(UW_FCA_HANDLE* h, uint8_t drive, void* buffer) {
  FCA_PARAMS p = request(0x70, 1536);
  p.bLogDrv = drive;
  return FcaPassthrough(h, &p, buffer);
}

int GetRedundantParameters(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0x82, 512);
  return FcaPassthrough(h, &p, buffer);
}

int GetPhysicalStats(UW_FCA_HANDLE* h, uint8_t drive, uint8_t which, void* buffer) {
  FCA_PARAMS p = request(0xA0, 256);
  p.bDetail2 = drive;
  p.bDetail3 = which;
  p.bDetail4 = 2;
  // Only which == 0 forgives an empty bay; for other values the same sense data comes back as a
  // failure.
  return which == 0 ? absent_ok(h, p, buffer) : FcaPassthrough(h, &p, buffer);
}

// A return of 0 can also mean an empty bay, so it does not prove that the buffer was filled.
// IdentifyPhysicalDrive can tell the two apart.
int GetPhysThresholds(UW_FCA_HANDLE* h, uint8_t drive, void* buffer) {
  FCA_PARAMS p = request(0xA2, 160);
  p.bDetail2 = drive;
  return absent_ok(h, p, buffer);
}

int GetViolationData(UW_FCA_HANDLE* h, uint8_t drive, void* buffer) {
  FCA_PARAMS p = request(0xA3, 256);
  p.bLogDrv = drive;
  return FcaPassthrough(h, &p, buffer);
}

int GetControlData(UW_FCA_HANDLE* h, uint8_t drive, void* buffer) {
  FCA_PARAMS p = request(0xA4, 128);
  p.bDetail2 = drive;
  return absent_ok(h, p, buffer);
}

// Uses the plain passthrough, so here an empty bay is reported as a failure, unlike in
// GetControlData.
int GetErrorLog(UW_FCA_HANDLE* h, uint8_t drive, uint32_t size, void* buffer) {
  FCA_PARAMS p = request(0xA6, size);
  p.bDetail2 = drive;
  return FcaPassthrough(h, &p, buffer);
}

int StartPerfMonitor(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0xA7, 2136);
  p.bWriteData = 1;
  return FcaPassthrough(h, &p, buffer);
}

int ReadPerfMonitor(UW_FCA_HANDLE* h, uint8_t value, void* buffer) {
  FCA_PARAMS p = request(0xA8, 2136);
  p.bDetail4 = value;
  return FcaPassthrough(h, &p, buffer);
}

int StopPerfMonitor(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0xA9, 2136);
  p.bWriteData = 1;
  return FcaPassthrough(h, &p, buffer);
}

int GetPostedWriteStatus(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0xC1, 512);
  return FcaPassthrough(h, &p, buffer);
}

int NotifyOnEvent(UW_FCA_HANDLE* h, void* buffer) {
  FCA_PARAMS p = request(0xD0, 512);
  p.bDetail5 = 1;
  return FcaPassthrough(h, &p, buffer);
}

// Goes out as a 6-byte SCSI command to target 7 instead of a BMIC request. The length sits in one
// command byte, which limits a page to 255 bytes, and the same value is passed as the transfer
// size.
int GetSsPage(UW_FCA_HANDLE* h, uint8_t bus, uint8_t page, uint8_t length, void* buffer) {
  SCSI_PASS s{};
  s.bCdb[0] = 0x08;
  s.bCdb[3] = page;
  s.bCdb[4] = length;
  s.bCdbLength = 6;
  s.bScsiBus = bus;
  s.bScsiTarget = 7;
  return FcaScsiPassthrough(h, &s, length, buffer);
}

// The text needs room for 2 * n + 1 characters: the bytes 5A 0F become "5A0F" plus the terminator.
char* HexArrayToString(char* text, const uint8_t* bytes, int n) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  text[n > 0 ? 2 * n : 0] = '\0';
  return text;
}

char* HexWwnToString(char* text, const uint8_t* bytes, int n) {
  HexArrayToString(text, bytes, n);
  // The comparison has 16 zeros, so only an all-zero name of 8 bytes is blanked; other lengths
  // keep their zeros.
  if (std::strcmp(text, "0000000000000000") == 0) text[0] = '\0';
  return text;
}

// Slot 0 holds the count and the values follow in ascending order, so the array needs capacity + 1
// entries. Inserting 20 into {2, 10, 30} gives {3, 10, 20, 30}. Duplicates are kept, and a full
// list returns -1 unchanged.
int InsertItemInList(uint16_t* list, int capacity, uint16_t value) {
  const int count = list[0];
  if (count + 1 > capacity) return -1;
  int at = count + 1;
  // Stopping at slot 1 keeps the count in slot 0 from being shifted as if it were a value.
  while (at > 1 && list[at - 1] > value) {
    list[at] = list[at - 1];
    --at;
  }
  list[at] = value;
  list[0] = static_cast<uint16_t>(count + 1);
  return 0;
}
