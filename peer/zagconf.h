// The suite configuration file /opt/torvex/zag.conf as the peer reads it.
#pragma once

#include <optional>
#include <string>

namespace torvex::peer {

// Path of zag.conf under the system root.
std::string zag_conf_path();

// Value of the first line whose first word equals `key` ignoring case: the rest
// of the line with surrounding white space removed.  None when the file or the
// key is absent.
std::optional<std::string> zag_conf_value(const std::string& path, const std::string& key);
std::optional<std::string> zag_conf_value(const std::string& key);

// True when the file is owned by root and writable by nobody else (neither
// group nor others): only then are commands from it run.
bool zag_conf_trusted(const std::string& path);

}  // namespace torvex::peer
