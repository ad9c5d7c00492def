// Disk-space thresholds: rows of the alarm table (1.3.6.1.4.1.232.10.2.2.2)
// created, changed and deleted through the SNMP session, one warning and one
// critical row per file system, owned by this agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webovant/SNMPSession.h"

namespace webovant {

class Threshold {
 public:
  explicit Threshold(SNMPSession* session);
  virtual ~Threshold() = default;

  bool GetColumn(SNMPVarBind& rec);
  // One GETNEXT from rec's name that stays inside the column.
  bool WalkColumn(const std::vector<uint32_t>& column, SNMPVarBind& rec);
  bool SetInteger(const std::vector<uint32_t>& oid, int64_t value);
  // A new row's index (status 2 claimed), -1 after three failed tries or
  // when no new index appears within about 10 s.
  int ClaimRowIndex();
  bool DeleteRow(int row);
  bool FindRow(const std::vector<uint32_t>& variable, int setting4, int kind, int* row);
  bool ModifyRow(int row, unsigned threshold, unsigned reset, unsigned interval);
  bool CreateRow(const std::vector<uint32_t>& variable, const std::string& description, unsigned threshold,
                 unsigned reset, unsigned interval, int setting4, int setting6, int kind, int setting9);

  bool valid;
  SNMPSession* session;
};

class DiskSpaceThreshold : public Threshold {
 public:
  explicit DiskSpaceThreshold(SNMPSession* session) : Threshold(session) {}
  // fileSystem -1: every file system of the host table.
  bool SetDiskThresholds(int fileSystem, unsigned warning, unsigned critical, unsigned warningReset,
                         unsigned criticalReset, unsigned interval);
  bool RemoveDiskThresholds(int fileSystem);

 private:
  bool SetOne(int fileSystem, unsigned warning, unsigned critical, unsigned warningReset, unsigned criticalReset,
              unsigned interval);
  bool RemoveOne(int fileSystem);
  template <typename F>
  bool EachFileSystem(int fileSystem, F step);
};

// The owner text of this agent's rows (written with a trailing zero byte).
inline constexpr char kThresholdOwner[] = "Vistrel Web Agent";
// Test seam: the pause while the next index still names the last claimed row.
void SetClaimPauseMs(int ms);
void ResetClaimedRow();

}  // namespace webovant
