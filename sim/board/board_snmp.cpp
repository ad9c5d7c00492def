// SNMP messages the simulated board's network port receives from a station
// (built with net-snmp) and the decoding of the host's answers for the log.
#include "sim/board/board_snmp.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace torvex::sim::board {
namespace {

std::once_flag g_init;
void init_library() {
  // Both entry points call this before taking g_mu; call_once makes later calls return at once and
  // concurrent first calls wait. The options come before init_snmp because that call is what would
  // read the configuration files.
  std::call_once(g_init, [] {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    // Prints OIDs as numbers, so log text does not depend on which MIB names are loaded.
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OID_OUTPUT_FORMAT, NETSNMP_OID_OUTPUT_NUMERIC);
    init_snmp("torvexsim-board");
  });
}

std::mutex g_mu;  // net-snmp's parser and printer are not re-entrant

}  // namespace

// Encodes one SNMPv2c request and returns its bytes without sending it. An unknown kind, an
// unreadable OID, a bad SET value or a failed encoding throws std::invalid_argument.
Bytes build_snmp_request(const std::string& kind, const std::string& community, const std::string& oid_text,
                         const std::string& type, const std::string& value, long request_id) {
  init_library();
  std::lock_guard<std::mutex> lk(g_mu);
  int command;
  if (kind == "get") command = SNMP_MSG_GET;
  else if (kind == "getnext") command = SNMP_MSG_GETNEXT;
  else if (kind == "set") command = SNMP_MSG_SET;
  else throw std::invalid_argument("snmp get|getnext|set COMMUNITY OID [TYPE VALUE]");
  oid name[MAX_OID_LEN];
  // In: the capacity of name; out: the number of sub-identifiers read_objid stored.
  size_t name_len = MAX_OID_LEN;
  if (!read_objid(oid_text.c_str(), name, &name_len)) throw std::invalid_argument("bad OID \"" + oid_text + "\"");

  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_2c;
  // The session only borrows the string, so community must outlive the snmp_build call.
  session.community = reinterpret_cast<u_char*>(const_cast<char*>(community.c_str()));
  session.community_len = community.size();
  netsnmp_pdu* pdu = snmp_pdu_create(command);
  pdu->reqid = request_id;
  pdu->version = SNMP_VERSION_2c;
  // The PDU needs its own heap copy, because snmp_free_pdu frees it.
  pdu->community = reinterpret_cast<u_char*>(netsnmp_memdup(community.data(), community.size()));
  pdu->community_len = community.size();
  if (command == SNMP_MSG_SET) {
    // The length test runs first, so type[0] is read only when there is exactly one character.
    if (type.size() != 1 || snmp_add_var(pdu, name, name_len, type[0], value.c_str()) != 0) {
      snmp_free_pdu(pdu);
      throw std::invalid_argument("bad SET value: TYPE (i, s, u ...) and VALUE");
    }
  } else {
    snmp_add_null_var(pdu, name, name_len);
  }
  u_char* packet = nullptr;
  size_t packet_len = 0, offset = 0;
  // Starting from a null buffer, snmp_build allocates it; it stays the caller's to free, on
  // failure too.
  const int rc = snmp_build(&packet, &packet_len, &offset, &session, pdu);
  snmp_free_pdu(pdu);
  if (rc != 0 || packet == nullptr) {
    std::free(packet);
    throw std::invalid_argument("the message cannot be encoded");
  }
#ifdef NETSNMP_USE_REVERSE_ASNENCODING
  // Reverse encoding fills the buffer from its end: with packet_len 2048 and offset 40, the
  // message is bytes 2008 to 2047.
  Bytes out(packet + packet_len - offset, packet + packet_len);
#else
  Bytes out(packet, packet + offset);
#endif
  std::free(packet);
  return out;
}

std::string describe_snmp(const std::uint8_t* data, std::size_t length) {
  init_library();
  std::lock_guard<std::mutex> lk(g_mu);
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_2c;
  // Zeroed heap memory, so snmp_free_pdu can release it even when parsing stopped halfway.
  netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
  // snmp_parse takes a non-const buffer, so it works on a copy.
  std::vector<u_char> copy(data, data + length);
  std::ostringstream o;
  if (snmp_parse(nullptr, &session, pdu, copy.data(), copy.size()) != 0) {
    o << "not an SNMP message (" << length << " bytes)";
  } else {
    // Other types appear in decimal: a GET (0xA0) reads "pdu type 160".
    o << (pdu->command == SNMP_MSG_RESPONSE ? "response" : "pdu type " + std::to_string(pdu->command))
      << " request-id " << pdu->reqid << " error-status " << pdu->errstat;
    for (netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) {
      char buf[1024];
      snprint_variable(buf, sizeof buf, v->name, v->name_length, v);
      o << " | " << buf;
    }
  }
  snmp_free_pdu(pdu);
  return o.str();
}

}  // namespace torvex::sim::board
