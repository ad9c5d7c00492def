// The suite configuration file /opt/torvex/zag.conf as the peer reads it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace torvex::peer {

// Path of zag.conf under the system root.
std::string zag_conf_path();

// Value of the first line whose first word equals `key` ignoring case: the rest
// of the line with surrounding white space removed.  None when the file or the
// key is absent.
std::optional<std::string> zag_conf_value(const std::string& path, const std::string& key);
std::optional<std::string> zag_conf_value(const std::string& key);

// The uid of the user snmpd runs as (zag.conf "zagSnmpdUser", default
// Debian-snmp), when that user exists: the X-socket clients take requests
// from it besides root.
std::vector<uid_t> snmpd_user_uids();

// True when the file is owned by root and writable by nobody else (neither
// group nor others): only then are commands from it run.
bool zag_conf_trusted(const std::string& path);

}  // namespace torvex::peer
