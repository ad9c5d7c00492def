/*
 * Turns the varbind list of an SNMP library PDU into TrapVarbind values, then has rjb_trap_pack
 * lay them out in the caller's buffer. The specific trap number comes from the trap argument, not
 * from the PDU. Since *length changes from capacity to packet size, a caller must set it again
 * before each call.
 */
#include "vqxci/linux/rjb_trap_snmp.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <vector>

#include "vqxci/linux/rjb_trap.h"

int rjb_trap_build(int trap, const snmp_pdu* pdu, char* buffer, int* length) {
  if (!buffer || !length || *length < 0) return -1;
  std::vector<vqxci::TrapVarbind> vbs;
  for (const netsnmp_variable_list* v = pdu ? pdu->variables : nullptr; v; v = v->next_variable) {
    vqxci::TrapVarbind vb;
    vb.type = v->type;
    vb.oid.assign(v->name, v->name + v->name_length);
    switch (v->type) {
      case ASN_INTEGER:
      case ASN_COUNTER:
      case ASN_GAUGE:
      case ASN_TIMETICKS:
        vb.integer = v->val.integer ? *v->val.integer : 0;
        break;
      case ASN_OCTET_STR:
        if (v->val.string) vb.bytes.assign(reinterpret_cast<const char*>(v->val.string), v->val_len);
        break;
      case ASN_OBJECT_ID:
        // val_len counts bytes: 64 bytes of 8-byte oid elements give 8 sub-ids.
        if (v->val.objid) vb.oid_value.assign(v->val.objid, v->val.objid + v->val_len / sizeof(oid));
        break;
      default:
        break;  // no record for other types
    }
    vbs.push_back(std::move(vb));
  }
  // A null PDU or any command other than SNMP_MSG_TRAP goes out as 6, enterprise specific.
  const int generic = pdu && pdu->command == SNMP_MSG_TRAP ? static_cast<int>(pdu->trap_type) : 6;
  size_t cap = static_cast<size_t>(*length);
  if (cap > vqxci::kTrapPacketBuffer) cap = vqxci::kTrapPacketBuffer;
  vqxci::TrapPackResult r;
  const bool whole = vqxci::rjb_trap_pack(generic, trap, vbs, reinterpret_cast<uint8_t*>(buffer), cap, &r);
  *length = static_cast<int>(r.length);
  return whole ? 0 : -1;
}
