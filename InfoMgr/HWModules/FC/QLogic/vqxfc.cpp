/*
 * Exports the plug-in's C entry points over the adapter layer: callers load the library, count and
 * name adapters, open one by name, and pass the handle to the attribute and SCSI calls. A handle
 * is the descriptor plus one, and calls that take one first select its adapter through
 * check_handle. The instance table and api_state are shared by the whole process. Opening and
 * closing also keep the per-path open counts in the database that other processes share, changing
 * them only while the semaphore is held. Driver answers go into caller-supplied records, which the
 * attribute calls clear only once their first queries have succeeded.
 */
#include "InfoMgr/HWModules/FC/QLogic/vqxfc.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "InfoMgr/HWModules/FC/QLogic/qlapi.h"
#include "platform/devseam/devseam.h"

using namespace qlsdm;

namespace {

// Handle 1 is descriptor 0; handle 0 gives -1, the value for no descriptor.
int DescriptorOf(HBA_HANDLE handle) { return handle == 0 ? -1 : static_cast<int>(handle) - 1; }

// An overrun or underrun counts as an answer too: the lengths differed, but the record is still
// used. Callers must check the query's return value first, as this looks only at the driver's
// status.
bool Accepted(const qlfc::EXT_IOCTL& ext) {
  return ext.Status == qlfc::EXT_STATUS_OK || ext.Status == qlfc::EXT_STATUS_DATA_OVERRUN ||
         ext.Status == qlfc::EXT_STATUS_DATA_UNDERRUN;
}

// Selects the adapter of a handle; false when it cannot be.
bool Select(HBA_HANDLE handle) { return handle != 0 && check_handle(DescriptorOf(handle)) == 0; }

// A driver text field (not necessarily terminated) as a C string.
void CopyText(char* out, std::size_t size, const std::uint8_t* field, std::size_t field_size) {
  // The precision given to %.*s keeps snprintf inside the field when it has no terminator. Text
  // longer than the output is cut and still terminated.
  const std::size_t n = strnlen(reinterpret_cast<const char*>(field), field_size);
  std::snprintf(out, size, "%.*s", static_cast<int>(n), reinterpret_cast<const char*>(field));
}

std::string FieldText(const std::uint8_t* field, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
}

// Finds the table entry open on a descriptor, or nullptr. Entries that are not open hold -1, so fd
// must be a real descriptor; callers get it from a handle that Select accepted.
qlapi_priv_db_t* InstanceOf(int fd) {
  for (qlapi_priv_db_t& e : api_priv_data) {
    if (e.phys_path[0] == '\0') break;
    if (e.handle == fd) return &e;
  }
  return nullptr;
}

// 1, 2 and 4 pass unchanged; anything else is reported as 0.
std::uint32_t SpeedOf(std::uint8_t s) { return (s == 1 || s == 2 || s == 4) ? s : 0; }

}  // namespace

namespace qlsdm {

// The index is not checked here: callers make sure it names a filled entry.
void AdapterNameOf(std::uint32_t index, char* name, std::size_t size) {
  std::snprintf(name, size, "qlogic-%s-%u", api_priv_data[index].model, index);
}

// Builds a 21-bit number from the low five bits of byte 0, then byte 2, then byte 1; byte 3 is
// unused. The hundred-thousands become a letter and the rest five digits: bytes 02 00 00 give
// 131072, so "B31072". The largest number is 2097151, so the letter never passes U.
void SerialNumberText(const std::uint8_t s[4], char out[64]) {
  const std::uint32_t n = (static_cast<std::uint32_t>(s[0] & 0x1F) << 16) | (static_cast<std::uint32_t>(s[2]) << 8) | s[1];
  std::snprintf(out, 64, "%c%05u", 'A' + static_cast<int>(n / 100000), n % 100000);
}

std::uint32_t PortStateOf(std::uint16_t driver_state) {
  switch (driver_state) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 6;
    default: return 1;
  }
}

}  // namespace qlsdm

// The caller supplies the table and every slot in it is set. VQXFC_SendScsiCommand has no slot and
// is reached by its exported name.
VQXFC_API HBA_STATUS VQXFC_RegisterLibrary(VQXFC_ENTRYPOINTS* e) {
  e->GetVersionHandler = VQXFC_GetVersion;
  e->LoadLibraryHandler = VQXFC_LoadLibrary;
  e->FreeLibraryHandler = VQXFC_FreeLibrary;
  e->GetNumberOfAdaptersHandler = VQXFC_GetNumberOfAdapters;
  e->GetAdapterNameHandler = VQXFC_GetAdapterName;
  e->OpenAdapterHandler = VQXFC_OpenAdapter;
  e->CloseAdapterHandler = VQXFC_CloseAdapter;
  e->GetAdapterAttributesHandler = VQXFC_GetAdapterAttributes;
  e->GetAdapterPortAttributesHandler = VQXFC_GetAdapterPortAttributes;
  e->GetDiscoveredPortAttributesHandler = VQXFC_GetDiscoveredPortAttributes;
  return HBA_STATUS_OK;
}

VQXFC_API std::uint32_t VQXFC_GetVersion() { return 1; }

VQXFC_API HBA_STATUS VQXFC_LoadLibrary() {
  const int r = qlapi_load_lib();
  // Looked at before the load result, so an unopened database gives 1 even when the load itself
  // failed. With no instance found, the database alone is no reason to fail.
  if (database_unavailable() && api_priv_data[0].phys_path[0] != '\0') return 1;
  return r != 0 ? 2 : HBA_STATUS_OK;
}

VQXFC_API HBA_STATUS VQXFC_FreeLibrary() {
  // Adapters still open are closed first: their descriptors and the
  // database's counts must not outlive the table that knows them.
  for (const qlapi_priv_db_t& e : api_priv_data) {
    if (e.phys_path[0] == '\0') break;
    // Closing takes a handle, hence the plus one.
    if (e.handle >= 0) VQXFC_CloseAdapter(static_cast<HBA_HANDLE>(e.handle) + 1);
  }
  return qlapi_unload_lib() != 0 ? 1 : HBA_STATUS_OK;
}

// Entries are filled from the front, so the count is the index of the first empty one and the
// valid indexes are 0 to count - 1. An unavailable database also gives 0.
VQXFC_API std::uint32_t VQXFC_GetNumberOfAdapters() {
  if (database_unavailable()) return 0;
  std::uint32_t n = 0;
  while (n < static_cast<std::uint32_t>(kMaxInstances) && api_priv_data[n].phys_path[0] != '\0') ++n;
  return n;
}

VQXFC_API HBA_STATUS VQXFC_GetAdapterName(std::uint32_t index, char* name) {
  if (database_unavailable()) return HBA_STATUS_ERROR;
  // 254 is the last of the 255 entries; the range is tested first so that the table is not read
  // past its end.
  if (index > 254 || api_priv_data[index].phys_path[0] == '\0') return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  // The caller's buffer must hold 255 bytes, as no size is passed in.
  AdapterNameOf(index, name, 255);
  return HBA_STATUS_OK;
}

// Rebuilds each instance's name until one matches, opens its node, selects the adapter and counts
// the open. Returns 0 when the name is unknown or the open or selection fails.
VQXFC_API HBA_HANDLE VQXFC_OpenAdapter(const char* name) {
  if (database_unavailable() || name == nullptr) return 0;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kMaxInstances); ++i) {
    qlapi_priv_db_t& e = api_priv_data[i];
    if (e.phys_path[0] == '\0') break;
    // The same size as in VQXFC_GetAdapterName, so a name cut there is cut alike here and still
    // matches.
    char candidate[255];
    AdapterNameOf(i, candidate, sizeof candidate);
    if (std::strcmp(candidate, name) != 0) continue;
    const int fd = torvex::dev_open(e.phys_path, O_RDWR);
    if (fd < 0) return 0;
    // Stored before the selection, because check_handle looks the instance up by its descriptor.
    e.handle = fd;
    if (check_handle(fd) != 0) {
      torvex::dev_close(fd);
      e.handle = -1;
      // The system may give the same descriptor number to a later open, so neither the table nor
      // the last selection may keep it.
      if (api_state.last_handle_used == fd) api_state.last_handle_used = -1;
      return 0;
    }
    qlfc::EXT_IOCTL ext;
    // The result is not looked at: an adapter whose events cannot be turned on still opens.
    qlapi_async_event_reg(fd, 1, &ext);
    // The database not obtained in time: the open is not counted.
    if (api_state.api_use_database && qlapi_sem_wait(api_state.api_dbupdate_sem_id) == 0) {
      for (std::size_t r = 0; r < kDatabaseRows; ++r) {
        qlapi_shared_t& row = api_state.api_shared_data[r];
        // Stops at the first row with this path, so instances that share a node path share one
        // count.
        if (std::strncmp(row.phys_path, e.phys_path, sizeof row.phys_path) == 0) {
          ++row.open_cnt;
          break;
        }
      }
      qlapi_sem_signal(api_state.api_dbupdate_sem_id);
    }
    // Descriptor 0 becomes handle 1, which leaves 0 free to mean failure.
    return static_cast<HBA_HANDLE>(fd) + 1;
  }
  return 0;
}

// Works in a fixed order: decide whether this is the last open, turn the driver's events off if
// so, close the descriptor, then lower the count. The semaphore is taken twice and is not held
// during the ioctl or the close.
VQXFC_API void VQXFC_CloseAdapter(HBA_HANDLE handle) {
  if (!Select(handle) || database_unavailable()) return;
  const int fd = DescriptorOf(handle);
  qlapi_priv_db_t* e = InstanceOf(fd);
  if (e == nullptr) return;
  qlfc::EXT_IOCTL ext;
  qlapi_shared_t* row = nullptr;
  if (api_state.api_use_database) {
    // The database not obtained in time: the count stays, and so do the
    // driver's events (other processes may still use the adapter).
    if (qlapi_sem_wait(api_state.api_dbupdate_sem_id) == 0) {
      for (std::size_t r = 0; r < kDatabaseRows && row == nullptr; ++r) {
        if (std::strncmp(api_state.api_shared_data[r].phys_path, e->phys_path, sizeof e->phys_path) == 0) {
          row = &api_state.api_shared_data[r];
        }
      }
      // A count of 1 is this open alone. A path with no row has no count to show other users, so
      // it is treated as the last one too.
      const bool last = row == nullptr || row->open_cnt == 1;
      qlapi_sem_signal(api_state.api_dbupdate_sem_id);
      // Has to come before the close, as the ioctl goes through the descriptor.
      if (last) qlapi_async_event_reg(fd, 0, &ext);
    }
  } else {
    qlapi_async_event_reg(fd, 0, &ext);
  }
  torvex::dev_close(fd);
  e->handle = -1;
  // row is set only if the first wait succeeded, so this is skipped when the database is not used
  // or was not obtained.
  if (row != nullptr && qlapi_sem_wait(api_state.api_dbupdate_sem_id) == 0) {
    // An open that was never counted can find 0 here; lowering it would wrap the 8-bit count to
    // 255.
    if (row->open_cnt > 0) --row->open_cnt;
    qlapi_sem_signal(api_state.api_dbupdate_sem_id);
  }
  if (api_state.last_handle_used == fd) api_state.last_handle_used = -1;
}

VQXFC_API HBA_STATUS VQXFC_GetAdapterAttributes(HBA_HANDLE handle, VQXFC_ADAPTERATTRIBUTES* a) {
  if (!Select(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  const int fd = DescriptorOf(handle);
  qlfc::EXT_HBA_NODE node{};
  qlfc::EXT_IOCTL ext;
  // Until this query succeeds the caller's record is untouched. A later failure of the chip query
  // returns an error with the record already partly filled.
  if (qlapi_query_hbanode(fd, &node, &ext) != 0 || !Accepted(ext)) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  std::memset(a, 0, sizeof *a);
  const std::string model = FieldText(node.Model, sizeof node.Model);
  CopyText(a->Manufacturer, sizeof a->Manufacturer, node.Manufacturer, sizeof a->Manufacturer);
  SerialNumberText(node.SerialNum, a->SerialNumber);
  CopyText(a->Model, sizeof a->Model, node.Model, sizeof node.Model);
  std::snprintf(a->ModelDescription, sizeof a->ModelDescription, "QLogic %s", model.c_str());
  std::memcpy(a->NodeWWN.wwn, node.WWNN, 8);
  std::snprintf(a->NodeSymbolicName, sizeof a->NodeSymbolicName, "%s HBA Driver", model.c_str());
  std::uint8_t nvram[qlfc::kNvramSize] = {};
  // Optional: if the read fails, HardwareVersion stays empty from the clearing above and the call
  // goes on. Unlike the queries, only a plain OK is accepted here.
  if (qlapi_get_nvram(fd, nvram, sizeof nvram, &ext) == 0 && ext.Status == qlfc::EXT_STATUS_OK) {
    CopyText(a->HardwareVersion, sizeof a->HardwareVersion, nvram + qlfc::kNvramHardwareVersion, 16);
  }
  std::snprintf(a->DriverVersion, sizeof a->DriverVersion, "v.%s",
                FieldText(node.DriverVersion, sizeof node.DriverVersion).c_str());
  std::snprintf(a->OptionROMVersion, sizeof a->OptionROMVersion, "v.%s",
                FieldText(node.OptRomVersion, sizeof node.OptRomVersion).c_str());
  std::snprintf(a->FirmwareVersion, sizeof a->FirmwareVersion, "v.%s",
                FieldText(node.FWVersion, sizeof node.FWVersion).c_str());
  a->NumberOfPorts = node.PortCount;
  if (qlapi_priv_db_t* e = InstanceOf(fd)) std::snprintf(a->DriverName, sizeof a->DriverName, "%s", e->model);
  qlfc::EXT_CHIP chip{};
  if (qlapi_query_chip(fd, &chip, &ext) != 0) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  if (ext.Status != qlfc::EXT_STATUS_OK) return HBA_STATUS_ERROR;
  // Device in the high half, vendor in the low: device 0x2300 and vendor 0x1077 give 0x23001077.
  a->VendorSpecificID = static_cast<std::uint32_t>(chip.DeviceId) << 16 | chip.VendorId;
  a->SubsystemID = static_cast<std::uint32_t>(chip.SubSystemId) << 16 | chip.SubVendorId;
  a->BusID = static_cast<std::uint8_t>(chip.PciBusNumber);
  a->DevFuncID = static_cast<std::uint8_t>(chip.PciDevFunc);
  return HBA_STATUS_OK;
}

// The port number is ignored; the handle alone decides which port is read. Both queries come
// before the clearing, so a failure leaves the caller's record as it was.
VQXFC_API HBA_STATUS VQXFC_GetAdapterPortAttributes(HBA_HANDLE handle, std::uint32_t, VQXFC_PORTATTRIBUTES* a) {
  if (!Select(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  const int fd = DescriptorOf(handle);
  qlfc::EXT_HBA_PORT port{};
  qlfc::EXT_HBA_NODE node{};
  qlfc::EXT_IOCTL ext;
  if (qlapi_query_hbaport(fd, &port, &ext) != 0 || !Accepted(ext)) return HBA_STATUS_ERROR;
  if (qlapi_query_hbanode(fd, &node, &ext) != 0 || !Accepted(ext)) return HBA_STATUS_ERROR;
  std::memset(a, 0, sizeof *a);
  std::memcpy(a->NodeWWN.wwn, node.WWNN, 8);
  std::memcpy(a->PortWWN.wwn, port.WWPN, 8);
  // The bytes are copied in order, so on a little-endian machine 00 01 02 55 reads as 0x55020100.
  std::memcpy(&a->PortFcId, port.Id, 4);
  a->PortType = port.Mode == 1 ? 5 : 6;
  a->PortState = PortStateOf(port.State);
  // The driver's bits land in separate bytes: bit 0 sets byte 1 to 1, bit 1 sets byte 0 to 2. A
  // mask of 3 gives a map that starts 02 01.
  if (port.PortSupportedFC4Types & 1) a->PortSupportedFc4Types[1] = 1;
  if (port.PortSupportedFC4Types & 2) a->PortSupportedFc4Types[0] = 2;
  if (port.PortActiveFC4Types & 1) a->PortActiveFc4Types[1] = 1;
  if (port.PortActiveFC4Types & 2) a->PortActiveFc4Types[0] = 2;
  if (qlapi_priv_db_t* e = InstanceOf(fd)) {
    std::snprintf(a->OSDeviceName, sizeof a->OSDeviceName, "/proc/scsi/%s/%d", e->model, e->host_no);
  }
  a->PortSupportedSpeed = SpeedOf(port.PortSupportedSpeed);
  a->PortSpeed = SpeedOf(port.PortSpeed);
  a->PortMaxFrameSize = 2048;
  a->NumberofDiscoveredPorts = port.DiscPortCount;
  return HBA_STATUS_OK;
}

VQXFC_API HBA_STATUS VQXFC_GetDiscoveredPortAttributes(HBA_HANDLE handle, std::uint32_t, std::uint32_t index,
                                                      VQXFC_PORTATTRIBUTES* a) {
  if (!Select(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  qlfc::EXT_DISC_PORT port{};
  qlfc::EXT_IOCTL ext;
  if (qlapi_query_discport(DescriptorOf(handle), static_cast<std::uint16_t>(index), &port, &ext) != 0 ||
      !Accepted(ext)) {
    // An index the driver refuses and any other failed query give the same code, so a caller
    // cannot tell them apart.
    return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  }
  std::memset(a, 0, sizeof *a);
  std::memcpy(a->NodeWWN.wwn, port.WWNN, 8);
  std::memcpy(a->PortWWN.wwn, port.WWPN, 8);
  std::memcpy(&a->PortFcId, port.Id, 4);
  // Type, state, speed and frame size are constants for every discovered port, not values read
  // from the driver.
  a->PortType = 1;
  a->PortState = 1;
  a->PortSpeed = 1;
  a->PortMaxFrameSize = 2048;
  return HBA_STATUS_OK;
}

// Sends one command to the remote port with the given world-wide port name. The transfer size
// comes from command->fcpDl; *length is output only.
VQXFC_API HBA_STATUS VQXFC_SendScsiCommand(HBA_HANDLE handle, HBA_WWN port, FCP_CMD* command, void* data,
                                          std::uint32_t* length, FCP_RSP* response) {
  if (!Select(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  qlfc::EXT_FC_SCSI_PASSTHRU pass{};
  std::memcpy(pass.FCScsiAddr.DestAddr, port.wwn, 8);
  pass.FCScsiAddr.DestType = qlfc::EXT_DEF_DESTTYPE_WWPN;
  // The upper 16 bits carry the first two LUN bytes: 0x00050000 gives LUN 5.
  pass.FCScsiAddr.Lun = static_cast<std::uint16_t>(command->FcpLunHigh >> 16);
  // The whole 16-byte field is sent, whatever the length of the command in it.
  pass.CdbLength = 16;
  std::memcpy(pass.Cdb, command->FcpCdb, 16);
  switch (command->FcpCntl[3] & 3) {
    case 2: pass.Direction = qlfc::EXT_DEF_SCSI_PASSTHRU_DATA_IN; break;
    case 1: pass.Direction = qlfc::EXT_DEF_SCSI_PASSTHRU_DATA_OUT; break;
    // Both direction bits clear or both set is refused before anything is sent, with response and
    // *length untouched; a command without data therefore cannot go this way.
    default: return HBA_STATUS_ERROR_ARG;
  }
  qlfc::EXT_IOCTL ext;
  const int r = qlapi_send_fcp(DescriptorOf(handle), &pass, data, command->fcpDl, &ext);
  std::memset(response, 0, sizeof *response);
  // A SCSI status is the device's own answer, not a transport failure: the call still returns OK,
  // and the caller must read byte 3. Check condition, for example, arrives there as 2.
  if (r == 0 && ext.Status == qlfc::EXT_STATUS_SCSI_STATUS) {
    response->rspStatus[3] = static_cast<std::uint8_t>(ext.DetailStatus);
  } else if (r != 0 || (ext.Status != qlfc::EXT_STATUS_OK && ext.Status != qlfc::EXT_STATUS_DATA_OVERRUN &&
                        ext.Status != qlfc::EXT_STATUS_DATA_UNDERRUN)) {
    *length = 0;
    return HBA_STATUS_ERROR;
  }
  if ((ext.DetailStatus & qlfc::EXT_DETAIL_SENSE_VALID) != 0 && pass.SenseLength != 0) {
    // Only 128 sense bytes fit the response; a longer answer is cut there.
    const std::uint32_t n = pass.SenseLength < sizeof response->snsInfo ? pass.SenseLength : sizeof response->snsInfo;
    response->rspSenseLen = n;
    // Marks rspSenseLen as valid; without this bit the response carries no sense data.
    response->rspStatus[2] |= 0x02;
    std::memcpy(response->snsInfo, pass.SenseData, n);
  }
  *length = ext.ResponseLen;
  return HBA_STATUS_OK;
}
