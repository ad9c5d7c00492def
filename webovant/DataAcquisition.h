// MIB data items: the handle on the SNMP object behind one template tag. A
// scalar item fetches and holds one value text; a column item walks its
// column and holds one value and one instance text per row. Both use the
// current session of the page request and the rights of their data group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webovant/DataGroup.h"
#include "webovant/SNMPSession.h"

namespace webovant {

// The session every item uses (published by the page path); none: requests
// fail as with a stopped daemon.
void SetCurrentSession(SNMPSession* session);
SNMPSession* CurrentSession();

// The page path's one session to the local daemon: created on the first call
// for the target machine (zag.conf zagSnmpAgent, else IDS_SNMP_COMPUTER) and
// the local community, kept for the life of the process and made current.
// Raises snmp_error when no community is found or the session cannot open.
SNMPSession* DataAcquisition(const std::string& machine, const std::string& community, int timeout,
                             int retries);
// Where the local SNMP daemon answers.
std::string LocalSnmpTarget();

// Rows a column walk keeps at most: a misbehaving agent cannot hold the page
// for ever.
inline constexpr size_t kMaxColumnRows = 10000;

class MgmtDataAbstract {
 public:
  virtual ~MgmtDataAbstract() = default;
  virtual std::string GetValue(const std::string& instance) = 0;
  virtual std::string GetCurrentValue(const std::string& instance);
  virtual bool SetValue(const std::string& value, const std::string& instance, void* context);
  // Whether SetValue would take the value: the object's type read, the text
  // converted, nothing sent.
  virtual bool CheckValue(const std::string& value, const std::string& instance);
  virtual void SetDataGroup(DataGroup* group) { dataGroup = group; }
  virtual bool IsReadable() const { return dataGroup != nullptr && dataGroup->read > 0; }
  virtual bool IsWritable() const { return dataGroup != nullptr && dataGroup->write > 0; }
  virtual bool IsCached() const { return state == 1; }
  virtual void Invalidate() { state = 0; }
  virtual void Acquire() = 0;

  int state = 0;
  DataGroup* dataGroup = nullptr;

 protected:
  // The state rule of a read: fetch when stale; hold while the cache is on.
  void Refresh();
};

class MIBMgmtDataAbstract : public MgmtDataAbstract {
 public:
  // OID = parent OID, subId, 0.
  MIBMgmtDataAbstract(uint32_t subId, const std::vector<uint32_t>& parent, DataGroup* group);
  std::vector<uint32_t> oid;
};

class MIBMgmtDataItem : public MIBMgmtDataAbstract {
 public:
  MIBMgmtDataItem(uint32_t subId, const std::vector<uint32_t>& parent, DataGroup* group);
  std::string GetValue(const std::string& instance) override;
  bool SetValue(const std::string& value, const std::string& instance, void* context) override;
  bool CheckValue(const std::string& value, const std::string& instance) override;
  void Acquire() override;
  std::string value;
};

class MgmtDataTableAbstract {
 public:
  virtual ~MgmtDataTableAbstract() = default;
  int RowCount() const { return static_cast<int>(values.size()); }
  std::string InstanceAt(int row) const {
    return row >= 0 && row < RowCount() ? instances[static_cast<size_t>(row)] : std::string();
  }
  std::vector<std::string> values;
  std::vector<std::string> instances;
};

class MIBMgmtDataTable : public MIBMgmtDataAbstract, public MgmtDataTableAbstract {
 public:
  MIBMgmtDataTable(uint32_t subId, const std::vector<uint32_t>& entry, DataGroup* group);
  std::string GetValue(const std::string& instance) override;
  std::string GetCurrentValue(const std::string& instance) override;
  bool SetValue(const std::string& value, const std::string& instance, void* context) override;
  bool CheckValue(const std::string& value, const std::string& instance) override;
  void Acquire() override;

 private:
  // The cell's OID: the column and the instance's dotted numbers (each a
  // whole decimal number); empty for a malformed instance.
  std::vector<uint32_t> CellOid(const std::string& instance) const;
  // The cell's variable, or false when the cell cannot be written.
  bool WritableCell(const std::string& instance, SNMPSession** session, std::vector<uint32_t>* cell) const;
};

}  // namespace webovant
