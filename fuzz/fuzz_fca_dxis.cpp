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

#include "fuzz/kdxis_standin.h"
#include "storage/agents/zagfcad/fca_access.h"

namespace {

torvex::fuzz::KdxisStandIn* g_node = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_node = torvex::fuzz::serve_kdxis_standin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_node->script(data, size);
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
