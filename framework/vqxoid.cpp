/*
 * Builds, compares, prints and frees OIDs, byte strings and MIB values, and translates MIB words
 * to codes and back. The OID constructors end in one allocator and hand the caller an object with
 * its own array, to be released with the matching delete function. Sub-ids are kept as unsigned
 * 32-bit values inside unsigned long; negative input is folded into that range on entry and
 * printed as a signed number again, so text survives a round trip.
 */
#include "framework/vqxoid.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The count must fit the short length field, hence the 32767 limit. An empty OID still gets one
// element, because calloc of zero may return null and would look like a failed allocation.
vqxoid* alloc_oid(int count) {
  if (count < 0 || count > 32767) return nullptr;
  auto* oid = static_cast<vqxoid*>(std::malloc(sizeof(vqxoid)));
  if (oid == nullptr) return nullptr;
  oid->length = static_cast<short>(count);
  oid->ids = static_cast<unsigned long*>(std::calloc(count > 0 ? count : 1, sizeof(unsigned long)));
  if (oid->ids == nullptr) {
    std::free(oid);
    return nullptr;
  }
  return oid;
}

// One component: "", decimal 0 .. 4294967295, or -1 .. -2147483648 (taken
// as the 32-bit sub-id of that int, as registry indexes are written).
bool parse_subid(const std::string& comp, unsigned long* out) {
  if (comp.empty()) {
    *out = 0;
    return true;
  }
  size_t i = 0;
  const bool neg = comp[0] == '-';
  if (neg) i = 1;
  // A lone "-" is refused, and so are more than 10 digits, leading zeros included. Ten digits
  // reach at most 9999999999, so v cannot overflow before the range checks below.
  if (i == comp.size() || comp.size() - i > 10) return false;
  unsigned long long v = 0;
  for (; i < comp.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(comp[i]))) return false;
    v = v * 10 + static_cast<unsigned>(comp[i] - '0');
  }
  if (neg) {
    // The limit is the magnitude of the smallest 32-bit int. For "-1", v is 1 and the stored
    // sub-id is 4294967295; for "-2147483648" it is 2147483648.
    if (v > 2147483648ull) return false;
    *out = static_cast<uint32_t>(-static_cast<long long>(v));
    return true;
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

}  // namespace

vqxoid* vqx_make_oid_from_dot(const char* text) {
  if (text == nullptr) return nullptr;
  std::string t = text;
  if (t.size() >= 11 && strncasecmp(t.c_str(), "enterprises", 11) == 0)
    t = "1.3.6.1.4.1" + t.substr(11);
  std::vector<unsigned long> ids;
  size_t i = 0;
  // Each pass takes the text up to the next dot or the end. The loop stops only after the piece
  // that reaches the end, so a final dot adds an empty piece: "1.3." gives 1, 3, 0, and an empty
  // text gives the single sub-id 0.
  while (true) {
    size_t j = t.find('.', i);
    if (j == std::string::npos) j = t.size();
    unsigned long v;
    if (!parse_subid(t.substr(i, j - i), &v)) return nullptr;
    ids.push_back(v);
    // Checked after each push, so a very long text is dropped at its 129th sub-id and the count
    // passed on below fits a short.
    if (ids.size() > static_cast<size_t>(VQX_MAX_OID_LEN)) return nullptr;
    if (j == t.size()) break;
    i = j + 1;
  }
  return vqx_make_oid_from_ulp_length(ids.data(), static_cast<int>(ids.size()));
}

vqxoid* vqx_make_oid_from_oid(const vqxoid* oid) {
  if (oid == nullptr) return nullptr;
  return vqx_make_oid_from_ulp_length(oid->ids, oid->length);
}

// Null ids are accepted only with a count of 0, which gives an empty OID rather than null.
vqxoid* vqx_make_oid_from_ulp_length(const unsigned long* ids, int count) {
  const short n = static_cast<short>(count);
  if (n < 0 || (n > 0 && ids == nullptr)) return nullptr;
  vqxoid* oid = alloc_oid(n);
  if (oid == nullptr) return nullptr;
  for (short k = 0; k < n; ++k) oid->ids[k] = ids[k];
  return oid;
}

vqxoid* vqx_make_oid_from_intp_length(const int* ids, int count) {
  const short n = static_cast<short>(count);
  if (n < 0 || (n > 0 && ids == nullptr)) return nullptr;
  vqxoid* oid = alloc_oid(n);
  if (oid == nullptr) return nullptr;
  // Going through uint32_t turns -1 into 4294967295. A direct conversion to a 64-bit unsigned long
  // would give a far larger number, which would not compare equal to the same sub-id parsed from
  // text.
  for (short k = 0; k < n; ++k) oid->ids[k] = static_cast<uint32_t>(ids[k]);
  return oid;
}

vqxoid* vqx_make_dot_from_oid(vqxoid* oid, char* out) {
  out[0] = '\0';
  char* p = out;
  // p moves on by the number of characters written, so each piece overwrites the previous
  // terminator. Sub-id 4294967295 comes out as "-1", which the parser reads back as the same
  // value. An empty OID leaves out as "".
  for (short k = 0; k < oid->length; ++k)
    p += std::sprintf(p, k == 0 ? "%d" : ".%d", static_cast<int>(static_cast<uint32_t>(oid->ids[k])));
  return oid;
}

void vqx_delete_oid(vqxoid* oid) {
  if (oid == nullptr) return;
  std::free(oid->ids);
  std::free(oid);
}

// The first differing sub-id decides, so 1.3.7 sorts after 1.3.6.1. If the common part is equal
// the shorter one comes first: 1.3.6 before 1.3.6.1. Neither argument may be null.
int vqx_compare_oids(const vqxoid* a, const vqxoid* b) {
  const short n = a->length < b->length ? a->length : b->length;
  for (short k = 0; k < n; ++k) {
    if (a->ids[k] != b->ids[k]) return a->ids[k] > b->ids[k] ? 1 : -1;
  }
  if (a->length == b->length) return 0;
  return a->length < b->length ? -1 : 1;
}

int vqx_same_branch_oids(const vqxoid* a, const vqxoid* b) {
  return a->length > 7 && b->length > 7 && a->ids[6] == 232 && b->ids[6] == 232 &&
                 a->ids[7] == b->ids[7]
             ? 1
             : 0;
}

namespace {

// One table row: word is compared on lookup, upper is what the reverse lookup returns. No row uses
// code 0, which leaves it free to mean an unknown word.
struct word_code {
  const char* word;
  const char* upper;
  int code;
};

constexpr word_code kDatatypes[] = {
    {"Aggregate", "AGGREGATE", 1},     {"Counter", "COUNTER", 2},
    {"DisplayString", "DISPLAYSTRING", 3}, {"Gauge", "GAUGE", 4},
    {"INTEGER", "INTEGER", 5},         {"IpAddress", "IPADDRESS", 6},
    {"NetworkAddress", "NETWORKADDRESS", 7}, {"ObjectID", "OBJECTID", 8},
    {"OctetString", "OCTETSTRING", 9}, {"PhysAddress", "PHYSADDRESS", 10},
    {"TimeTicks", "TIMETICKS", 11},
};
constexpr word_code kAccess[] = {
    {"not-accessible", "NOT-ACCESSIBLE", 1},
    {"read-only", "READ-ONLY", 2},
    {"read-write", "READ-WRITE", 3},
};
constexpr word_code kStatus[] = {
    {"deprecated", "DEPRECATED", 1},
    {"mandatory", "MANDATORY", 2},
    {"optional", "OPTIONAL", 3},
};

template <size_t N>
int code_of(const word_code (&table)[N], const char* word) {
  if (word == nullptr) return 0;
  for (const auto& w : table)
    if (strcasecmp(w.word, word) == 0) return w.code;
  return 0;
}

// The result points to a string literal, so callers must not free it.
template <size_t N>
const char* name_of(const word_code (&table)[N], int code) {
  for (const auto& w : table)
    if (w.code == code) return w.upper;
  return "UNKNOWN";
}

}  // namespace

int vqx_mib_datatype(const char* word) { return code_of(kDatatypes, word); }
const char* vqx_mib_datatype_str(int code) { return name_of(kDatatypes, code); }
int vqx_mib_access(const char* word) { return code_of(kAccess, word); }
const char* vqx_mib_access_str(int code) { return name_of(kAccess, code); }
int vqx_mib_status(const char* word) { return code_of(kStatus, word); }

vqxoctetstring* vqx_make_octet_from_text(const char* text) {
  if (text == nullptr) return nullptr;
  return vqx_make_octetstring(text, static_cast<int>(std::strlen(text)));
}

// The bytes are copied with their length, so zero bytes inside are kept, and one extra byte is
// allocated for the closing NUL. Null bytes are accepted with length 0; memcpy is then skipped, as
// it must not be given a null pointer.
vqxoctetstring* vqx_make_octetstring(const char* bytes, int length) {
  if (length < 0 || (length > 0 && bytes == nullptr)) return nullptr;
  auto* s = static_cast<vqxoctetstring*>(std::malloc(sizeof(vqxoctetstring)));
  if (s == nullptr) return nullptr;
  s->data = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (s->data == nullptr) {
    std::free(s);
    return nullptr;
  }
  if (length > 0) std::memcpy(s->data, bytes, static_cast<size_t>(length));
  s->data[length] = '\0';
  s->length = length;
  return s;
}

void vqx_delete_octetstring(vqxoctetstring* s) {
  if (s == nullptr) return;
  std::free(s->data);
  std::free(s);
}

// Zeroed memory gives type 0, which is none of the VQX codes, and null octets, so a fresh value
// can be deleted at once.
vqxmibvalue* vqx_make_vqxmibvalue() {
  return static_cast<vqxmibvalue*>(std::calloc(1, sizeof(vqxmibvalue)));
}

// The value owns its octets and frees them here; a caller that attached a string must not delete
// it separately.
void vqx_delete_vqxmibvalue(vqxmibvalue* v) {
  if (v == nullptr) return;
  vqx_delete_octetstring(v->octets);
  std::free(v);
}

void print_vqxoid_value(const vqxmibvalue* v) {
  const auto print_bytes = [v](const char* label) {
    const int len = v->octets != nullptr ? v->octets->length : 0;
    std::printf("mib type is %s, length=%d value = ", label, len);
    for (int k = 0; k < len; ++k) {
      const auto c = static_cast<unsigned char>(v->octets->data[k]);
      // Letters, digits and spaces print as they are, other bytes as two hex digits: the bytes
      // 'a', 0, 'b' print as a00b. The unsigned cast above keeps bytes over 127 valid for isalnum.
      if (std::isalnum(c) || c == ' ')
        std::printf("%c", c);
      else
        std::printf("%02X", c);
    }
    std::printf("\n");
  };
  switch (v->type) {
    case VQX_INTEGER_TYPE:
      std::printf("mib type is VQX_INTEGER_TYPE, value = %ld\n", v->lval);
      break;
    case VQX_COUNTER_TYPE:
      std::printf("mib type is VQX_COUNTER_TYPE, value = %lu\n", v->ulval);
      break;
    case VQX_OCTET_PRIM_TYPE:
      print_bytes("VQX_OCTET_PRIM_TYPE");
      break;
    case VQX_IP_ADDR_PRIM_TYPE:
      print_bytes("VQX_IP_ADDR_PRIM_TYPE");
      break;
    case VQX_NULL_TYPE:
      std::printf("mib type is VQX_NULL_TYPE\n");
      break;
    case VQX_OBJECT_ID_TYPE:
      std::printf("mib type is VQX_OBJECT_ID_TYPE, value = %s\n",
                  v->octets != nullptr ? v->octets->data : "");
      break;
    default:
      std::printf("ERROR: mib type is not recognized (%d)\n", v->type);
      break;
  }
}
