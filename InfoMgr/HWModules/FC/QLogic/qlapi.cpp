#include "InfoMgr/HWModules/FC/QLogic/qlapi.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>

#include "platform/devseam/devseam.h"
#include "platform/override.h"
#include "platform/root.h"
#include "platform/trust.h"

namespace qlsdm {

qlapi_priv_db_t api_priv_data[kMaxInstances];
ApiState api_state;

namespace {

// Marks every entry free (descriptors -1) once, before first use.
struct TableInit {
  TableInit() {
    for (auto& e : api_priv_data) {
      std::memset(&e, 0, sizeof e);
      e.handle = -1;
    }
  }
} g_table_init;

int Ioctl(int fd, unsigned long cmd, qlfc::EXT_IOCTL* ext) { return torvex::dev_ioctl(fd, cmd, ext); }

std::uint64_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The database file, opened without following a link and checked on the
// descriptor (torvex::open_trusted: a regular file of root, one name, that
// neither group nor others may write), of exactly the database's size.
// Anything else is removed and the file made anew, exclusively.
int OpenDatabaseFile(const std::string& path, bool* created) {
  *created = false;
  std::string why;
  bool made = false;
  int fd = torvex::open_trusted(path, torvex::FileUse::read_write, &why, 0644, &made);
  if (fd >= 0 && !made) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kDatabaseSize)) return fd;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // Something else stands there (a link, a short or foreign file ...).
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    fd = torvex::open_trusted(path, torvex::FileUse::read_write, &why, 0644, &made);
    if (fd < 0) return -1;
    if (!made) {  // another process made it meanwhile: not filled yet
      close(fd);
      return -1;
    }
  }
  static const char zeros[4096] = {};
  std::size_t left = kDatabaseSize;
  while (left > 0) {
    const std::size_t n = left < sizeof zeros ? left : sizeof zeros;
    if (write(fd, zeros, n) != static_cast<ssize_t>(n)) {
      close(fd);
      unlink(path.c_str());
      return -1;
    }
    left -= n;
  }
  *created = true;
  return fd;
}

std::chrono::milliseconds SemWaitBound() {
  return std::chrono::milliseconds(torvex::env_override("TORVEX_FCDB_SEM_WAIT_MS", kSemWaitMs, kSemWaitMs));
}

// A set its maker left before giving it its first value (stopped between
// semget and SETVAL): no process ever set or changed its value (the last
// one's id is still 0; a wait that ran out changes nothing, though a waiter
// that ends marks the set's operation time), it is 0, and it was made more
// than the wait's bound ago. Nobody holds it, and nobody will give it a value.
bool Abandoned(int id) {
  semid_ds ds{};
  if (semctl(id, 0, GETPID) != 0 || semctl(id, 0, GETVAL) != 0 || semctl(id, 0, IPC_STAT, &ds) != 0) return false;
  // The kernel keeps whole seconds: older by more than the bound rounded up.
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(SemWaitBound() + std::chrono::milliseconds(999));
  return std::time(nullptr) - ds.sem_ctime > static_cast<std::time_t>(bound.count());
}

// Obtains the semaphore set; only its creator gives it its first value. A set
// under the key that is not trusted (another user's, others may change it, or
// not one semaphore) is removed and made anew: its value is not ours to wait on.
// So is an abandoned one (another process finding it too removes the same set
// once; the second claim finds the set whichever of them made anew).
int ObtainSemaphore() {
  const auto log = [](const std::string& line) { std::fprintf(stderr, "libqlsdm: %s", line.c_str()); };
  torvex::SysvClaim c = torvex::sysv_claim(torvex::SysvKind::semaphores, kSemaphoreKey, 1, 0644, false, log);
  if (c.id >= 0 && !c.created && Abandoned(c.id)) {
    std::fprintf(stderr, "libqlsdm: semaphore set %d under key 0x%x was never given a value: made anew\n", c.id,
                 static_cast<unsigned>(kSemaphoreKey));
    semctl(c.id, 0, IPC_RMID);
    c = torvex::sysv_claim(torvex::SysvKind::semaphores, kSemaphoreKey, 1, 0644, false, log);
  }
  if (c.id < 0) return -1;
  if (c.created && semctl(c.id, 0, SETVAL, 1) != 0) return -1;
  return c.id;
}

}  // namespace

const std::uint8_t alpa_table[127] = {
    0xEF, 0xE8, 0xE4, 0xE2, 0xE1, 0xE0, 0xDC, 0xDA, 0xD9, 0xD6, 0xD5, 0xD4, 0xD3, 0xD2, 0xD1, 0xCE,
    0xCD, 0xCC, 0xCB, 0xCA, 0xC9, 0xC7, 0xC6, 0xC5, 0xC3, 0xBC, 0xBA, 0xB9, 0xB6, 0xB5, 0xB4, 0xB3,
    0xB2, 0xB1, 0xAE, 0xAD, 0xAC, 0xAB, 0xAA, 0xA9, 0xA7, 0xA6, 0xA5, 0xA3, 0x9F, 0x9E, 0x9D, 0x9B,
    0x98, 0x97, 0x90, 0x8F, 0x88, 0x84, 0x82, 0x81, 0x80, 0x7C, 0x7A, 0x79, 0x76, 0x75, 0x74, 0x73,
    0x72, 0x71, 0x6E, 0x6D, 0x6C, 0x6B, 0x6A, 0x69, 0x67, 0x66, 0x65, 0x63, 0x5C, 0x5A, 0x59, 0x56,
    0x55, 0x54, 0x53, 0x52, 0x51, 0x4E, 0x4D, 0x4C, 0x4B, 0x4A, 0x49, 0x47, 0x46, 0x45, 0x43, 0x3C,
    0x3A, 0x39, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31, 0x2E, 0x2D, 0x2C, 0x2B, 0x2A, 0x29, 0x27, 0x26,
    0x25, 0x23, 0x1F, 0x1E, 0x1D, 0x1B, 0x18, 0x17, 0x10, 0x0F, 0x08, 0x04, 0x02, 0x01, 0x00,
};

void loop_fixup(std::uint8_t id[4], std::uint16_t type, std::uint16_t loop_id) {
  if ((type & qlfc::EXT_DEF_FABRIC_DEV) == 0 && loop_id <= 126) id[3] = alpa_table[loop_id];
}

bool database_unavailable() {
  return api_state.api_use_database &&
         (api_state.api_dbupdate_sem_id < 0 || api_state.api_shm_fildes < 0 || api_state.api_shared_data == nullptr);
}

int qlapi_init_ext_ioctl(std::uint16_t sub_code, void* response, std::uint32_t size, qlfc::EXT_IOCTL* ext) {
  if (ext == nullptr) return 1;
  std::memset(ext, 0, sizeof *ext);
  std::memcpy(ext->Signature, qlfc::EXT_SIGNATURE, sizeof ext->Signature);
  ext->AddrMode = qlfc::EXT_DEF_ADDR_MODE;
  ext->Version = qlfc::EXT_VERSION;
  ext->SubCode = sub_code;
  ext->ResponseAdr = Address(response);
  ext->ResponseLen = size;
  return 0;
}

int qlapi_open_device(int driver_instance, int index, int* descriptor, const std::string& path,
                      std::uint8_t* host_no) {
  static_cast<void>(index);
  *descriptor = -1;
  const int fd = torvex::dev_open(path.c_str(), O_RDWR);
  if (fd < 0) return 0;
  qlfc::EXT_IOCTL ext;
  qlapi_init_ext_ioctl(0, nullptr, 0, &ext);
  if (Ioctl(fd, qlfc::EXT_CC_STARTIOCTL, &ext) != 0 || ext.Status != qlfc::EXT_STATUS_OK) {
    torvex::dev_close(fd);
    return 1;
  }
  if (ext.Instance < driver_instance + 1) {
    torvex::dev_close(fd);
    return 1;
  }
  qlapi_init_ext_ioctl(0, nullptr, 0, &ext);
  ext.Instance = static_cast<std::uint16_t>(driver_instance);
  if (Ioctl(fd, qlfc::EXT_CC_SETINSTANCE, &ext) != 0) {
    torvex::dev_close(fd);
    return 1;
  }
  if (ext.Status != qlfc::EXT_STATUS_OK) {
    torvex::dev_close(fd);
    return 0;
  }
  *host_no = static_cast<std::uint8_t>(ext.HbaSelect);
  api_state.last_handle_used = fd;
  *descriptor = fd;
  return 0;
}

int qlapi_find_all_instances(const char* driver, int* next_index) {
  char path[256];
  std::snprintf(path, sizeof path, qlfc::kNodePathFormat, driver);
  int driver_instance = 0;
  while (*next_index < kMaxInstances) {
    int fd = -1;
    std::uint8_t host = 0;
    if (qlapi_open_device(driver_instance, *next_index, &fd, path, &host) != 0 || fd < 0) break;
    qlapi_priv_db_t& e = api_priv_data[*next_index];
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.phys_path, sizeof e.phys_path, "%s", path);
    std::snprintf(e.model, sizeof e.model, "%s", driver);
    e.drvr_inst = static_cast<std::uint8_t>(driver_instance);
    e.host_no = host;
    e.handle = -1;
    torvex::dev_close(fd);
    api_state.last_handle_used = -1;
    ++*next_index;
    ++driver_instance;
  }
  return 0;
}

int qlapi_load_lib() {
  if (api_priv_data[0].phys_path[0] == '\0') {
    int next = 0;
    for (const char* driver : qlfc::kDriverNames) qlapi_find_all_instances(driver, &next);
  }
  if (api_priv_data[0].phys_path[0] == '\0') return 0;
  int fd = -1;
  if (qlapi_open_database(&fd) != 0) {
    if (errno == ENOSYS) {
      api_state.api_use_database = false;
      return 0;
    }
    return 1;
  }
  return 0;
}

int qlapi_unload_lib() {
  // The whole table goes: a next load that finds fewer adapters must not
  // count the earlier ones past its own.
  for (auto& e : api_priv_data) {
    std::memset(&e, 0, sizeof e);
    e.handle = -1;
  }
  api_state.last_handle_used = -1;
  if (api_state.api_shm_fildes >= 0 || api_state.api_dbupdate_sem_id >= 0) {
    return qlapi_close_database(api_state.api_shm_fildes);
  }
  return 0;
}

int qlapi_sem_wait(int sem_id) {
  // A holder that never lets go (or a set someone left at 0) must not hang
  // the process: the wait is bounded, and running out fails like any other
  // database failure.
  const auto deadline = std::chrono::steady_clock::now() + SemWaitBound();
  sembuf op{0, -1, SEM_UNDO};
  int r;
  for (;;) {
    const auto left = std::max(std::chrono::nanoseconds(0), deadline - std::chrono::steady_clock::now());
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(sec.count()), static_cast<long>((left - sec).count())};
    r = semtimedop(sem_id, &op, 1, &ts);
    if (r == 0 || errno != EINTR) break;
  }
  if (r != 0) {
    const int e = errno;
    std::fputs("libqlsdm: WARNING - semaphore wait operation failed.\n", stderr);
    errno = e;
  }
  return r;
}

int qlapi_sem_signal(int sem_id) {
  sembuf op{0, 1, SEM_UNDO};
  const int r = semop(sem_id, &op, 1);
  if (r != 0) std::fputs("libqlsdm: WARNING - semaphore signal operation failed.\n", stderr);
  return r;
}

int qlapi_open_database(int* descriptor) {
  if (api_state.api_dbupdate_sem_id >= 0 && api_state.api_shm_fildes >= 0 && api_state.api_shared_data != nullptr) {
    *descriptor = api_state.api_shm_fildes;
    return 0;
  }
  const int sem = ObtainSemaphore();
  if (sem < 0) {
    const int err = errno;
    std::fprintf(stderr,
                 "libqlsdm: WARNING - semget function not supported.\n"
                 "          Each adapter instance should be opened at most one time. errno=%d.\n",
                 err);
    errno = err;
    return 1;
  }
  api_state.api_dbupdate_sem_id = sem;
  // Not obtained in time: the database is not opened (and what was not
  // taken is not given back).
  if (qlapi_sem_wait(sem) != 0) return 1;
  bool created = false;
  const std::string path = torvex::root_path(kDatabasePath);
  const int fd = OpenDatabaseFile(path, &created);
  void* map = fd >= 0 ? mmap(nullptr, kDatabaseSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map == MAP_FAILED) {
    if (fd >= 0) close(fd);
    qlapi_sem_signal(sem);
    return 1;
  }
  auto* rows = static_cast<qlapi_shared_t*>(map);
  for (int i = 0; i < kMaxInstances && api_priv_data[i].phys_path[0] != '\0'; ++i) {
    const char* p = api_priv_data[i].phys_path;
    if (created) {
      std::memcpy(rows[i].phys_path, p, sizeof rows[i].phys_path);
      continue;
    }
    for (std::size_t r = 0; r < kDatabaseRows; ++r) {
      if (std::strncmp(rows[r].phys_path, p, sizeof rows[r].phys_path) == 0) break;
      if (rows[r].phys_path[0] == '\0') {
        std::memcpy(rows[r].phys_path, p, sizeof rows[r].phys_path);
        break;
      }
    }
  }
  msync(map, kDatabaseSize, MS_SYNC);
  qlapi_sem_signal(sem);
  api_state.api_shm_fildes = fd;
  api_state.api_shared_data = rows;
  *descriptor = fd;
  return 0;
}

int qlapi_close_database(int descriptor) {
  static_cast<void>(descriptor);
  const int sem = api_state.api_dbupdate_sem_id;
  if (sem >= 0) {
    // Not obtained in time: the counts cannot be read, so the set stays.
    if (qlapi_sem_wait(sem) == 0) {
      bool counted = false;
      if (api_state.api_shared_data != nullptr) {
        msync(api_state.api_shared_data, kDatabaseSize, MS_SYNC);
        for (std::size_t r = 0; r < kDatabaseRows; ++r) {
          if (api_state.api_shared_data[r].phys_path[0] != '\0' && api_state.api_shared_data[r].open_cnt > 0) {
            counted = true;
          }
        }
      }
      qlapi_sem_signal(sem);
      // The set goes only when no row counts an open of any process.
      if (!counted) semctl(sem, 0, IPC_RMID);
    }
    api_state.api_dbupdate_sem_id = -1;
  }
  if (api_state.api_shared_data != nullptr) munmap(api_state.api_shared_data, kDatabaseSize);
  if (api_state.api_shm_fildes >= 0) close(api_state.api_shm_fildes);
  api_state.api_shared_data = nullptr;
  api_state.api_shm_fildes = -1;
  return 0;
}

int check_handle(int descriptor) {
  if (descriptor >= 0 && descriptor == api_state.last_handle_used) return 0;
  for (const qlapi_priv_db_t& e : api_priv_data) {
    if (e.phys_path[0] == '\0') break;
    if (e.handle != descriptor || descriptor < 0) continue;
    qlfc::EXT_IOCTL ext;
    qlapi_init_ext_ioctl(0, nullptr, 0, &ext);
    ext.Instance = e.drvr_inst;
    if (Ioctl(descriptor, qlfc::EXT_CC_SETINSTANCE, &ext) != 0) return 1;
    api_state.last_handle_used = descriptor;
    return 0;
  }
  return 1;
}

int qlapi_query_hbanode(int fd, qlfc::EXT_HBA_NODE* node, qlfc::EXT_IOCTL* ext) {
  qlapi_init_ext_ioctl(qlfc::EXT_SC_QUERY_HBA_NODE, node, sizeof *node, ext);
  return Ioctl(fd, qlfc::EXT_CC_QUERY, ext);
}

int qlapi_query_hbaport(int fd, qlfc::EXT_HBA_PORT* port, qlfc::EXT_IOCTL* ext) {
  qlapi_init_ext_ioctl(qlfc::EXT_SC_QUERY_HBA_PORT, port, sizeof *port, ext);
  return Ioctl(fd, qlfc::EXT_CC_QUERY, ext);
}

int qlapi_query_discport(int fd, std::uint16_t index, qlfc::EXT_DISC_PORT* port, qlfc::EXT_IOCTL* ext) {
  qlapi_init_ext_ioctl(qlfc::EXT_SC_QUERY_DISC_PORT, port, sizeof *port, ext);
  ext->Instance = index;
  const int r = Ioctl(fd, qlfc::EXT_CC_QUERY, ext);
  if (r == 0 && ext->Status == qlfc::EXT_STATUS_OK) loop_fixup(port->Id, port->Type, port->LoopID);
  return r;
}

int qlapi_query_chip(int fd, qlfc::EXT_CHIP* chip, qlfc::EXT_IOCTL* ext) {
  qlapi_init_ext_ioctl(qlfc::EXT_SC_QUERY_CHIP, chip, sizeof *chip, ext);
  return Ioctl(fd, qlfc::EXT_CC_QUERY, ext);
}

int qlapi_async_event_reg(int fd, std::uint32_t enable, qlfc::EXT_IOCTL* ext) {
  qlfc::EXT_REG_AEN reg{enable, 0};
  qlapi_init_ext_ioctl(0, nullptr, 0, ext);
  ext->RequestAdr = Address(&reg);
  ext->RequestLen = sizeof reg;
  return Ioctl(fd, qlfc::EXT_CC_REG_AEN, ext);
}

int qlapi_get_nvram(int fd, void* buffer, std::uint32_t size, qlfc::EXT_IOCTL* ext) {
  qlapi_init_ext_ioctl(0, buffer, size, ext);
  return Ioctl(fd, qlfc::EXT_CC_GET_NVRAM, ext);
}

int qlapi_send_fcp(int fd, qlfc::EXT_FC_SCSI_PASSTHRU* request, void* data, std::uint32_t length,
                   qlfc::EXT_IOCTL* ext) {
  qlapi_init_ext_ioctl(qlfc::EXT_SC_SEND_FC_SCSI_PASSTHRU, data, length, ext);
  ext->RequestAdr = Address(request);
  ext->RequestLen = sizeof *request;
  return Ioctl(fd, qlfc::EXT_CC_SEND_FCP_PASSTHRU, ext);
}

int database_open_count(const qlapi_shared_t* rows, const std::string& path) {
  for (std::size_t r = 0; r < kDatabaseRows; ++r) {
    if (path == std::string(rows[r].phys_path, strnlen(rows[r].phys_path, sizeof rows[r].phys_path))) {
      return rows[r].open_cnt;
    }
  }
  return -1;
}

}  // namespace qlsdm
