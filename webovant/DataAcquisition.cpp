/*
 * Reads and writes SNMP objects for the web agent over one session shared by the whole process.
 * DataAcquisition must run first: it creates the session when needed and makes it current, and the
 * item and table classes pick it up through CurrentSession(). A read goes from GetValue through
 * Refresh, which decides whether the cached text will do, to Acquire. Writes and checks skip that
 * cache and go straight to the session.
 */
#include "webovant/DataAcquisition.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "framework/zagconf.h"
#include "webovant/Agent.h"
#include "webovant/Errors.h"
#include "webovant/FormData.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

// Borrowed pointer: g_session owns the session made here, while one passed to SetCurrentSession
// must be kept alive by its caller.
SNMPSession* g_current = nullptr;
std::unique_ptr<SNMPSession> g_session;
std::string g_machine, g_community;

}  // namespace

void SetCurrentSession(SNMPSession* session) { g_current = session; }
SNMPSession* CurrentSession() { return g_current; }

std::string LocalSnmpTarget() {
  auto v = torvex::zag_conf_setting("zagSnmpAgent");
  if (v && !v->empty()) return *v;
  return ResourceText(IDS_SNMP_COMPUTER);
}

// Only the call that creates the session uses timeout and retries; later calls get the same
// session back, with BeginPage run again. The machine argument appears only in the error text,
// since the target comes from LocalSnmpTarget.
SNMPSession* DataAcquisition(const std::string& machine, const std::string&, int timeout, int retries) {
  if (g_machine.empty()) g_machine = LocalSnmpTarget();
  if (g_community.empty()) {
    bool rw = false;
    if (!LocalCommunity(g_community, &rw))
      RaiseSnmpError(MessageText(IDS_SNMP_CONNECT_ERR) + machine, __LINE__, "DataAcquisition");
  }
  if (!g_session) g_session = std::make_unique<SNMPSession>(g_machine, g_community, timeout, retries);
  g_session->BeginPage();
  SetCurrentSession(g_session.get());
  return g_session.get();
}

std::string MgmtDataAbstract::GetCurrentValue(const std::string&) { return ""; }
bool MgmtDataAbstract::SetValue(const std::string&, const std::string&, void*) { return false; }
bool MgmtDataAbstract::CheckValue(const std::string&, const std::string&) { return false; }

void MgmtDataAbstract::Refresh() {
  if (state != 0) return;
  Acquire();
  // State 1 makes later calls return early. With the cache off or CacheTimeout 0 it stays 0, so
  // each read acquires again; the initial -1 does cache.
  if (DataCacheOn() && CacheTimeout != 0) state = 1;
}

MIBMgmtDataAbstract::MIBMgmtDataAbstract(uint32_t subId, const std::vector<uint32_t>& parent, DataGroup* group)
    : oid(parent) {
  // Parent 1.3.6 with subId 5 gives 1.3.6.5.0. The final 0 is a scalar's instance; the table class
  // cuts it off again.
  oid.push_back(subId);
  oid.push_back(0);
  dataGroup = group;
}

MIBMgmtDataItem::MIBMgmtDataItem(uint32_t subId, const std::vector<uint32_t>& parent, DataGroup* group)
    : MIBMgmtDataAbstract(subId, parent, group), value(MessageText(IDS_NO_DATA)) {}

std::string MIBMgmtDataItem::GetValue(const std::string&) {
  if (!IsReadable()) return "";
  Refresh();
  return value;
}

void MIBMgmtDataItem::Acquire() {
  if (oid.empty()) return;
  SNMPVariable v(oid);
  SNMPSession* s = CurrentSession();
  // An object the daemon does not have (or did not answer for) has no data:
  // the empty binding's type is not a value to show.
  bool got = s != nullptr && v.Get(*s) && v.rec.type != kAsnNull;
  // A failed fetch overwrites the earlier text too, so an old reading is not shown as current.
  value = got ? v.ValueText() : MessageText(IDS_NO_DATA);
}

bool MIBMgmtDataItem::SetValue(const std::string& text, const std::string&, void*) {
  if (oid.empty() || !IsWritable()) return false;
  SNMPSession* s = CurrentSession();
  if (s == nullptr) return false;
  SNMPVariable v(oid);
  return v.Set(*s, text);
}

bool MIBMgmtDataItem::CheckValue(const std::string& text, const std::string&) {
  if (oid.empty() || !IsWritable()) return false;
  SNMPSession* s = CurrentSession();
  if (s == nullptr) return false;
  SNMPVariable v(oid);
  return v.Check(*s, text);
}

MIBMgmtDataTable::MIBMgmtDataTable(uint32_t subId, const std::vector<uint32_t>& entry, DataGroup* group)
    : MIBMgmtDataAbstract(subId, entry, group) {}

void MIBMgmtDataTable::Acquire() {
  values.clear();
  instances.clear();
  if (oid.empty()) return;
  SNMPVariable v(std::vector<uint32_t>(oid.begin(), oid.end() - 1));
  SNMPSession* s = CurrentSession();
  if (s == nullptr) return;
  std::string previous;
  std::vector<uint32_t> previousOid = v.rec.name;
  while (values.size() < kMaxColumnRows && v.GetNext(*s)) {
    values.push_back(v.ValueText());
    instances.push_back(v.InstanceText());
    // The repeated row is already stored by now, but GetValue takes the first match, so the
    // earlier one wins.
    if (v.InstanceText() == previous) break;
    previous = v.InstanceText();
    // An agent must answer a GETNEXT with a greater OID; one that does not
    // would keep the walk going round.
    if (!std::lexicographical_compare(previousOid.begin(), previousOid.end(), v.rec.name.begin(),
                                      v.rec.name.end()))
      break;
    previousOid = v.rec.name;
  }
}

std::string MIBMgmtDataTable::GetValue(const std::string& instance) {
  if (!IsReadable()) return "";
  Refresh();
  for (size_t i = 0; i < instances.size(); i++)
    if (instances[i] == instance) return values[i];
  return "";
}

// Column 1.3.6.5.0 and instance "2.10" give 1.3.6.5.2.10. An empty piece, as in "", "1..2" or
// "1.", or a signed one yields an empty vector, which callers treat as no such cell. The oid must
// not be empty, because its last element is dropped unchecked; callers test that first.
std::vector<uint32_t> MIBMgmtDataTable::CellOid(const std::string& instance) const {
  std::vector<uint32_t> cell(oid.begin(), oid.end() - 1);
  size_t start = 0;
  for (;;) {
    size_t dot = instance.find('.', start);
    std::string piece = instance.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    long long n = 0;
    if (piece.empty() || piece[0] == '+' || piece[0] == '-' || !WholeNumber(piece, 0, UINT32_MAX, &n)) return {};
    cell.push_back(static_cast<uint32_t>(n));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return cell;
}

// Use the outputs only after a true return: a missing session or bad instance is found after they
// are written.
bool MIBMgmtDataTable::WritableCell(const std::string& instance, SNMPSession** session,
                                    std::vector<uint32_t>* cell) const {
  if (oid.empty() || !IsWritable()) return false;
  *session = CurrentSession();
  *cell = CellOid(instance);
  return *session != nullptr && !cell->empty() && cell->size() <= kMaxOidLength;
}

// Asks the agent directly instead of reading the cached column, and requires the column to be
// writable, not readable.
std::string MIBMgmtDataTable::GetCurrentValue(const std::string& instance) {
  if (oid.empty() || !IsWritable()) return "";
  std::vector<uint32_t> cell = CellOid(instance);
  if (cell.empty()) return "";
  SNMPVariable v(cell);
  if (SNMPSession* s = CurrentSession()) v.Get(*s);
  return v.ValueText();
}

// Leaves values and state alone; the cached column changes only in Acquire.
bool MIBMgmtDataTable::SetValue(const std::string& value, const std::string& instance, void*) {
  SNMPSession* s = nullptr;
  std::vector<uint32_t> cell;
  if (!WritableCell(instance, &s, &cell)) return false;
  SNMPVariable v(cell);
  return v.Set(*s, value);
}

bool MIBMgmtDataTable::CheckValue(const std::string& value, const std::string& instance) {
  SNMPSession* s = nullptr;
  std::vector<uint32_t> cell;
  if (!WritableCell(instance, &s, &cell)) return false;
  SNMPVariable v(cell);
  return v.Check(*s, value);
}

}  // namespace webovant
