// OIDs and MIB values: object identifiers as counted arrays of sub-ids, their
// dotted text, their order, counted byte strings, the typed value a peer
// answers for a MIB item, and the MIB syntax/access/status word tables.
//
// Every constructor returns null when an allocation fails (or the input is
// not valid) and leaves nothing allocated behind.
#pragma once

struct vqxoid {
  short length;       // number of sub-identifiers
  unsigned long* ids;  // the sub-identifiers (each 0 .. 4294967295)
};

struct vqxoctetstring {
  char* data;  // the bytes, always followed by a NUL that length does not count
  int length;
};

// Value type codes (SNMPv1 BER tags).
inline constexpr short VQX_INTEGER_TYPE = 2;
inline constexpr short VQX_OCTET_PRIM_TYPE = 4;
inline constexpr short VQX_NULL_TYPE = 5;
inline constexpr short VQX_OBJECT_ID_TYPE = 6;
inline constexpr short VQX_IP_ADDR_PRIM_TYPE = 64;
inline constexpr short VQX_COUNTER_TYPE = 65;
inline constexpr short VQX_GAUGE_TYPE = 66;

struct vqxmibvalue {
  short type;               // VQX_*_TYPE
  unsigned long ulval;      // Counter, Gauge
  long lval;                // INTEGER
  vqxoctetstring* octets;  // strings, IP addresses, the dotted text of an OID
};

// Longest OID accepted (SNMP's limit).
inline constexpr int VQX_MAX_OID_LEN = 128;

// Parses a dotted OID; a leading "enterprises" (any case) stands for
// 1.3.6.1.4.1. Components are decimal sub-ids 0 .. 4294967295 (a negative
// number -n is taken as the 32-bit sub-id 2^32 - n, as registry indexes are);
// an empty component is 0. Null for any other text or more than 128 sub-ids.
vqxoid* vqx_make_oid_from_dot(const char* text);
vqxoid* vqx_make_oid_from_oid(const vqxoid* oid);
// count is taken as a short; a negative count gives null.
vqxoid* vqx_make_oid_from_ulp_length(const unsigned long* ids, int count);
vqxoid* vqx_make_oid_from_intp_length(const int* ids, int count);
// Writes the sub-ids as "%d" of their 32-bit value joined by "." into out
// (the caller's buffer: 12 bytes per sub-id suffice); returns oid.
vqxoid* vqx_make_dot_from_oid(vqxoid* oid, char* out);
void vqx_delete_oid(vqxoid* oid);
// Lexicographic order of unsigned sub-ids; a proper prefix sorts first.
int vqx_compare_oids(const vqxoid* a, const vqxoid* b);
// 1 when both have more than 7 sub-ids, 232 as the 7th and the same 8th.
int vqx_same_branch_oids(const vqxoid* a, const vqxoid* b);

// MIB syntax words (case-insensitive): 1 Aggregate, 2 Counter,
// 3 DisplayString, 4 Gauge, 5 INTEGER, 6 IpAddress, 7 NetworkAddress,
// 8 ObjectID, 9 OctetString, 10 PhysAddress, 11 TimeTicks, 0 anything else.
int vqx_mib_datatype(const char* word);
const char* vqx_mib_datatype_str(int code);  // upper-case name; "UNKNOWN"
// 1 not-accessible, 2 read-only, 3 read-write, 0 anything else.
int vqx_mib_access(const char* word);
const char* vqx_mib_access_str(int code);
// 1 deprecated, 2 mandatory, 3 optional, 0 anything else.
int vqx_mib_status(const char* word);

vqxoctetstring* vqx_make_octet_from_text(const char* text);
vqxoctetstring* vqx_make_octetstring(const char* bytes, int length);
void vqx_delete_octetstring(vqxoctetstring* s);
vqxmibvalue* vqx_make_vqxmibvalue();
void vqx_delete_vqxmibvalue(vqxmibvalue* v);
// Debug print on standard output.
void print_vqxoid_value(const vqxmibvalue* v);
