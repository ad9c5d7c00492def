// The web agent's SNMP client: one session to an agent address and community,
// a request engine for GET, GETNEXT and SET (SNMPv1, one variable per PDU),
// variables that walk a subtree, and the conversions between an SNMP value and
// the text that pages show and forms post. Built on the net-snmp library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct variable_list;

namespace webovant {

enum : int { kSnmpGet = 0xA0, kSnmpGetNext = 0xA1, kSnmpSet = 0xA3 };
enum : uint8_t {
  kAsnInteger = 2,
  kAsnBitString = 3,
  kAsnOctetString = 4,
  kAsnNull = 5,
  kAsnObjectId = 6,
  kAsnIpAddress = 64,
  kAsnCounter = 65,
  kAsnGauge = 66,
  kAsnTimeTicks = 67,
  kAsnOpaque = 68,
};
// Longest OID copied from an answer or sent (the library's own bound).
inline constexpr size_t kMaxOidLength = 128;

// One variable binding: its name, the value's type and the value (integer
// types in `integer`, octet types in `octets`, an OBJECT IDENTIFIER in `oid`).
struct SNMPVarBind {
  std::vector<uint32_t> name;
  uint8_t type = kAsnNull;
  int64_t integer = 0;   // INTEGER sign-extended from 32 bits; the unsigned types as 0..2^32-1
  std::string octets;
  std::vector<uint32_t> oid;
};
using SNMPVarList = std::vector<SNMPVarBind>;

// The text a page shows for the value.
std::string ValueText(const SNMPVarBind& v);
// The text shown for TimeTicks: "(ticks) H:MM:SS.hh", with "D day(s), "
// before the hours from one day on.
std::string TicksText(uint32_t ticks);
// The type letter and value text handed to the library for a SET; letter '0'
// for a type that cannot be sent.
void SetText(const SNMPVarBind& v, char* letter, std::string* text);
// Converts a form's text, as posted, into the record's value by its type:
// numbers only as whole decimal numbers in the type's range (checked before
// any hex decoding, so "0x31" is no number; TimeTicks also as the text shown
// for them), an address in dotted form, octet strings hex-decoded. False for malformed texts and for the types a form
// cannot set.
bool FromPostedText(SNMPVarBind& v, const std::string& text);
// Copies one variable of an answer into the record (name, type, value); false,
// leaving the value empty, for an OID longer than kMaxOidLength or a value the
// type cannot hold.
bool CopyAnswer(const variable_list* answer, SNMPVarBind& rec);

class SNMPSession {
 public:
  // Opens the library session (SNMPv1) to computer ("host" or "host:port")
  // with the community; timeout (tenths of a second, at least 12) and retries
  // (at least 3) bound every request. Raises snmp_error when it cannot open.
  SNMPSession(const std::string& computer, const std::string& community, int timeout, int retries);
  // A session whose requests are answered by `engine` (tests and fuzzing): no
  // library session is opened.
  using Engine = std::function<bool(int command, SNMPVarList& list, int* errorStatus, int* errorIndex)>;
  SNMPSession(Engine engine, int timeout = 12, int retries = 3);
  virtual ~SNMPSession();
  SNMPSession(const SNMPSession&) = delete;
  SNMPSession& operator=(const SNMPSession&) = delete;

  void* Handle() const { return handle_; }
  const std::string& Computer() const { return computer_; }
  const std::string& Community() const { return community_; }
  int Timeout() const { return timeout_; }
  int Retries() const { return retries_; }

  // The request engine: each record of the list in order. False when a send
  // failed (a time-out sets *errorStatus 2) or a SET value was refused.
  bool Request(int command, SNMPVarList& list, int* errorStatus, int* errorIndex);
  // A page's requests after its first time-out are not sent (their values
  // show as no data): a stopped daemon costs a page one time-out, not one
  // per value. Each page starts afresh.
  void BeginPage() { timedOut_ = false; }
  // An engine reports a time-out by failing with this error status.
  static constexpr int kEngineTimeout = -2;
  bool TimedOut() const { return timedOut_; }

 private:
  bool timedOut_ = false;
  void* handle_ = nullptr;
  std::string computer_, community_;
  int timeout_, retries_;
  Engine engine_;
};

bool SnmpRequest(SNMPSession& session, int command, SNMPVarList& list, int* errorStatus, int* errorIndex);

class SNMPVariable {
 public:
  explicit SNMPVariable(const std::vector<uint32_t>& oid);
  bool Get(SNMPSession& session);
  // One walk step that stays inside the first root-length sub-identifiers.
  bool GetNext(SNMPSession& session);
  // The value's type read, then the posted text converted (FromPostedText):
  // false when it is not a value of that type. Nothing is sent.
  bool Check(SNMPSession& session, const std::string& text);
  bool Set(SNMPSession& session, const std::string& text);
  std::string ValueText() const { return webovant::ValueText(rec); }
  const std::string& InstanceText() const { return instance; }

  SNMPVarBind rec;
  size_t rootLength;
  std::string instance;
  int errorStatus = 0;
  int errorIndex = 0;
};

}  // namespace webovant
