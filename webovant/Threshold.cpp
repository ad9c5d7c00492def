/*
 * Keeps disk-space alarm rows in step with the limits a caller asks for, using SNMP requests on a
 * borrowed session. DiskSpaceThreshold checks and adjusts the limits, picks one file system or
 * walks them all, and for each looks for an existing warning and critical row. A row found is
 * changed or deleted; a missing one is created by claiming an index, filling the columns and then
 * setting the status column. The last claimed index is shared by all Threshold objects, so claims
 * must not run at the same time.
 */
#include "webovant/Threshold.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "webovant/Tags.h"

namespace webovant {
namespace {

using Oid = std::vector<uint32_t>;
const Oid kNextIndex = {1, 3, 6, 1, 4, 1, 232, 10, 2, 2, 1, 0};
const Oid kAlarmEntry = {1, 3, 6, 1, 4, 1, 232, 10, 2, 2, 2, 1};
const Oid kFsEntry = {1, 3, 6, 1, 4, 1, 232, 11, 2, 4, 1, 1};

// -2 means nothing has been claimed yet; it differs from -1, which ClaimRowIndex stores after a
// failure.
int g_lastClaimed = -2;
int g_pauseMs = 1000;
// The wait for a new index is bounded (about 10 s): it runs under the request mutex.
constexpr int kClaimPauses = 10;

// Column and row index follow the entry's OID: Cell(kAlarmEntry, 11, 7) is
// 1.3.6.1.4.1.232.10.2.2.2.1.11.7.
Oid Cell(const Oid& entry, uint32_t column, uint32_t index) {
  Oid o = entry;
  o.push_back(column);
  o.push_back(index);
  return o;
}

SNMPVarBind Bind(const Oid& name, uint8_t type) {
  SNMPVarBind b;
  b.name = name;
  b.type = type;
  return b;
}

}  // namespace

void SetClaimPauseMs(int ms) { g_pauseMs = ms; }
void ResetClaimedRow() { g_lastClaimed = -2; }

Threshold::Threshold(SNMPSession* s) : valid(false), session(s) {
  // Decided once, at construction. Only SetDiskThresholds and RemoveDiskThresholds test it; the
  // row methods below do not.
  valid = HasTag("vqxMeAlarmStatus") && FindTag("vqxMeAlarmStatus")->IsWritable();
}

// Works on a copy, so rec keeps its old contents when the request fails or the agent answers with
// an error status.
bool Threshold::GetColumn(SNMPVarBind& rec) {
  SNMPVarList list{rec};
  int status = 0, index = 0;
  if (!SnmpRequest(*session, kSnmpGet, list, &status, &index) || status != 0) return false;
  rec = list[0];
  return true;
}

bool Threshold::WalkColumn(const Oid& column, SNMPVarBind& rec) {
  SNMPVarList list{rec};
  int status = 0, index = 0;
  if (!SnmpRequest(*session, kSnmpGetNext, list, &status, &index) || status != 0) return false;
  const Oid& n = list[0].name;
  // Past the last row GETNEXT answers with a name outside the column, which ends the walk.
  // Requiring a longer name guarantees a sub-identifier after the column, which FindRow takes as
  // the row index.
  if (n.size() <= column.size() || !std::equal(column.begin(), column.end(), n.begin())) return false;
  rec = list[0];
  return true;
}

bool Threshold::SetInteger(const Oid& oid, int64_t value) {
  SNMPVarBind b = Bind(oid, kAsnInteger);
  b.integer = value;
  SNMPVarList list{b};
  int status = 0, index = 0;
  return SnmpRequest(*session, kSnmpSet, list, &status, &index) && status == 0;
}

int Threshold::ClaimRowIndex() {
  int result = -1;
  int pauses = 0;
  for (int tries = 0; tries < 3;) {
    SNMPVarBind next = Bind(kNextIndex, kAsnNull);
    if (!GetColumn(next)) {
      tries++;
      continue;
    }
    int index = static_cast<int>(next.integer);
    if (index == g_lastClaimed) {
      // An index equal to the last claim means the agent has not moved on yet, so waiting does not
      // use up one of the three tries. With a pause of 1000 ms, ten sleeps make about 10 s, and
      // the eleventh repeat gives up.
      if (pauses++ >= kClaimPauses) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(g_pauseMs));
      continue;
    }
    if (SetInteger(Cell(kAlarmEntry, 11, static_cast<uint32_t>(index)), 2)) {
      result = index;
      break;
    }
    tries++;
  }
  // A failure stores -1 here, so the next call no longer waits for the index to differ from an
  // older claim.
  g_lastClaimed = result;
  return result;
}

bool Threshold::ModifyRow(int row, unsigned threshold, unsigned reset, unsigned interval) {
  const uint32_t r = static_cast<uint32_t>(row);
  // Status 5 has to be accepted before any column is touched; if it is refused, the row is left as
  // it was.
  if (!SetInteger(Cell(kAlarmEntry, 11, r), 5)) return false;
  bool ok = SetInteger(Cell(kAlarmEntry, 8, r), reset);
  if (ok) ok = SetInteger(Cell(kAlarmEntry, 7, r), threshold);
  // Interval 0 means leave the stored interval alone.
  if (ok && interval > 0) ok = SetInteger(Cell(kAlarmEntry, 2, r), interval);
  // Written even after a failed step, because FindRow passes over rows whose status is not 1.
  SetInteger(Cell(kAlarmEntry, 11, r), 1);
  return ok;
}

bool Threshold::DeleteRow(int row) {
  // The outcome of this change is ignored; the status write below alone decides the result.
  ModifyRow(row, 0, 0, 0);
  return SetInteger(Cell(kAlarmEntry, 11, static_cast<uint32_t>(row)), 4);
}

// Returns the first row whose status, owner, variable, column 4 and column 12 all match, and
// writes *row only then. A row with an unreadable cell is skipped, while a failed walk step ends
// the search with false.
bool Threshold::FindRow(const Oid& variable, int setting4, int kind, int* row) {
  Oid indexColumn = kAlarmEntry;
  indexColumn.push_back(1);
  SNMPVarBind rec = Bind(indexColumn, kAsnNull);
  const std::string owner = kThresholdOwner;
  while (WalkColumn(indexColumn, rec)) {
    const uint32_t r = rec.name.back();
    auto get = [&](uint32_t col, SNMPVarBind* out) {
      *out = Bind(Cell(kAlarmEntry, col, r), kAsnNull);
      return GetColumn(*out);
    };
    SNMPVarBind status, ownerText, var, s4, k;
    if (!get(11, &status) || status.integer != 1) continue;
    if (!get(10, &ownerText)) continue;
    // Compared over the shorter length, so the zero byte that CreateRow appends does not matter:
    // 18 stored bytes are checked against the 17 characters of the owner text.
    size_t n = std::min(owner.size(), ownerText.octets.size());
    if (ownerText.octets.compare(0, n, owner, 0, n) != 0) continue;
    if (!get(3, &var) || var.oid != variable) continue;
    if (!get(4, &s4) || s4.integer != setting4) continue;
    if (!get(12, &k) || k.integer != kind) continue;
    *row = static_cast<int>(r);
    return true;
  }
  return false;
}

bool Threshold::CreateRow(const Oid& variable, const std::string& description, unsigned threshold, unsigned reset,
                          unsigned interval, int setting4, int setting6, int kind, int setting9) {
  int row = ClaimRowIndex();
  if (row == -1) return false;
  const uint32_t r = static_cast<uint32_t>(row);
  auto integer = [&](uint32_t col, int64_t v) {
    SNMPVarBind b = Bind(Cell(kAlarmEntry, col, r), kAsnInteger);
    b.integer = v;
    return b;
  };
  auto text = [&](uint32_t col, const std::string& v) {
    SNMPVarBind b = Bind(Cell(kAlarmEntry, col, r), kAsnOctetString);
    b.octets = v + std::string(1, '\0');
    return b;
  };
  SNMPVarBind var = Bind(Cell(kAlarmEntry, 3, r), kAsnObjectId);
  var.oid = variable;
  // Status, column 11, is left out and set to 1 only after all these columns were accepted, so
  // FindRow does not match a half-filled row.
  SNMPVarList list{integer(2, interval), var, integer(4, setting4), integer(6, setting6), integer(7, threshold),
                   integer(8, reset), integer(9, setting9), text(10, kThresholdOwner), integer(12, kind),
                   text(13, description)};
  int status = 0, index = 0;
  if (SnmpRequest(*session, kSnmpSet, list, &status, &index) && status == 0)
    return SetInteger(Cell(kAlarmEntry, 11, r), 1);
  // Gives the claimed row up with the same status that DeleteRow writes.
  SetInteger(Cell(kAlarmEntry, 11, r), 4);
  return false;
}

template <typename F>
bool DiskSpaceThreshold::EachFileSystem(int fileSystem, F step) {
  if (fileSystem != -1) {
    // Only a file system of the host table: rows for another index would
    // watch nothing and the form would still report success.
    SNMPVarBind known = Bind(Cell(kFsEntry, 1, static_cast<uint32_t>(fileSystem)), kAsnNull);
    // The negative test comes first, so no request goes out for such an index. The row's own index
    // column must then read back the same number.
    if (fileSystem < 0 || !GetColumn(known) || known.integer != fileSystem) return false;
    return step(fileSystem);
  }
  Oid column = kFsEntry;
  column.push_back(1);
  SNMPVarBind rec = Bind(column, kAsnNull);
  bool result = false;
  while (WalkColumn(column, rec)) {
    // The first failing step stops the walk, with the file systems before it already changed. An
    // empty table gives false, as no step ran.
    result = step(static_cast<int>(rec.integer));
    if (!result) break;
  }
  return result;
}

bool DiskSpaceThreshold::SetDiskThresholds(int fileSystem, unsigned warning, unsigned critical, unsigned warningReset,
                                           unsigned criticalReset, unsigned interval) {
  if (!valid) return false;
  // Testing critical < 3 first keeps the unsigned subtraction from wrapping. With critical 90, a
  // warning up to 87 is accepted.
  if (critical > 99 || critical < 3 || warning > critical - 3) return false;
  // A reset must lie at least 2 below its limit: for warning 80, a reset of 0 or 79 becomes 78 and
  // 70 stays. For warning 0 or 1 the subtraction wraps, but SetOne uses the warning reset only for
  // warnings above 5.
  if (warningReset == 0 || warningReset > warning - 2) warningReset = warning - 2;
  if (criticalReset == 0 || criticalReset > critical - 2) criticalReset = critical - 2;
  if (interval == 0 || interval > 604800) interval = 300;
  return EachFileSystem(fileSystem, [&](int f) {
    return SetOne(f, warning, critical, warningReset, criticalReset, interval);
  });
}

bool DiskSpaceThreshold::SetOne(int f, unsigned warning, unsigned critical, unsigned warningReset,
                                unsigned criticalReset, unsigned interval) {
  const Oid v = Cell(kFsEntry, 5, static_cast<uint32_t>(f));
  std::string description;
  // Read only when a row has to be created, and shared by both rows. The suffix keeps the text
  // from being empty, so the emptiness test further down tells whether it was already read.
  auto describe = [&] {
    SNMPVarBind d = Bind(Cell(kFsEntry, 2, static_cast<uint32_t>(f)), kAsnNull);
    description = (GetColumn(d) ? d.octets : std::string()) + " disk space";
  };
  int row = 0;
  bool warnOk = true, critOk = true;
  if (FindRow(v, 4, 4, &row)) {
    // A limit of 5 or less means no alarm: an existing row is deleted and a missing one is not
    // created.
    warnOk = warning > 5 ? ModifyRow(row, warning, warningReset, interval) : DeleteRow(row);
  } else if (warning > 5) {
    describe();
    warnOk = CreateRow(v, description, warning, warningReset, interval, 4, 1, 4, 2);
  }
  // Runs even if the warning row failed, so one bad row does not hold back the other. Column 12
  // tells them apart: 4 for warning, 6 for critical.
  if (FindRow(v, 4, 6, &row)) {
    critOk = (warning > 5 || critical > 5) ? ModifyRow(row, critical, criticalReset, interval) : DeleteRow(row);
  } else if (critical > 5) {
    if (description.empty()) describe();
    critOk = CreateRow(v, description, critical, criticalReset, interval, 4, 1, 6, 2);
  }
  return warnOk && critOk;
}

bool DiskSpaceThreshold::RemoveDiskThresholds(int fileSystem) {
  if (!valid) return false;
  return EachFileSystem(fileSystem, [&](int f) { return RemoveOne(f); });
}

bool DiskSpaceThreshold::RemoveOne(int f) {
  const Oid v = Cell(kFsEntry, 5, static_cast<uint32_t>(f));
  int row = 0;
  // A row that is not found counts as removed, so removing twice still succeeds.
  bool a = true, b = true;
  if (FindRow(v, 4, 4, &row)) a = DeleteRow(row);
  if (FindRow(v, 4, 6, &row)) b = DeleteRow(row);
  return a && b;
}

}  // namespace webovant
