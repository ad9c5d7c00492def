// The board trap packet built from an SNMP library trap PDU.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vqxci/linux/rjb_trap.h"
#include "vqxci/linux/rjb_trap_snmp.h"

namespace {

uint32_t u32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  // The top byte is made unsigned before the shift, because 0x80 or more shifted by 24 does not
  // fit a signed int.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}

TEST(RjbTrapBuild, PeerTrapPduInPduOrder) {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
  pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
  pdu->specific_type = 3012;
  const oid sysname[] = {1, 3, 6, 1, 2, 1, 1, 5};
  const oid flags[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1};
  const oid addr[] = {1, 3, 6, 1, 2, 1, 4, 20, 1, 1};
  const oid column[] = {1, 3, 6, 1, 4, 1, 232, 14, 2, 4, 1, 1, 4, 1, 2};
  const oid value[] = {1, 3, 6, 1, 4, 1, 232, 1};
  snmp_pdu_add_variable(pdu, sysname, 8, ASN_OCTET_STR, "tvx01", 5);
  long f = 3;
  snmp_pdu_add_variable(pdu, flags, 11, ASN_INTEGER, &f, sizeof f);
  in_addr_t ip = htonl(0x7F000001);
  snmp_pdu_add_variable(pdu, addr, 10, ASN_IPADDRESS, &ip, 4);
  // The size is in bytes of the host's oid type; the packet spends 4 bytes per sub-id whatever
  // that width is, so 8 sub-ids become 32 bytes below.
  snmp_pdu_add_variable(pdu, column, 15, ASN_OBJECT_ID, value, sizeof value);

  char buf[vqxci::kTrapPacketBuffer];
  int len = sizeof buf;
  ASSERT_EQ(rjb_trap_build(3012, pdu, buf, &len), 0);
  // 52 + (12 + 32 + 5) + (12 + 44 + 4) + (12 + 60 + 32); the address has no record
  EXPECT_EQ(len, 52 + 49 + 60 + 104);
  EXPECT_EQ(u32(buf + 8), 6u);
  EXPECT_EQ(u32(buf + 12), 3012u);
  EXPECT_EQ(u32(buf + 16), 3u);
  // The text follows the 12-byte record head and 8 sub-ids of 4 bytes: 12 + 32 = 44.
  EXPECT_EQ(std::string(buf + 52 + 44, 5), "tvx01");
  // Likewise 12 + 11 * 4 = 56 for the integer.
  EXPECT_EQ(u32(buf + 52 + 49 + 56), 3u);
  const char* o = buf + 52 + 49 + 60;
  EXPECT_EQ(u32(o), 6u);
  EXPECT_EQ(u32(o + 4), 15u);
  EXPECT_EQ(u32(o + 8), 32u);
  EXPECT_EQ(u32(o + 12 + 60 + 28), 1u) << "last sub-id of the value";

  // A buffer too small for the last varbind: cut before it.
  len = 52 + 49 + 60 + 50;
  // The capacity is 211. The header and two records take 161, and the remaining 50 bytes cannot
  // hold the 104-byte record.
  EXPECT_EQ(rjb_trap_build(3012, pdu, buf, &len), -1);
  EXPECT_EQ(len, 52 + 49 + 60);
  EXPECT_EQ(u32(buf + 16), 2u);
  snmp_free_pdu(pdu);
}

}  // namespace
