// Answers of the peer to the X-socket master's requests: GET and GETNEXT from
// the registry, the SET phases through the SET forwarder.
#pragma once

#include <optional>

#include "peer/mibdb.h"
#include "peer/setfwd.h"
#include "xsocket/xsock_msg.h"

namespace torvex::peer {

// The reply datagram for one request (never empty: a request that cannot be
// answered gets the error reply).
xsock::Datagram handle_request(const xsock::Message& req, const mib_db& db, set_forwarder& sets);

// An answer as a reply datagram under `oid`; none when it does not fit the
// datagram or has no wire form.
std::optional<xsock::Datagram> reply_for_value(const oid_t& oid, const mib_value& v);

// Dotted OID text to sub-ids; a leading "enterprises" stands for 1.3.6.1.4.1.
std::optional<oid_t> parse_dotted(std::string_view text);

}  // namespace torvex::peer
