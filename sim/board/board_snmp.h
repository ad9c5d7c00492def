// SNMP messages at the simulated board's network port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/board/board.h"

namespace torvex::sim::board {

// An SNMPv2c GET, GETNEXT or SET message as a station sends it (type and
// value as snmpset takes them: i 5, s text ...). Throws std::invalid_argument.
Bytes build_snmp_request(const std::string& kind, const std::string& community, const std::string& oid,
                         const std::string& type, const std::string& value, long request_id);
// One line: the PDU type, request id, error status and the varbinds; or
// "not an SNMP message".
std::string describe_snmp(const std::uint8_t* data, std::size_t length);

}  // namespace torvex::sim::board
