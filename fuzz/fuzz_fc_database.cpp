// The fibre-channel plug-in's adapter database (/tmp/qlsdm.dat under the
// root): whatever stands there (any bytes, a link, another size) is opened or
// replaced and the adapters' node paths merged into it. Own IPC namespace.
#include <sched.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "InfoMgr/HWModules/FC/QLogic/qlapi.h"
#include "fuzz/fuzz_common.h"
#include "platform/root.h"

namespace {
const char* const kPaths[] = {"/proc/scsi/qla2300/HbaApiNode", "/proc/scsi/qla2200/HbaApiNode",
                              "/proc/scsi/qla2x00/HbaApiNode"};
std::string g_file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (unshare(CLONE_NEWIPC) != 0) {
    std::perror("fuzz_fc_database: unshare(CLONE_NEWIPC) (needs root)");
    std::abort();
  }
  const std::string root = torvex::fuzz::scratch_dir() + "/root";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/tmp").c_str(), 01777);
  setenv("TORVEX_ROOT", root.c_str(), 1);
  g_file = torvex::root_path(qlsdm::kDatabasePath);
  return 0;
}

// Input: byte 0 bits 0-1 the number of adapter instances (their paths picked
// by bits 2-7), bit 7 of byte 1: the file is a link; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  for (auto& e : qlsdm::api_priv_data) {
    std::memset(&e, 0, sizeof e);
    e.handle = -1;
  }
  const int n = data[0] & 3;
  for (int i = 0; i < n; ++i) {
    std::snprintf(qlsdm::api_priv_data[i].phys_path, 256, "%s", kPaths[(data[0] >> (2 + 2 * i)) % 3]);
  }
  unlink(g_file.c_str());
  const std::string other = torvex::fuzz::scratch_dir() + "/other";
  torvex::fuzz::write_file(other, "untouched");
  if (data[1] & 0x80) {
    FUZZ_CHECK(symlink(other.c_str(), g_file.c_str()) == 0);
  } else {
    torvex::fuzz::write_file(g_file, data + 2, size - 2);
  }
  int fd = -1;
  FUZZ_CHECK(qlsdm::qlapi_open_database(&fd) == 0);
  struct stat st {};
  FUZZ_CHECK(lstat(g_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 65790);
  for (int i = 0; i < n; ++i) {
    const char* p = qlsdm::api_priv_data[i].phys_path;
    FUZZ_CHECK(qlsdm::database_open_count(qlsdm::api_state.api_shared_data, p) >= 0 ||
               // a full database has no row left for a new path
               qlsdm::api_state.api_shared_data[qlsdm::kDatabaseRows - 1].phys_path[0] != '\0');
  }
  std::memset(qlsdm::api_state.api_shared_data, 0, qlsdm::kDatabaseSize);  // no open counted
  qlsdm::qlapi_close_database(fd);
  FUZZ_CHECK(semget(qlsdm::kSemaphoreKey, 1, 0) < 0);
  char buf[16] = {};
  FILE* f = std::fopen(other.c_str(), "r");
  FUZZ_CHECK(f != nullptr && std::fread(buf, 1, 9, f) == 9 && std::strcmp(buf, "untouched") == 0);
  std::fclose(f);
  return 0;
}
