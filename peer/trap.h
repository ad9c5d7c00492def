// Trap delivery: a collector agent's C_TRAP becomes an e-mail through every
// "trapemail" command of zag.conf, an SNMPv1 enterprise-specific trap to every
// trapsink of snmpd.conf, and (with the first destination) a board packet.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/router.h"
#include "peer/mibdb.h"

namespace torvex::peer {

// "trapemail" commands of a zag.conf, in file order (warnings logged as the
// file is read).
std::vector<std::string> read_zag_conf(const std::string& path);

// A checked C_TRAP payload.
struct trap_msg {
  std::string name;              // registry path of the trap object, or "NOOBJNEEDED"
  std::uint32_t id = 0;          // trap number
  std::vector<std::int32_t> items;
  std::string text;
};

// Checks a received C_TRAP packet of `len` bytes (counted from the type word)
// against what was received: item count and item numbers inside the message,
// a NUL-terminated text, an object name that is relative and has no "..".
// None (with the reason in *why) for anything else.
std::optional<trap_msg> parse_trap(const packet_t& pkt, int len, std::string* why);

// One varbind of a trap.
struct trap_varbind {
  oid_t oid;
  int type = 0;  // 2 INTEGER, 4 OCTET STRING, 6 OBJECT IDENTIFIER
  std::int32_t ival = 0;
  std::string octets;
  oid_t oidval;
  bool operator==(const trap_varbind&) const = default;
};

// The varbinds of a trap: sysName (1.3.6.1.2.1.1.5), the trap flags
// (1.3.6.1.4.1.232.11.2.11.1) and each listed item of the trap object.
// None when the trap cannot be completed (message logged).
std::optional<std::vector<trap_varbind>> build_trap_varbinds(const trap_msg& t, const mib_db& db,
                                                             const std::string& sysname,
                                                             std::int32_t trap_flags);

// Process-wide delivery state and the C_TRAP handler.
class trap_sender {
 public:
  trap_sender(const mib_db& db, std::string zag_conf);
  // E-mail, then SNMP (and the board).  Returns 0 / -1 as do_snmp_trap.
  int peer_trap(const trap_msg& t);
  int send_trap_email(const std::string& text);
  int do_snmp_trap(const trap_msg& t);

 private:
  bool get_sysname();
  void get_trap_flags();

  const mib_db& db_;
  std::string zag_conf_;
  std::vector<std::string> commands_;
  bool commands_trusted_ = false;
  std::string sysname_;
  std::optional<std::int32_t> flags_;
  bool no_dest_said_ = false;
  std::string local_agent_;
};

// This host's IPv4 address (network order) for a trap's agent-address field:
// the first address of an interface other than the loopback, else 127.0.0.1.
in_addr_t trap_agent_address();

// Host name for the trap: the first line of a hostname file cut at its first dot.
std::string hostname_from_file(const std::string& path);

}  // namespace torvex::peer
