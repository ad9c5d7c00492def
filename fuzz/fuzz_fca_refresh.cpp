// The fibre-channel array agent's list build and refresh reading what a
// controller answers: a stand-in kdxis node, served in this process, answers
// every command with the next piece of the input (SCSI status, sense, data),
// and the agent builds its lists over it (box walk, identify data, subsystem
// information, logical and physical drives, thresholds, backplanes) and
// refreshes them (drive status and configuration, statistics, posted-write
// status, blink status, enclosure pages); then the pure decoders take the
// input as one reply of each kind.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/kdxis_standin.h"
#include "storage/agents/zagfcad/fca_lists.h"

namespace {

torvex::fuzz::KdxisStandIn* g_node = nullptr;

// The input as one reply of n bytes (zero-padded).
std::vector<std::uint8_t> reply(const std::uint8_t* data, std::size_t size, std::size_t n) {
  std::vector<std::uint8_t> r(n, 0);
  std::memcpy(r.data(), data, std::min(size, n));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_node = torvex::fuzz::serve_kdxis_standin();
  FcSetTapeDelay([](unsigned) {});  // a tape's retries do not sleep here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_node->script(data, size);
  FcaResetAccess();
  GetDxisSlotInfo();
  {
    FCA_LL_HEAD head;
    CreateFcaLists(&head);
    UpdateFcaData(&head);
    UpdateFcaData(&head);
    for (auto& h : head.HostCntlrList)
      for (auto& e : h->ArrayList)
        if (e->pFcaBox != nullptr) {
          const FCA_LL_FCA_BOX* b = e->pFcaBox;
          FUZZ_CHECK(b->Box.ChassisReg.chassisOverallCondition >= 1 && b->Box.ChassisReg.chassisOverallCondition <= 4);
          for (const auto& l : *b->pLogDrvList) {
            FUZZ_CHECK(l->LogDrvReg.logDrvSpareReplaceCount <= kMaxSparePairs);
            FUZZ_CHECK(l->LogDrvReg.logDrvPercentRebuild <= 100 || l->LogDrvReg.logDrvPercentRebuild == 255);
          }
        }
    FreeFcaLists(&head);
  }
  FUZZ_CHECK(LlGetSs2Head(1) == nullptr);
  // The pure decoders, the input as each reply kind.
  const auto pw = reply(data, size, 512);
  const fcadec::Accel a = fcadec::DecodeAccel(pw.data());
  FUZZ_CHECK(a.condition >= 1 && a.condition <= 4);
  fcadec::IsConfigChangeEvent(pw.data());
  fcadec::BlinkValue(pw.data());
  FUZZ_CHECK(fcadec::RsoStatus(0, static_cast<std::uint32_t>(size), pw.data()) <= 13);
  FCA_LL_PHYS_DRV d;
  FcaDecodeIdentifyPhysical(&d, pw.data(), size & 1, size & 2);
  FUZZ_CHECK(std::strlen(d.PhysDrvReg.phyDrvModel) <= 40 && std::strlen(d.PhysDrvReg.phyDrvSerialNum) <= 40);
  return 0;
}
