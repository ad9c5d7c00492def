// The suite configuration file /opt/torvex/zag.conf (under the system root):
// "KEY VALUE" lines ('#' starts a comment line), keys compared ignoring case.
//
// Trust rule (torvex::open_trusted): a setting is taken only from a file that
// is a regular file owned by root (or the reading program's user), not a
// link, and writable by neither its group nor others, read from the
// descriptor that was checked. Any other file is ignored as a whole, with one
// log line, and every setting keeps its default:
// a local user who could write the file could otherwise pick the ports a
// peer talks on, the user whose sockets it trusts, or a command it runs.
// Every program reads zag.conf through this reader.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvex {

struct ZagConf {
  bool found = false;    // the file exists (and could be opened)
  bool trusted = false;  // ... and its settings are used
  // The lines in file order: first word and the rest of the line, blanks
  // around it removed (blank and comment lines left out).
  std::vector<std::pair<std::string, std::string>> entries;

  // The value of the first line of `key`; none when absent.
  std::optional<std::string> value(std::string_view key) const;
  // Every value of `key`, in file order.
  std::vector<std::string> values(std::string_view key) const;
};

// root_path("/opt/torvex/zag.conf").
std::string zag_conf_path();

// Reads a zag.conf: an untrusted file gives no entries (logged once per file
// and state); no file gives none either.
ZagConf read_zag_conf_file(const std::string& path);
// The default file, as read_zag_conf_file.
ZagConf read_zag_conf_file();
// The lines of a file's text (no trust check: for a file already judged).
ZagConf parse_zag_conf(std::string_view text);

// True when the file is one whose settings may be used.
bool zag_conf_trusted(const std::string& path);

// One setting of the default file; none when absent or untrusted.
std::optional<std::string> zag_conf_setting(std::string_view key);

// The uid of the user snmpd runs as (setting "zagSnmpdUser", default
// Debian-snmp), when that user exists: the X-socket clients take requests
// from it besides root.
std::vector<uid_t> snmpd_user_uids();

}  // namespace torvex
