// The command-interface box walk and pass-through reading what a controller
// answers: a stand-in kdxis node, served in this process, answers every
// command with the next piece of the input (SCSI status, sense, data: a
// report-LUNs list, inquiry data of the entries, subsystem information), and
// the walk runs over it to its end; then the BMIC outcome rules over the same
// answers.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "platform/array/array_ioctl.h"
#include "platform/devseam/devserve.h"
#include "storage/agents/zagfcad/fca_access.h"

namespace {

std::mutex g_mu;
std::vector<std::uint8_t> g_script;
std::size_t g_at = 0;

std::uint8_t Next() { return g_at < g_script.size() ? g_script[g_at++] : 0; }
bool Left() { return g_at < g_script.size(); }

class StandIn : public torvex::devserve::NodeHandler {
 public:
  long ioctl(torvex::devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd == KDXIS_GETPCIINFO) return f.put_user(arg, array_pci_info_t{});
    if (cmd != KDXIS_PASSTHRU) return -ENOTTY;
    IOCTL_Command_struct rec;
    if (f.get_user(rec, arg) != 0) return -EFAULT;
    std::lock_guard<std::mutex> g(g_mu);
    if (!Left()) return -EIO;
    rec.scsi_status = Next() & 0x03;
    rec.cmd_status = Next();
    rec.sense_len = Next();  // may claim more than the record holds
    for (auto& b : rec.sense) b = Next();
    std::size_t n = Next() | Next() << 8;
    n = std::min<std::size_t>(n, rec.buf_size);
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = Next();
    if (n != 0 && f.copy_to_user(rec.buf, data.data(), n) != 0) return -EFAULT;
    if (f.put_user(arg, rec) != 0) return -EFAULT;
    return rec.scsi_status != 0 ? -EIO : 0;
  }
};

torvex::devserve::NodeServer* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = torvex::fuzz::scratch_dir() + "/root";
  mkdir(root.c_str(), 0755);
  setenv("TORVEX_ROOT", root.c_str(), 1);
  g_server = new torvex::devserve::NodeServer;
  g_server->add_node("/dev/kdxis/c0d0", std::make_shared<StandIn>());
  g_server->start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_script.assign(data, data + size);
    g_at = 0;
  }
  FcaResetAccess();
  GetDxisSlotInfo();
  UW_FCA_HANDLE* host = nullptr;
  if (OpenFcaHostCntlrHandle(0, &host) != 0) return 0;
  std::uint8_t ssi[512];
  UW_FCA_HANDLE* box = nullptr;
  uint32_t index = 0;
  int recreate = 0;
  // Every box the list holds, then nothing: the walk ends.
  for (int i = 0; i < 1100; ++i) {
    UW_FCA_HANDLE* next = nullptr;
    if (FcaGetNextBox(host, box, &next, &index, ssi, &recreate) != 0 || next == nullptr) break;
    FUZZ_CHECK(dxis_mode(next->Scsi3Lun) == 3);
    FUZZ_CHECK(host->ReportLunsCache.ulCount <= kReportLunsEntries);
    CloseFcaHandle(box);
    box = next;
  }
  if (box != nullptr) {
    std::uint8_t buf[512];
    IdentifyPhysicalDrive(box, 0x85, buf);
    GetSubSystemInfo(box, buf, &recreate);
    char node[20] = {}, port[20] = {};
    FcDxisGetWWName(box, &box->Scsi3Lun, node, port);
    FUZZ_CHECK(std::strlen(node) <= 16 && std::strlen(port) <= 16);
    CloseFcaHandle(box);
  }
  CloseFcaHandle(host);
  return 0;
}
