// The web agent's copy of SNMP answers and its value texts: variable lists
// built from the input (type, OID length, value length and bytes), copied as
// an answer, shown, turned into SET texts, posted back and escaped for a page.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webovant/FormData.h"
#include "webovant/SNMPSession.h"
#include "webovant/Tags.h"

using namespace webovant;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  while (in.n > 0) {
    uint8_t type = in.byte();
    size_t nameLength = in.byte();
    if (in.byte() & 1) nameLength += 100;   // reach and pass the 128 bound
    size_t valueLength = in.byte();
    std::vector<oid> name(nameLength);
    for (size_t i = 0; i < nameLength; i++) name[i] = in.byte();
    std::vector<uint8_t> value(valueLength + sizeof(long));
    for (size_t i = 0; i < valueLength; i++) value[i] = in.byte();
    long integer = 0;
    std::memcpy(&integer, value.data(), sizeof integer);
    std::vector<oid> sub(valueLength / sizeof(oid) + 1);
    for (size_t i = 0; i < sub.size() && i * 2 < valueLength; i++) sub[i] = value[i * 2];

    netsnmp_variable_list v{};
    v.name = name.empty() ? nullptr : name.data();
    v.name_length = nameLength;
    v.type = type;
    if (type == ASN_OBJECT_ID) {
      v.val.objid = sub.data();
      v.val_len = (valueLength / sizeof(oid)) * sizeof(oid);
    } else if (type == ASN_INTEGER || type == ASN_COUNTER || type == ASN_GAUGE || type == ASN_TIMETICKS) {
      v.val.integer = &integer;
      v.val_len = sizeof integer;
    } else {
      v.val.string = value.data();
      v.val_len = valueLength;
    }
    SNMPVarBind rec;
    bool copied = CopyAnswer(&v, rec);
    if (nameLength > kMaxOidLength) Check(!copied);
    if (!copied) continue;
    Check(rec.name.size() == nameLength);
    std::string shown = ValueText(rec);
    if (type == kAsnOpaque) Check(shown.size() == 6 * valueLength);
    if (type == kAsnInteger) Check(std::strtoll(shown.c_str(), nullptr, 10) == static_cast<int32_t>(integer));
    char letter = 0;
    std::string sent;
    SetText(rec, &letter, &sent);
    SNMPVarBind posted = rec;
    // What a page shows is taken back as the same value (a text written as
    // hex groups is a form's way of sending bytes, and is decoded).
    if (FromPostedText(posted, shown) && (type == kAsnOctetString || type == kAsnInteger) && HexDecode(shown) == shown)
      Check(ValueText(posted) == shown);
    // A time's shown text is always taken back as the same value.
    if (type == kAsnTimeTicks) Check(FromPostedText(posted, shown) && ValueText(posted) == shown);
    std::string page = EscapeForPage(shown, false);
    Check(page.find_first_of("\"'<>\\") == std::string::npos);
    for (unsigned char c : page) Check(c >= 0x20 && c < 0x7F);
    EscapeForPage(shown, true);
  }
  return 0;
}
