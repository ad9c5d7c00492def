// Adapter driver access layer of the fibre-channel plug-in: the table of
// adapter instances of the three drivers, the selection of an instance on a
// descriptor, the driver's ioctl envelope, and the adapter database shared by
// every process that opens the adapters (/tmp/qlsdm.dat under the system root,
// guarded by SysV semaphore key 829).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fc/ql_ioctl.h"

namespace qlsdm {

inline constexpr int kMaxInstances = 255;

// One adapter instance.
struct qlapi_priv_db_t {
  char phys_path[256];  // "/proc/scsi/<driver>/HbaApiNode"; empty = free entry
  int handle;           // descriptor of the last open by VQXFC_OpenAdapter; -1 = not open
  char model[16];       // driver name
  std::uint8_t drvr_inst;  // instance number within its driver
  std::uint8_t host_no;    // SCSI host number reported at selection
};
extern qlapi_priv_db_t api_priv_data[kMaxInstances];

// One row of the adapter database.
#pragma pack(push, 1)
struct qlapi_shared_t {
  char phys_path[256];  // a driver node path; empty = free row
  std::uint8_t host_no;
  std::uint8_t open_cnt;  // opens of that node path by every process
};
#pragma pack(pop)
static_assert(sizeof(qlapi_shared_t) == 258);

inline constexpr const char* kDatabasePath = "/tmp/qlsdm.dat";
inline constexpr std::size_t kDatabaseRows = 255;
inline constexpr std::size_t kDatabaseSize = kDatabaseRows * sizeof(qlapi_shared_t);  // 65790
static_assert(kDatabaseSize == 65790);
inline constexpr int kSemaphoreKey = 829;  // 0x33D

// Process-wide state. Descriptors use -1 for "none" (0 is a valid descriptor).
struct ApiState {
  int last_handle_used = -1;        // descriptor an instance was last selected on
  bool api_use_database = true;     // false once the system has no SysV semaphores
  int api_dbupdate_sem_id = -1;
  int api_shm_fildes = -1;
  qlapi_shared_t* api_shared_data = nullptr;
};
extern ApiState api_state;

// True when the database is in use but not open.
bool database_unavailable();

int qlapi_load_lib();
int qlapi_unload_lib();
int qlapi_find_all_instances(const char* driver, int* next_index);
// Opens and selects one instance: 0 and *descriptor (-1 = not found), or 1.
int qlapi_open_device(int driver_instance, int index, int* descriptor, const std::string& path,
                      std::uint8_t* host_no);
int qlapi_open_database(int* descriptor);
int qlapi_close_database(int descriptor);
// Selects the instance of a descriptor: 0, or 1 (unknown descriptor, ioctl failure).
int check_handle(int descriptor);
// The wait is bounded (kSemWaitMs; TORVEX_FCDB_SEM_WAIT_MS shortens it for
// tests): 0, or -1 with the warning line when the semaphore was not obtained
// in time (a caller then changes nothing and releases nothing).
inline constexpr unsigned long kSemWaitMs = 5000;
int qlapi_sem_wait(int sem_id);
int qlapi_sem_signal(int sem_id);

int qlapi_init_ext_ioctl(std::uint16_t sub_code, void* response, std::uint32_t size, qlfc::EXT_IOCTL* ext);
int qlapi_query_hbanode(int fd, qlfc::EXT_HBA_NODE* node, qlfc::EXT_IOCTL* ext);
int qlapi_query_hbaport(int fd, qlfc::EXT_HBA_PORT* port, qlfc::EXT_IOCTL* ext);
int qlapi_query_discport(int fd, std::uint16_t index, qlfc::EXT_DISC_PORT* port, qlfc::EXT_IOCTL* ext);
int qlapi_query_chip(int fd, qlfc::EXT_CHIP* chip, qlfc::EXT_IOCTL* ext);
int qlapi_async_event_reg(int fd, std::uint32_t enable, qlfc::EXT_IOCTL* ext);
int qlapi_get_nvram(int fd, void* buffer, std::uint32_t size, qlfc::EXT_IOCTL* ext);
int qlapi_send_fcp(int fd, qlfc::EXT_FC_SCSI_PASSTHRU* request, void* data, std::uint32_t length,
                   qlfc::EXT_IOCTL* ext);

// The FC-AL loop identifier (0..126) to its arbitrated-loop physical address.
extern const std::uint8_t alpa_table[127];
// A loop device's identifier gets the physical address of its loop id.
void loop_fixup(std::uint8_t id[4], std::uint16_t type, std::uint16_t loop_id);

// Rows of the database that name `path` (for tests and "show" texts).
int database_open_count(const qlapi_shared_t* rows, const std::string& path);

}  // namespace qlsdm
