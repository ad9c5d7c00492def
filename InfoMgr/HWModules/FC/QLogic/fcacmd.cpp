/*
 * Talks to array controllers behind a fibre-channel adapter and to the drives behind them. The
 * fixed commands build a CDB, most of them through Bmic, and go out through Send, which folds
 * transport and SCSI failures into one -1. The presence and mapping helpers combine those replies
 * to turn a bus address, volume signature or port name into something a command can be addressed
 * to. PassThrough stands apart: it carries the caller's own CDB and data straight to the adapter
 * layer and hands SCSI status and sense back. Nothing is kept between calls.
 */
#include "InfoMgr/HWModules/FC/QLogic/fcacmd.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace qlsdm {

namespace {

// One SCSI command to the remote port: 0, or -1 on a transport failure or a
// SCSI status other than 0.
int Send(HBA_HANDLE h, const std::uint8_t wwn[8], const std::uint8_t* cdb, std::size_t cdb_size, void* buffer,
         std::uint32_t length) {
  FCP_CMD cmd{};
  cmd.FcpCntl[3] = 2;  // read
  std::memcpy(cmd.FcpCdb, cdb, cdb_size);
  cmd.fcpDl = length;
  FCP_RSP rsp{};
  HBA_WWN port;
  std::memcpy(port.wwn, wwn, 8);
  std::uint32_t moved = length;
  if (VQXFC_SendScsiCommand(h, port, &cmd, buffer, &moved, &rsp) != HBA_STATUS_OK) return -1;
  return rsp.rspStatus[3] == 0 ? 0 : -1;
}

// A BMIC command in the array command block: byte 0 read (0x26), byte 1 the
// logical drive, bytes 2-5 the block, byte 6 the command, bytes 7-8 the
// transfer length high byte first.
int Bmic(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t command, std::uint8_t unit, std::uint8_t block5,
         std::uint8_t* buffer, std::uint32_t length) {
  // The length is split high byte first, so 512 becomes 02 00 and 1024 becomes 04 00. block5 fills
  // only the last byte of the block field, where identify physical drive puts its drive number;
  // the logical drive commands use unit instead.
  std::uint8_t cdb[10] = {0x26, unit, 0, 0, 0, block5, command, static_cast<std::uint8_t>(length >> 8),
                          static_cast<std::uint8_t>(length), 0};
  // Cleared first because Send does not report how many bytes arrived: after a short reply the
  // rest of the buffer reads as zero.
  std::memset(buffer, 0, length);
  return Send(h, wwn, cdb, sizeof cdb, buffer, length);
}

// Copies instead of casting, because p may be unaligned. The value is taken in the host's byte
// order.
std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

int IdentifyController(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t buffer[512]) {
  return Bmic(h, wwn, 0x11, 0, 0, buffer, 512);
}
int IdentifyPhysicalDrive(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t drive, std::uint8_t buffer[512]) {
  return Bmic(h, wwn, 0x15, 0, drive, buffer, 512);
}
int SenseLogicalDriveStatus(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t drive, std::uint8_t buffer[1024]) {
  return Bmic(h, wwn, 0x12, drive, 0, buffer, 1024);
}
int SenseConfiguration(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t drive, std::uint8_t buffer[512]) {
  return Bmic(h, wwn, 0x50, drive, 0, buffer, 512);
}
int SenseSubsystemInfo(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t buffer[512]) {
  return Bmic(h, wwn, 0x66, 0, 0, buffer, 512);
}
int SenseRedundantControllerParams(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t buffer[512]) {
  return Bmic(h, wwn, 0x82, 0, 0, buffer, 512);
}
int GetRemoteDeviceInquiry(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t buffer[96]) {
  // A six-byte CDB, so it bypasses Bmic. Byte 4 is the allocation length and has to match the 96
  // given to Send.
  const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
  std::memset(buffer, 0, 96);
  return Send(h, wwn, cdb, sizeof cdb, buffer, 96);
}

// Has no error value: a failed command counts as not active, just like a device of another type.
// The type is tested first, so the BMIC command goes only to array controllers. Mode 0 counts as
// active whatever the status bit says.
int isActiveController(HBA_HANDLE h, const std::uint8_t wwn[8]) {
  std::uint8_t inquiry[96];
  if (GetRemoteDeviceInquiry(h, wwn, inquiry) != 0 || (inquiry[0] & 0x1F) != kArrayControllerType) return 0;
  std::uint8_t red[512];
  if (SenseRedundantControllerParams(h, wwn, red) != 0) return 0;
  return (red[reply::kRedCurrentMode] == 0 || (red[reply::kRedStatus] & 0x04) != 0) ? 1 : 0;
}

// Sets bit d for each configured logical drive d and stops once count are found. Numbers may have
// gaps: with count 2 and drives 0 and 3 configured, the map is 0x9 after four queries. A drive
// whose status cannot be read is passed over, so the map can hold fewer than count bits, and the
// result is 0 even then.
int GetLogDrvMap(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t count, std::uint32_t* map) {
  *map = 0;
  if (count == 0) return 0;
  std::uint8_t found = 0;
  std::uint8_t status[1024];
  for (std::uint8_t d = 0; d < 32 && found < count; ++d) {
    if (SenseLogicalDriveStatus(h, wwn, d, status) == 0 && status[reply::kLdUnitStatus] != 2) {
      *map |= 1u << d;
      ++found;
    }
  }
  return 0;
}

// The first drive with this signature decides: if its status cannot be read or says not
// configured, the search ends with -1 and higher numbers are not tried. *drive is written on
// success only.
int GetLogDrvNum(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint32_t signature, std::uint8_t* drive) {
  std::uint8_t config[512];
  for (std::uint8_t d = 0; d < 32; ++d) {
    if (SenseConfiguration(h, wwn, d, config) != 0 || U32(config + reply::kConfigSignature) != signature) continue;
    std::uint8_t status[1024];
    if (SenseLogicalDriveStatus(h, wwn, d, status) != 0 || status[reply::kLdUnitStatus] == 2) return -1;
    *drive = d;
    return 0;
  }
  return -1;
}

// For bus 1, target 2 the per-bus form is 1 x 16 + 2 = 18, or 0x92 with bit 7 set; the other form
// is 1 x 7 + 2 = 9. The flags must come from the same controller's identify reply, or the number
// can name a different drive.
std::uint8_t DriveNumber(std::uint8_t flags, std::uint8_t bus, std::uint8_t target) {
  if (flags & reply::kPerBusMaps) return static_cast<std::uint8_t>((bus * 16 + target) | 0x80);
  return static_cast<std::uint8_t>(bus * 7 + target);
}

// Confirms that the drive now at this address is the one the caller means. The serial is compared
// over all 40 bytes, padding included, so the caller must pass the field just as the controller
// reported it.
int CheckPhyDrvPresence(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t bus, std::uint8_t target,
                        std::uint8_t lun, const std::uint8_t serial[40]) {
  std::uint8_t id[512];
  if (IdentifyController(h, wwn, id) != 0) return -1;
  std::uint8_t pd[512];
  if (IdentifyPhysicalDrive(h, wwn, DriveNumber(id[reply::kIdCtrlFlags], bus, target), pd) != 0) return -1;
  if (pd[reply::kPdLun] != lun || std::memcmp(pd + reply::kPdSerial, serial, 40) != 0) return -1;
  return 0;
}

// Catches a port index that has come to name another device: the name found there now must equal
// wwn.
int CheckRCPresence(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint16_t port_index) {
  VQXFC_PORTATTRIBUTES a{};
  if (VQXFC_GetDiscoveredPortAttributes(h, 0, port_index, &a) != HBA_STATUS_OK) return -1;
  return std::memcmp(a.PortWWN.wwn, wwn, 8) == 0 ? 0 : -1;
}

// The checks that refuse a request all come before the send. The results 0, 1 and 2 say only
// whether the caller's return record was equal to, shorter or longer than IM_SCSI_RETURN_DATA; the
// device's SCSI status travels inside that record.
int PassThrough(IM_REQUEST* request, HBA_HANDLE h, std::uint16_t lun) {
  const IM_WORD code = request->stCmdBuf.wCommand;
  IM_PASSTHRU_BUF buf{};
  // A short request buffer leaves the remaining fields zero, so pointers it did not supply are
  // caught by the null test below.
  std::memcpy(&buf, request->stCmdBuf.pBuffer,
              request->stCmdBuf.dwBufferLength < sizeof buf ? request->stCmdBuf.dwBufferLength : sizeof buf);
  if (buf.pCDB == nullptr || buf.pIoBuffer == nullptr || buf.pAddlIoBuffer == nullptr) {
    return static_cast<int>(kInfoMgrStatusInternal);
  }
  std::uint8_t cdb[16] = {};
  const std::size_t cdb_size = buf.bCdbSize < sizeof cdb ? buf.bCdbSize : sizeof cdb;
  std::memcpy(cdb, buf.pCDB, cdb_size);
  if (code == IM_CMD_REMOTE_BMIC_PASSTHRU && (cdb[6] == 0x90 || cdb[6] == 0x91)) {
    return static_cast<int>(kInfoMgrStatusUnsupported);
  }
  IM_SCSI_RETURN_DATA ret{};
  IM_ADDL_DATA addl{};
  std::memcpy(&ret, buf.pIoBuffer, buf.bIoBufferSize < sizeof ret ? buf.bIoBufferSize : sizeof ret);
  std::memcpy(&addl, buf.pAddlIoBuffer, buf.bAddlIoBufferSize < sizeof addl ? buf.bAddlIoBufferSize : sizeof addl);
  const bool read = addl.bReadWriteFlag == 1;
  // A command that moves data needs the caller's buffer; one that would go
  // out in the write direction without it is refused rather than sent with
  // made-up data.
  if (ret.pBuf == nullptr) return static_cast<int>(kInfoMgrStatusInternal);
  // A caller buffer of length 0 still sends a request for 512 bytes into the private copy. Both
  // copies to and from ret.pBuf are limited by wBufferLength, so none of those bytes reach the
  // caller.
  const std::uint32_t length = ret.wBufferLength != 0 ? ret.wBufferLength : 512;
  std::vector<std::uint8_t> data;
  try {
    data.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return static_cast<int>(kInfoMgrStatusResourceAlloc);
  }
  std::memcpy(data.data(), ret.pBuf, length < ret.wBufferLength ? length : ret.wBufferLength);

  FCP_CMD cmd{};
  if (code == IM_CMD_REMOTE_BMIC_PASSTHRU) {
    cdb[7] = static_cast<std::uint8_t>(length >> 8);
    cdb[8] = static_cast<std::uint8_t>(length);
  } else {
    // The first LUN level belongs in the upper half: 0x0200 becomes 0x02000000. BMIC requests
    // leave the LUN at 0.
    cmd.FcpLunHigh = static_cast<std::uint32_t>(lun) << 16;
  }
  cmd.FcpCntl[3] = read ? 2 : 1;
  // BMIC copies all 16 bytes because bytes 7 and 8 were just written and may lie beyond a short
  // cdb_size.
  std::memcpy(cmd.FcpCdb, cdb, code == IM_CMD_REMOTE_BMIC_PASSTHRU ? sizeof cdb : cdb_size);
  if (code == IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU && buf.bCdbSize != 16) cmd.FcpCdb[15] = buf.bCdbSize;
  cmd.fcpDl = length;
  FCP_RSP rsp{};
  HBA_WWN port;
  std::memcpy(port.wwn, request->stDevPath.abWorldWideName, 8);
  std::uint32_t moved = length;
  VQXFC_SendScsiCommand(h, port, &cmd, data.data(), &moved, &rsp);

  // The smallest of the caller's room, the sense received and the record's limit, so the copy
  // stays within what the caller allowed.
  const std::uint32_t sense = std::min<std::uint32_t>({ret.wSenseInfoLength, rsp.rspSenseLen, kImSenseBytes});
  std::memcpy(ret.abSenseInfo, rsp.snsInfo, sense);
  ret.wSenseInfoLength = static_cast<IM_WORD>(sense);
  const std::uint32_t back = std::min<std::uint32_t>({ret.wBufferLength, moved, length});
  std::memcpy(ret.pBuf, data.data(), back);
  ret.wBufferLength = static_cast<IM_WORD>(back);
  ret.bDeviceStatus = rsp.rspStatus[3];
  ret.wCommandStatus = 0;
  std::memcpy(buf.pIoBuffer, &ret, buf.bIoBufferSize < sizeof ret ? buf.bIoBufferSize : sizeof ret);
  return buf.bIoBufferSize == sizeof ret ? 0 : buf.bIoBufferSize < sizeof ret ? 1 : 2;
}

}  // namespace qlsdm
