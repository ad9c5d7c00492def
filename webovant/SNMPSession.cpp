/*
 * Carries SNMP version 1 requests to a machine and converts values between the library's
 * variables, the session's records and the text of pages and forms. SNMPVariable is the upper
 * layer: it holds one record, and its methods go through SnmpRequest to SNMPSession::Request,
 * which asks either net-snmp or a supplied engine. Check and Set read the current value first,
 * because the type in the answer decides how posted text is parsed. After a timeout the session
 * refuses further requests at once.
 */
#include "webovant/SNMPSession.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peer/snmpclient.h"
#include "webovant/Errors.h"
#include "webovant/FormData.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

std::string Decimal(long long v) {
  char b[72];
  return ltoa(static_cast<long>(v), b, 10);
}
std::string Unsigned(uint64_t v) {
  char b[72];
  return ultoa(static_cast<unsigned long>(v), b, 10);
}
std::string Dotted4(const std::string& o) {
  std::string s;
  for (size_t i = 0; i < 4 && i < o.size(); i++) {
    if (i) s += '.';
    s += Unsigned(static_cast<unsigned char>(o[i]));
  }
  return s;
}

}  // namespace

// 9006105 ticks are 90061 seconds and 5 hundredths, written "(9006105) 1 day, 1:01:01.05".
// FromPostedText compares posted text with this result, so a change of format here also changes
// what a form may send back.
std::string TicksText(uint32_t ticks) {
  // Hundredths of a second, written as the SNMP tools write them.
  uint32_t cs = ticks % 100, s = ticks / 100;
  uint32_t days = s / 86400, h = s / 3600 % 24, m = s / 60 % 60;
  char b[80];
  if (days > 0)
    snprintf(b, sizeof b, "(%u) %u day%s, %u:%02u:%02u.%02u", ticks, days, days == 1 ? "" : "s", h, m, s % 60, cs);
  else
    snprintf(b, sizeof b, "(%u) %u:%02u:%02u.%02u", ticks, h, m, s % 60, cs);
  return b;
}

// The text for showing a value, and the form in which Set compares old with new. SetText writes
// some types differently: there an object id has a leading dot and time ticks are a bare number.
std::string ValueText(const SNMPVarBind& v) {
  switch (v.type) {
    case kAsnInteger:
      return Decimal(v.integer);
    case kAsnOctetString:
      return v.octets;
    case kAsnNull:
      return "NULL";
    case kAsnObjectId: {
      std::string s;
      for (uint32_t id : v.oid) s += (s.empty() ? "" : ".") + Unsigned(id);
      return s;
    }
    case kAsnIpAddress:
      return Dotted4(v.octets);
    case kAsnCounter:
    case kAsnGauge:
      return Unsigned(static_cast<uint32_t>(v.integer));
    case kAsnTimeTicks:
      return TicksText(static_cast<uint32_t>(v.integer));
    case kAsnOpaque: {
      std::string s;
      char b[8];
      for (unsigned char c : v.octets) {
        snprintf(b, sizeof b, "<0x%02X>", c);
        s += b;
      }
      return s;
    }
    default:
      return "Invalid Type";
  }
}

// Gives the type letter and the text that snmp_add_var expects. A type without a case gets the
// letter '0', which that call refuses, so Request reports failure.
void SetText(const SNMPVarBind& v, char* letter, std::string* text) {
  switch (v.type) {
    case kAsnInteger:
      *letter = 'i';
      *text = Decimal(v.integer);
      return;
    case kAsnBitString:
    case kAsnOctetString:
      *letter = 's';
      *text = v.octets;
      return;
    case kAsnNull:
      *letter = 's';
      *text = "NULL";
      return;
    case kAsnObjectId:
      *letter = 'o';
      text->clear();
      // The dot before the first number makes net-snmp read the id as absolute, starting at the
      // root of the tree.
      for (uint32_t id : v.oid) *text += "." + Unsigned(id);
      return;
    case kAsnIpAddress:
      // An address of any other length leaves the switch and is treated as an invalid type.
      if (v.octets.size() == 4) {
        *letter = 'a';
        *text = Dotted4(v.octets);
        return;
      }
      break;
    case kAsnCounter:
    case kAsnGauge:
      *letter = 'u';
      *text = Unsigned(static_cast<uint32_t>(v.integer));
      return;
    case kAsnTimeTicks:
      *letter = 't';
      *text = Unsigned(static_cast<uint32_t>(v.integer));
      return;
    case kAsnOpaque: {
      *letter = 'x';
      text->clear();
      char b[4];
      for (unsigned char c : v.octets) {
        snprintf(b, sizeof b, "%02X", c);
        *text += b;
      }
      return;
    }
    default:
      break;
  }
  *letter = '0';
  *text = "Invalid Type";
}

// The caller must have set v.type, which picks the parser; just the value field is filled in.
// Null, object ids and bit strings have no case here and are refused. On false the record is
// unchanged.
bool FromPostedText(SNMPVarBind& v, const std::string& text) {
  long long n = 0;
  switch (v.type) {
    case kAsnInteger:
      if (!WholeNumber(text, INT32_MIN, INT32_MAX, &n)) return false;
      v.integer = static_cast<int32_t>(n);
      return true;
    case kAsnCounter:
    case kAsnGauge:
      if (!WholeNumber(text, 0, UINT32_MAX, &n)) return false;
      v.integer = static_cast<uint32_t>(n);
      return true;
    case kAsnTimeTicks: {
      // A whole number of hundredths, or the text a page shows for one (a
      // form that carries the shown value posts it back as it is).
      const bool shown = !text.empty() && text[0] == '(';
      // In "(150) 0:00:01.50" the ")" is at position 4, so three characters, "150", are taken.
      // Without a ")" the whole rest is taken and fails one of the tests below.
      const std::string number = shown ? text.substr(1, text.find(')') - 1) : text;
      if (!WholeNumber(number, 0, UINT32_MAX, &n)) return false;
      // The part after the number must agree with it: "(150) 0:00:09.00" is refused, not read as
      // 150.
      if (shown && text != TicksText(static_cast<uint32_t>(n))) return false;
      v.integer = static_cast<uint32_t>(n);
      return true;
    }
    case kAsnIpAddress: {
      // A page shows an address in dotted form, so that is what comes back.
      in_addr a{};
      if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
      // inet_pton leaves the bytes in network order, first number first, which is the order
      // Dotted4 reads them in.
      v.octets.assign(reinterpret_cast<const char*>(&a), 4);
      return true;
    }
    case kAsnOctetString:
    case kAsnOpaque:
      v.octets = HexDecode(text);
      return true;
    default:
      return false;
  }
}

// Copies an answer's variable into the record, so that nothing in it points into the message
// Request frees afterwards. The old value is cleared first. A missing variable or an unusable name
// keeps the record's name and makes its type null; a bad value alone keeps the new name and type
// but returns false with no value.
bool CopyAnswer(const variable_list* a, SNMPVarBind& rec) {
  rec.octets.clear();
  rec.oid.clear();
  rec.integer = 0;
  if (a == nullptr || a->name_length > kMaxOidLength || (a->name_length > 0 && a->name == nullptr)) {
    rec.type = kAsnNull;
    return false;
  }
  rec.name.assign(a->name, a->name + a->name_length);
  rec.type = a->type;
  switch (a->type) {
    case kAsnInteger:
      if (a->val.integer == nullptr) return false;
      rec.integer = static_cast<int32_t>(*a->val.integer);
      return true;
    case kAsnCounter:
    case kAsnGauge:
    case kAsnTimeTicks:
      if (a->val.integer == nullptr) return false;
      rec.integer = static_cast<uint32_t>(*a->val.integer);
      return true;
    case kAsnBitString:
    case kAsnOctetString:
    case kAsnIpAddress:
    case kAsnOpaque:
      if (a->val_len > 0 && a->val.string == nullptr) return false;
      rec.octets.assign(reinterpret_cast<const char*>(a->val.string), a->val_len);
      return true;
    case kAsnObjectId: {
      // val_len counts bytes, not numbers: with an 8-byte oid, 80 bytes are 10 numbers.
      size_t n = a->val_len / sizeof(oid);
      if (n > kMaxOidLength || (n > 0 && a->val.objid == nullptr)) return false;
      for (size_t i = 0; i < n; i++) rec.oid.push_back(static_cast<uint32_t>(a->val.objid[i]));
      return true;
    }
    default:
      return true;
  }
}

// A timeout below 12 is raised to 12 and a retry count below 3 to 3. net-snmp counts in
// microseconds, so 12 tenths of a second become 1200000.
SNMPSession::SNMPSession(const std::string& computer, const std::string& community, int timeout, int retries)
    : computer_(computer), community_(community), timeout_(timeout <= 11 ? 12 : timeout),
      retries_(retries <= 2 ? 3 : retries) {
  torvex::peer::snmp::init_library();
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_1;
  // The structure borrows the buffers of computer_ and community_ only for the open call, as
  // snmp_sess_open makes its own copy of both.
  s.peername = const_cast<char*>(computer_.c_str());
  s.community = reinterpret_cast<u_char*>(const_cast<char*>(community_.c_str()));
  s.community_len = community_.size();
  // The session's bounds: timeout in tenths of a second, then retries.
  s.timeout = static_cast<long>(timeout_) * 100000L;
  s.retries = retries_;
  handle_ = snmp_sess_open(&s);
  // The community is not part of the message: it is a secret of the machine.
  if (handle_ == nullptr) RaiseSnmpError(MessageText(IDS_SNMP_CONNECT_ERR) + computer_, __LINE__, "SNMPSession");
}

SNMPSession::SNMPSession(Engine engine, int timeout, int retries)
    : computer_("stand-in"), timeout_(timeout <= 11 ? 12 : timeout), retries_(retries <= 2 ? 3 : retries),
      engine_(std::move(engine)) {}

SNMPSession::~SNMPSession() {
  if (handle_ != nullptr) snmp_sess_close(handle_);
}

// Over the network each record travels in a message of its own, and the first one without a usable
// response ends the call. An error status inside an answer does not make the result false, so
// callers must test both the result and errorStatus, which describes the last answer received.
bool SNMPSession::Request(int command, SNMPVarList& list, int* errorStatus, int* errorIndex) {
  int es = 0, ei = 0;
  if (errorStatus == nullptr) errorStatus = &es;
  if (errorIndex == nullptr) errorIndex = &ei;
  // Nothing in these methods clears the flag, so a page with many values waits for a silent
  // machine once, not once for each value.
  if (timedOut_) {
    *errorStatus = 2;
    return false;
  }
  if (engine_) {
    // An engine gets the whole list in one call and reports a timeout through its own status
    // value.
    bool ok = engine_(command, list, errorStatus, errorIndex);
    if (!ok && *errorStatus == kEngineTimeout) timedOut_ = true;
    return ok;
  }
  if (handle_ == nullptr) return false;
  bool result = true;
  for (SNMPVarBind& rec : list) {
    if (rec.name.size() > kMaxOidLength) return false;
    // net-snmp's oid type can be wider than the record's 32-bit numbers, so the name is converted
    // number by number and not cast.
    std::vector<oid> name(rec.name.begin(), rec.name.end());
    netsnmp_pdu* pdu = snmp_pdu_create(command);
    if (command == kSnmpSet) {
      char letter;
      std::string text;
      SetText(rec, &letter, &text);
      if (snmp_add_var(pdu, name.data(), name.size(), letter, text.c_str()) != 0) result = false;
    } else {
      snmp_add_null_var(pdu, name.data(), name.size());
    }
    // Runs again only when snmp_fix_pdu hands back a message to retry. With a single variable per
    // message, taking out the failing one leaves nothing to ask, so it returns null and the loop
    // ends with the error status still set.
    while (pdu != nullptr) {
      netsnmp_pdu* answer = nullptr;
      int st = snmp_sess_synch_response(handle_, pdu, &answer);
      if (st != STAT_SUCCESS) {
        if (st == STAT_TIMEOUT) {
          *errorStatus = 2;
          timedOut_ = true;
          netsnmp_session* s = snmp_sess_session(handle_);
          fprintf(stderr, "Timeout: No Response from %s\n", s && s->peername ? s->peername : computer_.c_str());
          fflush(stderr);
        } else {
          snmp_sess_perror("snmp request", snmp_sess_session(handle_));
        }
        if (answer) snmp_free_pdu(answer);
        return false;
      }
      // The library has taken over the message that was sent, so the pointer is dropped here and
      // not freed.
      pdu = nullptr;
      if (answer->errstat == SNMP_ERR_NOERROR) {
        // After a SET the record is left alone and keeps the value that was sent.
        if (command != kSnmpSet && answer->variables != nullptr && !CopyAnswer(answer->variables, rec))
          result = false;
        *errorStatus = 0;
        *errorIndex = 0;
      } else {
        *errorStatus = static_cast<int>(answer->errstat);
        *errorIndex = static_cast<int>(answer->errindex);
        // The library has no switch that forbids the fix-up: GET and GETNEXT
        // always retry without the failing variable.
        if (command != kSnmpSet) pdu = snmp_fix_pdu(answer, command);
      }
      snmp_free_pdu(answer);
    }
  }
  return result;
}

bool SnmpRequest(SNMPSession& session, int command, SNMPVarList& list, int* errorStatus, int* errorIndex) {
  return session.Request(command, list, errorStatus, errorIndex);
}

// rec.name moves on with each GetNext, while rootLength keeps marking where the starting id ends.
SNMPVariable::SNMPVariable(const std::vector<uint32_t>& oid) : rootLength(oid.size()) { rec.name = oid; }

// Works on a copy, so a request that fails leaves rec as it was.
bool SNMPVariable::Get(SNMPSession& session) {
  SNMPVarList list(1);
  list[0].name = rec.name;
  errorStatus = errorIndex = 0;
  if (!SnmpRequest(session, kSnmpGet, list, &errorStatus, &errorIndex)) return false;
  rec = list[0];
  return errorStatus <= 0;
}

bool SNMPVariable::GetNext(SNMPSession& session) {
  SNMPVarList list(1);
  list[0].name = rec.name;
  errorStatus = errorIndex = 0;
  if (!SnmpRequest(session, kSnmpGetNext, list, &errorStatus, &errorIndex) || errorStatus != 0) return false;
  const auto& n = list[0].name;
  if (n.size() < rootLength || rec.name.size() < rootLength) return false;
  for (size_t i = 0; i < rootLength; i++)
    if (n[i] != rec.name[i]) return false;
  std::string inst;
  char b[40];
  for (size_t i = rootLength; i < n.size(); i++) {
    if (i > rootLength) inst += '.';
    inst += itoa(static_cast<int32_t>(n[i]), b, 10);
  }
  instance = inst;
  rec = list[0];
  return true;
}

// Tells whether Set could parse the text, without sending a SET. It does refresh rec through Get.
bool SNMPVariable::Check(SNMPSession& session, const std::string& text) {
  if (!Get(session) || rec.type == kAsnNull) return false;
  SNMPVarBind posted;
  posted.type = rec.type;
  return FromPostedText(posted, text);
}

bool SNMPVariable::Set(SNMPSession& session, const std::string& text) {
  if (!Get(session) || rec.type == kAsnNull) return false;
  SNMPVarList list(1);
  list[0].name = rec.name;
  list[0].type = rec.type;
  if (!FromPostedText(list[0], text)) return false;
  // A value posted back unchanged counts as success without a SET. Both sides are compared as
  // shown text, after the posted one has been parsed.
  if (webovant::ValueText(list[0]) == ValueText()) return true;
  errorStatus = errorIndex = 0;
  if (!SnmpRequest(session, kSnmpSet, list, &errorStatus, &errorIndex)) return false;
  // Request returns true even when the machine refuses the value, so the status decides.
  if (errorStatus > 0) return false;
  // Takes over the value just sent, so rec matches the machine without another GET.
  rec = list[0];
  return true;
}

}  // namespace webovant
